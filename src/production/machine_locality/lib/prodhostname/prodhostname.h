// Production host names: a name cut into its components by the generated
// matcher, with lower-case accessors and the errors callers test for.
//
// Thread-safe: a ProdHostname is a value; the task-namespace observer is
// process-wide and may be set from any task.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_PRODHOSTNAME_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_PRODHOSTNAME_H_

#include <functional>
#include <string>
#include <string_view>

#include "production/machine_locality/lib/gen/prodhostname/prodhostname.h"
#include "util/task/status/coded_status.h"
#include "util/task/status/status.h"

namespace qcm::production::machine_locality::lib::prodhostname {

using gen::prodhostname::Span;

// A name that is not a production host name: an InvalidArgument status
// "not a valid prod hostname: "NAME": ERR".
class InvalidArgumentError : public ErrorRep, public util::task::status::Statuser {
 public:
  InvalidArgumentError(std::string name, Status err)
      : name_(std::move(name)), err_(std::move(err)) {}
  std::string Text() const override;
  Status GetStatus() const override;
  bool IsTarget(const Status& target) const override;
  const std::string& name() const { return name_; }
  const Status& err() const { return err_; }

 private:
  std::string name_;
  Status err_;
};

// A component the name lacks: a NotFound status "requested component
// "COMPONENT" not found in hostname: "NAME"".
class NotFoundError : public ErrorRep, public util::task::status::Statuser {
 public:
  NotFoundError(std::string component, std::string name)
      : component_(std::move(component)), name_(std::move(name)) {}
  std::string Text() const override;
  Status GetStatus() const override;
  bool IsTarget(const Status& target) const override;
  const std::string& component() const { return component_; }

 private:
  std::string component_;
  std::string name_;
};

class ProdHostname {
 public:
  ProdHostname() = default;

  // Never fails by itself: a name the matcher refuses gives a value with
  // empty spans that holds an InvalidArgumentError, which Basename and
  // Cluster return.
  static ProdHostname NewProdHostname(std::string_view name);

  // The basename (number included) and the cluster, lower-cased. Errors: the
  // stored parse error, else InvalidArgumentError "unable to get basename" /
  // "unable to get cluster" for an empty span.
  StatusOr<std::string> Basename() const;
  StatusOr<std::string> Cluster() const;
  // The suffix, its first character included; NotFoundError "suffix" when
  // there is none (whatever the parse gave).
  StatusOr<std::string> Suffix() const;
  // The domain without its leading '.'; the default production domain when
  // the name has none. NotFoundError "domain" after a failed parse or for a
  // domain that is a lone '.'.
  StatusOr<std::string> Domain() const;

  const std::string& name() const { return name_; }
  const gen::prodhostname::Positions& positions() const { return pos_; }
  const Status& error() const { return err_; }

 private:
  friend Status Parse(std::string_view name, ProdHostname* out);
  StatusOr<std::string> Component(const Span& span, const char* what) const;

  std::string name_;
  gen::prodhostname::Positions pos_;
  Status err_;
};

// Fills `*out` from `name`: on success the name and spans; on failure the
// name with empty spans and no stored error, the InvalidArgumentError being
// the result.
Status Parse(std::string_view name, ProdHostname* out);

// Installs (or with an empty function removes) the process-wide observer
// called with the full name after each successful parse whose lower-case
// suffix is a task-namespace suffix: "-u" and 4 hex digits, or '-' and 32
// hex digits.
void SetTaskNamespaceObserver(std::function<void(std::string_view)> observer);

}  // namespace qcm::production::machine_locality::lib::prodhostname

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_PRODHOSTNAME_H_

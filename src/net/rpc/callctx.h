// The context every call carries (callContext): it holds the call's
// deadline, becomes done when the call finishes, says why, and answers
// values from the call itself, from registered extractors and, once per key,
// from the caller's context. Also the error that names a call's method in
// front of its status (callError), and the import of context values into a
// call at its start.
//
// Thread-safety: a callContext is shared by every task that holds the
// call's context; its lock guards the finish status and the value cache.
// The extractor and importer registries are process-wide, each under its
// own reader/writer lock.
#ifndef QCM_NET_RPC_CALLCTX_H_
#define QCM_NET_RPC_CALLCTX_H_

#include <any>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "context/context.h"
#include "context/contextkey/contextkey.h"
#include "util/sync/mutex.h"
#include "util/sync/signal.h"
#include "util/task/status/coded_status.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class Call;

// The key under which a call's context answers the call itself, as a
// `Call*` (comment "rpc.InboundCall").
const context::contextkey::Key& InboundCallKey();

// Gives the value of one key for a call; runs once per call, with the
// call's context locked, on the first lookup of its key.
using valueExtractor = std::function<std::any(Call&)>;
// Takes a value the caller's context holds into a new client call; an
// error fails the call before it starts.
using valueImporter = std::function<Status(Call&, const std::any&)>;

// Files `fn` under `key` (a static); a later registration of the same key
// replaces the earlier one. Meant for package registration.
void RegisterValueExtractor(const context::contextkey::Key* key,
                            valueExtractor fn);
void RegisterValueImporter(const context::contextkey::Key* key,
                           valueImporter fn);

// Whether Call::Err wraps the status in a callError. Off at start.
void SetWrapCallErrors(bool on);
bool WrapCallErrors();

class callContext final : public context::ContextImpl {
 public:
  // The context of `call` under `parent`; `deadline` nullopt for none. The
  // call is borrowed weakly: once it is gone, the keys it answered give
  // none.
  callContext(const std::shared_ptr<Call>& call, context::Context parent,
              std::optional<context::Time> deadline);

  std::optional<context::Time> Deadline() const override { return deadline_; }
  std::shared_ptr<Signal> Done() const override { return done_; }
  // OK while the call runs; after it finished, DeadlineExceeded for an
  // "RPC" status of code 4 and Canceled for anything else.
  Status Err() const override;
  const std::any* Value(const context::contextkey::Key* key) const override;
  // "rpc.callContext(<deadline> [<time left>])" or
  // "rpc.callContext(no deadline)".
  std::string String() const override;

  // Records how the call ended (OK for success, kept as RPC CANCELLED) and
  // closes Done. Only the first call counts.
  void finish(const Status& status);

  // The status the call finished with; nullopt while it runs.
  std::optional<Status> finishStatus() const;

 private:
  std::string callString() const;

  const std::weak_ptr<Call> call_;
  const context::Context parent_;
  const std::optional<context::Time> deadline_;
  const std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  // The call and its span, as answered for their keys.
  const std::any callValue_;
  const std::any spanValue_;

  mutable ::qcm::RWMutex mu_;
  std::optional<Status> st_ ABSL_GUARDED_BY(mu_);
  // Looked-up values; null for a key the parent does not hold. Values of
  // extractors and tag handles are owned by `owned_` (a list, so their
  // addresses stay put); a parent's values are owned by the parent.
  mutable std::map<const context::contextkey::Key*, const std::any*> values_
      ABSL_GUARDED_BY(mu_);
  mutable std::list<std::any> owned_ ABSL_GUARDED_BY(mu_);
  mutable const std::any* tallixValue_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// The context of a call with `parent`'s values; shared by the call and
// every holder of its context.
std::shared_ptr<callContext> newCallContext(
    const std::shared_ptr<Call>& call, context::Context parent,
    std::optional<context::Time> deadline);

// An error that names the call's method in front of its status:
// "/<service>.<method>: <status>". Is(target) matches a canonical-code
// error of the status's canonical code.
class callError final : public ErrorRep, public ::qcm::util::task::status::Statuser {
 public:
  callError(std::string service, std::string method, Status status)
      : service_(std::move(service)),
        method_(std::move(method)),
        status_(std::move(status)) {}
  static Status New(std::string service, std::string method, Status status) {
    return Status(std::make_shared<callError>(
        std::move(service), std::move(method), std::move(status)));
  }

  std::string Text() const override;
  bool IsTarget(const Status& target) const override;
  Status GetStatus() const override { return status_; }
  const Status& status() const { return status_; }

 private:
  std::string service_;
  std::string method_;
  Status status_;
};

// Runs every registered importer whose key `ctx` holds a value for on
// `call`, in key order; the first error stops and is returned.
Status copyContextValuesIntoCall(const context::Context& ctx, Call& call);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_CALLCTX_H_

// State shared by the files of the package; not for other packages.
#ifndef QCM_STATS_IO_METRILO_STATE_H_
#define QCM_STATS_IO_METRILO_STATE_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/flag/flag.h"
#include "stats/io/metrilo/metrilo.h"
#include "util/sync/mutex.h"

namespace qcm::stats::io::metrilo::internal {

// A set of names as a flag value: Set replaces it by the items of a
// comma-separated text (not trimmed; "" gives the empty set).
class StringSet final : public ::qcm::base::flag::Value {
 public:
  std::any Get() const override;
  Status Set(std::string_view text) override;
  std::string String() const override;
  bool Contains(std::string_view name) const;
  bool Empty() const;

 private:
  mutable Mutex mu_;
  std::set<std::string, std::less<>> names_ ABSL_GUARDED_BY(mu_);
};

struct Registry {
  RWMutex mu;  // varsMu
  std::map<std::string, const Var*, std::less<>> vars ABSL_GUARDED_BY(mu);
  std::vector<KeyValue> list ABSL_GUARDED_BY(mu);
};
Registry& Vars();

struct Flags {
  ::qcm::base::flag::BoolValue* metrilo_can_set = nullptr;
  ::qcm::base::flag::BoolValue* grobelz_can_set = nullptr;
  ::qcm::base::flag::BoolValue* serverstatus_can_set = nullptr;
  StringSet* enabled = nullptr;
  StringSet* disabled = nullptr;
};
// Declared by RegisterMetrilo.
const Flags& TheFlags();
void DeclareFlags();

// Taken by /grobelz around every flag-set call and by CanChangeFlag.
Mutex& FlagMu();

// Every declared flag as "--NAME=VALUE\n", in name order.
std::string FlagListing();

}  // namespace qcm::stats::io::metrilo::internal

#endif  // QCM_STATS_IO_METRILO_STATE_H_

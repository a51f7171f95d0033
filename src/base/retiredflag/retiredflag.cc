#include "base/retiredflag/retiredflag.h"

#include <memory>
#include <mutex>
#include <set>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::base::retiredflag {
namespace {

struct GivenSet {
  std::mutex mu;
  std::set<std::string> names;  // guarded by mu
};

GivenSet& GivenFlags() {
  static util::nodestructor::NoDestructor<GivenSet> g;
  return *g;
}

// The value of a retired flag: records that the flag was given and ignores
// its text.
class Retired : public flag::Value {
 public:
  Retired(std::string name, bool is_bool)
      : name_(std::move(name)), is_bool_(is_bool) {}
  std::any Get() const override { return {}; }
  Status Set(std::string_view) override {
    std::lock_guard lock(GivenFlags().mu);
    GivenFlags().names.insert(name_);
    return Status();
  }
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return is_bool_; }

 private:
  const std::string name_;
  const bool is_bool_;
};

void WarnGivenRetiredFlags() {
  for (const std::string& name : Given()) {
    // Through the leveled log, so the thresholds and the log files apply.
    log::Warningf("WARNING: setting retired flag --%s", name);
  }
}

}  // namespace

void RegisterRetiredflag() {
  static std::once_flag once;
  std::call_once(once, [] {
    korvane::RegisterKorvane();
    korvane::RegisterInit(WarnGivenRetiredFlags);
  });
}

void NewBool(std::string_view name, std::source_location where) {
  flag::Var(std::make_unique<Retired>(std::string(name), true), name,
            "retired flag", where);
  flag::Lookup(name)->hidden = true;
}

std::vector<std::string> Given() {
  std::lock_guard lock(GivenFlags().mu);
  return {GivenFlags().names.begin(), GivenFlags().names.end()};
}

}  // namespace qcm::base::retiredflag

/*
 * Copies one environment variable on first use and serves that copy afterwards, so later changes
 * to the environment go unseen until a reread.
 */
#include "production/machine_locality/wxk/envsnap/envsnap.h"

#include <cstdlib>
#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::production::machine_locality::wxk::envsnap {
namespace {

std::optional<std::string>& Override() {
  static util::nodestructor::NoDestructor<std::optional<std::string>> v;
  return *v;
}

void Read() {
  const char* v = std::getenv(kProdUniverseOverrideEnv);
  // A variable set to "" stays distinct from an unset one.
  Override() = v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

}  // namespace

void RegisterEnvsnap() {
  static std::once_flag once;
  std::call_once(once, Read);
}

const std::optional<std::string>& ProdUniverseOverride() {
  RegisterEnvsnap();
  return Override();
}

namespace internal {
void RereadForTest() {
  // Uses up the once-flag first, so no later call repeats the initial read.
  RegisterEnvsnap();
  Read();
}
}  // namespace internal

}  // namespace qcm::production::machine_locality::wxk::envsnap

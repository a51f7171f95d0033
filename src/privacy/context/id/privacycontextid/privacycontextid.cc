/*
 * Builds identifiers from one lazily created, process-wide 64-bit Mersenne Twister, which
 * concurrent callers share under its mutex.
 */
#include "privacy/context/id/privacycontextid/privacycontextid.h"

#include <random>

#include "privacy/context/proto/builders.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"

namespace qcm::privacy::context::id::privacycontextid {
namespace {

struct Generator {
  Mutex mu;
  std::mt19937_64 rng ABSL_GUARDED_BY(mu){std::random_device{}()};
};

Generator& Gen() {
  static util::nodestructor::NoDestructor<Generator> g;
  return *g;
}

}  // namespace

::privacy::context::PrivacyContextId New() {
  Generator& g = Gen();
  uint64_t lo, hi;
  {
    // One lock covers both draws, so an identifier's halves are consecutive outputs of the
    // generator.
    MutexLock lock(&g.mu);
    lo = g.rng();
    hi = g.rng();
  }
  return proto::BuildPrivacyContextId({.rand_lo = lo, .rand_hi = hi});
}

}  // namespace qcm::privacy::context::id::privacycontextid

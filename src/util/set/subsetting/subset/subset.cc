/*
 * Keeps two pieces of process-wide state: a locked map from algorithm name to factory, and an
 * identity computed once. Register fills the map and New runs a factory from it. The identity
 * takes its id from the job path, or from a seeded random draw when there is none, and stays fixed
 * for the life of the process.
 */
#include "util/set/subsetting/subset/subset.h"

#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "base/log/log.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"

namespace qcm::util::set::subsetting::subset {

namespace {

struct Registry {
  ::qcm::Mutex mu;
  // The transparent comparator lets find take a string_view without building a string; the map's
  // ordering gives Names its sorted result.
  std::map<std::string, Factory, std::less<>> factories ABSL_GUARDED_BY(mu);
};

Registry& Reg() {
  static nodestructor::NoDestructor<Registry> r;
  return *r;
}

struct Identity {
  int64_t frontend_id = 0;
  std::optional<int64_t> task_index;
};

const Identity& Ident() {
  // A static local is initialized once even under concurrent first calls, so all callers see the
  // same id.
  static const Identity id = [] {
    Identity out;
    auto parts = dravik::dravikletlib::ParseTaskHandle(
        dravik::dravikletlib::TaskHandle());
    if (parts.ok()) out.task_index = parts->index;
    const uint64_t nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The seed matters just when the job path is empty; mixing in the process id separates
    // processes started at the same instant.
    out.frontend_id = internal::ComputeFrontendID(
        dravik::dravikletlib::JobZQV(),
        nanos ^ static_cast<uint64_t>(::getpid()));
    return out;
  }();
  return id;
}

}  // namespace

void Register(std::string_view name, Factory factory) {
  Registry& r = Reg();
  ::qcm::MutexLock lock(&r.mu);
  if (!r.factories.try_emplace(std::string(name), std::move(factory))
           .second) {
    base::log::Fatalf("subset.Register: duplicate %s", name);
  }
}

std::unique_ptr<Subsetter> New(std::string_view name) {
  Factory f;
  {
    Registry& r = Reg();
    ::qcm::MutexLock lock(&r.mu);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) return nullptr;
    // Copied so that the factory runs after the lock is released and may itself use the registry.
    f = it->second;
  }
  // Calling an empty std::function would throw, so it yields null instead.
  return f ? f() : nullptr;
}

std::vector<std::string> Names() {
  Registry& r = Reg();
  ::qcm::MutexLock lock(&r.mu);
  std::vector<std::string> out;
  for (const auto& [name, f] : r.factories) out.push_back(name);
  return out;
}

void RegisterSubset() { Ident(); }

int64_t FrontendID() { return Ident().frontend_id; }

std::optional<int64_t> TaskIndex() { return Ident().task_index; }

namespace internal {

int64_t ComputeFrontendID(std::string_view job_zqv, uint64_t seed) {
  if (!job_zqv.empty()) {
    return static_cast<int64_t>(static_cast<uint64_t>(
        ::adler32(1, reinterpret_cast<const Bytef*>(job_zqv.data()),
                  static_cast<uInt>(job_zqv.size()))));
  }
  std::mt19937_64 gen(seed);
  // Clearing the top bit keeps the signed result non-negative.
  return static_cast<int64_t>(gen() & 0x7fffffffffffffffULL);
}

}  // namespace internal

}  // namespace qcm::util::set::subsetting::subset

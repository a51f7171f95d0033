// Backend subsetting: a client that talks to many backends connects to a
// subset of them, chosen so that many frontends spread their connections
// evenly, each frontend computes the same subset for the same inputs, and a
// backend going down changes the subsets little.
//
// Algorithms register a factory under their name during registration; the
// RPC package picks one by its flag. This package also holds the frontend
// id that every subsetter made by a factory carries: the Adler-32 checksum
// of the job's naming path inside a cluster task, else a random
// non-negative 63-bit number.
//
// Thread-safety: the registry and the frontend id are written during
// registration and only read afterwards.
#ifndef QCM_UTIL_SET_SUBSETTING_SUBSET_SUBSET_H_
#define QCM_UTIL_SET_SUBSETTING_SUBSET_SUBSET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qcm::util::set::subsetting::subset {

struct Params {
  int64_t TotalSize = 0;      // backends are numbered 0 .. TotalSize - 1
  int64_t SubsetSize = 0;     // wanted subset size
  int64_t FrontendIndex = 0;  // this frontend's index, chosen by the caller
  // Backends that are down; entries out of range are ignored, duplicates
  // allowed.
  std::vector<int64_t> Down;
};

class Subsetter {
 public:
  virtual ~Subsetter() = default;
  // The backends this frontend connects to. Keeps no state between calls.
  virtual std::vector<int64_t> Subset(const Params& p) const = 0;
};

using Factory = std::function<std::unique_ptr<Subsetter>()>;

// Adds `factory` under `name`; a name registered twice is a FATAL line
// "subset.Register: duplicate NAME".
void Register(std::string_view name, Factory factory);
// A new subsetter from the factory of `name`; null when the name is not
// registered or the factory gives none.
std::unique_ptr<Subsetter> New(std::string_view name);
// The registered names, sorted.
std::vector<std::string> Names();

// Computes the frontend id (and the task index) once; idempotent. Every
// algorithm's registration calls it first.
void RegisterSubset();
// The frontend id (computed on first use when registration has not run).
int64_t FrontendID();
// The task index of DRAVIK_TASK_HANDLE when it parses; recorded only.
std::optional<int64_t> TaskIndex();

namespace internal {
// The frontend id for the job naming path `job_zqv`: its Adler-32 checksum,
// or when it is empty a 63-bit non-negative draw seeded with `seed`.
int64_t ComputeFrontendID(std::string_view job_zqv, uint64_t seed);
}  // namespace internal

}  // namespace qcm::util::set::subsetting::subset

#endif  // QCM_UTIL_SET_SUBSETTING_SUBSET_SUBSET_H_

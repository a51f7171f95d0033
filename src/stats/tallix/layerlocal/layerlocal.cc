/*
 * Keeps one process-wide list of layer-local tag keys behind a mutex. RegisterTags appends to it,
 * and RegisteredTags returns a copy of it unless SetRegisteredTagsFunc has installed a function,
 * whose result then replaces the list.
 */
#include "stats/tallix/layerlocal/layerlocal.h"

#include <map>
#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::stats::tallix::layerlocal {
namespace {

struct State {
  std::mutex mu;
  std::vector<std::string> keys;
  std::function<std::vector<std::string>()> fn;
  // Per-key settings of layer-local tags; created empty, nothing fills it
  // in this program.
  std::map<std::string, std::string> table;
  bool table_made = false;
};

// Built on first use and never destroyed, so calls during static initialization or exit still find
// it.
State& GetState() {
  static util::nodestructor::NoDestructor<State> s;
  return *s;
}

}  // namespace

void RegisterLayerlocal() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (s.table_made) return;
  s.table.clear();
  s.table_made = true;
}

// Appends without looking for duplicates, so a key registered twice is returned twice.
void RegisterTags(const std::vector<std::string>& keys) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.keys.insert(s.keys.end(), keys.begin(), keys.end());
}

// An empty function brings the stored list back.
void SetRegisteredTagsFunc(std::function<std::vector<std::string>()> fn) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.fn = std::move(fn);
}

std::vector<std::string> RegisteredTags() {
  State& s = GetState();
  std::function<std::vector<std::string>()> fn;
  {
    std::lock_guard lock(s.mu);
    if (!s.fn) return s.keys;
    fn = s.fn;
  }
  return fn();  // outside the lock: the function may register keys itself
}

// Leaves table and table_made as they are.
void ResetForTest() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.keys.clear();
  s.fn = nullptr;
}

}  // namespace qcm::stats::tallix::layerlocal

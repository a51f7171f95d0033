#include "context/detach/detach.h"

#include <map>
#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::context::detach {
namespace {

struct Registry {
  std::mutex mu;
  std::map<const void*, PreserveFunc> funcs;
};

Registry& GetRegistry() {
  // Never destroyed: may be read until the end of the process.
  static util::nodestructor::NoDestructor<Registry> r;
  return *r;
}

}  // namespace

void RegisterPreserveFunc(const void* key, PreserveFunc fn) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  r.funcs[key] = std::move(fn);
}

PreserveFunc FindPreserveFunc(const void* key) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.funcs.find(key);
  return it == r.funcs.end() ? PreserveFunc() : it->second;
}

}  // namespace qcm::context::detach

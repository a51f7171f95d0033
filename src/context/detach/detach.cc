/*
 * Keeps one process-wide map from context key to preserve function and builds detached contexts
 * from it. Registration fills the map under a mutex; the first FromContext sets a flag in the same
 * registry, after which registering aborts. The detached context grows from the root, so the
 * parent's deadline and done signal are not carried over.
 */
#include "context/detach/detach.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "util/nodestructor/no_destructor.h"

namespace qcm::context::detach {
namespace {

struct Registry {
  std::mutex mu;
  std::map<const contextkey::Key*, PreserveFunc> funcs;
  bool detached = false;  // FromContext has run
};

Registry& GetRegistry() {
  // Never destroyed: may be read until the end of the process.
  static util::nodestructor::NoDestructor<Registry> r;
  return *r;
}

}  // namespace

void RegisterPreserveFunc(const contextkey::Key* key, PreserveFunc fn) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  if (r.detached) {
    std::fputs("detach.RegisterPreserveFunc called after detach.FromContext\n",
               stderr);
    std::abort();
  }
  r.funcs[key] = std::move(fn);
}

PreserveFunc FindPreserveFunc(const contextkey::Key* key) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.funcs.find(key);
  return it == r.funcs.end() ? PreserveFunc() : it->second;
}

Detached FromContext(const Context& parent) {
  std::map<const contextkey::Key*, PreserveFunc> funcs;
  {
    Registry& r = GetRegistry();
    std::lock_guard lock(r.mu);
    r.detached = true;
    // Copying the map lets the preserve functions run without the lock, so one that calls
    // FindPreserveFunc does not deadlock.
    funcs = r.funcs;
  }
  Detached d;
  std::vector<std::function<void()>> ends;
  for (const auto& [key, fn] : funcs) {
    const std::any* v = parent.Value(key);
    if (v == nullptr) continue;
    auto [kept, end] = fn(*v);
    if (kept.has_value()) d.ctx = Context::WithValue(d.ctx, key, std::move(kept));
    // An end action is kept even when its function carried no value over, so done still runs it.
    if (end) ends.push_back(std::move(end));
  }
  d.done = [ends = std::move(ends)] {
    for (const auto& end : ends) end();
  };
  return d;
}

}  // namespace qcm::context::detach

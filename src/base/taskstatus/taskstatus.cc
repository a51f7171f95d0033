/*
 * Keeps the hook as one atomic function pointer, where null means that nothing is called.
 */
#include "base/taskstatus/taskstatus.h"

#include <atomic>

namespace qcm::base::taskstatus {
namespace {
std::atomic<Hook> current_hook{nullptr};
}  // namespace

void SetHook(Hook hook) { current_hook.store(hook); }

void SetStatus(std::string_view text) {
  // Loaded once, so a SetHook(nullptr) on another thread can't null the pointer between test and
  // call.
  if (Hook h = current_hook.load()) h(text);
}

}  // namespace qcm::base::taskstatus

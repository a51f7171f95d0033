#include "base/exit/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "util/nodestructor/no_destructor.h"

namespace qcm::base::exit {
namespace {

struct HookSlot {
  std::mutex mu;
  std::function<void()> hook;  // guarded by mu; set once
};

HookSlot& Slot() {
  static util::nodestructor::NoDestructor<HookSlot> slot;
  return *slot;
}

// The once-only token: the first exit takes it and runs the hook.
std::atomic<bool> hook_token_taken{false};

void RunHookOnce() {
  if (hook_token_taken.exchange(true)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(Slot().mu);
    hook = Slot().hook;
  }
  if (hook) hook();
}

// std::terminate's replacement: our code never throws, but a library may,
// and the default handler aborts without running the exit hook.
[[noreturn]] void OnTerminate() {
  std::string text = "uncaught exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += ": ";
      text += ex.what();
    } catch (...) {
      text += " of a type not derived from std::exception";
    }
  } else {
    text = "std::terminate called without an active exception";
  }
  Panic(text);
}

}  // namespace

void SetExitHook(std::function<void()> hook) {
  {
    std::lock_guard lock(Slot().mu);
    if (!Slot().hook) {
      Slot().hook = std::move(hook);
      std::set_terminate(OnTerminate);
      return;
    }
  }
  Panic("KorvaneRegisterExitFunction called more than once");
}

void Exit(int code) {
  RunHookOnce();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void Panic(std::string_view text) {
  std::string line = "panic: ";
  line.append(text);
  line.push_back('\n');
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  Exit(kPanicStatus);
}

}  // namespace qcm::base::exit

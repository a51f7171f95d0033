#include "base/korvane/korvane.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/stdlog/stdlog.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::base::korvane {
namespace {

using util::nodestructor::NoDestructor;

constexpr auto kStartupFlushDelay = std::chrono::seconds(3);

struct InitFunc {
  std::function<void()> f;
  std::string caller;  // the registering function, "???" when unknown
};

struct Registry {
  // Start-up hooks: appended during registration on the main task, read by
  // Init on the same task; the mutex only guards against misuse.
  std::mutex init_mu;
  std::vector<InitFunc> init_funcs;

  std::mutex flush_mu;  // held for a whole Flush run; taken before hook_mu
  std::mutex hook_mu;   // guards flush_hooks; never held while a hook runs
  std::vector<std::function<void()>> flush_hooks;

  std::mutex usage_mu;
  std::function<void()> usage_record_start;

  // The start-up flusher; runs on its own until the process ends.
  std::thread startup_flusher;
};

Registry& Reg() {
  static NoDestructor<Registry> r;
  return *r;
}

std::atomic<int32_t> startup_state{0};

void StartStartupFlusher() {
  Reg().startup_flusher = std::thread([] {
    std::this_thread::sleep_for(kStartupFlushDelay);
    Flush();
  });
}

void StartUsageRecord() {
  std::function<void()> start;
  {
    std::lock_guard lock(Reg().usage_mu);
    start = Reg().usage_record_start;
  }
  if (start) start();
}

}  // namespace

void RegisterKorvane() {
  static std::once_flag once;
  std::call_once(once, [] {
    flag::RegisterFlag();
    RegisterInit(StartStartupFlusher);
    RegisterInit(StartUsageRecord);
  });
}

void Init() {
  // Threads have no process-wide count limit here to raise.
  int32_t not_started = 0;
  if (!startup_state.compare_exchange_strong(not_started, 1)) {
    constexpr std::string_view kMsg =
        "korvane.Init/InitArchive: called multiple times";
    stdlog::Print(kMsg);
    exit::Panic(kMsg);
  }
  flag::Parse();
  std::vector<InitFunc> hooks;
  {
    std::lock_guard lock(Reg().init_mu);
    hooks = Reg().init_funcs;
  }
  for (const InitFunc& hook : hooks) hook.f();
}

void RegisterInit(std::function<void()> f, std::source_location where) {
  std::lock_guard lock(Reg().init_mu);
  Reg().init_funcs.push_back({std::move(f), importpath::FunctionName(where)});
}

void OnFlush(std::function<void()> f) {
  std::lock_guard lock(Reg().hook_mu);
  Reg().flush_hooks.push_back(std::move(f));
}

void Flush() {
  std::lock_guard flush_lock(Reg().flush_mu);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(Reg().hook_mu);
    hooks = Reg().flush_hooks;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

int32_t StartupState() { return startup_state.load(); }
bool StartupBegun() { return startup_state.load() != 0; }
void SetStartupStateForTest(int32_t state) { startup_state.store(state); }

void SetUsageRecordStarter(std::function<void()> start) {
  std::lock_guard lock(Reg().usage_mu);
  Reg().usage_record_start = std::move(start);
}

std::vector<std::string> StartupHookCallers() {
  std::lock_guard lock(Reg().init_mu);
  std::vector<std::string> out;
  for (const InitFunc& f : Reg().init_funcs) out.push_back(f.caller);
  return out;
}

}  // namespace qcm::base::korvane

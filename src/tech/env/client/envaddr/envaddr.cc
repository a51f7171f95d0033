/*
 * Makes one decision per State and lets callers wait on it. Enabled(), Get() and the start-up hook
 * all enter Resolve(), where the once-flag lets a single caller run Locate(). A path known at once
 * is stored and `ready` is set there; a launched agent's path arrives later on a separate thread,
 * so Enabled() can return early while Get() waits for `ready`. The hooks are read without a lock
 * and so have to be set before that first call.
 */
#include "tech/env/client/envaddr/envaddr.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "util/nodestructor/no_destructor.h"
#include "util/path/path.h"

namespace qcm::tech::env::client::envaddr {
namespace {

namespace log = ::qcm::base::log;

constexpr char kMonitorPortPrefix[] = "brascotmon";

// One decision and what it found. Replaced whole by ResetForTest.
struct State {
  State() : ready(ready_promise.get_future().share()) {}
  std::once_flag once;
  std::atomic<bool> enabled{false};
  std::mutex mu;
  std::string path;                 // guarded by mu; final once `ready` is set
  SocketPathHook socket_path_hook;  // set before the decision only
  LaunchHook launch_hook;           // set before the decision only
  std::promise<void> ready_promise;
  std::shared_future<void> ready;
  // Kept last: members are destroyed in reverse order, so this thread is joined while mu, path and
  // the promise it uses still exist.
  std::jthread launched;  // receives a launched agent's path
};

std::unique_ptr<State>& TheState() {
  // Held through a pointer because a once_flag and a promise cannot be rewound; a test gets a
  // fresh decision by swapping the whole State.
  static util::nodestructor::NoDestructor<std::unique_ptr<State>> s(
      std::make_unique<State>());
  return *s;
}

base::flag::BoolValue*& EnabledFlag() {
  static base::flag::BoolValue* v = nullptr;
  return v;
}

bool FlagEnabled() {
  return EnabledFlag() == nullptr || EnabledFlag()->value();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The first applicable row of the decision table. Returns whether the agent
// is used and its path ("" when a launched agent will deliver it).
std::pair<bool, std::string> Locate(State& s) {
  if (!base::korvane::StartupBegun()) {
    log::Fatalf("Cannot locate the brascot before korvane.Init");
  }
  // Unset, empty and 0 do not opt out; other text does, so even BRASCOT_OPT_OUT=false disables the
  // agent.
  if (const char* opt_out = std::getenv("BRASCOT_OPT_OUT");
      opt_out != nullptr && std::string_view(opt_out) != "" &&
      std::string_view(opt_out) != "0") {
    log::Infof("Brascot disabled: BRASCOT_OPT_OUT=%q", std::string(opt_out));
    return {false, ""};
  }
  if (!FlagEnabled()) {
    log::Infof("Brascot disabled: --brascot_enabled=false");
    return {false, ""};
  }
  // An empty answer from the hook falls through to the environment variable.
  if (s.socket_path_hook) {
    if (std::string p = s.socket_path_hook(); !p.empty()) return {true, p};
  }
  if (std::string p = Env("BRASCOT_BOOTSTRAP_SOCKET_PATH"); !p.empty()) {
    return {true, p};
  }
  if (s.launch_hook) return {true, ""};
  return {false, ""};
}

void Resolve(State& s) {
  std::call_once(s.once, [&s] {
    auto [enabled, path] = Locate(s);
    {
      std::lock_guard lock(s.mu);
      s.path = path;
    }
    s.enabled.store(enabled);
    // The path is final here: there is either no agent or a known socket. Enabled with an empty
    // path goes on to launch.
    if (!enabled || !path.empty()) {
      s.ready_promise.set_value();
      return;
    }
    std::shared_ptr<::qcm::Channel<std::string>> delivered = s.launch_hook();
    s.launched = std::jthread([&s, delivered] {
      std::optional<std::string> p;
      // A null channel, or a receive that gives no value, leaves the path empty. The promise is
      // set all the same, since Get() would otherwise wait for ever.
      if (delivered != nullptr) p = delivered->Receive();
      {
        std::lock_guard lock(s.mu);
        if (p) s.path = *p;
      }
      s.ready_promise.set_value();
    });
  });
}

}  // namespace

void RegisterEnvaddr() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnabledFlag() = base::flag::Bool(
        "brascot_enabled", true,
        "Setting to false will cause the application to opt out of Brascot, "
        "regardless of whether it is already running.");
    // Declared for command-line compatibility; nothing reads it.
    base::flag::Bool("brascot_use_foreign_agent", true,
                     "In app-first mode, use an already running Brascot of "
                     "another implementation, when one is available, instead "
                     "of launching our own.");
    base::korvane::RegisterInit([] { Resolve(*TheState()); });
  });
}

bool Enabled() {
  State& s = *TheState();
  Resolve(s);
  return s.enabled.load();
}

std::string Get() {
  State& s = *TheState();
  Resolve(s);
  s.ready.wait();
  std::lock_guard lock(s.mu);
  return s.path;
}

bool IsBrascotAddress(std::string_view path) {
  const std::string agent = Get();
  if (agent.empty()) return false;
  if (path == agent) return true;
  const std::string cleaned = util::path::Clean(agent);
  const std::string dir = util::path::Dir(path);
  // With the agent at /run/b/sock, both /run/b/sock/x and /run/b/sock.d/x match by their
  // directory. The equality test above compares the paths as given, uncleaned.
  return dir == cleaned || dir == cleaned + ".d";
}

std::string BrascotMonitorURL() {
  for (const auto& [name, port] : dravik::dravikletlib::TaskHostPorts()) {
    if (name.starts_with(kMonitorPortPrefix)) {
      return name + ":" + std::to_string(port);
    }
  }
  return "";
}

void SetSocketPathHook(SocketPathHook hook) {
  TheState()->socket_path_hook = std::move(hook);
}

void SetLaunchHook(LaunchHook hook) {
  TheState()->launch_hook = std::move(hook);
}

namespace internal {

void ResetForTest() { TheState() = std::make_unique<State>(); }

}  // namespace internal

}  // namespace qcm::tech::env::client::envaddr

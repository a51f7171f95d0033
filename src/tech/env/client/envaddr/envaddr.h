// Locator of the per-task transport agent (Brascot).
//
// On a cluster node a process may share its host with a transport agent
// reached over unix-domain sockets. This package decides, once per process,
// whether the agent is used and where its bootstrap socket is, from
// BRASCOT_OPT_OUT, the flag brascot_enabled, a socket-path hook,
// BRASCOT_BOOTSTRAP_SOCKET_PATH and a launch hook, in that order. The
// decision is made by the start-up hook or by the first question, whichever
// comes first, and is never revisited.
//
// Thread-safety: every function may be called from any task once Init has
// begun; concurrent first callers wait for the one decision.
#ifndef QCM_TECH_ENV_CLIENT_ENVADDR_ENVADDR_H_
#define QCM_TECH_ENV_CLIENT_ENVADDR_ENVADDR_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/sync/channel.h"

namespace qcm::tech::env::client::envaddr {

// Declares the two flags and registers the start-up hook that makes the
// decision; idempotent.
void RegisterEnvaddr();

// Whether the agent is used. Makes the decision if it has not been made;
// does not wait for a path a launched agent has still to deliver. Stops the
// process with a FATAL line when called before korvane::Init.
bool Enabled();

// The agent's bootstrap socket path, empty when there is no agent. Makes the
// decision if needed and waits until the path is final.
std::string Get();

// True when `path` leads to the agent: it is the agent path itself, or its
// directory (cleaned) is the cleaned agent path or that path with ".d".
bool IsBrascotAddress(std::string_view path);

// "name:port" of the first cluster-task host port whose name begins with
// "brascotmon", or "" when there is none. Independent of the decision.
std::string BrascotMonitorURL();

// Returns a socket path, or "" for none.
using SocketPathHook = std::function<std::string()>;
// Starts an agent; the returned channel delivers its socket path once.
using LaunchHook =
    std::function<std::shared_ptr<::qcm::Channel<std::string>>()>;

// Replace the hooks (nothing in this program sets them); must be called
// before the decision. An empty function restores the default.
void SetSocketPathHook(SocketPathHook hook);
void SetLaunchHook(LaunchHook hook);

namespace internal {
// Forgets the decision and the hooks, waiting for a launched agent's path
// task to end (tests only; no other task may use the package meanwhile).
void ResetForTest();
}  // namespace internal

}  // namespace qcm::tech::env::client::envaddr

#endif  // QCM_TECH_ENV_CLIENT_ENVADDR_ENVADDR_H_

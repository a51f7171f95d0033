// The chains of observers of RPC traffic: event hooks, called at fixed
// points of a call's life with the call and the payload of the packet
// involved, and size hooks, which say how many payload bytes the observers
// need so that the packet writer copies no more. Two further lists carry
// connection-level notifications.
//
// Thread-safety: the two chains are filled during the package's
// registration and read without a lock afterwards. The connection lists are
// guarded by reader/writer locks, so registration may happen at any time.
#ifndef QCM_NET_RPC_HOOKS_H_
#define QCM_NET_RPC_HOOKS_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "net/rpc/desc.h"
#include "net/rpc/rpctrace/payload.h"

namespace qcm::net::rpc {

class Call;

// Event numbers.
using hookEvent = int32_t;
inline constexpr hookEvent kClientCallStarted = 0;       // no payload
inline constexpr hookEvent kClientRequestSent = 1;
inline constexpr hookEvent kStreamMessageReceived = 2;
inline constexpr hookEvent kClientResponseReceived = 3;
inline constexpr hookEvent kClientCallFinished = 4;      // no payload
inline constexpr hookEvent kServerRequestReceived = 5;
inline constexpr hookEvent kServerResponseSent = 6;
inline constexpr hookEvent kServerCallFinished = 7;

// An event hook. Runs under the call's mutex and must not take it again.
using EventHook =
    std::function<void(hookEvent, Call&, const rpctrace::Payload&)>;

// How many payload bytes an observer needs: at most `limit` when bounded
// (0: none), the whole payload when not.
struct SizeLimit {
  int64_t limit = 0;
  bool bounded = true;
  bool operator==(const SizeLimit&) const = default;
};
// A size hook, asked with the descriptions (either may be null) and the
// binary-log entry kind (an RPC_LogEntry type number).
using SizeHook =
    std::function<SizeLimit(const MethodDesc*, const StreamDesc*, int32_t)>;

// Appends to the chains; only during registration.
void AddEventHook(EventHook hook);
void AddSizeHook(SizeHook hook);
const std::vector<EventHook>& eventHooks();
const std::vector<SizeHook>& sizeHooks();

// The one payload record with every field zero, passed for events without
// a payload.
const rpctrace::Payload& emptyPayload();

// What the clearing rule needs to know of a call.
struct PayloadPrivacy {
  bool encrypted = false;
  bool privacyBoosted = false;
};

// The body of a call's runHooksLocked (the caller holds the call's mutex):
// a null `payload` becomes the shared empty payload; otherwise, for an
// encrypted call that is not privacy-boosted, the payload bytes are dropped
// (PayLen and the wire lengths stay) unless TEST_ONLY_log_private_payloads
// is set. Then every event hook runs in chain order.
void runHookChain(hookEvent event, Call& call, rpctrace::Payload* payload,
                  PayloadPrivacy privacy);

// runHookChain for `call` with its own privacy (encrypted, privacy-boosted):
// runHooksLocked while the caller holds the call's mutex, runHooks taking
// and releasing it.
void runHooksLocked(Call& call, hookEvent event, rpctrace::Payload* payload);
void runHooks(Call& call, hookEvent event, rpctrace::Payload* payload);

// The largest limit the size hooks ask for; (0, unbounded) as soon as one
// wants the whole payload; (0, bounded) without hooks.
SizeLimit maxPayloadSize(const MethodDesc* method, const StreamDesc* stream,
                         int32_t kind);

// Connection-level notifications: a failed connection attempt to an
// address, and a connection-failure status sent by a server.
void AddConnectErrorHook(std::function<void(std::string_view address)> hook);
void AddConnectionFailureStatusHook(std::function<void()> hook);
void runConnectErrorHook(std::string_view address);
void runClientConnectionFailureStatusHook();

namespace internal {
// Replaces both chains (tests); answers the old ones.
std::pair<std::vector<EventHook>, std::vector<SizeHook>> SwapHooksForTest(
    std::vector<EventHook> events, std::vector<SizeHook> sizes);
}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_HOOKS_H_

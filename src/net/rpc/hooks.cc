/*
 * Keeps four process-wide lists of callbacks and runs each list in the order its hooks were added.
 * A call event comes in through runHooks or runHooksLocked and reaches runHookChain, which settles
 * what payload the hooks may see before it calls them. The size hooks are folded into one answer
 * by maxPayloadSize. The event and size chains have no lock, so they must be complete before calls
 * start to run them; each connection list carries its own mutex.
 */
#include "net/rpc/hooks.h"

#include <utility>

#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"

namespace qcm::net::rpc {

namespace {

using ::qcm::util::nodestructor::NoDestructor;

std::vector<EventHook>& mutableEventHooks() {
  // Built on first use, so a registration made from another file's static initialiser still finds
  // a constructed vector.
  static NoDestructor<std::vector<EventHook>> hooks;
  return *hooks;
}

std::vector<SizeHook>& mutableSizeHooks() {
  static NoDestructor<std::vector<SizeHook>> hooks;
  return *hooks;
}

template <typename F>
struct GuardedList {
  ::qcm::RWMutex mu;
  std::vector<F> list ABSL_GUARDED_BY(mu);
};

GuardedList<std::function<void(std::string_view)>>& connectErrorHooks() {
  static NoDestructor<GuardedList<std::function<void(std::string_view)>>> l;
  return *l;
}

GuardedList<std::function<void()>>& connectionFailureStatusHooks() {
  static NoDestructor<GuardedList<std::function<void()>>> l;
  return *l;
}

bool logPrivatePayloads() {
  const ::qcm::base::flag::BoolValue* f = Flags().logPrivatePayloads;
  // A flag pointer that is still null counts as false, which keeps the clearing in runHookChain
  // switched on.
  return f != nullptr && f->value();
}

}  // namespace

void AddEventHook(EventHook hook) {
  mutableEventHooks().push_back(std::move(hook));
}

void AddSizeHook(SizeHook hook) {
  mutableSizeHooks().push_back(std::move(hook));
}

const std::vector<EventHook>& eventHooks() { return mutableEventHooks(); }
const std::vector<SizeHook>& sizeHooks() { return mutableSizeHooks(); }

const rpctrace::Payload& emptyPayload() {
  static const NoDestructor<rpctrace::Payload> empty;
  return *empty;
}

void runHookChain(hookEvent event, Call& call, rpctrace::Payload* payload,
                  PayloadPrivacy privacy) {
  const rpctrace::Payload* p = &emptyPayload();
  if (payload != nullptr) {
    // The clearing is done in the caller's object, not in a copy, so the bytes are gone for the
    // caller as well once the hooks have run.
    if (privacy.encrypted && !privacy.privacyBoosted && !logPrivatePayloads()) {
      payload->Pay = {};
      payload->owned.reset();
    }
    p = payload;
  }
  for (const EventHook& hook : eventHooks()) hook(event, call, *p);
}

void runHooksLocked(Call& call, hookEvent event, rpctrace::Payload* payload) {
  runHookChain(event, call, payload,
               PayloadPrivacy{call.encrypted, call.privacy_boosted});
}

// The mutex is held for the whole chain. A caller that already holds it must use runHooksLocked,
// or it would wait for itself.
void runHooks(Call& call, hookEvent event, rpctrace::Payload* payload) {
  ::qcm::MutexLock lock(&call.mu);
  runHooksLocked(call, event, payload);
}

SizeLimit maxPayloadSize(const MethodDesc* method, const StreamDesc* stream,
                         int32_t kind) {
  int64_t result = 0;
  for (const SizeHook& hook : sizeHooks()) {
    const SizeLimit s = hook(method, stream, kind);
    // Limits of 256, 1024 and 10 give 1024. As the result starts at 0, a negative limit cannot
    // lower it.
    if (s.limit > result) result = s.limit;
    // Ends the query at once: later hooks are not asked, and the limit is reported as 0 whatever
    // the hook put there.
    if (!s.bounded) return SizeLimit{0, false};
  }
  return SizeLimit{result, true};
}

void AddConnectErrorHook(std::function<void(std::string_view)> hook) {
  auto& l = connectErrorHooks();
  ::qcm::WriterLock lock(&l.mu);
  l.list.push_back(std::move(hook));
}

void AddConnectionFailureStatusHook(std::function<void()> hook) {
  auto& l = connectionFailureStatusHooks();
  ::qcm::WriterLock lock(&l.mu);
  l.list.push_back(std::move(hook));
}

void runConnectErrorHook(std::string_view address) {
  auto& l = connectErrorHooks();
  ::qcm::ReaderLock lock(&l.mu);
  // The reader lock stays held while the hooks run, so a hook must not add to this same list: the
  // writer lock would wait for this reader.
  for (const auto& f : l.list) f(address);
}

void runClientConnectionFailureStatusHook() {
  auto& l = connectionFailureStatusHooks();
  ::qcm::ReaderLock lock(&l.mu);
  for (const auto& f : l.list) f();
}

namespace internal {

std::pair<std::vector<EventHook>, std::vector<SizeHook>> SwapHooksForTest(
    std::vector<EventHook> events, std::vector<SizeHook> sizes) {
  // After the swaps the parameters hold the old chains, ready to be moved out. No lock is taken,
  // so no call may be running hooks meanwhile.
  std::swap(mutableEventHooks(), events);
  std::swap(mutableSizeHooks(), sizes);
  return {std::move(events), std::move(sizes)};
}

}  // namespace internal

}  // namespace qcm::net::rpc

/*
 * Reduces a list of client hooks to one action at each point of a call. The three Hand functions
 * run their hooks through RunHooks, record the choice in the shared attachment if there is one,
 * then wait out its delay with executeDelay. Start and send share DelayOrNone, which gives up the
 * action when the wait is cut short; receive turns the context's error into a failing action
 * instead. While they run, hooks may change the call through the setters of its data object and
 * pass values to each other as attributes.
 */
#include "net/rpc/interceptor/intercept/intercept.h"

#include <memory>
#include <utility>

#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/gofmt/format.h"
#include "util/sync/signal.h"
#include "util/task/status/coded_status.h"
#include "util/time/timer/timer.h"

namespace qcm::net::rpc::interceptor::intercept {
namespace {

namespace codes = ::qcm::util::task::status;

constexpr codes::Code kAlreadyExists = 6;  // canonical ALREADY_EXISTS

// Runs every hook in order (all of them) and answers the first action.
template <typename Data, typename Hook>
std::shared_ptr<const Action> RunHooks(const Params& params, Data& data,
                                       const std::vector<Hook>& hooks) {
  std::shared_ptr<const Action> chosen;
  for (const Hook& h : hooks) {
    // Calling an empty std::function would throw, so such entries are skipped.
    if (!h) continue;
    std::shared_ptr<const Action> a = h(params, data);
    // Hooks answering null, A and B yield A. B is dropped, though its hook has still run and may
    // have changed the data.
    if (chosen == nullptr && a != nullptr) chosen = std::move(a);
  }
  return chosen;
}

// The chosen action, or none when its delay was cut short.
std::shared_ptr<const Action> DelayOrNone(const Params& params,
                                          std::shared_ptr<const Action> a) {
  if (a == nullptr || a->GetProposeDelay() <= Duration::zero()) return a;
  if (!executeDelay(params.GetContext(), a->GetProposeDelay()).ok()) {
    return nullptr;
  }
  return a;
}

std::vector<::qcm::stats::tallix::tallix::Tag> TagsOf(
    const ::qcm::stats::tallix::tallix::Handle* h) {
  if (h == nullptr) return {};
  return h->Tags();
}

}  // namespace

const std::any* SharedAttachment::GetAttr(const AttrKey* key) const {
  if (custom_attr_ == nullptr) return nullptr;
  // The map is ordered by pointer, so two AttrKey objects with equal text are two entries, and a
  // key object must stay alive and in place while its value is to be found.
  auto it = custom_attr_->find(key);
  return it == custom_attr_->end() ? nullptr : &it->second;
}

void SharedAttachment::SetAttr(const AttrKey* key, std::any value) {
  if (key == nullptr) return;
  // The map is made on the first store, so a call without attributes carries just a null pointer.
  if (custom_attr_ == nullptr) {
    custom_attr_ = std::make_unique<std::map<const AttrKey*, std::any>>();
  }
  (*custom_attr_)[key] = std::move(value);
}

Status StartCallData::SetReqExt(const ::google::protobuf::FieldDescriptor* ext,
                                const ::google::protobuf::Message& msg) {
  // The null test must come first, as the others dereference ext. The type test compares
  // descriptor objects, not names, because CopyFrom below needs both messages to have the same
  // descriptor.
  if (ext == nullptr || !ext->is_extension() ||
      ext->containing_type() != ::proto2::bridge::MessageSet::descriptor() ||
      ext->cpp_type() != ::google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE ||
      ext->message_type() != msg.GetDescriptor()) {
    return codes::NewStatus(
        3, "intercept: not a request extension of the message's type");
  }
  if (req_ext_ == nullptr) {
    return codes::NewStatus(3, "intercept: call has no request extensions");
  }
  if (*req_ext_ == nullptr) {
    *req_ext_ = std::make_shared<::proto2::bridge::MessageSet>();
  }
  ::proto2::bridge::MessageSet& set = **req_ext_;
  const ::google::protobuf::Reflection* r = set.GetReflection();
  // Checked before MutableMessage, which would return the message already there and let CopyFrom
  // overwrite it.
  if (r->HasField(set, ext)) {
    return codes::Newf(kAlreadyExists,
                       "intercept: setting already-present extension %s on "
                       "request",
                       ext->full_name());
  }
  r->MutableMessage(&set, ext)->CopyFrom(msg);
  return Status();
}

std::vector<::qcm::stats::tallix::tallix::Tag> SendCallData::GetTallixTag()
    const {
  return TagsOf(tallix_);
}

Status SendCallData::SetRemotePeer(std::shared_ptr<const rpctypes::Peer> peer) {
  // A peer given to the constructor counts as set too. Setting null leaves the slot open for a
  // later call.
  if (remote_peer_ != nullptr) {
    return ::qcm::fmt::Errorf(
        "RemotePeer is already set, should only be set once");
  }
  remote_peer_ = std::move(peer);
  return Status();
}

std::vector<::qcm::stats::tallix::tallix::Tag> ReceiveCallData::GetTallixTag()
    const {
  return TagsOf(tallix_);
}

Status executeDelay(const ::qcm::context::Context& ctx, Duration delay) {
  std::shared_ptr<Signal> done = ctx.Done();
  if (done == nullptr) {
    // A context that is never done: the whole delay.
    ::qcm::util::time::timer::After(delay)->Wait();
    return Status();
  }
  // Shared with the timer's callback, which may still run after this function has returned because
  // the context ended first.
  auto fired = std::make_shared<Signal>();
  std::unique_ptr<::qcm::util::time::timer::Timer> t =
      ::qcm::util::time::timer::Timer::AfterFunc(delay,
                                                 [fired] { fired->Close(); });
  // Answers the index of the signal that ended the wait: 0 for the timer, 1 for the context. The
  // test below depends on this order.
  const size_t first = Signal::WaitAny({fired.get(), done.get()});
  // If the context won, the timer is still pending and nobody waits for it any more.
  t->Stop();
  if (first == 1) return ctx.Err();
  return Status();
}

std::shared_ptr<const Action> HandClientStart(
    const Params& params, StartCallData& data,
    const std::vector<StartHook>& hooks) {
  std::shared_ptr<const Action> a = RunHooks(params, data, hooks);
  if (SharedAttachment* s = data.GetSharedAttachment(); s != nullptr) {
    // Stored before the delay, so the attachment keeps the chosen action even if the wait is cut
    // short and the caller gets null. With no action chosen, null is stored.
    s->client_start_action_ = a;
  }
  return DelayOrNone(params, std::move(a));
}

std::shared_ptr<const Action> HandClientSend(
    const Params& params, SendCallData& data,
    const std::vector<SendHook>& hooks) {
  std::shared_ptr<const Action> a = RunHooks(params, data, hooks);
  if (SharedAttachment* s = data.GetSharedAttachment(); s != nullptr) {
    s->client_send_action_ = a;
  }
  return DelayOrNone(params, std::move(a));
}

std::shared_ptr<const Action> HandClientReceive(
    const Params& params, ReceiveCallData& data,
    const std::vector<ReceiveHook>& hooks) {
  std::shared_ptr<const Action> a = RunHooks(params, data, hooks);
  if (SharedAttachment* s = data.GetSharedAttachment(); s != nullptr) {
    s->client_receive_action_ = a;
  }
  // Waits here instead of through DelayOrNone, because the context's error is needed to build the
  // failure.
  if (a == nullptr || a->GetProposeDelay() <= Duration::zero()) return a;
  Status err = executeDelay(params.GetContext(), a->GetProposeDelay());
  if (err.ok()) return a;
  Status cut;
  // For example, if the action asks for 50 ms and the context is cancelled after 10 ms, the result
  // is a new action with CANCELLED. It replaces the hook's action, including any error that one
  // carried.
  if (err.Is(::qcm::context::Canceled())) {
    cut = rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kCancelled,
                               err.Text());
  } else if (err.Is(::qcm::context::DeadlineExceeded())) {
    cut = rpcstatus::NewStatus(rpcstatus::RPCSpace(),
                               rpcstatus::kDeadlineExceeded, err.Text());
  } else {
    cut = rpcstatus::NewStatus(
        rpcstatus::RPCSpace(), rpcstatus::kClientError,
        ::qcm::fmt::Sprintf("unexpected Context.Err(): %v", err));
  }
  // The delay is zero, so the caller is not asked to wait again. The attachment still holds the
  // hook's original action.
  return std::make_shared<const Action>(std::move(cut), Duration::zero());
}

}  // namespace qcm::net::rpc::interceptor::intercept

// Client interceptors: functions a client channel runs at three points of
// each call (start, send, receive). A hook sees the call's identity and data
// and may answer with an `Action`: an error to fail the call with, a delay to
// add, or both. The hooks of one call share a `SharedAttachment` holding the
// chosen actions and custom attributes. HandClientStart, HandClientSend and
// HandClientReceive run a list of hooks and carry out the chosen delay.
//
// Thread-safety: the hooks of one call run on the calling task one after
// another; the call data and the shared attachment belong to that call and
// have no lock of their own. A delay blocks only the calling task.
#ifndef QCM_NET_RPC_INTERCEPTOR_INTERCEPT_INTERCEPT_H_
#define QCM_NET_RPC_INTERCEPTOR_INTERCEPT_INTERCEPT_H_

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "context/context.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "net/base/netqos/netqos.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "security/securitystats/securitystats.h"
#include "stats/tallix/tallix/tallix.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::interceptor::intercept {

using Duration = std::chrono::nanoseconds;

// What a hook asks of the call: an error (OK = none) and a proposed delay
// (0 = none).
class Action {
 public:
  Action() = default;
  Action(Status error, Duration delay)
      : error_(std::move(error)), p_delay_(delay) {}
  const Status& GetError() const { return error_; }
  Duration GetProposeDelay() const { return p_delay_; }

 private:
  Status error_;
  Duration p_delay_{0};
};

// The identity of a call, the same at the three points.
class Params {
 public:
  Params() = default;
  Params(uint64_t call_id, std::string package_name, std::string service,
         std::string method, bool bidi_streaming,
         ::qcm::context::Context context, std::string dial_addr)
      : call_id_(call_id),
        package_name_(std::move(package_name)),
        service_(std::move(service)),
        method_(std::move(method)),
        bidi_streaming_(bidi_streaming),
        context_(std::move(context)),
        dial_addr_(std::move(dial_addr)) {}
  uint64_t GetCallID() const { return call_id_; }
  const std::string& GetPackageName() const { return package_name_; }
  const std::string& GetService() const { return service_; }
  const std::string& GetMethod() const { return method_; }
  bool GetBidiStreaming() const { return bidi_streaming_; }
  // Bounds the delays.
  const ::qcm::context::Context& GetContext() const { return context_; }
  const std::string& GetDialAddr() const { return dial_addr_; }

 private:
  uint64_t call_id_ = 0;
  std::string package_name_;
  std::string service_;
  std::string method_;
  bool bidi_streaming_ = false;
  ::qcm::context::Context context_;
  std::string dial_addr_;
};

class StartCallData;
class SendCallData;
class ReceiveCallData;

// A hook answers an action, or null for none.
using StartHook =
    std::function<std::shared_ptr<const Action>(const Params&, StartCallData&)>;
using SendHook =
    std::function<std::shared_ptr<const Action>(const Params&, SendCallData&)>;
using ReceiveHook = std::function<std::shared_ptr<const Action>(
    const Params&, ReceiveCallData&)>;

// An attribute key; attributes are found by the key object, not its text.
struct AttrKey {
  std::string key;
};

// One per call: the actions chosen at each point and custom attributes.
class SharedAttachment {
 public:
  const std::shared_ptr<const Action>& GetClientStartAction() const {
    return client_start_action_;
  }
  const std::shared_ptr<const Action>& GetClientSendAction() const {
    return client_send_action_;
  }
  const std::shared_ptr<const Action>& GetClientReceiveAction() const {
    return client_receive_action_;
  }
  // The value stored under `key` (that very object), or null.
  const std::any* GetAttr(const AttrKey* key) const;
  // Ignored for a null key.
  void SetAttr(const AttrKey* key, std::any value);

 private:
  friend std::shared_ptr<const Action> HandClientStart(
      const Params&, StartCallData&, const std::vector<StartHook>&);
  friend std::shared_ptr<const Action> HandClientSend(
      const Params&, SendCallData&, const std::vector<SendHook>&);
  friend std::shared_ptr<const Action> HandClientReceive(
      const Params&, ReceiveCallData&, const std::vector<ReceiveHook>&);
  std::shared_ptr<const Action> client_start_action_;
  std::shared_ptr<const Action> client_send_action_;
  std::shared_ptr<const Action> client_receive_action_;
  std::unique_ptr<std::map<const AttrKey*, std::any>> custom_attr_;
};

// The call's data at its start.
class StartCallData {
 public:
  using FillSecurityStatsFunc =
      std::function<void(::qcm::security::securitystats::Stats*)>;
  StartCallData(const ::google::protobuf::Message* request,
                std::shared_ptr<::proto2::bridge::MessageSet>* req_ext,
                SharedAttachment* shared_attachment,
                FillSecurityStatsFunc fill_security_stats = nullptr)
      : request_(request),
        req_ext_(req_ext),
        shared_attachment_(shared_attachment),
        FillSecurityStats(std::move(fill_security_stats)) {}
  const ::google::protobuf::Message* GetRequest() const { return request_; }
  // The request extensions now in the call's slot (may be null).
  const ::proto2::bridge::MessageSet* GetReqExt() const {
    return req_ext_ == nullptr ? nullptr : req_ext_->get();
  }
  SharedAttachment* GetSharedAttachment() const { return shared_attachment_; }
  // Sets the request extension `ext` to `msg`, making the set when the slot
  // is empty. An extension already present gives ALREADY_EXISTS and changes
  // nothing.
  Status SetReqExt(const ::google::protobuf::FieldDescriptor* ext,
                   const ::google::protobuf::Message& msg);

 private:
  const ::google::protobuf::Message* request_;
  std::shared_ptr<::proto2::bridge::MessageSet>* req_ext_;
  SharedAttachment* shared_attachment_;

 public:
  // Present only when the call keeps security statistics.
  FillSecurityStatsFunc FillSecurityStats;
};

// The call's data when a request is sent.
class SendCallData {
 public:
  SendCallData(const ::google::protobuf::Message* request,
               const ::proto2::bridge::MessageSet* req_ext, uint64_t trace_id,
               ::qcm::net::base::netqos::Class qos,
               std::shared_ptr<const rpctypes::Peer> remote_peer,
               const ::qcm::stats::tallix::tallix::Handle* tallix,
               SharedAttachment* shared_attachment)
      : request_(request),
        req_ext_(req_ext),
        trace_id_(trace_id),
        qos_(qos),
        remote_peer_(std::move(remote_peer)),
        tallix_(tallix),
        shared_attachment_(shared_attachment) {}
  const ::google::protobuf::Message* GetRequest() const { return request_; }
  const ::proto2::bridge::MessageSet* GetReqExt() const { return req_ext_; }
  uint64_t GetTraceID() const { return trace_id_; }
  ::qcm::net::base::netqos::Class GetQOS() const { return qos_; }
  const std::shared_ptr<const rpctypes::Peer>& GetRemotePeer() const {
    return remote_peer_;
  }
  // The tags of the call's tag context; empty without one.
  std::vector<::qcm::stats::tallix::tallix::Tag> GetTallixTag() const;
  SharedAttachment* GetSharedAttachment() const { return shared_attachment_; }
  // Sets the peer once; a second call fails and keeps the first peer.
  Status SetRemotePeer(std::shared_ptr<const rpctypes::Peer> peer);

 private:
  const ::google::protobuf::Message* request_;
  const ::proto2::bridge::MessageSet* req_ext_;
  uint64_t trace_id_;
  ::qcm::net::base::netqos::Class qos_;
  std::shared_ptr<const rpctypes::Peer> remote_peer_;
  const ::qcm::stats::tallix::tallix::Handle* tallix_;
  SharedAttachment* shared_attachment_;
};

// The call's data when its response is in.
class ReceiveCallData {
 public:
  ReceiveCallData(const ::google::protobuf::Message* request,
                  const ::proto2::bridge::MessageSet* req_ext,
                  const ::google::protobuf::Message* resp,
                  const ::proto2::bridge::MessageSet* resp_ext,
                  const rpctypes::CallInfo* call_info,
                  const ::qcm::stats::tallix::tallix::Handle* tallix,
                  Status status, SharedAttachment* shared_attachment)
      : request_(request),
        req_ext_(req_ext),
        resp_(resp),
        resp_ext_(resp_ext),
        call_info_(call_info),
        tallix_(tallix),
        status_(std::move(status)),
        shared_attachment_(shared_attachment) {}
  const ::google::protobuf::Message* GetRequest() const { return request_; }
  const ::proto2::bridge::MessageSet* GetReqExt() const { return req_ext_; }
  const ::google::protobuf::Message* GetResp() const { return resp_; }
  const ::proto2::bridge::MessageSet* GetRespExt() const { return resp_ext_; }
  const rpctypes::CallInfo* GetCallInfo() const { return call_info_; }
  std::vector<::qcm::stats::tallix::tallix::Tag> GetTallixTag() const;
  const Status& GetStatus() const { return status_; }
  SharedAttachment* GetSharedAttachment() const { return shared_attachment_; }
  void SetRespMessage(const ::google::protobuf::Message* resp) { resp_ = resp; }

 private:
  const ::google::protobuf::Message* request_;
  const ::proto2::bridge::MessageSet* req_ext_;
  const ::google::protobuf::Message* resp_;
  const ::proto2::bridge::MessageSet* resp_ext_;
  const rpctypes::CallInfo* call_info_;
  const ::qcm::stats::tallix::tallix::Handle* tallix_;
  Status status_;
  SharedAttachment* shared_attachment_;
};

// The hooks a client channel runs.
struct Interceptor {
  std::vector<StartHook> ClientStart;
  std::vector<SendHook> ClientSend;
  std::vector<ReceiveHook> ClientReceive;
};

// Run every hook; the first action answered is chosen and stored in the
// shared attachment. Its delay is waited for under the parameters' context:
// cut short, start and send answer none, receive answers a new action whose
// error is an "RPC" status (CANCELLED, DEADLINE_EXCEEDED or CLIENT_ERROR).
std::shared_ptr<const Action> HandClientStart(
    const Params& params, StartCallData& data,
    const std::vector<StartHook>& hooks);
std::shared_ptr<const Action> HandClientSend(
    const Params& params, SendCallData& data,
    const std::vector<SendHook>& hooks);
std::shared_ptr<const Action> HandClientReceive(
    const Params& params, ReceiveCallData& data,
    const std::vector<ReceiveHook>& hooks);

// Waits `delay` or until `ctx` is done, whichever comes first; the
// context's error in the second case. Costs a timer, not a task.
Status executeDelay(const ::qcm::context::Context& ctx, Duration delay);

}  // namespace qcm::net::rpc::interceptor::intercept

#endif  // QCM_NET_RPC_INTERCEPTOR_INTERCEPT_INTERCEPT_H_

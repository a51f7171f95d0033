// The binary log's event hook: one RPC_LogEntry per request, response or
// stream message, built on the call's thread and queued.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/flag/value.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/rpc/binlogqueue.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/wire/logcopy.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {

namespace {

namespace ipaddress = ::qcm::net::base::ipaddress;

// A flag that was never registered reads as true, so payload types are logged unless it is
// switched off.
bool logPayloadTypes() {
  const ::qcm::base::flag::BoolValue* f = Flags().binarylogLogPayloadTypes;
  return f == nullptr || f->value();
}

}  // namespace

namespace internal {

// Checks the whole address before writing to the entry, so an error leaves the peer fields
// untouched. The caller reports the error and still logs the record.
Status loggedPeer(std::string_view remote, scratchSpace& s) {
  if (remote.empty()) {
    return Status::New("rpc: binarylog: Call has no remote address");
  }
  [[maybe_unused]] const auto [host, port, hasPort] = splitRemoteAddr(remote);
  std::optional<ipaddress::IP> ip = ipaddress::ParseIP(host);
  if (!ip.has_value()) {
    return fmt::Errorf("rpc: binarylog: net.ParseIP(%q) = nil",
                       std::string(host));
  }
  int64_t portNumber = 0;
  if (!port.empty()) {
    ::qcm::base::flag::ParsedInt n = ::qcm::base::flag::ParseDecimal(port, 32);
    // Service names such as "http" fail here too: only a decimal number from 0 to 65535 is
    // accepted.
    if (!n.error.ok() || n.value < 0 || n.value > 65535) {
      return fmt::Errorf("rpc: binarylog: bad port %q in %q", std::string(port),
                         std::string(remote));
    }
    portNumber = n.value;
  }
  if (std::optional<ipaddress::IP> v4 = ipaddress::To4(*ip)) {
    s.entryIP = static_cast<int64_t>(static_cast<uint32_t>((*v4)[0]) |
                                     static_cast<uint32_t>((*v4)[1]) << 8 |
                                     static_cast<uint32_t>((*v4)[2]) << 16 |
                                     static_cast<uint32_t>((*v4)[3]) << 24);
    s.entry.set_peer_ip(s.entryIP);
    s.entry.set_peer_ip46(std::string(v4->begin(), v4->end()));
  } else {
    // Any other address has no 32-bit form, so peer_ip stays unset and only the 16 raw bytes are
    // recorded.
    s.entry.set_peer_ip46(std::string(ip->begin(), ip->end()));
  }
  s.entryPort = static_cast<int32_t>(portNumber);
  s.entry.set_peer_port(s.entryPort);
  return Status();
}

}  // namespace internal

void binaryLogHook(hookEvent event, Call& call, const rpctrace::Payload& p) {
  internal::binaryLogHookTo(binaryLogQueue(), event, call, p);
}

namespace internal {

// Picks the record's kind and message type from the event and the call's descriptions, cuts the
// payload, then fills and encodes the entry inside queue.Log. The queue is a parameter so that a
// test can pass its own.
void binaryLogHookTo(logQueue& queue, hookEvent event, Call& call,
                     const rpctrace::Payload& p) {
  if (!binaryLogEnabled()) return;
  const MethodDesc* md = call.md;
  const StreamDesc* sd = call.sd;
  int32_t kind = 0;
  // Stays null when the call has no description to take it from; the record then carries no
  // payload type.
  MessageType type = nullptr;
  bool request = false;
  switch (event) {
    case kClientRequestSent:
      if (sd != nullptr) {
        kind = kStreamClientRequest;
        type = sd->client_message_type;
      } else if (md != nullptr) {
        kind = kClientRequest;
        type = md->argument_type;
      } else {
        return;
      }
      request = true;
      // Client responses are logged only once this is set, so a response never appears in the log
      // without its request.
      call.log_started = true;
      break;
    case kStreamMessageReceived:
      if (!call.log_started) return;
      if (sd != nullptr) {
        kind = kStreamClientResponse;
        type = sd->server_message_type;
      } else {
        // Without a stream description the message is logged as the plain response of a unary
        // call.
        kind = kClientResponse;
        if (md != nullptr) type = md->result_type;
      }
      break;
    case kClientResponseReceived:
      if (!call.log_started) return;
      kind = kClientResponse;
      if (md != nullptr) type = md->result_type;
      break;
    case kServerRequestReceived:
      if (sd != nullptr) {
        kind = kStreamServerRequest;
        type = sd->client_message_type;
      } else if (md != nullptr) {
        kind = kServerRequest;
        type = md->argument_type;
      } else {
        return;
      }
      request = true;
      break;
    case kServerResponseSent:
      // Server responses are not gated on log_started, which the server events never set.
      if (sd != nullptr) {
        kind = kStreamServerResponse;
        type = (sd->optional_fields & StreamDesc::kLegacyMixedResultTypeBit)
                   ? sd->legacy_mixed_result_type
                   : sd->server_message_type;
      } else {
        kind = kServerResponse;
        if (md != nullptr) type = md->result_type;
      }
      break;
    case kServerCallFinished:
      kind = kServerResponse;
      if (md != nullptr) type = md->result_type;
      break;
    default:  // call started and finished: nothing is logged
      return;
  }

  std::string_view pay = p.Pay;
  const SizeLimit lim = logSize(md, sd, kind);
  // logSize never returns a negative limit, so the cast to size_t is sound. With a limit of 256, a
  // 1000-byte payload keeps its first 256 bytes.
  if (lim.bounded && lim.limit < static_cast<int64_t>(pay.size())) {
    pay = pay.substr(0, static_cast<size_t>(lim.limit));
  }
  const std::string* typeName = nullptr;
  if (logPayloadTypes() && type != nullptr) {
    typeName = &type->GetDescriptor()->full_name();
  }

  // The lambda captures locals and the call by reference, so it must finish before this function
  // returns.
  queue.Log([&](logEntry& e) -> Status {
    scratchSpace& s = e.scratch;
    ::RPC_LogEntry& entry = s.entry;
    if (request) {
      Status peer = internal::loggedPeer(call.remote_addr, s);
      if (!peer.ok()) {
        binaryLogErr(peer);
        entry.clear_peer_ip();
        entry.clear_peer_ip46();
        entry.clear_peer_port();
      }
    }
    // The full length, not that of the cut payload, so a reader of the log can tell how much was
    // left out.
    s.entryBytes = static_cast<int32_t>(p.PayLen);
    entry.set_type(kind);
    entry.set_bytes(s.entryBytes);
    // The headers are lent to the entry for the encoding; a request that
    // holds what no log may keep (extensions the reader decrypted in
    // place) goes in as its log copy.
    std::optional<::RPC_Request> copy;
    if (request) {
      if (wire::RequestHasUnloggable(call.req)) {
        copy = wire::LoggableRequest(call.req);
      }
      entry.unsafe_arena_set_allocated_request(copy ? &*copy : &call.req);
    } else {
      entry.unsafe_arena_set_allocated_response(&call.resp);
    }
    if (!pay.empty()) entry.mutable_payload()->assign(pay.data(), pay.size());
    if (typeName != nullptr) entry.mutable_payload_type()->assign(*typeName);
    e.traceID = call.span.TraceID;
    e.callID = call.id;
    e.ts = std::chrono::system_clock::now();
    const bool encoded = entry.AppendToString(&e.buf);
    // Hand the header back so the entry holds nothing of the call (or of
    // the copy, which ends here).
    if (request) {
      (void)entry.unsafe_arena_release_request();
    } else {
      (void)entry.unsafe_arena_release_response();
    }
    // Must follow the release: with the header still attached, Clear would reset or free a message
    // that belongs to the call.
    entry.Clear();
    if (!encoded)
      return Status::New("rpc: binarylog: cannot encode RPC_LogEntry");
    return Status();
  });
}

}  // namespace internal

}  // namespace qcm::net::rpc

/*
 * Runs both halves of the options exchange on a connection. sendClientOptions builds, numbers and
 * writes the client's packet; awaitServerOptions reads the reply and passes its payload to
 * handleServerOptions, which decodes it, refuses unencrypted sensitive options on a secure
 * connection and lets recvServerOptions update the connection record. It then settles the payload
 * format and calls the target's lame-duck and label callbacks. The option fields are touched under
 * the connection's `mu`, but the callbacks run with it released, so they may take the lock
 * themselves.
 */
#include "net/rpc/chanopts.h"

#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/handshake.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/wire/logcopy.h"
#include "net/util/netmon/netmon.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {
namespace {

// A null flag pointer counts as off, so the format choice falls through to the next candidate.
bool flagOn(const ::qcm::base::flag::BoolValue* v) {
  return v != nullptr && v->value();
}

// Protobuf gives an empty name for a number outside the enum, so an unknown type is shown as its
// decimal number to keep the error texts useful.
std::string typeName(int type) {
  if (::RPC_Request::TYPE_IsValid(type)) {
    return ::RPC_Request::TYPE_Name(static_cast<::RPC_Request::TYPE>(type));
  }
  return std::to_string(type);
}

// A secure connection: its authentication names a protocol.
bool secure(conn& c) {
  return c.authInfo() != nullptr && !c.authInfo()->Protocol().empty();
}

std::string compactText(const google::protobuf::Message& m) {
  std::string s = m.ShortDebugString();
  return s;
}

}  // namespace

int advertisedMaxFormat() {
  // The first enabled flag wins, from the highest format down: with zstd and stroudel both on, the
  // answer is 4, not 2.
  const PackageFlags& f = Flags();
  if (flagOn(f.zstdCompressionEnabled)) return kFormatZstd;
  if (flagOn(f.brotliCompressionEnabled)) return kFormatBrotli;
  if (flagOn(f.stroudelCompressionEnabled)) return kFormatStroudel;
  return kFormatSnappy;
}

::RPC_ClientChannelOptions clientOptions(double failureDetectionDelay) {
  ::RPC_ClientChannelOptions o;
  o.mutable_failure_detection_delay()->set_fdd(failureDetectionDelay);
  o.mutable_failure_detection_delay()->set_health_check_version(4);
  std::string label = ::qcm::net::util::netmon::LocalLabel();
  // The cast to unsigned char matters: std::tolower has undefined behavior for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& ch : label)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  o.mutable_netmon_remote_label()->set_label(label);
  o.mutable_max_payload_format()->set_max_format(advertisedMaxFormat());
  o.mutable_client_streaming_option()->set_send_response_extensions_on_abort(
      true);
  return o;
}

Status sendClientOptions(conn* c, double failureDetectionDelay,
                         ClientChannelOptionSetter* balancer) {
  if (c == nullptr) return ErrClientClosing();
  ::RPC_ClientChannelOptions opts = clientOptions(failureDetectionDelay);
  // The balancer edits the finished options but runs before numbering, so a sequence number it set
  // would be overwritten below.
  if (balancer != nullptr) balancer->SetClientChannelOptions(opts);
  MessagePtr m = msgalloc(1024);
  // Above wire version 6 a secure connection signs its options packet. It is encrypted as well,
  // except under local_cookie_auth, where it goes out signed only.
  if (c->wireProtocol() > 6 && secure(*c)) {
    m->is_signed = true;
    m->encrypted = c->authInfo()->Protocol() != "local_cookie_auth";
  }
  {
    ::qcm::MutexLock l(&c->mu());
    // Taking the number and advancing the counter under one lock keeps two senders from using the
    // same number. The post-increment makes the first packet 0 and the next 1.
    opts.set_sequence_number(c->opts().sendSeq++);
    c->opts().sentVersion = true;
  }
  VLOG(2) << fmt::Sprintf("%v: sendClientOptions %s", c->tag(),
                          filterClientSensitiveOptionsStr(opts));
  ::RPC_Request hdr;
  hdr.set_type(::RPC_Request::CHANNEL_OPTIONS);
  // Zero is set explicitly so that the id field is present in the header; leaving it out would
  // make has_id() false at the receiver.
  hdr.set_id(0);
  hdr.set_protocol_version(
      ::RPC_ClientProtocolVersion::CLIENT_HANDLES_UNKNOWN_SERVER_OPTIONS);
  packArgs a;
  // The arguments hold plain pointers to the message, header and options, so these locals must
  // stay alive until writeRPC returns. The message is given back afterwards whether or not the
  // write succeeded.
  a.msg = m.get();
  a.header = &hdr;
  a.payloadMessage = &opts;
  a.desiredFormat = 0;
  writeRPCResp r = c->writeRPC(context::Background(), a, writeMode{}, nullptr);
  msgfree(m);
  return r.st;
}

Status awaitServerOptions(conn& c, const optionsTarget& t) {
  readRPCReq req = c.startReadRPC(std::make_unique<::RPC_Response>());
  MessagePtr msg = std::move(req.msg);
  // Returns the message on every path out of the function. The guard refers to `msg`, so the
  // payload passed to handleServerOptions below stays valid until that call has finished.
  struct freeOnExit {
    MessagePtr& m;
    ~freeOnExit() { msgfree(m); }
  } guard{msg};
  Status err = req.err;
  // Unpacking runs only after a successful read; either failure ends in the same error report
  // below.
  if (err.ok())
    err = finishUnpackRPC(c.authInfo(), *msg, *req.hdr, c.budgetAccount());
  if (!err.ok()) {
    LOG(INFO) << fmt::Sprintf("%v: readRPC failed: %v", t.name, err.Text());
    const Status d = rpcstatus::Default(err, rpcstatus::kServerError);
    const auto* rep = d.As<::qcm::util::task::status::StatusRep>();
    const std::string old = rep != nullptr ? rep->msg() : d.Text();
    // Only the message is rewritten, to name the server. Space and code are carried over from the
    // underlying status when it has them, and otherwise fall back to the RPC space and
    // kServerError.
    return rpcstatus::NewStatus(
        rep != nullptr && rep->space() != nullptr ? rep->space()
                                                  : rpcstatus::RPCSpace(),
        rep != nullptr ? rep->code() : rpcstatus::kServerError,
        fmt::Sprintf("reading channel options from server %s: %v", t.addr,
                     old));
  }
  const auto& hdr = static_cast<const ::RPC_Response&>(*req.hdr);
  VLOG(2) << fmt::Sprintf("%v.awaitServerOptions got %s %s", t.name,
                          typeName(hdr.type()),
                          compactText(wire::LoggableResponse(hdr)));
  // This reply still fails the handshake: the decoded status goes to the channel through the
  // callback, while the caller gets a server error naming the packet type.
  if (hdr.type() == ::RPC_Request::CONNECTION_FAILURE_STATUS) {
    VLOG(2) << "Receive ConnectionFailureStatus during the server option "
               "handshake.";
    ::RPC_ConnectionFailureStatus cfs;
    if (Status d = decodeMessage(cfs, msg->pay); !d.ok()) {
      LOG(ERROR) << fmt::Sprintf(
          "cannot unmarshal connection failure status: %v", d.Text());
    }
    if (t.setConnectionFailureStatus) t.setConnectionFailureStatus(cfs);
    return rpcstatus::NewStatus(
        rpcstatus::RPCSpace(), rpcstatus::kServerError,
        fmt::Sprintf("received %s while awaiting server options",
                     typeName(hdr.type())));
  }
  if (hdr.type() == ::RPC_Request::CHANNEL_OPTIONS) {
    // The signature is checked before the payload is decoded, so unsigned options on such a
    // connection change no state.
    if (c.wireProtocol() > 6 && secure(c) && !msg->is_signed) {
      return rpcstatus::NewStatus(
          rpcstatus::RPCSpace(), rpcstatus::kServerError,
          fmt::Sprintf("server %s: secure channel options unprotected",
                       t.addr));
    }
    return handleServerOptions(c, t, msg->pay, msg->encrypted);
  }
  return rpcstatus::NewStatus(
      rpcstatus::RPCSpace(), rpcstatus::kServerError,
      fmt::Sprintf("received %s while awaiting server options",
                   typeName(hdr.type())));
}

Status handleServerOptions(conn& c, const optionsTarget& t,
                           std::string_view payload, bool encrypted) {
  ::RPC_ServerChannelOptions opts;
  if (Status d = decodeMessage(opts, payload); !d.ok()) {
    LOG(ERROR) << fmt::Sprintf("%v: cannot unmarshal server options: %v",
                               t.name, d.Text());
    // Undecodable options are logged and otherwise ignored: the connection goes on with the state
    // it had, and its payload format is not lowered.
    return OkStatus();
  }
  // A non-empty list is enough to refuse the packet, even if the fields it names are unset. The
  // check comes before recvServerOptions so that a refused packet leaves no partial changes.
  if (!encrypted && secure(c) && opts.sensitive_options_size() > 0) {
    return rpcstatus::NewStatus(
        rpcstatus::RPCSpace(), rpcstatus::kServerError,
        fmt::Sprintf("sensitive options from server %s unencrypted", t.addr));
  }
  // recvServerOptions takes `mu` itself, so it must be called before the block below locks it.
  const std::string label = recvServerOptions(c, opts);
  bool lameduck;
  {
    ::qcm::MutexLock l(&c.mu());
    // The server can only lower the format here: 4 on this side and 3 from the server gives 3,
    // while 2 and 4 stays 2. A server that names no format gets snappy.
    if (opts.has_max_payload_format()) {
      const int f = opts.max_payload_format().max_format();
      if (f < c.maxSupportedCompressionFormat())
        c.setMaxSupportedCompressionFormat(f);
    } else {
      c.setMaxSupportedCompressionFormat(kFormatSnappy);
    }
    // Copied while the lock is held, so the callbacks can use the value after its release.
    lameduck = c.opts().serverLameduck.mode;
  }
  // The channel hears only about changes: `duck` must be set and must answer true before
  // `channelDuck` is called.
  if (t.duck && t.duck(lameduck) && t.channelDuck) t.channelDuck(lameduck);
  if (!label.empty()) {
    if (t.setZQV) {
      t.setZQV(label);
    } else {
      ::qcm::MutexLock l(&c.mu());
      c.opts().zqv = label;
    }
  }
  return OkStatus();
}

std::string recvServerOptions(conn& c, const ::RPC_ServerChannelOptions& opts) {
  VLOG(2) << fmt::Sprintf("%v: recvServerOptions %s", c.tag(),
                          filterServerSensitiveOptionsStr(opts));
  ::qcm::MutexLock l(&c.mu());
  connOptions& o = c.opts();
  if (opts.has_sequence_number()) {
    // An equal number counts as old, so a repeated packet is dropped before any field changes:
    // after 0, a second 0 is ignored and 1 is taken. Options without a number skip this test and
    // leave recvSeq alone.
    if (opts.sequence_number() <= o.recvSeq) {
      VLOG(2) << fmt::Sprintf(
          "ignoring old server options with sequence number %d < conn.recvSeq "
          "= %d",
          opts.sequence_number(), o.recvSeq);
      return "";
    }
    o.recvSeq = opts.sequence_number();
  }
  // Both levels are tested because the outer message may arrive without the inner field; the mode
  // then keeps its earlier value.
  if (opts.has_lameduck_mode() && opts.lameduck_mode().has_in_lameduck()) {
    o.serverLameduck.mode = opts.lameduck_mode().in_lameduck();
  }
  std::string label;
  if (opts.has_netmon_remote_label() &&
      !opts.netmon_remote_label().label().empty()) {
    label = opts.netmon_remote_label().label();
    ::qcm::net::util::netmon::SetRemoteLabel(
        static_cast<::qcm::net::util::netmon::Entry*>(c.netmonEntry()), label);
  }
  if (opts.has_failure_detection_delay()) {
    o.failureDelay = opts.failure_detection_delay().fdd();
    c.health().SetFailureDelay(&opts.failure_detection_delay());
  }
  if (opts.has_package_name_option() &&
      opts.package_name_option().has_require_package_names()) {
    o.serverRequiresPackageNames =
        opts.package_name_option().require_package_names();
  }
  if (opts.has_streaming_option()) {
    // If the option is present but its field is unset, this reads the schema default, so the mere
    // presence of the option can change the setting.
    o.allowFlowControl = opts.streaming_option().server_streaming_supported();
  }
  // Unlike the fields above, an absent layer is not left as it was but reset to 0.
  o.serverDependencyLayer =
      opts.has_dependency_layer_option()
          ? opts.dependency_layer_option().dependency_layer()
          : 0;
  if (opts.has_permission_usage_report()) {
    const auto& r = opts.permission_usage_report();
    LOG(WARNING) << fmt::Sprintf(
        "RPC /%s.%s would have been rejected by RPC restrictions, but "
        "report_usage was enabled. "
        "More information: %s Matched permission: %v",
        r.service(), r.method(), r.context_url(),
        compactText(r.matched_permission()));
  }
  o.sendResponseExtensionsOnAbortedStream = false;
  return label;
}

std::string filterClientSensitiveOptionsStr(
    const ::RPC_ClientChannelOptions& opts) {
  return compactText(wire::LoggableClientChannelOptions(opts));
}

std::string filterServerSensitiveOptionsStr(
    const ::RPC_ServerChannelOptions& opts) {
  return compactText(wire::LoggableServerChannelOptions(opts));
}

}  // namespace qcm::net::rpc

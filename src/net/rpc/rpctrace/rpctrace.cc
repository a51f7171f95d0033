/*
 * Records one RPC's settings and events in a request log, and writes the call's details to its
 * tracing span. Start opens the log entry, the setters fill in fields under mu_, and the log
 * renders the record and its payloads later through String or HTML. Finish detaches the entry,
 * after which further events are dropped with a log message. Payload events come from a bounded
 * pool and return to it through the recycler that Start installs. RegisterRpctrace parses the
 * templates, defines the length flag and adds the start-up hook for the monitor address.
 */
#include "net/rpc/rpctrace/rpctrace.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "ctemplate/template_dictionary.h"
#include "google/protobuf/text_format.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "rezadudiz/tracing/proto/rpc_trace_info.pb.h"
#include "rezadudiz/tracing/trace/span.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::net::rpc::rpctrace {
namespace {

namespace dolmarz = ::qcm::stats::request::dolmarz;
namespace htmltemplate = ::qcm::webutil::htmltemplate;
namespace ipaddress = ::qcm::net::base::ipaddress;
namespace netqos = ::qcm::net::base::netqos;
namespace log = ::qcm::base::log;
using ::qcm::rezadudiz::tracing::trace::Span;
using ::qcm::rezadudiz::tracing::trace::SpanKey;

// Used for the flag's default and also by MaxProtoPrintLength as long as the flag is not
// registered.
constexpr int64_t kDefaultMaxProtoPrintLength = 1024;
// A buffer that has to grow gets at least this much, so a reused event can take later small
// payloads without allocating.
constexpr size_t kMinPayloadBuffer = 1024;
// Payload events kept for reuse; more are freed.
constexpr size_t kMaxPooledPayloads = 256;

// Returns a reference to the static pointer so that RegisterRpctrace can assign it. It is null
// until then.
const ::qcm::base::flag::IntValue*& MaxPrintFlag() {
  static const ::qcm::base::flag::IntValue* f = nullptr;
  return f;
}

// The title: the three ids, the parent linked to its request-log entry.
constexpr std::string_view kTitleTemplate =
    " (trace_id: {{TRACE_ID}} span_id: {{SPAN_ID}} parent_span_id: "
    "{{#PARENT_LINK}}<a href=\"{{PARENT_URL}}\">{{PARENT_ID}}</a>"
    "{{/PARENT_LINK}}{{#PARENT_TEXT}}{{PARENT_ID}}{{/PARENT_TEXT}})";

// The prologue: direction and peer, then the call's settings on two lines.
constexpr std::string_view kPrologueTemplate =
    "RPC:{{#REMOTE}} {{DIRECTION}} "
    "{{#REMOTE_LINK}}<a href=\"{{REMOTE_URL}}\">{{REMOTE_ADDR}}</a>"
    "{{/REMOTE_LINK}}{{#REMOTE_TEXT}}{{REMOTE_ADDR}}{{/REMOTE_TEXT}}"
    "{{/REMOTE}}<br>\n"
    "deadline:{{DEADLINE}} {{FAIL_FAST}} security:{{SECURITY}} "
    "user:{{USER}} security_realm:{{SECURITY_REALM}}<br>\n"
    "{{DRAVIK_INFO}} {{KTOS}} {{PRIVACY_BOOSTED}}";

struct Templates {
  std::shared_ptr<const htmltemplate::Template> title;
  std::shared_ptr<const htmltemplate::Template> prologue;
};

std::shared_ptr<const htmltemplate::Template> MustParse(std::string_view name,
                                                        std::string_view text) {
  StatusOr<std::shared_ptr<const htmltemplate::Template>> t =
      htmltemplate::Template::Parse(name, text);
  // The texts are constants of this program, so a parse failure is a programming mistake and ends
  // the process; the dereference below relies on that.
  if (!t.ok()) log::Fatalf("rpctrace: template %s: %v", name, t.status());
  return *t;
}

Templates& TheTemplates() {
  // Parsed once, on first use. RegisterRpctrace calls this so that a bad template shows at
  // start-up and not while a page is rendered.
  static ::qcm::util::nodestructor::NoDestructor<Templates> t([] {
    Templates t;
    t.title = MustParse("rpctrace.title", kTitleTemplate);
    t.prologue = MustParse("rpctrace.prologue", kPrologueTemplate);
    return t;
  }());
  return *t;
}

// Whether `s` is an error: not OK, and a coded status only with a code other
// than 0.
bool IsError(const Status& s) {
  if (s.ok()) return false;
  const ::qcm::util::task::status::StatusRep* rep =
      ::qcm::util::task::status::AsStatusRep(s);
  // An error that carries no code at all counts as an error.
  return rep == nullptr || rep->code() != 0;
}

// Zero-padded to a fixed width: 26 becomes "000000000000001a".
std::string Hex16(uint64_t v) { return absl::StrFormat("%016x", v); }

std::string DeadlineText(Duration d) {
  // Zero stands for no deadline. A very short one still prints as a number: 1ms gives "0.00s", and
  // 1500ms gives "1.50s".
  if (d == Duration::zero()) return "none";
  return absl::StrFormat("%.2fs", std::chrono::duration<double>(d).count());
}

double Seconds(Time t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  // Whole seconds and the remainder are converted separately, because a present-day nanosecond
  // count is too large for a double to hold exactly. 1500000000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(ns / 1000000000) +
         static_cast<double>(ns % 1000000000) / 1e9;
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string DravikInfo(const rpctypes::Peer& p) {
  if (!p.is_dravik_job) return "";
  return absl::StrFormat("cell:%s job:%s task_id:%d", p.dravik_cell, p.job,
                         p.task);
}

// The host and port a link to the peer's pages uses.
std::string remoteURL(const NetAddr& remote) {
  const std::string monitor = MonitorAddress();
  // A peer reached through the local agent has the agent's address as its remote address, so the
  // link goes to the monitor instead. With no monitor known, the remote address is used as it
  // stands.
  if (!monitor.empty() &&
      ::qcm::tech::env::client::envaddr::IsBrascotAddress(remote.String())) {
    return monitor;
  }
  return remote.String();
}

// --- payload events ---

class payloadEvent : public dolmarz::Stringer {
 public:
  // Runs when the log is rendered, so the cost of parsing and printing is not paid while the call
  // is handled. An event whose bytes were not kept gives only type and size, such as "pkg.Req
  // [5000 bytes]".
  std::string String() const override {
    ::qcm::ReaderLock l(&mu);
    const std::string type_name =
        typ == nullptr ? "<nil>" : typ->GetDescriptor()->full_name();
    if (!kept) return absl::StrFormat("%s [%d bytes]", type_name, len);
    if (typ == nullptr) return "(bad proto: no message type)";
    // typ serves only as a prototype; the bytes are parsed into a fresh message of the same type.
    std::unique_ptr<::google::protobuf::Message> m(typ->New());
    // raw can be shorter than the payload when the hooks kept only part of it, and a message cut
    // short may fail to parse.
    if (!m->ParseFromString(raw)) {
      return absl::StrFormat("(bad proto: proto: cannot parse invalid %s)",
                             type_name);
    }
    ::google::protobuf::TextFormat::Printer printer;
    // Single-line output ends with a blank, which the loop below strips.
    printer.SetSingleLineMode(true);
    std::string out;
    printer.PrintToString(*m, &out);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  // Guards the fields between rendering, which only reads, and the refilling of a reused event.
  // Mutable because String is const.
  mutable ::qcm::RWMutex mu;
  // Borrowed, so the message must stay alive until the event is recycled.
  const ::google::protobuf::Message* typ ABSL_GUARDED_BY(mu) = nullptr;
  // Chooses between the two forms: true means raw is valid, false means only len is.
  bool kept ABSL_GUARDED_BY(mu) = false;
  // Cleared on recycling, but its capacity stays; that is what the pool saves.
  std::string raw ABSL_GUARDED_BY(mu);
  int64_t len ABSL_GUARDED_BY(mu) = 0;
};

struct PayloadPool {
  ::qcm::Mutex mu;
  // Used as a stack, so the event returned last is handed out first. Events in it have been reset
  // by RecyclePayload.
  std::vector<std::shared_ptr<payloadEvent>> free ABSL_GUARDED_BY(mu);
};

PayloadPool& ThePool() {
  static ::qcm::util::nodestructor::NoDestructor<PayloadPool> p;
  return *p;
}

std::shared_ptr<payloadEvent> GetPayload() {
  PayloadPool& p = ThePool();
  {
    ::qcm::MutexLock l(&p.mu);
    if (!p.free.empty()) {
      std::shared_ptr<payloadEvent> e = std::move(p.free.back());
      p.free.pop_back();
      return e;
    }
  }
  // Reached with the pool empty; the allocation happens after the lock is released.
  return std::make_shared<payloadEvent>();
}

// --- annotations ---

int32_t SecurityLevel(const Auth& a) {
  // Encryption counts only together with signing: unsigned gives 1 even if Encrypted is set,
  // signed alone 2, both 3.
  if (!a.Signed) return 1;
  return a.Encrypted ? 3 : 2;
}

// Sets the IP (32-bit and 4/16-byte forms) and port of a TCP or UDP address.
template <typename SetIP32, typename SetIP46, typename SetPort>
void FillAddr(const NetAddr& a, SetIP32 set_ip32, SetIP46 set_ip46,
              SetPort set_port) {
  // For other networks no setter is called, so the message fields stay unset.
  if (!a.HasIPPort()) return;
  // The 4-byte form is tried first, so a 16-byte address that To4 accepts is reported as IPv4.
  if (std::optional<ipaddress::IP> v4 = ipaddress::To4(a.IP)) {
    // The first address byte is the least significant.
    const uint32_t packed = uint32_t{(*v4)[0]} | uint32_t{(*v4)[1]} << 8 |
                            uint32_t{(*v4)[2]} << 16 | uint32_t{(*v4)[3]} << 24;
    set_ip32(static_cast<int32_t>(packed));
    set_ip46(std::string(v4->begin(), v4->end()));
  } else if (std::optional<ipaddress::IP> v6 = ipaddress::To16(a.IP)) {
    set_ip46(std::string(v6->begin(), v6->end()));
  }
  // Set even when the IP fits neither form.
  set_port(a.Port);
}

template <typename M>
void logQuendaEntry(Span* span, std::string_view text,
                    ::qcm::rezadudiz::tracing::trace::Chan ch, M msg) {
  if (!text.empty()) span->Log(0, "", text);
  // The closure owns the message, so it stays valid whenever the span runs the builder.
  span->Log(ch, "",
            ::qcm::rezadudiz::tracing::trace::MessageSetBuilder(
                [msg = std::move(msg)](::proto2::bridge::MessageSet* ms) {
                  ms->MutableExtension(M::message_set_extension)->CopyFrom(msg);
                }));
}

Span* SpanOf(const ::qcm::context::Context& ctx) {
  Span* const* s = ctx.ValueAs<Span*>(&SpanKey());
  // Null both when the context holds no span value and when the stored pointer is null.
  return s == nullptr ? nullptr : *s;
}

}  // namespace

bool NetAddr::HasIPPort() const {
  return Net == "tcp" || Net == "tcp4" || Net == "tcp6" || Net == "udp" ||
         Net == "udp4" || Net == "udp6";
}

std::string NetAddr::String() const {
  if (!HasIPPort()) return Name;
  const std::string ip = ipaddress::String(IP);
  if (IP.size() == 16 && !ipaddress::To4(IP)) {
    return absl::StrCat("[", ip, "]:", Port);
  }
  return absl::StrCat(ip, ":", Port);
}

int64_t MaxProtoPrintLength() {
  const ::qcm::base::flag::IntValue* f = MaxPrintFlag();
  return f == nullptr ? kDefaultMaxProtoPrintLength : f->value();
}

std::string Title::HTML() const {
  ctemplate::TemplateDictionary dict("title");
  dict.SetValue("TRACE_ID", Hex16(TraceID));
  dict.SetValue("SPAN_ID", Hex16(ID));
  dict.SetValue("PARENT_ID", Hex16(ParentID));
  // Exactly one of the two sections is shown. A parent of 0 means there is none to link to, so its
  // zeros appear as plain text.
  if (ParentID != 0) {
    dict.ShowSection("PARENT_LINK");
    // The link takes the id in decimal while the page shows it in hex: parent 0x10 reads
    // 0000000000000010 and links to rid=16.
    dict.SetValue("PARENT_URL",
                  absl::StrFormat("/dolmarz?rid=%d&exp=1", ParentID));
  } else {
    dict.ShowSection("PARENT_TEXT");
  }
  std::string out;
  Status s = TheTemplates().title->Execute(dict, out);
  if (!s.ok()) {
    log::Errorf("BUG: error rendering Title HTML: %v", s);
    // The caller treats the result as HTML, so the error text must be escaped.
    return htmltemplate::HTMLEscapeString("error rendering title: " + s.Text());
  }
  return out;
}

void Trace::SetClientInfo(ClientInfo info) {
  ::qcm::MutexLock l(&mu_);
  client_info_ = info;
  // Calling this setter is what makes the record a client's. That switches the direction to "to",
  // shows fail_fast and selects the client messages for the span.
  client_ = true;
}

void Trace::SetLifetime(Lifetime lt) {
  ::qcm::MutexLock l(&mu_);
  lifetime_ = lt;
}

void Trace::SetAuth(Auth a) {
  ::qcm::MutexLock l(&mu_);
  auth_ = std::move(a);
}

void Trace::SetNetwork(Network n) {
  ::qcm::MutexLock l(&mu_);
  network_ = std::move(n);
}

void Trace::SetStreamState(StreamState s) {
  ::qcm::MutexLock l(&mu_);
  stream_state_ = s;
  // While this is true, QuendaResponsePayload writes the per-message streaming form; a state with
  // Final set switches back to the one-response forms.
  streaming_ = !s.Final;
}

uint64_t Trace::SpanID() const {
  ::qcm::MutexLock l(&mu_);
  return span_id_;
}
uint64_t Trace::TraceID() const {
  ::qcm::MutexLock l(&mu_);
  return trace_id_;
}
uint64_t Trace::ParentID() const {
  ::qcm::MutexLock l(&mu_);
  return parent_id_;
}
bool Trace::Client() const {
  ::qcm::MutexLock l(&mu_);
  return client_;
}
bool Trace::Streaming() const {
  ::qcm::MutexLock l(&mu_);
  return streaming_;
}

void Trace::Start(const ::qcm::context::Context& ctx, std::string_view family,
                  std::string_view method) {
  dolmarz::Trace* tr = dolmarz::New(family, method);
  // Installed before anything is logged, so the payload events of this entry find their way back
  // to the pool.
  tr->SetRecycler(internal::RecyclePayload);
  if (Span* span = SpanOf(ctx); span != nullptr) {
    const Title title{span->TraceID, span->ID, span->ParentID};
    // Captures the three ids by value, so rendering the title later does not touch the span.
    tr->SetLazyTitle([title] { return title.HTML(); });
    const bool traced =
        (span->Mask & (::qcm::rezadudiz::tracing::trace::kSampled |
                       ::qcm::rezadudiz::tracing::trace::kSpeculative)) != 0;
    // The trace id is passed on only for a sampled or speculative span and is 0 otherwise; the
    // span id is given in both cases.
    tr->SetQuendaInfo(traced ? span->TraceID : 0, span->ID);
    ::qcm::MutexLock l(&mu_);
    span_id_ = span->ID;
    trace_id_ = span->TraceID;
    parent_id_ = span->ParentID;
  }
  {
    ::qcm::MutexLock l(&mu_);
    // Set after the recycler and title, so a concurrent RecordPayload cannot reach an entry that
    // lacks them.
    tr_ = tr;
  }
  // The log shares ownership of this record and renders it on demand, so settings made after Start
  // still appear.
  std::shared_ptr<const dolmarz::Stringer> self = weak_from_this().lock();
  if (self == nullptr) {
    // A record not made by New cannot be kept by the log; log its text now.
    tr->AddText(String());
    return;
  }
  tr->LazyLog(std::move(self), false);
}

void Trace::RecordPayload(const Payload& p,
                          const ::google::protobuf::Message* type) {
  dolmarz::Trace* tr;
  {
    ::qcm::MutexLock l(&mu_);
    // Only the pointer is read under the lock; building and logging the event happen outside it.
    // The same pattern is used in LazyLog and PrintText.
    tr = tr_;
  }
  if (tr == nullptr) {
    log::Error("BUG: RecordPayload with no trace");
    return;
  }
  // Marked sensitive because the event shows the contents of the message.
  tr->LazyLog(internal::MakePayload(p, type), true);
}

void Trace::LazyLog(std::shared_ptr<const dolmarz::Stringer> x,
                    bool sensitive) {
  dolmarz::Trace* tr;
  {
    ::qcm::MutexLock l(&mu_);
    tr = tr_;
  }
  if (tr == nullptr) {
    log::V(1).Info("BUG: LazyLog with no trace");
    return;
  }
  tr->LazyLog(std::move(x), sensitive);
}

void Trace::PrintText(std::string text) {
  dolmarz::Trace* tr;
  {
    ::qcm::MutexLock l(&mu_);
    tr = tr_;
  }
  if (tr == nullptr) {
    log::V(1).Info("BUG: Printf with no trace");
    return;
  }
  tr->AddText(std::move(text));
}

void Trace::Finish(const Status& status) {
  dolmarz::Trace* tr;
  {
    ::qcm::MutexLock l(&mu_);
    tr = tr_;
    // Taken and cleared in one locked step, so of two Finish calls only one completes the entry
    // and the other returns below.
    tr_ = nullptr;
  }
  if (tr == nullptr) return;
  // Holds its own copy of the status, since formatting may happen after the caller's is gone.
  tr->LazyPrintf([status] { return ::qcm::fmt::Sprintf("RPC: [%v]", status); });
  // Has to precede Finish, after which the entry is no longer touched here.
  if (IsError(status)) tr->SetError();
  tr->Finish();
}

std::string Trace::String() const {
  ::qcm::MutexLock l(&mu_);
  std::string out = "RPC: ";
  if (network_.RemoteAddr.Known()) {
    absl::StrAppend(&out, client_ ? "to" : "from", " ",
                    network_.RemoteAddr.String(), " ");
  }
  absl::StrAppend(&out, "deadline:", DeadlineText(lifetime_.Deadline));
  if (client_) {
    absl::StrAppend(&out,
                    " fail_fast:", client_info_.FailFast ? "true" : "false");
  }
  absl::StrAppend(&out, " security:", auth_.Security,
                  " user:", network_.Peer.user,
                  " security_realm:", network_.Peer.security_realm);
  if (network_.Peer.is_dravik_job) {
    absl::StrAppend(&out, " ", DravikInfo(network_.Peer));
  }
  absl::StrAppend(&out, " ktos[", netqos::String(network_.QOS), "]");
  if (auth_.PrivacyBoosted) absl::StrAppend(&out, " (privacy boosted)");
  return out;
}

// Copies the fields under the lock and renders from the copies. The lock must be released by then,
// because the error path calls String, which takes it again.
std::string Trace::HTML() const {
  uint64_t id;
  bool client;
  ClientInfo ci;
  Lifetime lt;
  Auth auth;
  Network net;
  {
    ::qcm::MutexLock l(&mu_);
    id = span_id_;
    client = client_;
    ci = client_info_;
    lt = lifetime_;
    auth = auth_;
    net = network_;
  }
  ctemplate::TemplateDictionary dict("prologue");
  if (net.RemoteAddr.Known()) {
    dict.ShowSection("REMOTE");
    dict.SetValue("DIRECTION", client ? "to" : "from");
    dict.SetValue("REMOTE_ADDR", net.RemoteAddr.String());
    // Only a client links to its peer. A peer on a unix socket has no address a browser could
    // open, so it is linked only when a monitor address is known.
    const bool link_remote =
        client && (net.Protocol != "unix" || !MonitorAddress().empty());
    if (link_remote) {
      dict.ShowSection("REMOTE_LINK");
      // The rid is this call's own span id in decimal.
      dict.SetValue("REMOTE_URL",
                    absl::StrFormat("http://%s/dolmarz?rid=%d",
                                    remoteURL(net.RemoteAddr), id));
    } else {
      dict.ShowSection("REMOTE_TEXT");
    }
  }
  dict.SetValue("DEADLINE", DeadlineText(lt.Deadline));
  dict.SetValue(
      "FAIL_FAST",
      client ? absl::StrCat("fail_fast:", ci.FailFast ? "true" : "false") : "");
  dict.SetValue("SECURITY", auth.Security);
  dict.SetValue("USER", net.Peer.user);
  dict.SetValue("SECURITY_REALM", net.Peer.security_realm);
  dict.SetValue("DRAVIK_INFO", DravikInfo(net.Peer));
  dict.SetValue("KTOS", absl::StrCat("ktos[", netqos::String(net.QOS), "]"));
  dict.SetValue("PRIVACY_BOOSTED",
                auth.PrivacyBoosted ? "(privacy boosted)" : "");
  std::string out;
  Status s = TheTemplates().prologue->Execute(dict, out);
  if (!s.ok()) {
    log::Errorf("error rendering HTML for Trace %s : %v", String(), s);
    return htmltemplate::HTMLEscapeString("error rendering trace prologue: " +
                                          s.Text());
  }
  return out;
}

void Trace::QuendaRequestPayload(const ::qcm::context::Context& ctx,
                                 const Payload& p) const
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  // The fields below are read without mu_, so the caller must see to it that no setter runs at the
  // same time.
  Span* span = SpanOf(ctx);
  if (span == nullptr) {
    log::ErrorContext(&ctx,
                      "BUG: QuendaRequestPayload with invalid span context");
    return;
  }
  if (client_) {
    ::rezadudiz::tracing::RPCClientRequestInfo m;
    m.set_size_bytes_wire(p.WireLen);
    m.set_size_bytes_app(p.PayLen);
    FillAddr(
        network_.RemoteAddr, [&](int32_t v) { m.set_server_ip(v); },
        [&](std::string v) { m.set_server_ip46(std::move(v)); },
        [&](int32_t v) { m.set_server_port(v); });
    // Start has two readings: the time of enqueueing on a client and the time of receipt on a
    // server.
    m.set_enqueue_time(Seconds(lifetime_.Start));
    // Without a deadline the field stays unset, so that 0 is not mistaken for a deadline of no
    // length.
    if (lifetime_.Deadline != Duration::zero()) {
      m.set_deadline(Seconds(lifetime_.Deadline));
    }
    m.set_security_level(SecurityLevel(auth_));
    logQuendaEntry(span, "client req payload", 1, std::move(m));
  } else {
    ::rezadudiz::tracing::RPCServerRequestInfo m;
    m.set_size_bytes_wire(p.WireLen);
    m.set_size_bytes_app(p.PayLen);
    FillAddr(
        network_.RemoteAddr, [&](int32_t v) { m.set_client_ip(v); },
        [&](std::string v) { m.set_client_ip46(std::move(v)); },
        [&](int32_t v) { m.set_client_port(v); });
    if (network_.LocalAddr.HasIPPort()) {
      m.set_server_port(network_.LocalAddr.Port);
    }
    if (lifetime_.Deadline != Duration::zero()) {
      m.set_deadline(Seconds(lifetime_.Deadline));
    }
    m.set_server_receive_time(Seconds(lifetime_.Start));
    m.set_security_level(SecurityLevel(auth_));
    m.set_rcvd_traffic_class(netqos::TrafficClass(network_.QOS));
    logQuendaEntry(span, "server req", 1, std::move(m));
  }
}

void Trace::QuendaResponsePayload(const ::qcm::context::Context& ctx,
                                  const Payload& p, const Status* status) const
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Span* span = SpanOf(ctx);
  if (span == nullptr) {
    log::ErrorContext(&ctx,
                      "BUG: QuendaResponsePayload with invalid span context");
    return;
  }
  // Tested before the client flag, so both sides write the same message for a streamed response,
  // with no text entry beside it.
  if (streaming_) {
    ::rezadudiz::tracing::RPCStreamingResponseInfo m;
    m.set_size_bytes_app(p.PayLen);
    m.set_size_bytes_wire(p.WireLen);
    m.set_seqno(stream_state_.Seqno);
    logQuendaEntry(span, "", 4, std::move(m));
  } else if (client_) {
    ::rezadudiz::tracing::RPCClientResponseInfo m;
    m.set_size_bytes_wire(p.WireLen);
    m.set_size_bytes_app(p.PayLen);
    // No status is reported as 0, the same as OK. Errors outside the "RPC" space become 6.
    m.set_status(status == nullptr
                     ? 0
                     : static_cast<int32_t>(rpcstatus::ToLegacy(*status)));
    m.mutable_server_info()->set_server_start_time(
        Seconds(lifetime_.ServerStart));
    m.mutable_server_info()->set_server_elapsed_time(
        Seconds(lifetime_.ServerElapsed));
    m.set_security_level(SecurityLevel(auth_));
    m.set_rcvd_traffic_class(netqos::TrafficClass(network_.QOS));
    logQuendaEntry(span, "client finished", 1, std::move(m));
  } else {
    ::rezadudiz::tracing::RPCServerResponseInfo m;
    m.set_size_bytes_wire(p.WireLen);
    m.set_size_bytes_app(p.PayLen);
    // The response is queued when processing ends: a start at 100.0 with 0.5 elapsed gives 100.5.
    m.set_enqueue_time(Seconds(lifetime_.Start + lifetime_.Elapsed));
    m.mutable_processing_info()->set_server_start_time(
        Seconds(lifetime_.Start));
    m.mutable_processing_info()->set_server_elapsed_time(
        Seconds(lifetime_.Elapsed));
    if (!stream_state_.Final) m.set_num_responses(stream_state_.Seqno + 1);
    logQuendaEntry(span, "server resp", 1, std::move(m));
  }
}

void Trace::QuendaCompressionFormat(const ::qcm::context::Context& ctx,
                                    int32_t format, bool request) const {
  Span* span = SpanOf(ctx);
  if (span == nullptr) {
    log::ErrorContext(&ctx,
                      "BUG: QuendaCompressionFormat with invalid span context");
    return;
  }
  // Format 0 writes nothing. Otherwise the entry reads like "RPC: request_compression_format=2".
  if (format == 0) return;
  span->Log(0, "",
            absl::StrFormat("RPC: %s_compression_format=%d",
                            request ? "request" : "response", format));
}

namespace internal {

std::shared_ptr<const dolmarz::Stringer> MakePayload(
    const Payload& p, const ::google::protobuf::Message* type) {
  std::shared_ptr<payloadEvent> e = GetPayload();
  ::qcm::WriterLock l(&e->mu);
  e->typ = type;
  // A null pointer means the hooks kept no bytes, which differs from a non-null empty payload. The
  // limit is inclusive: with 1024, a payload of 1024 bytes is kept and one of 1025 is logged by
  // size only.
  if (p.Pay.data() != nullptr && p.PayLen >= 0 &&
      p.PayLen <= MaxProtoPrintLength()) {
    const size_t n = static_cast<size_t>(p.PayLen);
    // Needing 100 bytes in a fresh event reserves 1024; needing 3000, under a raised limit,
    // reserves 3000. An event whose buffer is already large enough allocates nothing.
    if (e->raw.capacity() < n) e->raw.reserve(std::max(n, kMinPayloadBuffer));
    // Only the bytes the hooks kept: never more than `Pay` holds.
    e->raw.assign(p.Pay.substr(0, n));
    e->kept = true;
  } else {
    e->len = p.PayLen;
    e->kept = false;
  }
  return e;
}

// The event may be refilled for another call at once, so it must be one that the log will not
// render again.
void RecyclePayload(std::shared_ptr<const dolmarz::Stringer> event) {
  // Other kinds of event, such as the Trace itself, fail the cast and are merely released.
  // Dropping const is allowed because GetPayload creates the events as non-const objects.
  auto e = std::const_pointer_cast<payloadEvent>(
      std::dynamic_pointer_cast<const payloadEvent>(std::move(event)));
  if (e == nullptr) return;
  {
    ::qcm::WriterLock l(&e->mu);
    // A pooled event must not go on pointing to the message type of a finished call.
    e->typ = nullptr;
    e->len = 0;
    e->kept = false;
    e->raw.clear();
  }
  PayloadPool& p = ThePool();
  ::qcm::MutexLock l(&p.mu);
  // With 256 events already pooled, this one is freed when e goes out of scope, which is after the
  // pool's lock is released.
  if (p.free.size() < kMaxPooledPayloads) p.free.push_back(std::move(e));
}

// Returns a copy taken under the event's lock; empty for other events and for payloads logged by
// size only.
std::string PayloadBytes(const dolmarz::Stringer& s) {
  const auto* e = dynamic_cast<const payloadEvent*>(&s);
  if (e == nullptr) return "";
  ::qcm::ReaderLock l(&e->mu);
  return e->raw;
}

// Shows how much buffer an event holds, which recycling leaves in place.
size_t PayloadCapacity(const dolmarz::Stringer& s) {
  const auto* e = dynamic_cast<const payloadEvent*>(&s);
  if (e == nullptr) return 0;
  ::qcm::ReaderLock l(&e->mu);
  return e->raw.capacity();
}

}  // namespace internal

void RegisterRpctrace() {
  static std::once_flag once;
  // The hook is only registered here; the monitor address stays empty until start-up runs it or
  // something else sets it.
  std::call_once(once, [] {
    TheTemplates();
    MaxPrintFlag() = ::qcm::base::flag::Int(
        "rpc_max_proto_print_length", kDefaultMaxProtoPrintLength,
        "Only log the RPC arguments if the serialized protobuf is smaller "
        "than this number of bytes.");
    ::qcm::base::korvane::RegisterInit(readTracingMonitorAddress);
  });
}

}  // namespace qcm::net::rpc::rpctrace

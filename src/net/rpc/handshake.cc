/*
 * Takes a connection from its opening HTTP exchange to its first authentication packet.
 * switchRequest builds the request and sendHTTPRequest writes it; readHTTPResponse then reads the
 * answer through bufReader, readHTTPHead and parseStatusLine and settles the wire and security
 * versions. The security registry supplies both the versions offered in the request and the
 * functions that initSecurity calls later. conn::WriteAuth and conn::ReadAuth exchange the binary
 * packets that follow. Those packets must be read through the same bufReader as the HTTP head,
 * since it may already hold their first bytes.
 */
#include "net/rpc/handshake.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/wire/logcopy.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {

using ::qcm::util::nodestructor::NoDestructor;

namespace {

// A null flag pointer counts as on here, but as off in clientEnablePelra1 below. Both
// offeredWireVersion and ReadAuth depend on this answer.
bool optInConnectionFailureStatus() {
  const auto* v = Flags().optInClientConnectionFailureStatus;
  return v == nullptr || v->value();
}

bool clientEnablePelra1() {
  const auto* v = Flags().clientEnablePelra1;
  return v != nullptr && v->value();
}

// The sizes are compared first because std::equal gets no end for b. The casts are needed because
// std::tolower is undefined for negative values, which a plain char above 0x7F can be.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

}  // namespace

Status decodeMessage(google::protobuf::Message& m, std::string_view bytes) {
  m.Clear();
  // The size is tested before the cast because the protobuf call takes an int. The partial parse
  // lets absent required fields through, so that the check below can name them.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Status::New("cannot parse " + m.GetTypeName());
  }
  if (!m.IsInitialized()) {
    return Status::New(m.GetTypeName() + ": missing required fields: " +
                       m.InitializationErrorString());
  }
  return OkStatus();
}

std::string statusMessage(const Status& s) {
  const auto* rep = s.As<::qcm::util::task::status::StatusRep>();
  return rep != nullptr ? rep->msg() : s.Text();
}

// ---- bufReader ----

bufReader::bufReader(ByteSource* src, size_t size)
    : src_(src), buf_(std::max(size, kDefaultSize), '\0') {}

// Unread bytes are buf_[start_, end_). An empty range is rewound to the front, and a full buffer
// is compacted if its front has been consumed. Callers must leave room: with a full buffer and
// start_ at 0, the source would get an empty span and its count of 0 would look like the end of
// the stream.
Status bufReader::fill() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size() && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  StatusOr<size_t> n = src_->Read(std::span<uint8_t>(
      reinterpret_cast<uint8_t*>(buf_.data()) + end_, buf_.size() - end_));
  if (!n.ok()) return n.status();
  if (*n == 0) return Buffered() == 0 ? ErrEOF() : ErrUnexpectedEOF();
  end_ += *n;
  return OkStatus();
}

// The view points into buf_, so a later read may move or overwrite it. An n above the buffer size
// is cut down, and the view is then shorter than asked.
StatusOr<std::string_view> bufReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  while (Buffered() < n) {
    // Buffered() is below n, and n is at most the buffer size, so start_ is above 0 here and the
    // move frees space.
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    RETURN_IF_ERROR(fill());
  }
  return std::string_view(buf_.data() + start_, n);
}

// line.size() must not exceed max on entry, or the subtraction for room would wrap. Text already
// in line counts towards max. Buffered bytes are handed over before each new read, so a line may
// be longer than buf_.
Status bufReader::ReadLine(std::string& line, size_t max) {
  for (;;) {
    std::string_view have(buf_.data() + start_, Buffered());
    const size_t nl = have.find('\n');
    const size_t take = nl == std::string_view::npos ? have.size() : nl + 1;
    // With max 10, 6 bytes in line and 5 to take, the sum of 11 is too long: 4 bytes are appended
    // and consumed, and the fifth stays buffered.
    if (line.size() + take > max) {
      const size_t room = max - line.size();
      line.append(have.substr(0, room));
      start_ += room;
      return ErrLineTooLong();
    }
    line.append(have.substr(0, take));
    start_ += take;
    if (nl != std::string_view::npos) return OkStatus();
    // The buffer is drained at this point, so fill reports the end of the stream as ErrEOF even in
    // the middle of a line; the text in line tells the two apart.
    Status s = fill();
    if (!s.ok())
      return s.SameAs(ErrEOF()) && !line.empty() ? ErrUnexpectedEOF() : s;
  }
}

StatusOr<size_t> bufReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // The source is asked only when nothing is buffered; otherwise its newer bytes would overtake
  // the older ones in buf_.
  if (Buffered() == 0) {
    // A large read goes to the source directly.
    if (buf.size() >= buf_.size()) return src_->Read(buf);
    start_ = end_ = 0;
    StatusOr<size_t> n = src_->Read(std::span<uint8_t>(
        reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
    if (!n.ok() || *n == 0) return n;
    end_ = *n;
  }
  const size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

const Status& ErrLineTooLong() {
  static const NoDestructor<Status> err(Status::New("line too long"));
  return *err;
}

// ---- HTTP heads ----

std::optional<std::string> httpHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// used adds up the raw line lengths, line endings included, so the limit covers the head as a
// whole: after a 100-byte start line, the next line may take 65436 bytes.
StatusOr<httpHead> readHTTPHead(bufReader& r) {
  httpHead head;
  size_t used = 0;
  std::string line;
  bool first = true;
  for (;;) {
    line.clear();
    Status s = r.ReadLine(line, kMaxHTTPHead - used);
    if (s.SameAs(ErrLineTooLong())) {
      return Status::New(
          fmt::Sprintf("head longer than %d bytes", kMaxHTTPHead));
    }
    if (!s.ok()) return s.SameAs(ErrEOF()) && !first ? ErrUnexpectedEOF() : s;
    used += line.size();
    std::string_view l = line;
    l.remove_suffix(1);  // the line feed
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // The start line is stored before the test for an empty line, so a blank first line becomes an
    // empty startLine and does not end the head.
    if (first) {
      head.startLine = std::string(l);
      first = false;
      continue;
    }
    if (l.empty()) return head;
    if (l.front() == ' ' || l.front() == '\t') {
      // A continuation of the previous header's value.
      if (head.headers.empty()) {
        return Status::New(fmt::Sprintf("malformed header line: %q", l));
      }
      auto& v = head.headers.back().second;
      v += ' ';
      v += trimSpace(l);
      continue;
    }
    const size_t colon = l.find(':');
    // Refuses an empty name and blanks at its edges: in "Name : v" the colon is at index 5, but
    // the trimmed name has 4 characters. Blanks inside a name pass.
    if (colon == std::string_view::npos || colon == 0 ||
        trimSpace(l.substr(0, colon)).size() != colon) {
      return Status::New(fmt::Sprintf("malformed header line: %q", l));
    }
    head.headers.emplace_back(std::string(l.substr(0, colon)),
                              std::string(trimSpace(l.substr(colon + 1))));
  }
}

StatusOr<httpStatus> parseStatusLine(std::string_view line) {
  auto bad = [&] {
    return Status::New(fmt::Sprintf("malformed HTTP response %q", line));
  };
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return bad();
  std::string_view proto = line.substr(0, sp);
  if (proto.size() < 8 || proto.substr(0, 5) != "HTTP/" ||
      proto.find_first_not_of("0123456789.", 5) != std::string_view::npos) {
    return bad();
  }
  std::string_view rest = trimSpace(line.substr(sp + 1));
  std::string_view code = rest.substr(0, rest.find(' '));
  int c = 0;
  // All three characters must be used, which refuses "2x0". The lower bound refuses "099" and also
  // "-12", which from_chars accepts as a number.
  if (code.size() != 3 ||
      std::from_chars(code.data(), code.data() + 3, c).ptr != code.data() + 3 ||
      c < 100) {
    return Status::New(fmt::Sprintf("malformed HTTP status code %q", code));
  }
  return httpStatus{c, std::string(rest)};
}

// ---- The switch ----

int offeredWireVersion() { return optInConnectionFailureStatus() ? 9 : 7; }

std::string switchRequest(std::string_view security) {
  std::string req = fmt::Sprintf("GET %s HTTP/1.0\n", kSwitchPath);
  req +=
      fmt::Sprintf("%s: 1.%d\n", kProtocolVersionHeader, offeredWireVersion());
  if (!security.empty()) {
    req += fmt::Sprintf("%s: %s\n", kSecurityProtocolHeader, security);
    req += fmt::Sprintf("%s: %s\n", kSecurityVersionHeader,
                        securityVersionHeader(security));
    const std::string info = securityInfo(security);
    if (!info.empty())
      req += fmt::Sprintf("%s: %s\n", kSecurityInfoHeader, info);
  }
  req += "\n";
  return req;
}

Status sendHTTPRequest(conn& c, std::string_view security) {
  const std::string req = switchRequest(security);
  Status s =
      c.writer() == nullptr ? Status::New("no writer") : c.writer()->Write(req);
  if (!s.ok())
    return Status::New(fmt::Sprintf("writing HTTP request: %s", s.Text()));
  return OkStatus();
}

// N is compared as a whole number and not as a decimal fraction, so "1.10" means 10 and is above a
// highest of 9.
StatusOr<int> parseProtocolVersionResponse(std::string_view name,
                                           std::string_view value, int lowest,
                                           int highest) {
  auto bad = [&] {
    return Status::New(fmt::Sprintf("bad %s: %q", name, value));
  };
  if (value.size() <= 2 || value.substr(0, 2) != "1.") return bad();
  std::string_view num = value.substr(2);
  // from_chars takes no leading plus sign, so one is dropped here; "1.+" leaves num empty and is
  // refused below.
  if (num.front() == '+') num.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || p != num.data() + num.size() || num.empty() ||
      n < INT32_MIN || n > INT32_MAX) {
    return bad();
  }
  if (n < lowest) {
    return Status::New(
        fmt::Sprintf("bad %s: %q interpreted as 1.%d below minimum of 1.%d",
                     name, value, n, lowest));
  }
  if (n > highest) {
    return Status::New(fmt::Sprintf(
        "bad %s: %q interpreted as 1.%d larger than sent version 1.%d", name,
        value, n, highest));
  }
  return static_cast<int>(n);
}

// The first five bytes are only peeked at, so a peer that speaks another protocol is reported as
// such and not as a malformed head, and readHTTPHead still sees the whole start line. Errors in
// the head and in the status line share one prefix.
StatusOr<switchResult> readHTTPResponse(conn& c, bufReader& r,
                                        std::string_view security) {
  (void)c;
  StatusOr<std::string_view> first = r.Peek(5);
  if (!first.ok()) {
    return Status::New(fmt::Sprintf("reading initial server response: %s",
                                    first.status().Text()));
  }
  if (*first != "HTTP/") {
    return Status::New(
        "invalid server response: not Pellin, or ancient Pellin");
  }
  StatusOr<httpHead> head = readHTTPHead(r);
  StatusOr<httpStatus> st = head.ok() ? parseStatusLine(head->startLine)
                                      : StatusOr<httpStatus>(head.status());
  if (!st.ok()) {
    return Status::New(
        fmt::Sprintf("reading server HTTP response: %s", st.status().Text()));
  }
  if (st->code < 200 || st->code > 299) {
    return Status::New(
        fmt::Sprintf("server rejected connection: %s", st->text));
  }
  switchResult res;
  // A missing header is treated as an empty value and refused. The upper bound is worked out again
  // from the flag, so the flag must not change between sending the request and reading the answer.
  ASSIGN_OR_RETURN(res.wireVersion,
                   parseProtocolVersionResponse(
                       "X-Korvane-Rpcprotocolversion",
                       head->Get(kProtocolVersionHeader).value_or(""), 4,
                       offeredWireVersion()));
  if (!security.empty()) {
    std::optional<std::string> v = head->Get(kSecurityVersionHeader);
    // Only the form of the number is checked here; initSecurity looks the version up later.
    // 4294967296 is refused because it is one above UINT32_MAX.
    if (v.has_value()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (v->empty() || ec != std::errc() || p != v->data() + v->size() ||
          n > UINT32_MAX) {
        return Status::New(
            fmt::Sprintf("bad %s: %q", "X-Korvane-Securityversion", *v));
      }
      res.securityVersion = static_cast<uint32_t>(n);
    } else {
      // Registration order decides the default version; a protocol with no available version gets
      // 0.
      const std::vector<uint32_t> avail = availableSecurityVersions(security);
      res.securityVersion = avail.empty() ? 0 : avail.front();
    }
  }
  return res;
}

// ---- Security registry ----

namespace {

struct securityRegistry {
  struct entry {
    std::string protocol;
    uint32_t version;
    SecurityFuncs funcs;
  };
  std::vector<entry> entries;  // in registration order
  std::vector<std::pair<std::string, std::string>> aliases;

  // Disabled entries are found too, so a caller that cares must test enabled itself. The pointer
  // goes into entries and may dangle after a later registration.
  const entry* find(std::string_view protocol, uint32_t version) const {
    for (const entry& e : entries) {
      if (e.protocol == protocol && e.version == version) return &e;
    }
    return nullptr;
  }
};

securityRegistry& registry() {
  static NoDestructor<securityRegistry> r;
  return *r;
}

bool enabled(const SecurityFuncs& f) { return !f.Enabled || f.Enabled(); }

}  // namespace

void RegisterSecurity(std::string protocol, uint32_t version,
                      SecurityFuncs funcs) {
  securityRegistry& r = registry();
  for (auto& e : r.entries) {
    if (e.protocol == protocol && e.version == version) {
      e.funcs = std::move(funcs);
      return;
    }
  }
  r.entries.push_back({std::move(protocol), version, std::move(funcs)});
}

void RegisterSecurityAlias(std::string alias, std::string protocol) {
  registry().aliases.emplace_back(std::move(alias), std::move(protocol));
}

// Only one step is resolved, so an alias of an alias is not followed. If an alias was added twice,
// the first entry wins.
std::string securityProtocolFor(std::string_view name) {
  for (const auto& [alias, protocol] : registry().aliases) {
    if (alias == name) return protocol;
  }
  return std::string(name);
}

std::vector<uint32_t> availableSecurityVersions(std::string_view protocol) {
  std::vector<uint32_t> out;
  for (const auto& e : registry().entries) {
    if (e.protocol == protocol && enabled(e.funcs)) out.push_back(e.version);
  }
  return out;
}

// With versions 1 and 2 of "pelra" available, the result is "2" while the flag is off and "1 2"
// while it is on.
std::string securityVersionHeader(std::string_view protocol) {
  std::string out;
  for (uint32_t v : availableSecurityVersions(protocol)) {
    if (protocol == "pelra" && v == 1 && !clientEnablePelra1()) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

std::string securityInfo(std::string_view protocol) {
  std::string out;
  for (uint32_t v : availableSecurityVersions(protocol)) {
    const auto* e = registry().find(protocol, v);
    std::string info = e->funcs.SecurityInfo ? e->funcs.SecurityInfo() : "";
    if (info.empty()) continue;
    if (!out.empty()) out += ',';
    out += info;
  }
  return out;
}

// Enabled is asked again because version may come from the server's answer. A registered pair
// without an InitSecurity function also ends in initNoSecurity.
StatusOr<std::unique_ptr<AuthInfo>> initSecurity(std::string_view protocol,
                                                 uint32_t version, AuthIO& io) {
  const auto* e = registry().find(protocol, version);
  if (e != nullptr && enabled(e->funcs) && e->funcs.InitSecurity)
    return e->funcs.InitSecurity(io);
  return initNoSecurity(io);
}

StatusOr<std::unique_ptr<AuthInfo>> initNoSecurity(AuthIO& io) {
  LOG(ERROR) << fmt::Sprintf("connection to %s: %s", io.Addr(),
                             kNeedSecureDialMessage);
  return ErrNeedSecureDial();
}

// ---- authIO and noAuth ----

std::string addrHost(std::string_view addr) {
  if (addr.empty()) return "<nil>";
  // For "[::1]:80" the bracket closes at index 4, and the three characters from index 1 are
  // returned. Without a colon right after the bracket, the text is returned whole.
  if (addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() &&
        addr[close + 1] == ':') {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  const size_t colon = addr.rfind(':');
  // Several colons without brackets, as in a bare IPv6 address, leave no clear port to cut, and a
  // slash marks a path; both are returned whole.
  if (colon == std::string_view::npos || addr.find(':') != colon ||
      addr.find('/') != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

std::string authIO::Addr() const {
  return addrHost(c == nullptr ? "" : c->remoteAddr());
}

Status authIO::ReadAuth(::RPC_AuthMessage& m) {
  if (c == nullptr) return ErrClientClosing();
  return c->ReadAuth(m);
}

Status authIO::WriteAuth(const ::RPC_AuthMessage& m) {
  if (c == nullptr) return ErrClientClosing();
  return c->WriteAuth(m);
}

noAuth::noAuth(std::string raddr)
    : err_(ErrNeedSecureDialClient()), raddr_(std::move(raddr)) {}

Status noAuth::Sign(std::string&, std::string_view) {
  LOG(ERROR) << fmt::Sprintf("cannot sign packet for %s: %s", raddr_,
                             err_.Text());
  return err_;
}

Status noAuth::Encrypt(std::string&, std::string_view) {
  LOG(ERROR) << fmt::Sprintf("cannot encrypt packet for %s: %s", raddr_,
                             err_.Text());
  return err_;
}

Status noAuth::Decrypt(std::string&, std::string_view) {
  LOG(ERROR) << fmt::Sprintf("cannot decrypt packet sent by %s: %s", raddr_,
                             err_.Text());
  return err_;
}

Status noAuth::Verify(std::string_view, std::string_view) {
  LOG(ERROR) << fmt::Sprintf("cannot verify packet sent by %s: %s", raddr_,
                             err_.Text());
  return err_;
}

// ---- Authentication packets of conn ----

int conn::wireProtocol() const {
  ::qcm::ReaderLock l(&wireMu_);
  return wireProtocol_;
}

void conn::setProtocol(int version) {
  ::qcm::WriterLock l(&wireMu_);
  wireProtocol_ = version;
}

std::optional<::RPC_ConnectionFailureStatus> conn::connectionFailureStatus()
    const {
  ::qcm::MutexLock l(&mu_);
  return connectionFailureStatus_;
}

Status conn::WriteAuth(const ::RPC_AuthMessage& m) {
  ::qcm::MutexLock l(&mu_);
  // A packet is eight 0xFF bytes, the body length in four bytes with the lowest first, and the
  // body. The length is written as zeros and filled in after encoding; 300 becomes 2C 01 00 00.
  // wb_ is shared by calls, so mu_ is held until the write is done.
  wb_.assign(8, '\xff');
  wb_.append(4, '\0');
  const size_t len = m.ByteSizeLong();
  if (kPreambleLen + len > static_cast<size_t>(kMaxMessageLength))
    return ErrAuthTooLong();
  if (!m.AppendToString(&wb_)) return Status::New("cannot encode auth message");
  const uint32_t l32 = static_cast<uint32_t>(wb_.size() - kPreambleLen);
  for (int i = 0; i < 4; ++i) wb_[8 + i] = static_cast<char>(l32 >> (8 * i));
  Status s = w_ == nullptr ? Status::New("no writer") : w_->Write(wb_);
  if (!s.ok()) return rpcstatus::Default(s, rpcstatus::kUnreachable);
  return OkStatus();
}

// Reads packets until one settles the outcome; only health checks are skipped. After an error the
// stream may stand in the middle of a packet, so reading cannot simply go on.
Status conn::ReadAuth(::RPC_AuthMessage& m) {
  MessagePtr msg;
  struct freeOnExit {
    MessagePtr& m;
    ~freeOnExit() { msgfree(m); }
  } guard{msg};
  auto readErr = [](const Status& s) {
    return rpcstatus::Default(s, rpcstatus::kUnreachable);
  };
  // Reads `n` more bytes into a fresh buffer, growing it as they arrive.
  auto readN = [&](size_t n) -> Status {
    // One message serves each read, so the bytes of an earlier read must be decoded before the
    // next one replaces them.
    if (msg == nullptr) msg = msgalloc(0);
    msg->buf.resize(0);
    messageBuffer b(*msg);
    Status s = readBody(*rw_, n, b);
    return s.ok() ? s : readErr(s);
  };
  for (;;) {
    uint8_t pre[kPreambleLen];
    if (Status s = readPreamble(*rw_, pre); !s.ok()) return readErr(s);
    const uint32_t w0 = le32(pre), w1 = le32(pre + 4), w2 = le32(pre + 8);
    // This test must come before the checksum test: in an authentication packet the third word is
    // the body length, while in other packets it is a hash of the first two words.
    if (w0 == 0xFFFFFFFFu && w1 == 0xFFFFFFFFu) {
      if ((w2 & 0x80000000u) != 0 ||
          kPreambleLen + w2 > static_cast<uint64_t>(kMaxMessageLength)) {
        return ErrAuthTooLong();
      }
      RETURN_IF_ERROR(readN(w2));
      if (Status d = decodeMessage(m, msg->buf.view().substr(0, w2)); !d.ok()) {
        return rpcstatus::NewStatus(rpcstatus::RPCSpace(),
                                    rpcstatus::kUnreachable, d.Text());
      }
      return OkStatus();
    }
    if (w2 != preambleHash(std::span<const uint8_t, 8>(pre, 8))) {
      // HTTP is considered only once the checksum has failed, so a valid packet whose header
      // length happens to spell "HTTP" is not mistaken for a response.
      if (std::memcmp(pre, "HTTP/", 5) == 0) {
        char more[256];
        StatusOr<size_t> n = rw_->Read(
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(more), sizeof more));
        const size_t got = n.ok() ? *n : 0;
        LOG(ERROR) << fmt::Sprintf(
            "RPC(%s): received HTTP response instead of authentication "
            "packet:\n%s%s",
            tag_,
            std::string_view(reinterpret_cast<const char*>(pre), kPreambleLen),
            std::string_view(more, got));
        return ErrHTTPResponse();
      }
      LOG(ERROR) << fmt::Sprintf(
          "RPC(%s): bad length checksum before authentication: %#x %#x %#x",
          tag_, w0, w1, w2);
      return ErrHeaderLengths();
    }
    const uint32_t H = w0, P = w1;
    // The sum is made in 64 bits; in 32 bits, 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and pass.
    if (kPreambleLen + uint64_t{H} + P >
        static_cast<uint64_t>(kMaxMessageLength)) {
      return ErrMessageTooLong();
    }
    const bool optIn = optInConnectionFailureStatus();
    auto sizeRule = [&]() -> Status {
      if (H > 10000 || P != 0) {
        LOG(ERROR) << fmt::Sprintf(
            "RPC(%s): invalid packet size before authentication: %#x %#x", tag_,
            H, P);
        return ErrMissingAuth();
      }
      return OkStatus();
    };
    // Without the opt-in, the rule is applied before any of the body is read. With it, the header
    // must be decoded first, because a connection failure status may carry a payload and is
    // exempt.
    if (!optIn) RETURN_IF_ERROR(sizeRule());
    RETURN_IF_ERROR(readN(H));
    ::RPC_Response resp;
    if (Status d = decodeMessage(resp, msg->buf.view().substr(0, H)); !d.ok()) {
      LOG(ERROR) << fmt::Sprintf("RPC(%s): unmarshal before authentication: %v",
                                 tag_, d.Text());
      return ErrMissingAuth();
    }
    if (optIn) {
      if (resp.type() == ::RPC_Request::CONNECTION_FAILURE_STATUS) {
        RETURN_IF_ERROR(readN(P));
        ::RPC_ConnectionFailureStatus cfs;
        if (Status d = decodeMessage(cfs, msg->buf.view().substr(0, P));
            !d.ok()) {
          LOG(ERROR) << fmt::Sprintf(
              "cannot unmarshal connection failure status: %v", d.Text());
        }
        {
          ::qcm::MutexLock l(&mu_);
          // Stored before the return, so a caller that sees ErrConnectionFailureStatus can fetch
          // the details at once. mu_ is held only for this step and not while waiting for the
          // peer.
          connectionFailureStatus_ = std::move(cfs);
        }
        return ErrConnectionFailureStatus();
      }
      RETURN_IF_ERROR(sizeRule());
    }
    // sizeRule has made sure that no payload follows, so the stream stands at the next preamble.
    if (resp.type() == ::RPC_Request::HEALTH_CHECK) continue;
    LOG(ERROR) << fmt::Sprintf(
        "RPC(%s): unexpected packet before authentication: %v", tag_,
        wire::LoggableResponse(resp).ShortDebugString());
    return ErrMissingAuth();
  }
}

}  // namespace qcm::net::rpc

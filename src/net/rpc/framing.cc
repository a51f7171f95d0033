/*
 * Turns an RPC header and payload into one framed packet and back. A packet is a preamble holding
 * two lengths, H and P, and their hash, then H header bytes and P bytes of payload region. Reading
 * goes through readPacket, then startUnpack for the checksum and clear header, then finishUnpack,
 * which verifies or decrypts, strips the token and decompresses; its views stay inside the
 * packet's own buffers. packPacket does the reverse, writing the payload behind a reserved front
 * area and then placing header and preamble directly before it. Both directions share the header
 * helpers at the end.
 */
#include "net/rpc/framing.h"

#include <google/protobuf/io/coded_stream.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>

#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/testpoints/testpoints.h"
#include "util/gofmt/format.h"
#include "util/hash/hash/hash.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::util::nodestructor::NoDestructor;

// Bytes of the front area beyond twice the header's size: room for the
// preamble, the level-0 checksum field, the level-2 size varint and the
// payload fields set after the header was measured.
constexpr size_t kFrontSlack = 54;

// Growth step of readGrowing before the received bytes dominate.
constexpr size_t kReadChunk = 64 * 1024;

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters: 01 02
// 00 00 gives 513.
uint32_t getLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// `a` is the running value, 1 at the start. Chaining calls gives the checksum of the pieces joined
// together, so packPacket can cover pieces that are not adjacent in memory.
uint32_t adler(uint32_t a, std::string_view b) {
  // libdeflate's Adler-32 is vectorised: several times zlib's speed on
  // large payloads, the same value. (Given no buffer it answers the initial
  // value, not `a`.)
  if (b.empty()) return a;
  return libdeflate_adler32(a, b.data(), b.size());
}

// A null flag pointer gives `def`.
bool flagOn(const base::flag::BoolValue* v, bool def) {
  return v == nullptr ? def : v->value();
}

Status overflow(int64_t length) {
  return Status::New(fmt::Sprintf(
      "rpc: %d-byte message overflows maximum message length of %d", length,
      kMaxMessageLength));
}

const Status& errParseHeader() {
  static const NoDestructor<Status> err(
      Status::New("rpc: cannot parse header"));
  return *err;
}

// Reads exactly buf.size() bytes; `first` tells whether the end of the
// stream before any byte is a clean end.
Status readExactly(ByteSource& src, std::span<uint8_t> buf, bool first) {
  size_t got = 0;
  while (got < buf.size()) {
    StatusOr<size_t> n = src.Read(buf.subspan(got));
    if (!n.ok()) return n.status();
    // A read of 0 bytes is the end of the stream. After 8 of 12 bytes it is an unexpected end even
    // when `first` is set.
    if (*n == 0) return got == 0 && first ? ErrEOF() : ErrUnexpectedEOF();
    got += *n;
  }
  return OkStatus();
}

// The clean end passes through unchanged, so a caller can tell a closed stream from a failed one;
// other errors go through rpcstatus::Default with kUnreachable.
Status readError(const Status& err) {
  if (err.SameAs(ErrEOF())) return err;
  return rpcstatus::Default(err, rpcstatus::kUnreachable);
}

// Lets the packing and reading code work on a std::string. It holds a reference, so the string
// must outlive it, and a pointer from data() must be fetched again after the string grows.
class stringBuffer final : public packBuffer {
 public:
  explicit stringBuffer(std::string& s) : s_(s) {}
  char* data() override { return s_.data(); }
  size_t size() const override { return s_.size(); }
  size_t capacity() const override { return s_.capacity(); }
  void reserve(size_t n) override { s_.reserve(n); }
  void resize(size_t n) override { s_.resize(n); }

 private:
  std::string& s_;
};

// Holds the writer lock from the first take() to the end of the scope.
class heldLock {
 public:
  heldLock() = default;
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;
  ~heldLock() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) mu_->Unlock();
  }
  // Does nothing once a lock is held, so packPacket can ask for it at two places and lock once. A
  // null mutex means no locking.
  void take(::qcm::Mutex* mu) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ == nullptr && mu != nullptr) {
      mu->Lock();
      mu_ = mu;
    }
  }

 private:
  ::qcm::Mutex* mu_ = nullptr;
};

// Puts a request's encrypted_extensions back on every exit.
class restoreExtensions {
 public:
  // The request may be null when a response is packed; save is then not called and the destructor
  // leaves the pointer alone.
  explicit restoreExtensions(::RPC_Request* req) : req_(req) {}
  restoreExtensions(const restoreExtensions&) = delete;
  restoreExtensions& operator=(const restoreExtensions&) = delete;
  ~restoreExtensions() {
    if (saved_) req_->set_encrypted_extensions(std::move(*saved_));
  }
  void save(std::string s) { saved_ = std::move(s); }

 private:
  ::RPC_Request* req_;
  std::optional<std::string> saved_;
};

bool encodeHeader(const google::protobuf::Message& m, std::string& out) {
  return m.AppendToString(&out);
}

// `m` as a T when it is one. The header types are final classes, so
// comparing the dynamic type is the whole test, and cheaper per packet than
// a dynamic_cast walking the class hierarchy.
template <typename T, typename M>
T* asType(M* m) {
  static_assert(std::is_final_v<std::remove_const_t<T>>);
  return m != nullptr && typeid(*m) == typeid(T) ? static_cast<T*>(m) : nullptr;
}

// Ten bytes hold any 64-bit value at 7 bits a byte.
void appendVarint(std::string& out, uint64_t v) {
  uint8_t tmp[10];
  uint8_t* end =
      google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(v, tmp);
  out.append(reinterpret_cast<char*>(tmp), end - tmp);
}

// The clear stream header: the fields a relay needs, per side.
::rpc::StreamHeader redactStream(const ::rpc::StreamHeader& s, bool request) {
  ::rpc::StreamHeader r;
  // Each field is copied only when present, so an unset field stays unset instead of turning into
  // an explicit default.
  if (s.has_sequence()) r.set_sequence(s.sequence());
  if (s.has_end_of_data()) r.set_end_of_data(s.end_of_data());
  if (s.has_end_of_stream()) r.set_end_of_stream(s.end_of_stream());
  if (s.has_pure_control_message()) {
    r.set_pure_control_message(s.pure_control_message());
  }
  if (s.has_initial_client_tokens()) {
    r.set_initial_client_tokens(s.initial_client_tokens());
  }
  if (s.has_initial_server_tokens()) {
    r.set_initial_server_tokens(s.initial_server_tokens());
  }
  if (request) {
    if (s.has_message_based_tokens()) {
      r.set_message_based_tokens(s.message_based_tokens());
    }
    if (s.has_token_unit()) r.set_token_unit(s.token_unit());
  }
  return r;
}

}  // namespace

// ---- Preamble ----

uint32_t preambleHash(std::span<const uint8_t, 8> lengths) {
  uint32_t h = util::hash::hash::Hash32BytesWithSeed(
      std::span<const uint8_t>(lengths), kPreambleHashSeed);
  // All ones marks an authentication packet, never a framed one.
  return h == 0xFFFFFFFFu ? 0xFFFFFFFEu : h;
}

// H goes to bytes 0 to 3, P to 4 to 7 and the hash to 8 to 11. The hash comes last because it is
// computed from the eight bytes just written.
void putPreamble(uint32_t h, uint32_t p, std::span<uint8_t, kPreambleLen> out) {
  putLE32(out.data(), h);
  putLE32(out.data() + 4, p);
  putLE32(out.data() + 8, preambleHash(out.first<8>()));
}

StatusOr<packetLengths> checkPreamble(
    std::span<const uint8_t, kPreambleLen> b) {
  packetLengths l{getLE32(b.data()), getLE32(b.data() + 4)};
  const uint32_t got = getLE32(b.data() + 8);
  if (preambleHash(b.first<8>()) == got) {
    // In 64 bits: two 32-bit lengths may claim up to 8 GiB.
    if (static_cast<uint64_t>(kPreambleLen) + l.H + l.P >
        static_cast<uint64_t>(kMaxMessageLength)) {
      return ErrMessageTooLong();
    }
    return l;
  }
  // Reached only when the hash did not match. If the hash field is all ones too, it cannot have
  // matched, because preambleHash never answers that value.
  if (l.H == 0xFFFFFFFFu && l.P == 0xFFFFFFFFu) return ErrUnexpectedAuth();
  LOG(ERROR) << "RPC: bad length checksum: " << l.H << " " << l.P << " " << got;
  return ErrHeaderLengths();
}

// ---- Byte sources ----

StatusOr<size_t> FdSource::Read(std::span<uint8_t> buf) {
  for (;;) {
    // Zero means end of file to readExactly, which never passes an empty span. An interrupted read
    // is simply tried again.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Status::New(fmt::Sprintf("read: %s", std::strerror(errno)));
  }
}

// Marks a stream that ended between packets; readError and readBody compare against it.
const Status& ErrEOF() {
  static const NoDestructor<Status> err(Status::New("EOF"));
  return *err;
}

const Status& ErrUnexpectedEOF() {
  static const NoDestructor<Status> err(Status::New("unexpected EOF"));
  return *err;
}

// Appends n bytes to whatever `out` already holds, enlarging it only as data arrives, so a large
// claimed length does not by itself reserve that much memory.
Status readGrowing(ByteSource& src, size_t n, packBuffer& out) {
  const size_t start = out.size();
  size_t got = 0;
  while (got < n) {
    // Each step asks for 64 KiB or as much as has already arrived, whichever is larger. For n =
    // 200 KiB the targets are 64, 128 and 200 KiB.
    const size_t target = std::min(n, got + std::max(kReadChunk, got));
    if (out.capacity() < start + target) out.reserve(start + target);
    out.resize(start + target);
    Status s = readExactly(
        src,
        std::span(reinterpret_cast<uint8_t*>(out.data()) + start + got,
                  target - got),
        false);
    if (!s.ok()) {
      // Keeps the completed steps and drops the failed one, including any bytes of it that did
      // arrive.
      out.resize(start + got);
      return s;
    }
    got = target;
  }
  return OkStatus();
}

Status readGrowing(ByteSource& src, size_t n, std::string& out) {
  stringBuffer b(out);
  return readGrowing(src, n, b);
}

// ---- Reading ----

Status readPreamble(ByteSource& src, std::span<uint8_t, kPreambleLen> out) {
  // Only an end before the first byte counts as clean; a preamble cut short is an unexpected end.
  Status s = readExactly(src, out, true);
  return s.ok() ? s : readError(s);
}

Status readBody(ByteSource& src, size_t n, packBuffer& out) {
  Status s = readGrowing(src, n, out);
  if (s.ok()) return s;
  // A source may return ErrEOF as its own error. Inside a body that still means a truncated
  // packet, so it is replaced before readError would pass it on as a clean end.
  return readError(s.SameAs(ErrEOF()) ? ErrUnexpectedEOF() : s);
}

Status readPacket(ByteSource& src, framedPacket& pkt) {
  uint8_t pre[kPreambleLen];
  pkt.wireLen = kPreambleLen;
  RETURN_IF_ERROR(readPreamble(src, pre));
  return readPacketAfterPreamble(src, pre, pkt);
}

Status readPacketAfterPreamble(ByteSource& src,
                               std::span<const uint8_t, kPreambleLen> preamble,
                               framedPacket& pkt) {
  pkt.wireLen = kPreambleLen;
  StatusOr<packetLengths> l = checkPreamble(preamble);
  if (!l.ok()) return l.status();
  // readBody appends, so leftovers of an earlier packet would shift the header and payload views.
  pkt.buf.clear();
  stringBuffer b(pkt.buf);
  // H is widened before the addition so that the sum is not formed in 32 bits.
  Status s = readBody(src, static_cast<size_t>(l->H) + l->P, b);
  if (!s.ok()) {
    pkt.buf.clear();
    return s;
  }
  pkt.H = l->H;
  pkt.P = l->P;
  // Both views point into pkt.buf and hold only while that string is left unchanged.
  pkt.hdr = std::string_view(pkt.buf).substr(0, l->H);
  pkt.pay = std::string_view(pkt.buf).substr(l->H);
  pkt.wireLen = kPreambleLen + static_cast<int64_t>(l->H) + l->P;
  return OkStatus();
}

namespace {

// The length of the checksum field a header starts with: 5 for 0x75 (an
// Adler-32 of the rest of the header and the payload region), 6 for 0xAD
// (the two-byte tag of header_checksum, whose second byte is not examined,
// and an Adler-32 of the rest of the header), 0 for none.
size_t checksumFieldLen(std::string_view hdr) {
  const auto* h = reinterpret_cast<const uint8_t*>(hdr.data());
  // A header too short for its field, such as 4 bytes starting with 0x75, counts as having no
  // checksum and is parsed whole.
  if (hdr.size() >= 5 && h[0] == 0x75) return 5;
  if (hdr.size() >= 6 && h[0] == 0xAD) return 6;
  return 0;
}

}  // namespace

// Runs before finishUnpack and works on the bytes as received, before any decryption or
// decompression. A header without a checksum field is accepted, with pkt.checksum left false.
Status startUnpack(framedPacket& pkt, google::protobuf::Message& header) {
  pkt.checksum = false;
  std::string_view hdr = pkt.hdr;
  const auto* h = reinterpret_cast<const uint8_t*>(hdr.data());
  std::optional<uint32_t> stored;
  uint32_t computed = 0;
  const size_t field = checksumFieldLen(hdr);
  if (field == 5) {
    stored = getLE32(h + 1);
    hdr.remove_prefix(5);
    // Continues over the payload region in wire order, matching the chain that packPacket computes
    // at level 0.
    computed = adler(adler(1, hdr), pkt.pay);
  } else if (field == 6) {
    stored = getLE32(h + 2);
    hdr.remove_prefix(6);
    computed = adler(1, hdr);
  }
  if (stored) {
    if (*stored != computed) {
      LOG(ERROR) << fmt::Sprintf("RPC: bad adler32 checksum: %#x, %#x", *stored,
                                 computed);
      return ErrChecksumMismatch();
    }
    pkt.checksum = true;
  }
  // From here on hdr excludes the checksum field; finishUnpack takes this position as the start of
  // the signed data.
  pkt.hdr = hdr;
  // (ParseFromArray clears the header first.)
  if (!header.ParseFromArray(hdr.data(), static_cast<int>(hdr.size()))) {
    return errParseHeader();
  }
  return OkStatus();
}

// Skips the checksum field without comparing its value, so success only says that the header
// parses.
Status decodeHeaderUnchecked(std::string_view hdr,
                             google::protobuf::Message& header) {
  hdr.remove_prefix(checksumFieldLen(hdr));
  if (!header.ParseFromArray(hdr.data(), static_cast<int>(hdr.size()))) {
    return errParseHeader();
  }
  return OkStatus();
}

int64_t maxResponseLength() {
  // For a payload limit of 64 MiB the allowance payload / 128 adds 512 KiB, about twice zstd's
  // bound.
  const int64_t payload = maxDecompressedSize();
  // The largest payload, with room for what wraps it: the header,
  // signature and delegation token, and what compression adds to a payload
  // that does not compress (zstd's bound is about 1/256 of it).
  return std::min(kMaxMessageLength,
                  payload + payload / 128 + kResponseWrapping);
}

// Needs the packet and header that startUnpack filled in. The steps undo packPacket in reverse:
// signature or encryption first, then the delegation token, then compression.
Status finishUnpack(AuthInfo* auth, framedPacket& pkt,
                    google::protobuf::Message& header,
                    const std::shared_ptr<decompressAccount>& account,
                    bool decode) {
  auto* req = asType<::RPC_Request>(&header);
  auto* resp = req == nullptr ? asType<::RPC_Response>(&header) : nullptr;
  const ::RPC_SecurityHeader* sec = nullptr;
  if (req != nullptr && req->has_sec_header()) sec = &req->sec_header();
  if (resp != nullptr && resp->has_sec_header()) sec = &resp->sec_header();
  pkt.signed_ = false;
  pkt.encrypted = false;
  pkt.wireSecurityLevel = 0;
  int64_t token_len = 0;
  if (sec != nullptr) {
    setMsgSecurity(pkt, *sec);
    token_len = sec->delegation();
  }
  std::string_view pay = pkt.pay;
  // setMsgSecurity gives a level of at least 1 to any packet with a security header, so past this
  // check both secured branches can use auth.
  if (pkt.wireSecurityLevel > 0 && auth == nullptr) {
    return Status::New("rpc: secured packet on a connection without security");
  }
  if (pkt.wireSecurityLevel == 1) {
    const size_t l = static_cast<size_t>(std::max(0, auth->SignatureLen()));
    if (pay.size() < l) {
      return Status::New(fmt::Sprintf(
          "rpc: %d-byte signed payload shorter than %d-byte signature",
          pay.size(), l));
    }
    // The signature is the last part of the payload region, behind the token. Verification comes
    // before the token and payload are interpreted.
    std::string_view sig = pay.substr(pay.size() - l);
    // Header and payload region are adjacent in the packet buffer.
    std::string_view data(pkt.hdr.data(), sig.data() - pkt.hdr.data());
    RETURN_IF_ERROR(auth->Verify(sig, data));
    pay.remove_suffix(l);
    // At level 1 the header travels in clear and its extensions are encrypted on their own; at
    // level 2 they are inside the encrypted header and need no separate step.
    if (req != nullptr && !req->encrypted_extensions().empty()) {
      std::string plain;
      RETURN_IF_ERROR(auth->Decrypt(plain, req->encrypted_extensions()));
      req->set_encrypted_extensions(std::move(plain));
    }
  } else if (pkt.wireSecurityLevel == 2) {
    std::string plain;
    RETURN_IF_ERROR(auth->Decrypt(plain, pay));
    // The plaintext is never longer than the ciphertext: keep it in place of
    // the region, in the packet's own storage.
    if (plain.size() > pay.size()) {
      return Status::New("rpc: decrypted payload longer than its ciphertext");
    }
    // Overwrites the ciphertext inside pkt.buf, so a packet can go through this step only once.
    char* region = const_cast<char*>(pay.data());
    if (!plain.empty()) std::memcpy(region, plain.data(), plain.size());
    const std::string_view clear_text(region, plain.size());
    google::protobuf::io::CodedInputStream in(
        reinterpret_cast<const uint8_t*>(clear_text.data()),
        static_cast<int>(clear_text.size()));
    uint64_t v = 0;
    if (!in.ReadVarint64(&v)) {
      return Status::New(
          "rpc: could not parse varint header size in encrypted payload");
    }
    const size_t vlen = static_cast<size_t>(in.CurrentPosition());
    const int64_t hlen = static_cast<int64_t>(v);
    // The plaintext is a varint size, the full header, then the payload. With 100 bytes and a
    // one-byte varint of 30, remaining is 99, the header takes 30 and 69 are left for the payload
    // and token.
    const int64_t remaining = static_cast<int64_t>(clear_text.size() - vlen);
    // A varint above the int64 range turns negative in the cast and is refused here as well.
    if (hlen < 0 || hlen > remaining) {
      return Status::New(fmt::Sprintf(
          "rpc: %d-byte encrypted header larger than %d-byte remaining data",
          hlen, remaining));
    }
    // The type and id are saved before the clear header is replaced; comparing them ties the
    // encrypted header to the clear one. sec points into the message cleared here, which is why
    // token_len was copied earlier.
    const msgHdr clear = getHdr(header);
    header.Clear();
    std::string_view inner = clear_text.substr(vlen, hlen);
    if (!header.ParseFromArray(inner.data(), static_cast<int>(inner.size()))) {
      return errParseHeader();
    }
    const msgHdr got = getHdr(header);
    if (got != clear) {
      return Status::New(fmt::Sprintf(
          "rpc: encrypted message header does not match plaintext message "
          "header: %s != %s",
          msgHdrString(got), msgHdrString(clear)));
    }
    pay = clear_text.substr(vlen + hlen);
  }
  // Read only after decryption, because redactHeader leaves this field out of the clear header.
  pkt.privacyBoosted = req != nullptr && req->payload_display_when_private();
  // The token sits at the end of what remains: 69 bytes with a token of 20 leave a payload of 49.
  if (token_len != 0) {
    if (token_len < 0 || token_len > static_cast<int64_t>(pay.size())) {
      return Status::New(fmt::Sprintf(
          "rpc: invalid value for delegation byte size %d (payload size: %d)",
          token_len, pay.size()));
    }
    pkt.delegationToken = pay.substr(pay.size() - token_len);
    pay.remove_suffix(token_len);
  } else {
    pkt.delegationToken = {};
  }
  int format = 0;
  // -1 tells decompressPayload that the header stated no original size.
  int64_t stated = -1;
  if (req != nullptr) {
    format = req->payload_format();
    if (req->has_original_payload_size()) stated = req->original_payload_size();
  }
  if (resp != nullptr) {
    format = resp->payload_format();
    if (resp->has_original_payload_size()) {
      stated = resp->original_payload_size();
    }
  }
  if (format >= kFormatSnappy && format <= kFormatZstd) {
    // zpay still points at the compressed bytes. With `decode` false, the caller gets an empty pay
    // and can decompress later from zpay, zformat and zstated.
    pkt.zpay = pay;
    pkt.zformat = format;
    pkt.zstated = stated;
    if (!decode) {
      pay = {};
    } else {
      if (account != nullptr) pkt.charge = decompressCharge(account);
      RETURN_IF_ERROR(decompressPayload(format, pay, maxDecompressedSize(),
                                        pkt.zbuf, &pkt.charge, stated));
      pay = pkt.zbuf;
    }
  }
  pkt.pay = pay;
  pkt.hd.Pay = pay;
  pkt.hd.owned.reset();
  pkt.hd.PayLen = static_cast<int64_t>(pay.size());
  // Counts the payload region as received, including any token and signature, while PayLen is the
  // size of the payload handed on.
  pkt.hd.WirePayLen = pkt.P;
  pkt.hd.WireLen = pkt.wireLen;
  return OkStatus();
}

// ---- Writing ----

StatusOr<packResult> packPacket(const packRequest& r, packBuffer& buf) {
  // Builds the front area, payload, token and signature in buf. The header and preamble end
  // exactly at offset `front`, so unused bytes may precede them; send the views in the result, not
  // the whole buffer. Once buf has been resized, each error return leaves it empty.
  auto* req = asType<::RPC_Request>(r.header);
  auto* resp = req == nullptr ? asType<::RPC_Response>(r.header) : nullptr;
  // A kFormatStroudel payload is compressed and labelled as Snappy.
  const int format = r.format == kFormatStroudel ? kFormatSnappy : r.format;
  if (format < kFormatNone || format > kFormatZstd) {
    return Status::New(
        fmt::Sprintf("rpc: cannot compress payload format %d", format));
  }
  if (r.level > 0 && r.auth == nullptr) {
    return Status::New(fmt::Sprintf(
        "rpc: security level %d needs a connection with security", r.level));
  }
  heldLock lock;
  restoreExtensions restore(req);
  if (r.level > 0 && (req != nullptr || resp != nullptr)) {
    ::RPC_SecurityHeader* sec =
        req != nullptr ? req->mutable_sec_header() : resp->mutable_sec_header();
    // Drops whatever an earlier packing left, so a header can be packed again at another level
    // without stale fields.
    sec->Clear();
    sec->set_session_id(r.auth->SessionID());
    if (r.level == 2) sec->set_protection_type(1);
    if (!r.delegationToken.empty()) {
      sec->set_delegation(static_cast<int32_t>(r.delegationToken.size()));
    }
    if (req != nullptr) {
      req->set_payload_display_when_private(r.privacyBoosted);
      if (req->has_encrypted_extensions() && r.level == 1) {
        // Taken before the first use of the session's encryption and kept until return, so writers
        // that share writerMu encrypt, sign and enqueue one at a time.
        lock.take(r.writerMu);
        std::string enc;
        RETURN_IF_ERROR(r.auth->Encrypt(enc, req->encrypted_extensions()));
        restore.save(std::move(*req->mutable_encrypted_extensions()));
        req->set_encrypted_extensions(std::move(enc));
      }
    }
  }

  // Measured before the payload size and format are set below, so it serves for reserving space;
  // the exact size is taken again when the header is encoded.
  const size_t s = r.header->ByteSizeLong();
  const size_t u = r.payloadMessage != nullptr
                       ? r.payloadMessage->ByteSizeLong()
                       : r.payloadBytes.size();
  const size_t sig_len =
      r.level > 0 ? static_cast<size_t>(std::max(0, r.auth->SignatureLen()))
                  : 0;
  const size_t tok = r.delegationToken.size();
  // Refuse before the buffer grows: an uncompressed payload sets the
  // packet's least length, and no payload size above the limit fits the
  // header's size field.
  {
    // A compressed payload may end up smaller than u, so its size is left out here and the
    // finished total is checked near the end.
    const int64_t least =
        static_cast<int64_t>(kPreambleLen + s + (r.level == 0 ? 5 : 0) + tok +
                             (r.level == 1 ? sig_len : 0)) +
        static_cast<int64_t>(format == kFormatNone ? u : 0);
    if (static_cast<uint64_t>(u) > static_cast<uint64_t>(kMaxMessageLength) ||
        least > kMaxMessageLength) {
      return overflow(static_cast<int64_t>(kPreambleLen + s) +
                      static_cast<int64_t>(u + tok));
    }
  }
  // A payload packed already is referred to, not copied, unless the packet
  // encrypts it: what follows it in the packet (the token, a signature) is
  // the packet's own trailer, and a checksum or signature covers the
  // pieces in wire order.
  const bool packed = r.packed.has_value() && r.payloadMessage == nullptr;
  const std::string_view tail =
      packed && r.level < 2 ? *r.packed : std::string_view();
  // Twice the header because level 2 writes a redacted copy as well as the full one. A header of
  // 100 bytes reserves 254.
  const size_t front = 2 * s + kFrontSlack;
  const size_t body = packed ? r.packed->size() - tail.size() : u;
  const size_t need = front + body + tok + sig_len;
  if (buf.capacity() < need) buf.reserve(need);
  buf.resize(front + (packed ? 0 : u));
  auto append = [&buf](std::string_view b) {
    const size_t at = buf.size();
    if (buf.capacity() < at + b.size()) buf.reserve(at + b.size());
    buf.resize(at + b.size());
    if (!b.empty()) std::memcpy(buf.data() + at, b.data(), b.size());
  };
  auto bytes = [&buf] { return std::string_view(buf.data(), buf.size()); };
  // Valid only until the buffer grows. The hook copy, the optional full copy and compression all
  // read the plain payload before the first append.
  char* payload = buf.data() + front;
  if (r.payloadMessage != nullptr) {
    // A message missing required fields is refused here: the library's
    // own check would stop the process.
    if (!r.payloadMessage->IsInitialized() ||
        !r.payloadMessage->SerializeToArray(payload, static_cast<int>(u))) {
      buf.resize(0);
      return Status::New("rpc: could not encode payload");
    }
  } else if (u > 0 && !packed) {
    std::memcpy(payload, r.payloadBytes.data(), u);
  }
  if (req != nullptr) {
    req->set_original_payload_size(static_cast<int32_t>(u));
    if (format != kFormatNone) req->set_payload_format(format);
  } else if (resp != nullptr) {
    resp->set_original_payload_size(static_cast<int32_t>(u));
    if (format != kFormatNone) resp->set_payload_format(format);
  }

  packResult out;
  const std::string_view plain_payload =
      packed ? r.payloadBytes : std::string_view(payload, u);
  const int64_t keep = hookCopyLength(static_cast<int64_t>(u), r.hookLimit,
                                      r.encrypted, r.privacyBoosted);
  out.hd.KeepCopy(plain_payload.substr(0, static_cast<size_t>(keep)));
  if (r.copyPayload) out.payCopy.emplace(plain_payload);

  if (packed) {
    // tail is empty at level 2, where the bytes must be in the buffer to be encrypted, or when the
    // packed payload itself is empty.
    if (tail.empty()) append(*r.packed);
    out.tail = tail;
  } else if (format != kFormatNone) {
    std::string z;
    testpoints::ServerCall().PayloadCompressed();
    Status st = compressPayload(format, plain_payload, z);
    if (!st.ok()) {
      buf.resize(0);
      return st;
    }
    // Cuts the plain payload off so that the compressed one starts at the same offset.
    buf.resize(front);
    append(z);
  }
  // Follows the payload uncompressed, because finishUnpack removes the token before it
  // decompresses.
  append(r.delegationToken);

  // Levels 0 and 1 encode the header straight into the front area (level 0
  // after the checksum tag and its 4 bytes, filled in below); level 2 builds
  // the clear header, the size varint and the full header aside first.
  std::string hb;
  size_t clear_len = 0;
  size_t front_len = 0;  // bytes the header part takes before the payload
  bool encoded = true;
  if (r.level < 2) {
    const size_t tag = r.level == 0 ? 5 : 0;
    // The header has gained fields since s was measured. This call also caches the sizes that the
    // serialization below relies on.
    const size_t hs = r.header->ByteSizeLong();
    encoded = r.header->IsInitialized() &&
              hs <= static_cast<size_t>(std::numeric_limits<int>::max());
    front_len = tag + hs;
    clear_len = front_len;
  } else {
    std::unique_ptr<google::protobuf::Message> red = redactHeader(*r.header);
    std::string full;
    encoded = encodeHeader(*red, hb) && encodeHeader(*r.header, full);
    // Only the redacted header stays readable. If it takes 40 bytes and the full header 100, the
    // varint adds 1: front_len is 141 and H will be 40.
    clear_len = hb.size();
    appendVarint(hb, full.size());
    hb.append(full);
    front_len = hb.size();
  }
  if (!encoded) {
    buf.resize(0);
    return Status::New("rpc: could not encode header");
  }
  if (front_len + kPreambleLen > front) {
    LOG(FATAL) << fmt::Sprintf(
        "header and preamble (%d bytes) overran padding (%d bytes)",
        front_len + kPreambleLen, front);
  }
  // Placed so that the header ends where the payload begins: front 254 and front_len 105 give c =
  // 149.
  const size_t c = front - front_len;
  if (r.level < 2) {
    auto* at = reinterpret_cast<uint8_t*>(buf.data()) + c;
    if (r.level == 0) {
      at[0] = 0x75;
      at += 5;
    }
    // Sizes cached by the ByteSizeLong above.
    r.header->SerializeWithCachedSizesToArray(at);
  } else {
    std::memcpy(buf.data() + c, hb.data(), hb.size());
  }

  lock.take(r.writerMu);
  // On the wire: the header (from c to the front area's end), the shared
  // payload, then the rest of the buffer (the payload when it is not
  // shared, and the token).
  const std::string_view pieces[3] = {bytes().substr(c, front - c), tail,
                                      bytes().substr(front)};
  if (r.level == 1) {
    std::string sig;
    // Signs the pieces in wire order, so a shared payload need not be copied next to the header.
    // The signature goes behind the token and counts towards P.
    Status st = r.auth->SignParts(sig, pieces);
    if (!st.ok()) {
      buf.resize(0);
      return st;
    }
    append(sig);
  } else if (r.level == 2) {
    std::string ct;
    // Covers the varint, the full header, the payload and the token; only the clear header before
    // them stays as it is.
    Status st = r.auth->Encrypt(ct, bytes().substr(c + clear_len));
    if (!st.ok()) {
      buf.resize(0);
      return st;
    }
    buf.resize(c + clear_len);
    append(ct);
  } else {
    // Skips the tag and the four checksum bytes, which are filled in just below.
    const uint32_t a =
        adler(adler(adler(1, pieces[0].substr(5)), pieces[1]), pieces[2]);
    putLE32(reinterpret_cast<uint8_t*>(buf.data()) + c + 1, a);
  }

  const size_t start = c - kPreambleLen;
  // Leaves out the unused bytes before start and adds the shared payload. A buffer of 754 bytes
  // with start at 137 and no tail gives 617; with a 12-byte preamble and H = 105, P is 500.
  const int64_t total = static_cast<int64_t>(buf.size() - start + tail.size());
  if (total > kMaxMessageLength) {
    buf.resize(0);
    return overflow(total);
  }
  out.H = static_cast<uint32_t>(clear_len);
  out.P = static_cast<uint32_t>(total - kPreambleLen - clear_len);
  putPreamble(
      out.H, out.P,
      std::span<uint8_t, kPreambleLen>(
          reinterpret_cast<uint8_t*>(buf.data()) + start, kPreambleLen));
  // Without a shared payload the packet is one contiguous view. Otherwise it must be sent as
  // packet, tail, trailer, the order in which the checksum or signature covered it.
  if (tail.empty()) {
    out.packet = bytes().substr(start);
  } else {
    out.packet = bytes().substr(start, front - start);
    out.trailer = bytes().substr(front);
  }
  out.hdr = bytes().substr(c, clear_len);
  out.hd.PayLen = static_cast<int64_t>(u);
  out.hd.WireLen = total;
  out.hd.WirePayLen = out.P;
  // Runs with the writer lock still held, so packets are queued in the order in which they were
  // sealed.
  if (r.enqueue) out.queued = r.enqueue(out.packet, out.tail, out.trailer);
  return out;
}

// The views in the result point into buf, which must stay unchanged while they are in use.
StatusOr<packResult> packPacket(const packRequest& r, std::string& buf) {
  stringBuffer b(buf);
  return packPacket(r, b);
}

// ---- Headers ----

std::string msgHdrString(const msgHdr& h) {
  return fmt::Sprintf("{typ:%d id:%d}", h.typ, h.id);
}

msgHdr getHdr(const google::protobuf::Message& header) {
  if (const auto* req = asType<const ::RPC_Request>(&header)) {
    return {req->type(), req->id()};
  }
  if (const auto* resp = asType<const ::RPC_Response>(&header)) {
    return {resp->type(), resp->id()};
  }
  LOG(FATAL) << "invalid header message type";
  return {};
}

std::unique_ptr<google::protobuf::Message> redactHeader(
    const google::protobuf::Message& header) {
  // A field that is not copied here, such as encrypted_extensions, travels only inside the
  // ciphertext at level 2. Adding a line makes that field readable on the wire.
  if (const auto* q = asType<const ::RPC_Request>(&header)) {
    auto r = std::make_unique<::RPC_Request>();
    if (q->has_type()) r->set_type(q->type());
    if (q->has_id()) r->set_id(q->id());
    if (q->has_method()) r->set_method(q->method());
    if (q->has_deadline()) r->set_deadline(q->deadline());
    if (q->has_suppress_dups()) r->set_suppress_dups(q->suppress_dups());
    if (q->has_trace_mask()) r->set_trace_mask(q->trace_mask());
    if (q->has_global_id()) r->set_global_id(q->global_id());
    if (q->has_desired_format()) r->set_desired_format(q->desired_format());
    if (q->has_streaming()) r->set_streaming(q->streaming());
    if (q->has_original_payload_size()) {
      r->set_original_payload_size(q->original_payload_size());
    }
    // Has to stay in clear: finishUnpack learns from it that the packet is encrypted before it can
    // read the inner header.
    if (q->has_sec_header()) *r->mutable_sec_header() = q->sec_header();
    if (q->has_stream_header()) {
      *r->mutable_stream_header() = redactStream(q->stream_header(), true);
    }
    return r;
  }
  if (const auto* q = asType<const ::RPC_Response>(&header)) {
    auto r = std::make_unique<::RPC_Response>();
    if (q->has_type()) r->set_type(q->type());
    if (q->has_status()) r->set_status(q->status());
    if (q->has_id()) r->set_id(q->id());
    if (q->has_app_code()) r->set_app_code(q->app_code());
    if (q->has_server_elapsed()) r->set_server_elapsed(q->server_elapsed());
    if (q->has_server_id()) r->set_server_id(q->server_id());
    if (q->has_server_start()) r->set_server_start(q->server_start());
    if (q->has_payload_format()) r->set_payload_format(q->payload_format());
    if (q->has_final_response()) r->set_final_response(q->final_response());
    if (q->has_error_space()) r->set_error_space(q->error_space());
    if (q->has_error_code()) r->set_error_code(q->error_code());
    if (q->has_canonical_code()) r->set_canonical_code(q->canonical_code());
    if (q->has_original_payload_size()) {
      r->set_original_payload_size(q->original_payload_size());
    }
    if (q->has_sec_header()) *r->mutable_sec_header() = q->sec_header();
    if (q->has_stream_header()) {
      *r->mutable_stream_header() = redactStream(q->stream_header(), false);
    }
    return r;
  }
  LOG(FATAL) << "rpc: unknown header type " << header.GetTypeName();
  return nullptr;
}

void setMsgSecurity(framedPacket& pkt, const ::RPC_SecurityHeader& sec) {
  // The wire level follows protection_type alone: 0 means signed, 1 or more encrypted.
  pkt.wireSecurityLevel = sec.protection_type() < 1 ? 1 : 2;
  const int32_t requested = sec.requested_protection_type();
  // A requested type changes only the reported flags, not how the packet is unpacked. 1 reports
  // neither flag, 2 signed, 3 or more both.
  if (flagOn(Flags().peerUseRequestedSecurityLevel, true) && requested != 0) {
    pkt.signed_ = requested > 1;
    pkt.encrypted = requested > 2;
  } else {
    pkt.signed_ = true;
    pkt.encrypted = sec.protection_type() > 0;
  }
}

int wireSecurityLevelOf(bool signed_, bool encrypted, bool privacyBoosted) {
  // Privacy boost forces level 2 even when neither signing nor encryption was asked for.
  if (privacyBoosted || encrypted) return 2;
  return signed_ ? 1 : 0;
}

int64_t hookCopyLength(int64_t u, int64_t limit, bool encrypted,
                       bool privacyBoosted) {
  // A hidden payload gives 0 whatever the limit. Otherwise a negative limit means the whole
  // payload, and u = 500 with a limit of 100 gives 100.
  if (hidePayloadFromHooks(PayloadPrivacy{encrypted, privacyBoosted})) {
    return 0;
  }
  return limit < 0 ? u : std::min(u, limit);
}

}  // namespace qcm::net::rpc

// Packet framing of RPC connections: the 12-byte preamble (two lengths and
// their hash), the header checksum forms, the security wrapping (signature,
// encryption, delegation token), payload compression and the redacted clear
// header of encrypted packets, as functions over byte buffers and byte
// sources. The connection's writer and reader build on them.
//
// A packet is: H (4 bytes LE), P (4 bytes LE), the preamble hash (4 bytes
// LE), H header bytes, P payload-region bytes; 12 + H + P never exceeds
// kMaxMessageLength.
//
// The functions keep no state beyond the flags they read; they are safe for
// concurrent use on different packets.
#ifndef QCM_NET_RPC_FRAMING_H_
#define QCM_NET_RPC_FRAMING_H_

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "file/base/zstdreg/zstdreg.h"
#include "net/rpc/authinfo.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctrace/payload.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// ---- Preamble ----

inline constexpr size_t kPreambleLen = 12;
inline constexpr uint32_t kPreambleHashSeed = 314159265;  // 0x12B9B0A1

// The preamble hash of the lengths (taken as their 8 little-endian bytes);
// never 0xFFFFFFFF, which is sent as 0xFFFFFFFE.
uint32_t preambleHash(std::span<const uint8_t, 8> lengths);
// Writes the 12 preamble bytes for `h` and `p` to `out`.
void putPreamble(uint32_t h, uint32_t p, std::span<uint8_t, kPreambleLen> out);

struct packetLengths {
  uint32_t H = 0;
  uint32_t P = 0;
};
// The lengths of a received preamble. Errors (RPC statuses, UNREACHABLE):
// ErrMessageTooLong when 12 + H + P exceeds kMaxMessageLength;
// ErrUnexpectedAuth for a preamble with a bad hash and both lengths
// 0xFFFFFFFF; ErrHeaderLengths for any other bad hash, after an ERROR line
// "RPC: bad length checksum: H P HASH".
StatusOr<packetLengths> checkPreamble(std::span<const uint8_t, kPreambleLen> b);

// ---- Byte sources ----

// A stream of bytes, such as a socket: the foundation's byte stream (Read
// fills a prefix of its buffer and returns the count, 0 only at the end).
using ByteSource = ::qcm::file::base::zstdreg::Reader;

// Reads a file descriptor (borrowed; it must outlive the source). EINTR is
// retried.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  StatusOr<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// The end of a stream found where a packet would start: "EOF".
const Status& ErrEOF();
// The end of a stream inside a packet: "unexpected EOF".
const Status& ErrUnexpectedEOF();

// The growable byte buffer a packet is built or read in.
class packBuffer {
 public:
  virtual ~packBuffer() = default;
  virtual char* data() = 0;
  virtual size_t size() const = 0;
  virtual size_t capacity() const = 0;
  // Makes room for `n` bytes, keeping the bytes in use.
  virtual void reserve(size_t n) = 0;
  // Sets the bytes in use; `n` never exceeds capacity().
  virtual void resize(size_t n) = 0;
};

// Appends exactly `n` bytes of `src` to `out`, growing `out` only as the
// bytes arrive (never by more than the larger of 64 KiB and what has
// arrived), so a length the sender states costs memory only once sent.
Status readGrowing(ByteSource& src, size_t n, packBuffer& out);
Status readGrowing(ByteSource& src, size_t n, std::string& out);

// ---- Packets ----

// The parts of a packet buffer that framing sets and reads; the connection's
// message record carries the same fields. `hdr`, `pay` and
// `delegationToken` are views into the packet's storage (`buf` here, or the
// caller's buffer) or into `zbuf`; a level-2 region is decrypted in place.
struct framedPacket {
  std::string buf;   // header and payload region of a received packet
  std::string zbuf;  // the decompressed payload
  // What zbuf is charged against the process's decompression budget; it
  // goes wherever zbuf's bytes go.
  decompressCharge charge;
  // The payload as it arrived, when it arrived compressed (decompressed into
  // zbuf, or refused for its size): its bytes (a view into the packet's
  // storage, decrypted in place at level 2), its format and the size its
  // header stated (-1: none), so that a holder may keep these instead and
  // decode them again later.
  std::string_view zpay;
  int zformat = 0;
  int64_t zstated = -1;
  std::string_view hdr;
  std::string_view pay;
  std::string_view delegationToken;
  bool checksum = false;
  bool signed_ = false;
  bool encrypted = false;
  bool privacyBoosted = false;
  int wireSecurityLevel = 0;
  int64_t wireLen = 0;
  uint32_t H = 0;
  uint32_t P = 0;
  rpctrace::Payload hd;
};

// Reads the 12 preamble bytes. A stream that ends before the first byte
// gives ErrEOF unchanged; other errors are RPC statuses with default code
// UNREACHABLE.
Status readPreamble(ByteSource& src, std::span<uint8_t, kPreambleLen> out);
// Appends the `n` bytes of a packet's header and payload region to `out`
// with readGrowing; errors (an early end included) are RPC statuses with
// default code UNREACHABLE.
Status readBody(ByteSource& src, size_t n, packBuffer& out);

// Reads one packet: the preamble (checkPreamble), then its H + P bytes into
// `pkt.buf` with readGrowing, split into `hdr` and `pay`. A stream that
// ends before the first byte gives ErrEOF unchanged; other read errors are
// RPC statuses with default code UNREACHABLE.
Status readPacket(ByteSource& src, framedPacket& pkt);
// The second half of readPacket, given the 12 preamble bytes.
Status readPacketAfterPreamble(ByteSource& src,
                               std::span<const uint8_t, kPreambleLen> preamble,
                               framedPacket& pkt);

// Checks the header checksum and decodes the header into `header` (an
// RPC_Request or RPC_Response). A header starting with 0x75 (5 bytes or
// more) carries an Adler-32 of the rest of the header and the payload
// region; one starting with 0xAD (6 bytes or more) an Adler-32 of the rest
// of the header only. Errors: ErrChecksumMismatch (after an ERROR line
// "RPC: bad adler32 checksum: 0x..., 0x..."), "rpc: cannot parse header".
Status startUnpack(framedPacket& pkt, google::protobuf::Message& header);

// Decodes the header bytes `hdr` into `header` without checking their
// checksum field (for a packet whose payload is not read). Error: "rpc:
// cannot parse header".
Status decodeHeaderUnchecked(std::string_view hdr,
                             google::protobuf::Message& header);

// The longest packet body (header and payload region) a client reads as a
// response: the largest payload a channel takes (maxDecompressedSize) with
// room for its header and wrapping. A response stated longer is refused
// before it is read.
inline constexpr int64_t kResponseWrapping = int64_t{64} << 10;
int64_t maxResponseLength();

// Removes the security wrapping, the delegation token and the compression
// of a packet whose header startUnpack decoded; `auth` may be null for
// level-0 packets. `hdr` and `pay` must be views into storage the caller
// may overwrite (the level-2 region is decrypted in place). The payload then is
// `pkt.pay`; `pkt.hd` holds its sizes. Decoded payloads are capped at
// maxDecompressedSize() and charged to `pkt.charge`, on `account` when one
// is given (the connection's); a payload refused for its size fails with a
// status payloadRefused knows, after the header was decoded. Without
// `decode`, a compressed payload is left as it arrived: `pkt.pay` is empty
// and `pkt.zpay`, `pkt.zformat` and `pkt.zstated` describe it.
Status finishUnpack(AuthInfo* auth, framedPacket& pkt,
                    google::protobuf::Message& header,
                    const std::shared_ptr<decompressAccount>& account = nullptr,
                    bool decode = true);

// ---- Writing ----

// Queues a finished packet: `packet`, `tail`, then `trailer` on the wire
// (packResult).
using packetQueuer = std::function<Status(
    std::string_view packet, std::string_view tail, std::string_view trailer)>;

// What packPacket builds a packet from.
struct packRequest {
  AuthInfo* auth = nullptr;  // needed at levels 1 and 2
  int level = 0;             // 0 none, 1 integrity, 2 privacy
  // RPC_Request, RPC_Response, or a pre-encoded header of another type
  // (sent as it is). Changed by packing (security header, payload sizes)
  // but for encrypted_extensions, which are restored.
  google::protobuf::Message* header = nullptr;
  const google::protobuf::MessageLite* payloadMessage = nullptr;
  std::string_view payloadBytes;  // used when payloadMessage is null
  int format = 0;                 // desired format, already capped
  std::string_view delegationToken;
  bool encrypted = false;
  bool privacyBoosted = false;
  // The hooks' payload copy: at most hookLimit bytes (no limit when < 0).
  int64_t hookLimit = -1;
  // Also copy the whole payload into packResult::payCopy.
  bool copyPayload = false;
  // `payloadBytes` as they are sent in `format` (compressed, or the same
  // bytes for format 0), encoded already: used instead of encoding them
  // again. At levels 0 and 1 the packet refers to them rather than copying
  // them (packResult::tail), so the caller keeps them until the packet is
  // written; at level 2 they are encrypted into the packet.
  std::optional<std::string_view> packed;
  // The connection's writer lock, taken before signing or encrypting and
  // held until `enqueue` returns (null: no lock).
  ::qcm::Mutex* writerMu = nullptr;
  // Called with the finished packet under the writer lock (may be empty).
  packetQueuer enqueue;
};

// A packet goes on the wire as `packet`, `tail`, then `trailer`.
struct packResult {
  std::string_view packet;  // into the buffer, from the preamble on
  // The payload when it was not copied into the buffer
  // (packRequest::packed).
  std::string_view tail;
  // With a tail, the packet's own bytes after it (the delegation token and
  // the signature), into the buffer; empty without a tail.
  std::string_view trailer;
  std::string_view hdr;     // the header bytes within `packet`
  uint32_t H = 0;
  uint32_t P = 0;
  rpctrace::Payload hd;
  std::optional<std::string> payCopy;
  // What packRequest::enqueue returned (OK when there was none).
  Status queued;
};

// Builds one packet in `buf` (grown as needed): the payload is encoded
// once, after a front area of 2S + 54 bytes (S the header's size), and the
// header and preamble are slid in front of it; a payload packed already is
// copied after them, or only referred to (packRequest::packed). A payload whose
// packet could not fit in kMaxMessageLength is refused before the buffer grows,
// with "rpc: %d-byte message overflows maximum message length of %d". Format 2
// is written as 1.
StatusOr<packResult> packPacket(const packRequest& req, packBuffer& buf);
StatusOr<packResult> packPacket(const packRequest& req, std::string& buf);

// ---- Headers ----

// The identity of a header, compared after decryption.
struct msgHdr {
  int32_t typ = 0;
  uint64_t id = 0;
  bool operator==(const msgHdr&) const = default;
};
std::string msgHdrString(const msgHdr& h);
// Type and id of an RPC_Request or RPC_Response; any other header stops the
// process with "invalid header message type".
msgHdr getHdr(const google::protobuf::Message& header);

// The clear header of a level-2 packet: the listed routing fields of an
// RPC_Request or RPC_Response and a reduced stream header. Any other type
// stops the process with "rpc: unknown header type %T".
std::unique_ptr<google::protobuf::Message> redactHeader(
    const google::protobuf::Message& header);

// Sets wireSecurityLevel, signed_ and encrypted from a security header.
void setMsgSecurity(framedPacket& pkt, const ::RPC_SecurityHeader& sec);

// The wire security level of an outgoing message.
int wireSecurityLevelOf(bool signed_, bool encrypted, bool privacyBoosted);

// How many payload bytes the hooks may keep of a U-byte payload: none for
// an encrypted message that is not privacy-boosted unless
// TEST_ONLY_log_private_payloads is on; otherwise min(U, limit), all U when
// limit < 0.
int64_t hookCopyLength(int64_t u, int64_t limit, bool encrypted,
                       bool privacyBoosted);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_FRAMING_H_

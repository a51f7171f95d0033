/*
 * Tests how RPC packets are built and read back: a twelve-byte preamble with two lengths and their
 * hash, then a header, then a payload region. Level 0 carries a checksum, level 1 a signature and
 * level 2 encryption. Well-formed packets go through packInto to packPacket, while hand-made ones
 * go through raw, which gives them a valid preamble so that the failure comes from a later stage.
 * Reading goes through readOne, which runs readPacket, startUnpack and finishUnpack in that order
 * and stops at the first error. Tests that change the decompression limit or a flag set it back at
 * their end, because the setting would otherwise carry over into later tests.
 */
#include "net/rpc/framing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/flag/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/rpc/config.h"
#include "net/rpc/flags.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/testauth/testauth.h"
#include "testing/logrecorder/logrecorder.h"
#include "testing/stderrlog/stderrlog.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using testauth::TestAuthInfo;

// The text of an error, without the "RPC::CODE: " prefix of RPC statuses;
// empty for OK.
std::string text(const Status& s) {
  if (s.ok()) return "";
  std::string t = s.Text();
  // The first colon followed by a space ends the code, since the two colons after RPC have no
  // space behind them. Later colons stay in the text: "RPC::X: rpc: bad" gives "rpc: bad".
  if (t.starts_with("RPC::")) t = t.substr(t.find(": ") + 2);
  return t;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  // Bytes are taken as unsigned char because a plain char of 0x80 or above may be negative, and
  // its shifted value would then index before the digit table.
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string unhex(std::string_view h) {
  std::string out;
  // A space advances by one character and a digit pair by two, through the extra increment at the
  // end of the body. For "0A 1B" the pairs are read at 0 and 3, and the space at 2 is skipped.
  for (size_t i = 0; i + 1 < h.size(); ++i) {
    if (h[i] == ' ') continue;
    out.push_back(
        static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

// A byte source over a string, handing out at most `step` bytes per read.
class StringSource final : public ByteSource {
 public:
  // The default step of 1 GiB in effect leaves only the caller's buffer and the remaining data to
  // limit a read.
  explicit StringSource(std::string data, size_t step = 1 << 30)
      : data_(std::move(data)), step_(step) {}
  StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    // pos_ grows only by n, which is at most what is left, so the subtraction cannot wrap. Once
    // the data is used up n is 0, which is how the reader learns of the end of the stream.
    size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

class FramingTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, whereas auth_ is built anew for each test.
  static void SetUpTestSuite() { RegisterRpc(); }
  TestAuthInfo auth_;
};

// ---- Preamble ----

TEST_F(FramingTest, PreamblesMatchTheirGoldenBytes) {
  // Both lengths and the hash are little-endian, so the payload length 100 appears as 64 00 00 00.
  // The expected bytes are spelled out rather than computed, so a change to the hash or the byte
  // order fails here even if writer and reader change together.
  struct Case {
    uint32_t h, p;
    const char* bytes;
  } cases[] = {
      {10, 0, "0A 00 00 00 00 00 00 00 4D D1 2B 93"},
      {12, 100, "0C 00 00 00 64 00 00 00 82 49 3E 03"},
      // Length bytes of 0x80 and above count as negative.
      {0x80, 0x80, "80 00 00 00 80 00 00 00 69 2D B9 BE"},
      // These lengths hash to all ones, which is sent as FE FF FF FF.
      {1, 0xB245F966, "01 00 00 00 66 F9 45 B2 FE FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    uint8_t b[kPreambleLen];
    putPreamble(c.h, c.p, b);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(b), 12)), c.bytes);
  }
}

// Covers the order of the checks. Lengths of all ones with a matching hash fail on size, but with
// a hash of 0 or FE FF FF FF they are reported as an auth message. For other lengths a wrong hash
// is reported as corruption, and only then is the size judged.
TEST_F(FramingTest, ReceivedPreamblesAreCheckedBeforeAnythingIsAllocated) {
  struct Case {
    const char* bytes;
    const char* err;  // empty: accepted
    const char* log;  // the ERROR line, if any
  } cases[] = {
      {"0C 00 00 00 64 00 00 00 82 49 3E 03", "", ""},
      {"FF FF FF FF FF FF FF FF 80 07 23 6D", "message too long", ""},
      {"FF FF FF FF FF FF FF FF 00 00 00 00", "unexpected auth message", ""},
      {"FF FF FF FF FF FF FF FF FE FF FF FF", "unexpected auth message", ""},
      {"0C 00 00 00 64 00 00 00 82 49 3E 04", "header lengths corrupted",
       "RPC: bad length checksum: 12 100 71190914"},
      {"01 00 00 00 66 F9 45 B2 FE FF FF FF", "message too long", ""},
      {"01 00 00 00 66 F9 45 B2 FF FF FF FF", "header lengths corrupted",
       "RPC: bad length checksum: 1 2990930278 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The recorder has to exist before checkPreamble runs, or the ERROR line it logs would be
    // missed.
    LogRecorder rec;
    std::string b = unhex(c.bytes);
    StatusOr<packetLengths> l = checkPreamble(std::span<const uint8_t, 12>(
        reinterpret_cast<const uint8_t*>(b.data()), 12));
    EXPECT_EQ(text(l.status()), c.err);
    if (!l.ok()) {
      // Each refusal has to carry the unreachable code as well as its text, whichever check
      // produced it.
      EXPECT_TRUE(rpcstatus::IsCode(l.status(), rpcstatus::kUnreachable));
    }
    auto errors = rec.Texts(::qcm::base::logsink::Severity::kError);
    // The logged numbers are decimal: hash bytes 82 49 3E 04 read little-endian are 0x043E4982, or
    // 71190914. Refusals other than a bad hash must log no error at all.
    if (*c.log != '\0') {
      EXPECT_THAT(errors, ::testing::ElementsAre(c.log));
    } else {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    }
  }
}

TEST_F(FramingTest, LengthsAreLimitedIn64Bits) {
  // Valid hashes on lengths whose 32-bit sum wraps, or just passes the limit.
  struct Case {
    // The limit covers the whole packet, preamble included: 12 + 0x7FFFFFF0 + 3 is 2147483647, the
    // largest length accepted. In the last case 0xFFFFFFF0 + 0x20 would wrap to 16 in 32 bits and
    // pass as a tiny packet, so the sum has to be made in 64 bits.
    uint32_t h, p;
    bool ok;
  } cases[] = {
      {0x7FFFFFF0, 3, true},      // 12 + H + P == 2^31 - 1
      {0x7FFFFFF0, 4, false},     // one more
      {0x80000000, 0, false},     // top bit
      {0xFFFFFFF0, 0x20, false},  // wraps in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    uint8_t b[kPreambleLen];
    putPreamble(c.h, c.p, b);
    EXPECT_EQ(checkPreamble(b).ok(), c.ok);
  }
}

TEST_F(FramingTest, ABigLengthCostsMemoryOnlyAsBytesArrive) {
  // A preamble claiming ~2 GiB followed by a few bytes and the end.
  uint8_t b[kPreambleLen];
  // The lengths pass the preamble check, being just under the limit, so the reader goes on to the
  // body and meets the end after three bytes.
  putPreamble(0x7FFFFF00, 0, b);
  StringSource src(std::string(reinterpret_cast<char*>(b), 12) + "abc");
  framedPacket pkt;
  Status s = readPacket(src, pkt);
  EXPECT_EQ(text(s), "unexpected EOF");
  EXPECT_TRUE(rpcstatus::IsCode(s, rpcstatus::kUnreachable));
  // The buffer may grow only with what has arrived. Reserving the claimed header length up front
  // would fail this bound by a wide margin.
  EXPECT_LE(pkt.buf.capacity(), 128u * 1024);
}

TEST_F(FramingTest, EndOfStreamBetweenPacketsIsACleanEnd) {
  StringSource src("");
  framedPacket pkt;
  // No byte of a new packet has been read, so the reader returns the plain end-of-file status,
  // which a caller can tell apart from a broken connection.
  EXPECT_TRUE(readPacket(src, pkt).SameAs(ErrEOF()));
  // Here the end comes after part of the preamble has been read, which makes it a truncated packet
  // and an error instead of a normal end.
  StringSource partial("\x0a\x00", 1);
  EXPECT_EQ(text(readPacket(partial, pkt)), "unexpected EOF");
}

// ---- Writing and reading ----

struct unpacked {
  Status err;
  ::RPC_Request header;
  framedPacket pkt;
};

// Each stage needs the result of the one before: startUnpack fills the header from the packet's
// bytes, and finishUnpack uses that header to process the payload. The first failure is kept in
// err, and the later stages are then skipped.
unpacked readOne(AuthInfo* auth, ByteSource& src) {
  unpacked u;
  u.err = readPacket(src, u.pkt);
  if (u.err.ok()) u.err = startUnpack(u.pkt, u.header);
  if (u.err.ok()) u.err = finishUnpack(auth, u.pkt, u.header);
  return u;
}

unpacked readBytes(AuthInfo* auth, std::string bytes) {
  // Reads of at most five bytes split even the twelve-byte preamble into three or more, so every
  // test using this helper also checks that the reader joins short reads.
  StringSource src(std::move(bytes), 5);
  return readOne(auth, src);
}

::RPC_Request echoHeader(uint64_t id) {
  ::RPC_Request h;
  h.set_id(id);
  h.set_method("/Echo.Echo");
  return h;
}

// A packet of `payload` built in `buf`; `packed` as packRequest::packed.
StatusOr<packResult> packInto(std::string& buf, AuthInfo* auth, int level,
                              int format, ::RPC_Request& h,
                              std::string_view payload,
                              std::string_view token = {},
                              std::optional<std::string_view> packed = {}) {
  // The request refers to the caller's header, and the packet is built in the caller's buf, so
  // both must stay alive while the result is in use. encrypted simply follows the level here; a
  // test that needs other settings fills in a packRequest itself.
  packRequest r;
  r.auth = auth;
  r.level = level;
  r.header = &h;
  r.payloadBytes = payload;
  r.format = format;
  r.delegationToken = token;
  r.encrypted = level == 2;
  r.packed = packed;
  return packPacket(r, buf);
}

// The header is taken by value because packing may write fields into it, and callers reuse theirs.
// The packet is copied out of buf before that local goes away. On failure the test is marked as
// failed and an empty string is returned.
std::string pack(AuthInfo* auth, int level, int format, ::RPC_Request h,
                 std::string_view payload, std::string_view token = {}) {
  std::string buf;
  StatusOr<packResult> res =
      packInto(buf, auth, level, format, h, payload, token);
  EXPECT_TRUE(res.ok()) << res.status().Text();
  return res.ok() ? std::string(res->packet) : std::string();
}

TEST_F(FramingTest, Level0PacketMatchesItsGoldenBytes) {
  // The header length adds up as 5 bytes of checksum, 9 of id, 12 of method and 3 of original
  // size, 29 or 0x1D in all. The checksum comes first in the header, and at level 0 the payload is
  // the last thing in the packet.
  std::string p = pack(nullptr, 0, 0, echoHeader(1), "hello");
  EXPECT_EQ(hex(p),
            "1D 00 00 00 05 00 00 00 DD C6 37 E1 "  // H=29 P=5 hash
            "75 84 06 FF 3D "                       // checksum field
            "11 01 00 00 00 00 00 00 00 "           // id 1
            "1A 0A 2F 45 63 68 6F 2E 45 63 68 6F "  // "/Echo.Echo"
            "D8 01 05 "                             // original size 5
            "68 65 6C 6C 6F");                      // "hello"
}

// Writes every level, format and payload size over a connected pair of
// descriptors and reads them back on the other end.
void roundTrip(int wfd, int rfd) {
  // One byte over 4 MiB, mixing runs of 200 equal bytes with 51 random ones, so that compressors
  // meet both kinds of data. The fixed seed gives the same bytes on each run.
  const std::string big = [] {
    std::mt19937 gen(3);
    std::string s((4 << 20) + 1, '\0');
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>(i % 251 < 200 ? 'a' : gen());
    return s;
  }();
  const std::string payloads[] = {"", "z", std::string(1024, 'k'), big};
  struct Case {
    int level, format;
    const std::string* payload;
  };
  // Three levels, five formats and four payloads make 60 packets. The cases point into payloads,
  // which is declared before the writer thread and so outlives it.
  std::vector<Case> cases;
  for (int level = 0; level <= 2; ++level) {
    for (int format = 0; format <= 4; ++format) {
      for (const std::string& p : payloads)
        cases.push_back({level, format, &p});
    }
  }
  // Writing needs its own thread: a packet of several MiB may not fit in the socket buffers, and a
  // single thread would block in write with nobody reading. Shutting down the write side
  // afterwards is what lets the reader see the end of the stream.
  std::jthread writer([&] {
    TestAuthInfo auth(77);
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string p = pack(&auth, cases[i].level, cases[i].format,
                           echoHeader(i), *cases[i].payload);
      // write may take only part of the data, so the loop goes on from the first byte not yet
      // sent.
      for (size_t off = 0; off < p.size();) {
        ssize_t n = ::write(wfd, p.data() + off, p.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
      }
    }
    ::shutdown(wfd, SHUT_WR);
  });
  // The reader has its own auth object, built from the same number as the writer's. That number
  // comes back as the session id in secured headers.
  TestAuthInfo auth(77);
  FdSource src(rfd);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message()
                 << "level " << c.level << " format " << c.format << " len "
                 << c.payload->size());
    unpacked u = readOne(&auth, src);
    ASSERT_TRUE(u.err.ok()) << u.err.Text();
    // The id is the packet's index, so a lost, repeated or reordered packet shows up here.
    EXPECT_EQ(u.header.id(), i);
    EXPECT_EQ(u.header.method(), "/Echo.Echo");
    // A request for the Stroudel format is sent as Snappy, and the header has to name the format
    // really used. With no compression the format field is left out altogether.
    const int written = c.format == kFormatStroudel ? kFormatSnappy : c.format;
    EXPECT_EQ(u.header.has_payload_format(), written != 0);
    EXPECT_EQ(u.header.payload_format(), written);
    EXPECT_EQ(u.header.original_payload_size(),
              static_cast<int32_t>(c.payload->size()));
    EXPECT_TRUE(u.pkt.pay == *c.payload);
    // PayLen counts the payload after decompression, WirePayLen the region as sent. That region
    // also holds any signature, so the two can differ even without compression.
    EXPECT_EQ(u.pkt.hd.PayLen, static_cast<int64_t>(c.payload->size()));
    EXPECT_EQ(u.pkt.hd.WirePayLen, u.pkt.P);
    EXPECT_EQ(u.pkt.wireLen, 12 + int64_t{u.pkt.H} + u.pkt.P);
    EXPECT_EQ(u.pkt.wireSecurityLevel, c.level);
    EXPECT_EQ(u.pkt.checksum, c.level == 0);
    EXPECT_EQ(u.pkt.signed_, c.level > 0);
    EXPECT_EQ(u.pkt.encrypted, c.level == 2);
    if (c.level > 0) {
      EXPECT_EQ(u.header.sec_header().session_id(), 77u);
    }
  }
  framedPacket end;
  // After the last packet nothing may be left over: stray bytes would give an error or another
  // packet instead of the plain end.
  EXPECT_TRUE(readPacket(src, end).SameAs(ErrEOF()));
}

TEST_F(FramingTest, RoundTripOverSocketpair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  roundTrip(fds[0], fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(FramingTest, RoundTripOverLoopbackTCP) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero so that the kernel picks a free one. getsockname then writes it into
  // the same struct, which connect uses, so it has to be called between bind and connect.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // connect can finish before accept is called because the listening socket queues the connection,
  // which lets one thread do both.
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int sfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(sfd, 0);
  roundTrip(cfd, sfd);
  ::close(cfd);
  ::close(sfd);
  ::close(lfd);
}

TEST_F(FramingTest, UnknownPayloadFormatIsDeliveredRaw) {
  ::RPC_Request h = echoHeader(5);
  // The packer is asked for no compression and leaves the preset format number alone. The reader
  // does not know 7, so it hands over the bytes as received and reports no error.
  h.set_payload_format(7);
  unpacked u = readBytes(nullptr, pack(nullptr, 0, 0, h, "raw bytes"));
  ASSERT_TRUE(u.err.ok()) << u.err.Text();
  EXPECT_EQ(u.header.payload_format(), 7);
  EXPECT_EQ(u.pkt.pay, "raw bytes");
}

TEST_F(FramingTest, DelegationTokenTravelsAfterThePayload) {
  for (int level = 1; level <= 2; ++level) {
    SCOPED_TRACE(level);
    // Compression makes this stricter: the token has to be cut off before decompression, or its
    // bytes would be taken for part of the zstd data.
    unpacked u = readBytes(&auth_, pack(&auth_, level, kFormatZstd,
                                        echoHeader(1), "payload", "TOKEN"));
    ASSERT_TRUE(u.err.ok()) << u.err.Text();
    EXPECT_EQ(u.pkt.delegationToken, "TOKEN");
    EXPECT_EQ(u.pkt.pay, "payload");
  }
}

// A payload packed already (shared by the packets of copies of an answer)
// is referred to rather than copied unless the packet encrypts it: the
// checksum or signature covers the pieces in wire order, so the packet, the
// shared payload and the trailer (token, signature) are the very bytes of a
// packet built of the payload itself.
TEST_F(FramingTest, PackedPayloadIsSharedUnlessEncrypted) {
  const std::string payload(3000, 'p');
  for (int level : {0, 1, 2}) {
    for (int format : {kFormatNone, kFormatZstd}) {
      for (std::string_view token : {"", "TOKEN"}) {
        if (level == 0 && !token.empty()) continue;  // announced by security
        SCOPED_TRACE(::testing::Message() << "level " << level << ", format "
                                          << format << ", token " << token);
        std::string sent = payload;
        // sent holds what goes on the wire, compressed if the format asks for it, while payload
        // stays the original. For shared packets the result's tail points into sent, so sent has
        // to outlive it.
        if (format != kFormatNone) {
          sent.clear();
          ASSERT_TRUE(compressPayload(format, payload, sent).ok());
        }
        ::RPC_Request h = echoHeader(1);
        std::string buf;
        StatusOr<packResult> res =
            packInto(buf, &auth_, level, format, h, payload, token, sent);
        ASSERT_TRUE(res.ok()) << res.status().Text();
        // Comparing addresses rather than contents proves that the payload was not copied below
        // level 2. An encrypted packet cannot share it, since its bytes on the wire differ.
        EXPECT_EQ(res->tail.data() == sent.data(), level < 2);
        const std::string wire = std::string(res->packet) +
                                 std::string(res->tail) +
                                 std::string(res->trailer);
        // Whole-packet equality is checked only where the payload is shared. Level 2 packets are
        // checked by reading them back, as are the others.
        if (level < 2) {
          EXPECT_TRUE(wire == pack(&auth_, level, format, echoHeader(1),
                                   payload, token))
              << "the shared packet's bytes differ from a whole one's";
        }
        unpacked u = readBytes(&auth_, wire);
        ASSERT_TRUE(u.err.ok()) << u.err.Text();
        EXPECT_TRUE(u.pkt.pay == payload);
        EXPECT_EQ(u.pkt.delegationToken, token);
      }
    }
  }
}

TEST_F(FramingTest, PacketsOf2GiBAreRefusedBeforeTheBufferGrows) {
  // 2 GiB of untouched, unbacked address space as the payload.
  const size_t n = size_t{1} << 31;
  // Read-only anonymous pages that are not touched take no memory, so the test stays cheap only if
  // the packer refuses the size before it reads the payload.
  void* m = ::mmap(nullptr, n, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  for (int format : {kFormatNone, kFormatSnappy}) {
    SCOPED_TRACE(format);
    ::RPC_Request h = echoHeader(1);
    std::string buf;
    packRequest r;
    r.header = &h;
    r.payloadBytes = std::string_view(static_cast<char*>(m), n);
    r.format = format;
    bool enqueued = false;
    // The hook only records that it was called; a refused packet must not reach it.
    r.enqueue = [&](std::string_view, std::string_view, std::string_view) {
      enqueued = true;
      return OkStatus();
    };
    StatusOr<packResult> res = packPacket(r, buf);
    // The number is 2147483648 bytes of payload, 12 of preamble and 21 of header (9 for the id, 12
    // for the method). Snappy gives the same text, so the length is judged on the uncompressed
    // payload.
    EXPECT_EQ(res.status().Text(),
              "rpc: 2147483681-byte message overflows maximum message length "
              "of 2147483647");
    EXPECT_FALSE(enqueued);
    // A small capacity shows that the refusal came before room was made for the message.
    EXPECT_LT(buf.capacity(), 4096u);
  }
  ::munmap(m, n);
}

// A packet with a raw header and payload region, for corruption cases.
std::string raw(std::string_view header, std::string_view region) {
  // The preamble is computed from the real sizes, so readPacket accepts the packet and whatever is
  // wrong with its contents is left to the unpacking stages.
  std::string p(12, '\0');
  putPreamble(static_cast<uint32_t>(header.size()),
              static_cast<uint32_t>(region.size()),
              std::span<uint8_t, 12>(reinterpret_cast<uint8_t*>(p.data()), 12));
  return p + std::string(header) + std::string(region);
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // The lowest byte goes first whatever the byte order of the machine: 0x01020304 becomes 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string secured(::RPC_Request h, int protection, int32_t delegation = 0) {
  h.mutable_sec_header()->set_session_id(1);
  // Zero means the field is left out. The delegation size is tested against zero rather than for
  // being positive so that -1 can be sent.
  if (protection > 0) h.mutable_sec_header()->set_protection_type(protection);
  if (delegation != 0) h.mutable_sec_header()->set_delegation(delegation);
  return h.SerializeAsString();
}

// A level-1 packet whose payload region is `payload` and a valid signature.
std::string signedRaw(TestAuthInfo& auth, const std::string& header,
                      std::string_view payload) {
  // The signature covers the header followed by the payload, in wire order, and goes last. The
  // reader therefore accepts it and goes on to the fields under test.
  std::string sig;
  EXPECT_TRUE(auth.Sign(sig, header + std::string(payload)).ok());
  return raw(header, std::string(payload) + sig);
}

std::string level2(TestAuthInfo& auth, const ::RPC_Request& clear,
                   std::string_view plain) {
  // plain is the data before encryption: a varint with the size of the inner header, that header,
  // then the payload. Encrypting broken plaintext correctly gets it past decryption, so that the
  // parsing behind it is tested.
  std::string ct;
  EXPECT_TRUE(auth.Encrypt(ct, plain).ok());
  return raw(secured(clear, 1), ct);
}

std::string formatted(int format, std::string_view region) {
  ::RPC_Request h = echoHeader(1);
  h.set_payload_format(format);
  return raw(h.SerializeAsString(), region);
}

TEST_F(FramingTest, CorruptPacketsFailWithTheirTexts) {
  const std::string good0 = pack(nullptr, 0, 0, echoHeader(1), "hello world");
  std::string flipped0 = good0;
  // At level 0 the last byte belongs to the payload, so this breaks the checksum and leaves the
  // header readable.
  flipped0.back() ^= 1;
  // The header-only checksum form: AD 01, Adler-32 of the rest of the header.
  const std::string body = echoHeader(1).SerializeAsString();
  // This form of the checksum leaves out the payload, which is why a packet with an unrelated
  // region is accepted below. Adler-32 starts from 1, not 0.
  const std::string ad = "\xAD\x01" +
                         le32(static_cast<uint32_t>(adler32(
                             1, reinterpret_cast<const Bytef*>(body.data()),
                             static_cast<uInt>(body.size())))) +
                         body;
  std::string good1 = pack(&auth_, 1, 0, echoHeader(1), "signed payload");
  std::string flipped1 = good1;
  // At level 1 the last byte belongs to the signature, so the signed bytes themselves stay intact.
  flipped1.back() ^= 1;
  ::RPC_Request id2 = echoHeader(2);
  id2.mutable_sec_header()->set_session_id(1);
  const std::string inner2 = id2.SerializeAsString();
  // A single byte is a complete varint only below 128, which this short header stays under.
  std::string varint_then(1, static_cast<char>(inner2.size()));
  const std::string bomb(1 << 20, 'q');
  std::string snappy_big;
  ASSERT_TRUE(compressPayload(kFormatSnappy, bomb, snappy_big).ok());

  // The errors follow the order of unpacking. A region of 10 bytes cannot hold the 32-byte
  // signature. Ten varint bytes with all 64 bits set decode to -1, so a negative size has to be
  // refused just like one that is too large. Delegation sizes are compared with the 8 bytes left
  // once the signature is taken off.
  struct Case {
    const char* name;
    std::string packet;
    std::string err;  // empty: accepted
    const char* log = "";
  } cases[] = {
      {"level 0, payload flipped", flipped0, "header/payload checksum mismatch",
       "RPC: bad adler32 checksum: "},
      {"0xAD form, payload changed", raw(ad, "anything"), ""},
      {"0xAD form, header changed", raw(ad.substr(0, ad.size() - 1) + "p", "x"),
       "header/payload checksum mismatch", "RPC: bad adler32 checksum: "},
      {"five bytes starting 0xAD decode as they stand",
       raw("\xAD\x01\x00\x00\x00", ""), "rpc: cannot parse header"},
      {"level 1, signature flipped", flipped1, "testauth: bad signature"},
      {"level 1, region shorter than the signature",
       raw(secured(echoHeader(1), 0), "0123456789"),
       "rpc: 10-byte signed payload shorter than 32-byte signature"},
      {"level 2, not decryptable",
       raw(secured(echoHeader(1), 1), std::string(40, 'x')),
       "testauth: decryption failed"},
      {"level 2, unterminated varint",
       level2(auth_, echoHeader(1), "\xff\xff\xff"),
       "rpc: could not parse varint header size in encrypted payload"},
      {"level 2, header size beyond the data",
       level2(auth_, echoHeader(1), "\x64xyz"),
       "rpc: 100-byte encrypted header larger than 3-byte remaining data"},
      {"level 2, negative header size",
       level2(auth_, echoHeader(1), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
       "rpc: -1-byte encrypted header larger than 0-byte remaining data"},
      {"level 2, inner header of another call",
       level2(auth_, echoHeader(1), varint_then + inner2),
       "rpc: encrypted message header does not match plaintext message header: "
       "{typ:0 id:2} != {typ:0 id:1}"},
      {"delegation size -1",
       signedRaw(auth_, secured(echoHeader(1), 0, -1), "xxxxxxxx"),
       "rpc: invalid value for delegation byte size -1 (payload size: 8)"},
      {"delegation size above the payload",
       signedRaw(auth_, secured(echoHeader(1), 0, 9), "xxxxxxxx"),
       "rpc: invalid value for delegation byte size 9 (payload size: 8)"},
      {"snappy garbage", formatted(1, "\xff\xff\xff\xff\xff"),
       "snappy: corrupt input"},
      {"stroudel garbage", formatted(2, "\x09"), "stroudel: corrupt input"},
      {"brotli garbage", formatted(3, "\xff\xfe\xfd garbage"),
       "brotli: corrupt input"},
      {"zstd garbage", formatted(4, "not zstd"),
       "zstd: Unknown frame descriptor"},
      {"header not a request", raw("\x0a\xff", ""), "rpc: cannot parse header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder rec;
    unpacked u = readBytes(&auth_, c.packet);
    EXPECT_EQ(text(u.err), c.err);
    auto errors = rec.Texts(::qcm::base::logsink::Severity::kError);
    if (*c.log != '\0') {
      ASSERT_EQ(errors.size(), 1u);
      // Only the start of the log line is compared, because the checksum values follow it. Cases
      // without an expected line are not checked for logging.
      EXPECT_THAT(errors[0], ::testing::StartsWith(c.log));
    }
  }
}

TEST_F(FramingTest, MutatedPacketsNeverCrashTheReader) {
  // Every level and format, with random bytes flipped, cut or appended:
  // each read ends in a packet or an error, never a crash.
  std::mt19937 gen(11);
  // A mutated packet may claim or expand to a huge payload, so a limit of 1 MiB keeps the 3000
  // rounds small.
  setMaxDecompressedSize(1 << 20);
  for (int level = 0; level <= 2; ++level) {
    for (int format = 0; format <= 4; ++format) {
      const std::string good = pack(&auth_, level, format, echoHeader(3),
                                    std::string(3000, 'm'), "tok");
      for (int round = 0; round < 200; ++round) {
        // One of three changes is made per round. Flips XOR with 1 to 255, so each one alters its
        // byte. A cut keeps at most one byte less than the whole, down to nothing. Appending adds
        // up to 39 copies of one random byte.
        std::string p = good;
        switch (gen() % 3) {
          case 0:
            for (int i = 0; i < 3; ++i)
              p[gen() % p.size()] ^= static_cast<char>(1 + gen() % 255);
            break;
          case 1:
            p.resize(gen() % p.size());
            break;
          default:
            p += std::string(gen() % 40, static_cast<char>(gen()));
        }
        StringSource src(p, 1 + gen() % 100);
        // Appended bytes may leave the first packet intact and be read as the start of another, so
        // reading goes on for up to four packets. It stops at the first error, the end of the
        // stream included.
        for (int n = 0; n < 4; ++n) {
          if (!readOne(&auth_, src).err.ok()) break;
        }
      }
    }
  }
  setMaxDecompressedSize(kDefaultMaxDecompressedSize);
}

TEST_F(FramingTest, SecuredPacketOnAnInsecureConnectionIsRefused) {
  // The packet itself is valid and signed. It is refused because the reading side has no auth
  // object to check it with.
  unpacked u = readBytes(nullptr, pack(&auth_, 1, 0, echoHeader(1), "x"));
  EXPECT_EQ(text(u.err),
            "rpc: secured packet on a connection without security");
}

TEST_F(FramingTest, DecompressionIsCappedOnRead) {
  const std::string p(1 << 20, 'b');
  setMaxDecompressedSize(4096);
  // Stroudel is left out because it is written as Snappy. 1 MiB of one repeated byte compresses
  // well, so only the decompressed size goes over the limit.
  for (int format : {kFormatSnappy, kFormatBrotli, kFormatZstd}) {
    SCOPED_TRACE(format);
    unpacked u = readBytes(nullptr, pack(nullptr, 0, format, echoHeader(1), p));
    // The whole status text is compared here, without text(), because the code in front of the
    // message is part of what is tested.
    EXPECT_EQ(u.err.Text(),
              "RPC::CLIENT ERROR (payload size > requested max limit): rpc: "
              "decompressed payload larger than the limit of 4096 bytes");
    EXPECT_TRUE(payloadRefused(u.err));
    // The output buffer has to stay within the limit as well, so the size must be caught before or
    // during decompression and not afterwards.
    EXPECT_LE(u.pkt.zbuf.capacity(), 4096u);
  }
  setMaxDecompressedSize(kDefaultMaxDecompressedSize);
}

// ---- Headers ----

// Sets every field of `m` (and of its stream header) to a present value.
void fillAll(google::protobuf::Message& m, int depth = 0) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  using FD = google::protobuf::FieldDescriptor;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // Repeated fields are left empty, so the comparison of redacted headers says nothing about
    // them.
    if (f->is_repeated()) continue;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        // Numbers get 3 rather than zero, so a field without presence tracking would still be
        // listed as set.
        r->SetInt32(&m, f, 3);
        break;
      case FD::CPPTYPE_INT64:
        r->SetInt64(&m, f, 3);
        break;
      case FD::CPPTYPE_UINT32:
        r->SetUInt32(&m, f, 3);
        break;
      case FD::CPPTYPE_UINT64:
        r->SetUInt64(&m, f, 3);
        break;
      case FD::CPPTYPE_DOUBLE:
        r->SetDouble(&m, f, 3);
        break;
      case FD::CPPTYPE_FLOAT:
        r->SetFloat(&m, f, 3);
        break;
      case FD::CPPTYPE_BOOL:
        r->SetBool(&m, f, true);
        break;
      case FD::CPPTYPE_STRING:
        r->SetString(&m, f, "s");
        break;
      case FD::CPPTYPE_ENUM:
        r->SetEnum(&m, f,
                   f->enum_type()->value(f->enum_type()->value_count() - 1));
        break;
      case FD::CPPTYPE_MESSAGE: {
        // MutableMessage alone makes the field present, even though the message in it stays empty.
        // Only the stream and security headers of the top message are filled in, and the depth
        // check stops the recursion there.
        google::protobuf::Message* sub = r->MutableMessage(&m, f);
        if (depth == 0 &&
            (f->name() == "stream_header" || f->name() == "sec_header")) {
          fillAll(*sub, depth + 1);
        }
        break;
      }
    }
  }
}

std::set<std::string> present(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fs;
  // ListFields reports only the fields that are set, which turns a header into a set of names that
  // can be compared without regard to order.
  m.GetReflection()->ListFields(m, &fs);
  std::set<std::string> names;
  for (const auto* f : fs) names.insert(f->name());
  return names;
}

// Every singular field is set first, so the comparison works both ways: a field that slips through
// redaction fails the test, and so does a needed one that is dropped. A field newly added to a
// header also has to be dropped by redactHeader or listed here.
TEST_F(FramingTest, RedactedHeadersKeepExactlyTheRoutingFields) {
  using Names = std::set<std::string>;
  ::RPC_Request q;
  fillAll(q);
  ::RPC_Response p;
  fillAll(p);
  struct Case {
    const google::protobuf::Message* header;
    Names fields;
    Names stream;
  } cases[] = {
      {&q,
       {"type", "id", "method", "deadline", "suppress_dups", "trace_mask",
        "global_id", "desired_format", "streaming", "original_payload_size",
        "sec_header", "stream_header"},
       {"sequence", "end_of_data", "end_of_stream", "pure_control_message",
        "initial_client_tokens", "initial_server_tokens",
        "message_based_tokens", "token_unit"}},
      {&p,
       {"type", "status", "id", "app_code", "server_elapsed", "server_id",
        "server_start", "payload_format", "final_response", "error_space",
        "error_code", "canonical_code", "original_payload_size", "sec_header",
        "stream_header"},
       {"sequence", "end_of_data", "end_of_stream", "pure_control_message",
        "initial_client_tokens", "initial_server_tokens"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header->GetTypeName());
    std::unique_ptr<google::protobuf::Message> red = redactHeader(*c.header);
    EXPECT_EQ(present(*red), c.fields);
    const auto* sf = red->GetDescriptor()->FindFieldByName("stream_header");
    EXPECT_EQ(present(red->GetReflection()->GetMessage(*red, sf)), c.stream);
    const auto* sec = red->GetDescriptor()->FindFieldByName("sec_header");
    // The security header is expected to keep all its fields, so it is compared with the source
    // rather than with a fixed list.
    EXPECT_EQ(present(red->GetReflection()->GetMessage(*red, sec)),
              present(c.header->GetReflection()->GetMessage(*c.header, sec)));
  }
}

TEST_F(FramingTest, Level2ClearHeaderIsTheRedactedOne) {
  ::RPC_Request h = echoHeader(9);
  // The package name is not among the fields that redaction keeps, so it may travel only inside
  // the encrypted part. Finding it again after unpacking shows that the inner header replaces or
  // completes the clear one.
  h.set_package_name("secret.package");
  std::string p = pack(&auth_, 2, 0, h, "private payload");
  EXPECT_EQ(p.find("secret.package"), std::string::npos);
  EXPECT_EQ(p.find("private payload"), std::string::npos);
  unpacked u = readBytes(&auth_, p);
  ASSERT_TRUE(u.err.ok()) << u.err.Text();
  EXPECT_EQ(u.header.package_name(), "secret.package");
}

TEST_F(FramingTest, HooksSeeAPrivatePayloadOnlyWhenAllowed) {
  // A limit of -1 means no limit. An encrypted payload is hidden from hooks unless the request is
  // privacy-boosted or the flag allows it, and the limit is applied after that: 4 gives "0123",
  // while 20 gives all ten bytes.
  struct Case {
    bool encrypted, boosted, log_private;
    int64_t limit;
    int64_t want;
  } cases[] = {
      {false, false, false, -1, 10}, {false, false, false, 4, 4},
      {true, false, false, -1, 0},   {true, true, false, -1, 10},
      {true, false, true, 6, 6},     {true, true, false, 20, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encrypted << c.boosted
                                      << c.log_private << " " << c.limit);
    ASSERT_TRUE(base::flag::Set("TEST_ONLY_log_private_payloads",
                                c.log_private ? "true" : "false")
                    .ok());
    ::RPC_Request h = echoHeader(1);
    std::string buf;
    packRequest r;
    r.auth = &auth_;
    r.level = c.encrypted ? 2 : 1;
    r.header = &h;
    r.payloadBytes = "0123456789";
    r.encrypted = c.encrypted;
    r.privacyBoosted = c.boosted;
    r.hookLimit = c.limit;
    r.copyPayload = true;
    StatusOr<packResult> res = packPacket(r, buf);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->hd.Pay, std::string("0123456789").substr(0, c.want));
    // The length given to hooks is the true one even when the bytes are hidden or cut, and the
    // requested copy is complete in each case.
    EXPECT_EQ(res->hd.PayLen, 10);
    ASSERT_TRUE(res->payCopy.has_value());
    EXPECT_EQ(*res->payCopy, "0123456789");
    // Packing writes this field into the caller's own header, not into a private copy.
    EXPECT_EQ(h.payload_display_when_private(), c.boosted);
  }
  ASSERT_TRUE(base::flag::Set("TEST_ONLY_log_private_payloads", "false").ok());
}

TEST_F(FramingTest, Level1ExtensionsTravelEncryptedAndTheCallersHeaderIsKept) {
  ::RPC_Request h = echoHeader(1);
  h.set_encrypted_extensions("extension bytes");
  std::string buf;
  packRequest r;
  r.auth = &auth_;
  r.level = 1;
  r.header = &h;
  StatusOr<packResult> res = packPacket(r, buf);
  ASSERT_TRUE(res.ok());
  // The extensions are encrypted for the wire, yet the caller's header has to hold the plain bytes
  // afterwards, so that it can still be used once packing is done.
  EXPECT_EQ(h.encrypted_extensions(), "extension bytes");
  EXPECT_EQ(res->packet.find("extension bytes"), std::string::npos);
  unpacked u = readBytes(&auth_, std::string(res->packet));
  ASSERT_TRUE(u.err.ok()) << u.err.Text();
  EXPECT_EQ(u.header.encrypted_extensions(), "extension bytes");
}

TEST_F(FramingTest, MessageSecurityFollowsTheRequestedLevel) {
  // The wire level depends on the protection type alone: 0 gives 1, and 1 gives 2. A nonzero
  // requested type decides the two booleans while the flag is on: 1 gives neither, 2 signed, 3
  // signed and encrypted. With 0 requested or the flag off they follow the protection type, so {1,
  // 2} yields encrypted only with the flag off.
  struct Case {
    int protection, requested;
    bool use_requested;
    int level;
    bool signed_, encrypted;
  } cases[] = {
      {0, 0, true, 1, true, false},  {1, 0, true, 2, true, true},
      {1, 2, true, 2, true, false},  {0, 3, true, 1, true, true},
      {0, 1, true, 1, false, false}, {1, 2, false, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.protection << c.requested << c.use_requested);
    ASSERT_TRUE(base::flag::Set("rpc_peer_use_requested_security_level",
                                c.use_requested ? "true" : "false")
                    .ok());
    ::RPC_SecurityHeader sec;
    sec.set_session_id(1);
    sec.set_protection_type(c.protection);
    sec.set_requested_protection_type(c.requested);
    framedPacket pkt;
    setMsgSecurity(pkt, sec);
    EXPECT_EQ(pkt.wireSecurityLevel, c.level);
    EXPECT_EQ(pkt.signed_, c.signed_);
    EXPECT_EQ(pkt.encrypted, c.encrypted);
  }
  ASSERT_TRUE(
      base::flag::Set("rpc_peer_use_requested_security_level", "true").ok());
}

TEST_F(FramingTest, OtherHeaderTypesStopTheProcess) {
  // The exit path starts tasks; a forked copy of a threaded process may not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::RPC_AuthMessage m;
  // EXPECT_DEATH matches the text against the child process's stderr, so logging is sent there
  // inside the statement. The message type used is neither a request nor a response, the two
  // headers that getHdr and redactHeader are given elsewhere.
  EXPECT_DEATH(
      {
        ::qcm::testing::stderrlog::LogToStderr();
        getHdr(m);
      },
      "invalid header message type");
  EXPECT_DEATH(
      {
        ::qcm::testing::stderrlog::LogToStderr();
        redactHeader(m);
      },
      "rpc: unknown header type RPC_AuthMessage");
}

}  // namespace
}  // namespace qcm::net::rpc

/*
 * Runs the rpc-packet program in shell pipelines and compares its exit status and output with
 * values worked out here. Valid packets come from the tool's own write command and are piped into
 * read; broken ones are put together byte by byte and fed in from a file. Both kinds go through
 * shell(), which caps the address space, so a reader that reserves whatever a packet promises
 * would fail the test instead of passing on a large machine.
 */
#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "net/rpc/framing.h"
#include "util/gofmt/format.h"
#include "util/testutil/sanitizers.h"
#include "util/testutil/subprocess.h"

namespace {

namespace framing = ::qcm::net::rpc;
using ::qcm::util::testutil::Run;
using ::qcm::util::testutil::RunResult;

// Runs a shell pipeline with the tool as $T and an address-space limit of
// 2 GiB; without the limit in a sanitizer build, where the tool could not
// start under it.
RunResult shell(const std::string& cmd) {
  // ulimit -v counts in KiB: 2097152 times 1024 is 2 GiB. It is set in the shell first, so both
  // ends of a pipeline inherit it.
  const std::string limit =
      ::qcm::util::testutil::kSanitizerReservesAddressSpace
          ? ""
          : "ulimit -v 2097152; ";
  return Run({"/bin/sh", "-c", limit + "T='" + TOOL_PATH + "'; " + cmd});
}

std::string sha256(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += ::qcm::fmt::Sprintf("%02x", c);
  return hex;
}

std::string writeFile(const std::string& dir, const std::string& name,
                      const std::string& data) {
  std::string path = dir + "/" + name;
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // the path is handed to a command.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST(RpcPacketTest, WriteThenReadRoundTripsEveryLevelAndFormat) {
  const std::string dir = ::qcm::util::testutil::MakeTempDir();
  // A fixed seed gives the same payload in every run.
  std::mt19937 gen(5);
  std::string payload(100000, '\0');
  // Bytes 0, 7, 14 and so on are random and the rest are 'm', so the payload compresses well but
  // is not one plain run.
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i % 7 ? 'm' : gen());
  const std::string file = writeFile(dir, "payload", payload);
  for (int level = 0; level <= 2; ++level) {
    for (int format = 0; format <= 4; ++format) {
      SCOPED_TRACE(::testing::Message()
                   << "level " << level << " format " << format);
      const std::string w = ::qcm::fmt::Sprintf(
          "\"$T\" write --level=%d --format=%d --payload=%s", level, format,
          file);
      // Two packets in one stream show that the reader stops exactly at the end of the first; one
      // byte too many or too few would spoil the second.
      RunResult r = shell("{ " + w + "; " + w + "; } | \"$T\" read");
      // Format 2 is expected to be reported as 1; the others come back as asked for.
      const std::string line =
          ::qcm::fmt::Sprintf("ok format=%d len=100000 sha256=%s\n",
                              format == 2 ? 1 : format, sha256(payload));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, line + line);
    }
  }
  // Without options the tool writes level 0, format 0 and no payload, and the empty packet must
  // still be read as a packet and not as the end of input.
  RunResult empty = shell("\"$T\" write | \"$T\" read");
  EXPECT_EQ(empty.out, "ok format=0 len=0 sha256=" + sha256("") + "\n");
}

// A well-formed 12-byte preamble for a header of h bytes and a payload of p bytes, so that a case
// built on it fails for its sizes or contents and not for a damaged preamble.
std::string preamble(uint32_t h, uint32_t p) {
  std::string b(12, '\0');
  framing::putPreamble(
      h, p, std::span<uint8_t, 12>(reinterpret_cast<uint8_t*>(b.data()), 12));
  return b;
}

TEST(RpcPacketTest, HostileInputFailsCleanlyWithinTheAddressSpaceLimit) {
  if (::qcm::util::testutil::kSanitizerReservesAddressSpace) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space "
                    "than the 2 GiB limit under test";
  }
  const std::string dir = ::qcm::util::testutil::MakeTempDir();
  ::RPC_Request h;
  h.set_id(1);
  // Makes the reader treat the payload as Snappy data, whose first bytes are the output length as
  // a varint. Four bytes of 0xff give 28 one bits and 0x0f gives 4 more: 4294967295.
  h.set_payload_format(framing::kFormatSnappy);
  std::string hb = h.SerializeAsString();
  // Snappy data stating 4 GiB - 1 of output.
  const std::string bomb =
      std::string("\xff\xff\xff\xff\x0f", 5) + std::string(64, '\0');
  // `out` is the whole standard output, where read prints its errors. The promise of 0x7FFFFF00
  // bytes is 256 short of 2 GiB, so reserving it up front would break the limit; the expected
  // complaint is about missing data instead.
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  } cases[] = {
      {"auth preamble", std::string(8, '\xff') + "\x80\x07\x23\x6d",
       "error: RPC::UNREACHABLE: message too long\n"},
      {"auth packet", std::string(12, '\xff'),
       "error: RPC::UNREACHABLE: unexpected auth message\n"},
      {"2 GiB promised, 3 bytes sent", preamble(0x7FFFFF00, 0) + "abc",
       "error: RPC::UNREACHABLE: unexpected EOF\n"},
      {"4 GiB promised", preamble(0xFFFFFFF0, 0) + "abc",
       "error: RPC::UNREACHABLE: message too long\n"},
      {"bad hash", std::string(12, '\x01'),
       "error: RPC::UNREACHABLE: header lengths corrupted\n"},
      {"snappy bomb",
       preamble(static_cast<uint32_t>(hb.size()),
                static_cast<uint32_t>(bomb.size())) +
           hb + bomb,
       "error: snappy: corrupt input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input goes through a file because it holds NUL bytes, which a command line cannot carry.
    // Each case overwrites the one before.
    const std::string path = writeFile(dir, "input", c.input);
    RunResult r = shell("\"$T\" read < " + path);
    EXPECT_EQ(r.status, 1) << r.err;
    // A crash could show as a signal or, when the shell reports it, as a status above 128, so both
    // values are checked.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(RpcPacketTest, BadArgumentsShowTheUsage) {
  // Covers no command, a level above 2, a format that is no number, an extra argument to read and
  // an unknown command. Each is refused before standard input is touched, so none needs input.
  for (const char* args :
       {"", "write --level=3", "write --format=x", "read extra", "other"}) {
    SCOPED_TRACE(args);
    RunResult r = shell(std::string("\"$T\" ") + args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: rpc-packet"), std::string::npos);
  }
}

}  // namespace

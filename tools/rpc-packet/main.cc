// rpc-packet: writes and reads framed RPC request packets, for checking the
// framing from the shell.
//
//   rpc-packet write [--level=L] [--format=F] [--payload=FILE]
//     writes one request packet (method /Echo.Echo, id 1) to standard
//     output, as a client connection whose largest format is 4 would;
//   rpc-packet read
//     reads request packets from standard input until it ends and prints
//     "ok format=F len=N sha256=HEX" per packet, or "error: TEXT" and exits 1.
//
// Both ends secure levels 1 and 2 with the test AuthInfo's fixed keys.
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/flag/value.h"
#include "net/rpc/framing.h"
#include "net/rpc/testauth/testauth.h"
#include "util/gofmt/format.h"

namespace {

using ::qcm::Status;
namespace framing = ::qcm::net::rpc;

// The largest format of the pretended client connection.
constexpr int kConnectionMaxFormat = framing::kFormatZstd;

int usage() {
  std::fputs(
      "usage: rpc-packet write [--level=L] [--format=F] [--payload=FILE]\n"
      "       rpc-packet read\n",
      stderr);
  return 2;
}

bool parseInt(std::string_view text, int64_t lo, int64_t hi, int* out) {
  ::qcm::base::flag::ParsedInt v = ::qcm::base::flag::ParseDecimal(text, 64);
  if (!v.error.ok() || v.value < lo || v.value > hi) return false;
  *out = static_cast<int>(v.value);
  return true;
}

bool writeAll(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, b.data(), b.size());
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int doWrite(int argc, char** argv) {
  int level = 0;
  int format = 0;
  std::string payload;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--level=")) {
      if (!parseInt(a.substr(8), 0, 2, &level)) return usage();
    } else if (a.starts_with("--format=")) {
      if (!parseInt(a.substr(9), 0, 1000, &format)) return usage();
    } else if (a.starts_with("--payload=")) {
      std::ifstream in(std::string(a.substr(10)), std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "error: cannot open %s\n", argv[i] + 10);
        return 1;
      }
      payload.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      return usage();
    }
  }
  framing::testauth::TestAuthInfo auth;
  ::RPC_Request h;
  h.set_id(1);
  h.set_method("/Echo.Echo");
  framing::packRequest r;
  r.auth = &auth;
  r.level = level;
  r.header = &h;
  r.payloadBytes = payload;
  r.format = std::min(format, kConnectionMaxFormat);
  r.encrypted = level == 2;
  std::string buf;
  ::qcm::StatusOr<framing::packResult> res = framing::packPacket(r, buf);
  if (!res.ok()) {
    std::fprintf(stderr, "error: %s\n", res.status().Text().c_str());
    return 1;
  }
  if (!writeAll(res->packet)) {
    std::fputs("error: writing standard output failed\n", stderr);
    return 1;
  }
  return 0;
}

int doRead() {
  framing::testauth::TestAuthInfo auth;
  framing::FdSource src(STDIN_FILENO);
  for (;;) {
    framing::framedPacket pkt;
    ::RPC_Request h;
    Status s = framing::readPacket(src, pkt);
    if (s.SameAs(framing::ErrEOF())) return 0;
    if (s.ok()) s = framing::startUnpack(pkt, h);
    if (s.ok()) s = framing::finishUnpack(&auth, pkt, h);
    if (!s.ok()) {
      std::printf("error: %s\n", s.Text().c_str());
      return 1;
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(pkt.pay.data()),
           pkt.pay.size(), md);
    std::string hex;
    for (unsigned char c : md) hex += ::qcm::fmt::Sprintf("%02x", c);
    std::printf("ok format=%d len=%zu sha256=%s\n", h.payload_format(),
                pkt.pay.size(), hex.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "write") return doWrite(argc, argv);
  if (cmd == "read" && argc == 2) return doRead();
  return usage();
}

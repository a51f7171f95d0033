// Packet framing throughput, side by side in one run:
//  - level-0 pack + unpack of 100-byte and 1 MiB payloads (English-like
//    text and encoded protobuf messages with random fields) against the
//    floor of one Adler-32 pass and one copy of the same bytes;
//  - each codec through the framing's functions against calling its library
//    directly with the same settings.
// Prints MB/s of payload per task (CPU time of the measuring task).
//
// Usage: rpcframe_bench [--seconds=0.5] [--only=TEXT]
//   --only runs just the rows whose name contains TEXT (e.g. "100 B",
//   "snappy"), to profile one of them.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "net/rpc/framing.h"
#include "net/rpc/stream.pb.h"

namespace framing = ::qcm::net::rpc;

namespace {

// Counts CPU time of the calling thread only, so a difference means something only when both
// readings come from the same thread, and time spent preempted or blocked is left out.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Lower bound on the CPU seconds each measurement loop spends. Text that strtod can't parse gives
// 0, and measure still times one batch.
double g_seconds = 0.5;
std::string g_only;

// Substring match, so "100 B" picks both the text and proto rows of that size and no codec row. An
// empty filter picks every row.
bool wanted(std::string_view row) {
  return g_only.empty() || row.find(g_only) != std::string_view::npos;
}

// MB/s of `bytes` per call of `fn`.
double measure(size_t bytes, const std::function<void()>& fn) {
  fn();  // warm up
  // Calls between clock reads, so reading the clock costs little even for
  // 100-byte payloads.
  const size_t batch =
      std::max<size_t>(1, (1 << 20) / std::max<size_t>(bytes, 1));
  size_t n = 0;
  const double start = cpuSeconds();
  double now = start;
  do {
    // At 100 bytes, 1048576 / 100 gives 10485 calls between clock reads; at 1 MiB it is one call.
    // The inner max above avoids dividing by zero for an empty payload, the outer one keeps larger
    // payloads from getting a batch of 0.
    for (size_t i = 0; i < batch; ++i) fn();
    n += batch;
    now = cpuSeconds();
  } while (now - start < g_seconds);
  // Divides by the time actually spent, not by g_seconds, so overshooting the limit in the last
  // batch doesn't skew the rate. MB here is 10^6 bytes.
  return static_cast<double>(bytes) * static_cast<double>(n) / (now - start) /
         1e6;
}

// The fixed seed makes every run measure the same bytes, which keeps results comparable between
// runs.
std::string textCorpus(size_t n) {
  static const char* words[] = {"the",       "mail",   "message", "of",
                                "folder",    "server", "and",     "migration",
                                "encrypted", "to",     "a",       "recipient"};
  std::mt19937 gen(1);
  std::string s;
  while (s.size() < n) {
    // The 12 must equal the number of entries in words: a larger value would read past the array.
    s += words[gen() % 12];
    s += gen() % 9 == 0 ? ".\n" : " ";
  }
  s.resize(n);
  return s;
}

// Serialized messages back to back, again from a fixed seed. The cut to n bytes may split the last
// message, which is fine because the rows treat the corpus as opaque bytes.
std::string protoCorpus(size_t n) {
  std::mt19937_64 gen(2);
  std::string s;
  while (s.size() < n) {
    ::rpc::StreamHeader h;
    h.set_sequence(static_cast<int64_t>(gen()));
    h.set_tokens(static_cast<int64_t>(gen() % 100000));
    h.set_end_of_data(gen() & 1);
    h.set_initial_client_tokens(static_cast<int64_t>(gen() % 1000));
    s += h.SerializeAsString();
  }
  s.resize(n);
  return s;
}

void framingRow(const char* name, const std::string& payload) {
  if (!wanted(name)) return;
  std::string buf;
  ::RPC_Request h;
  h.set_id(1);
  h.set_method("/Echo.Echo");
  auto roundTrip = [&] {
    framing::packRequest r;
    r.header = &h;
    r.payloadBytes = payload;
    auto res = framing::packPacket(r, buf);
    framing::framedPacket pkt;
    // The packet starts with 12 fixed bytes, then H header bytes, then the payload. With H = 20,
    // hdr covers bytes 12 to 31 and pay starts at 32. wireLen counts the whole packet, those 12
    // bytes included.
    pkt.hdr = res->packet.substr(12, res->H);
    pkt.pay = res->packet.substr(12 + res->H);
    pkt.P = res->P;
    pkt.wireLen = static_cast<int64_t>(res->packet.size());
    ::RPC_Request got;
    // The two unpack steps share pkt and got and run in this order. A failure aborts, so no rate
    // is printed for packets that didn't decode.
    if (!framing::startUnpack(pkt, got).ok() ||
        !framing::finishUnpack(nullptr, pkt, got).ok()) {
      std::abort();
    }
  };
  std::string copy(payload.size(), '\0');
  auto floor = [&] {
    std::memcpy(copy.data(), payload.data(), payload.size());
    // The volatile store keeps the compiler from dropping the checksum, whose result is otherwise
    // unused. 1 is the standard Adler-32 start value.
    volatile uLong a =
        adler32_z(1, reinterpret_cast<const Bytef*>(copy.data()), copy.size());
    (void)a;
  };
  std::printf(
      "level-0 pack+unpack %-14s %9.0f MB/s   floor (adler32_z + memcpy) %9.0f "
      "MB/s\n",
      name, measure(payload.size(), roundTrip), measure(payload.size(), floor));
}

void codecRow(
    const char* name, int format, const std::string& payload,
    const std::function<std::string()>& direct_compress,
    const std::function<void(const std::string&)>& direct_decompress) {
  if (!wanted(name)) return;
  std::string z;
  auto ours = [&] {
    // z is reused across calls; clearing it keeps its capacity and starts each compression from an
    // empty output.
    z.clear();
    if (!framing::compressPayload(format, payload, z).ok()) std::abort();
  };
  std::string out;
  // Both decompressors read this one buffer, so they work on identical input.
  std::string zc = direct_compress();
  // With the size a received header states, as the packet reader passes it.
  const int64_t stated = static_cast<int64_t>(payload.size());
  auto oursDec = [&] {
    if (!framing::decompressPayload(format, zc, framing::kMaxMessageLength, out,
                                    nullptr, stated)
             .ok())
      std::abort();
  };
  std::printf(
      "%-8s compress   %9.0f MB/s  direct %9.0f MB/s | decompress %9.0f MB/s  "
      "direct %9.0f MB/s\n",
      name, measure(payload.size(), ours),
      measure(payload.size(), [&] { (void)direct_compress(); }),
      measure(payload.size(), oursDec),
      measure(payload.size(), [&] { direct_decompress(zc); }));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The offsets 10 and 7 below are the lengths of the two prefixes. Unknown arguments are
    // ignored, and a repeated option takes its last value.
    std::string_view a = argv[i];
    if (a.starts_with("--seconds="))
      g_seconds = std::strtod(argv[i] + 10, nullptr);
    if (a.starts_with("--only=")) g_only = a.substr(7);
  }
  const std::string text100 = textCorpus(100), text1m = textCorpus(1 << 20);
  const std::string proto100 = protoCorpus(100), proto1m = protoCorpus(1 << 20);
  framingRow("text 100 B", text100);
  framingRow("text 1 MiB", text1m);
  framingRow("proto 100 B", proto100);
  framingRow("proto 1 MiB", proto1m);

  const std::string& p = text1m;
  codecRow(
      "snappy", framing::kFormatSnappy, p,
      [&] {
        // RawCompress does no bounds check, so the buffer must have the worst-case size. The later
        // resize matters because the decompressor takes z.size() as the compressed length.
        std::string z(snappy::MaxCompressedLength(p.size()), '\0');
        size_t n = 0;
        snappy::RawCompress(p.data(), p.size(), z.data(), &n);
        z.resize(n);
        return z;
      },
      [&](const std::string& z) {
        std::string out(p.size(), '\0');
        snappy::RawUncompress(z.data(), z.size(), out.data());
      });
  codecRow(
      "brotli", framing::kFormatBrotli, p,
      [&] {
        // n goes in as the buffer capacity and comes back as the encoded size. This bound holds
        // only for quality 2 and up, so a lower quality below would need another one.
        size_t n = BrotliEncoderMaxCompressedSize(p.size());
        std::string z(n, '\0');
        BrotliEncoderCompress(2, 18, BROTLI_MODE_GENERIC, p.size(),
                              reinterpret_cast<const uint8_t*>(p.data()), &n,
                              reinterpret_cast<uint8_t*>(z.data()));
        z.resize(n);
        return z;
      },
      [&](const std::string& z) {
        std::string out(p.size(), '\0');
        size_t n = out.size();
        BrotliDecoderDecompress(z.size(),
                                reinterpret_cast<const uint8_t*>(z.data()), &n,
                                reinterpret_cast<uint8_t*>(out.data()));
      });
  codecRow(
      "zstd", framing::kFormatZstd, p,
      [&] {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel,
                               framing::zstdLevelForStep(3));
        // A window of 2^18 bytes, 256 KiB. The settings here have to follow those of the framing,
        // or the row compares different work.
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 18);
        std::string z(ZSTD_compressBound(p.size()), '\0');
        z.resize(ZSTD_compress2(c, z.data(), z.size(), p.data(), p.size()));
        ZSTD_freeCCtx(c);
        return z;
      },
      [&](const std::string& z) {
        std::string out(p.size(), '\0');
        ZSTD_decompress(out.data(), out.size(), z.data(), z.size());
      });
  return 0;
}

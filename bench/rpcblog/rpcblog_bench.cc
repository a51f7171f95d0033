// The binary log's cost on the call's thread: the event hook encoding a
// client request with 256 payload bytes and handing it to a binary-log
// queue (whose writer discards the record), beside plain serialization of
// the same RPC_LogEntry, in one run. The queue is flushed between batches
// of 1000 records so that it never drops one; the flush wait is not
// counted (CPU time of the measuring task).
//
// Target: about 1-2 microseconds per record for the hook.
//
// Usage: rpcblog_bench [records, default 200000]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "net/rpc/binlogqueue.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/flags.h"
#include "net/rpc/rpc.pb.h"

namespace qrpc = ::qcm::net::rpc;

namespace {

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void Escape(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  qrpc::RegisterRpc();

  qrpc::MethodDesc method;
  method.argument_type = &::RPC_Request::default_instance();
  qrpc::Call call;
  call.md = &method;
  call.remote_addr = "10.1.2.3:443";
  call.id = 42;
  call.req.set_method("/Service.Method");
  call.req.set_deadline(10.0);
  const std::string payload(1000, 'p');
  qrpc::rpctrace::Payload p;
  p.KeepCopy(std::string_view(payload).substr(0, 256));
  p.PayLen = 1000;

  uint64_t written = 0;
  qrpc::logQueue queue(
      [&](const qrpc::logEntry& e) { written += e.buf.size() > 0; });
  const int64_t dropped = qrpc::BinaryLogEntriesDropped().Get();

  double hook = 0;
  for (uint64_t done = 0; done < n;) {
    const uint64_t batch = n - done < 1000 ? n - done : 1000;
    const double start = CPUSeconds();
    for (uint64_t i = 0; i < batch; ++i) {
      qrpc::internal::binaryLogHookTo(queue, qrpc::kClientRequestSent, call, p);
    }
    hook += CPUSeconds() - start;
    queue.Flush();
    done += batch;
  }

  ::RPC_LogEntry entry;
  entry.set_type(qrpc::kClientRequest);
  entry.set_bytes(1000);
  *entry.mutable_request() = call.req;
  entry.set_payload(payload.substr(0, 256));
  entry.set_payload_type("RPC_Request");
  entry.set_peer_ip(0x0302010A);
  entry.set_peer_ip46(std::string("\x0a\x01\x02\x03", 4));
  entry.set_peer_port(443);
  std::string out;
  const double start = CPUSeconds();
  for (uint64_t i = 0; i < n; ++i) {
    out.clear();
    entry.AppendToString(&out);
    Escape(out.data());
  }
  const double plain = CPUSeconds() - start;

  std::printf(
      "records %llu, written %llu, dropped %lld\n",
      static_cast<unsigned long long>(n),
      static_cast<unsigned long long>(written),
      static_cast<long long>(qrpc::BinaryLogEntriesDropped().Get() - dropped));
  std::printf("binaryLogHook encode+enqueue: %8.1f ns/record\n",
              hook * 1e9 / static_cast<double>(n));
  std::printf("plain serialization:          %8.1f ns/record (%zu bytes)\n",
              plain * 1e9 / static_cast<double>(n), out.size());
  return 0;
}

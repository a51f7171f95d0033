// Pieces of the statistics pages that other code and the tests use: the
// cell formatters, the row model, the kernel TCP statistics a connection
// may offer, and the server connection row.
#ifndef QCM_NET_RPC_RPCSTATS_PAGES_H_
#define QCM_NET_RPC_RPCSTATS_PAGES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstats/stat.h"

namespace qcm::net::rpc::rpcstats {

// "count": " " for 0; 1.000K, 1.500M, 2.000G from a thousand up; else the
// decimal number.
std::string CountText(int64_t n);
// "ms": whole milliseconds, truncated.
std::string MsText(absl::Duration d);
// "rate": three decimals.
std::string RateText(double r);
// "relativeTime": "%f second(s) ago (<time>)" for `ms` milliseconds
// before `now`.
std::string RelativeTimeText(uint32_t ms, absl::Time now);
// "remoteURL": the transport agent's monitor address when one is known and
// `raddr` leads to the agent; else `raddr`.
std::string RemoteURL(const std::string& raddr);

// One window of a table row.
struct WindowStats {
  int64_t Count = 0;
  absl::Duration AvgLatency;
  absl::Duration MaxLatency;
  double RpcRate = 0;
  double InputRate = 0;   // request bytes per second / 1e6
  double OutputRate = 0;  // response bytes per second / 1e6
  int64_t RpcErrors = 0;
  int64_t AppErrors = 0;
};

// A row from the three windows of a key, `uptime` after statistics start.
// Windows: minute, hour, total.
std::array<WindowStats, 3> NewStatSnapshot(const Stat& minute, const Stat& hour,
                                           const Stat& total,
                                           absl::Duration uptime);

// The kernel's TCP statistics of a socket (the fields of Linux tcp_info).
struct TCPInfo {
  uint8_t State = 0, Ca_state = 0, Retransmits = 0, Probes = 0, Backoff = 0,
          Options = 0;
  uint32_t Rto = 0, Ato = 0, Snd_mss = 0, Rcv_mss = 0, Unacked = 0, Sacked = 0,
           Lost = 0, Retrans = 0, Fackets = 0;
  uint32_t Last_data_sent = 0, Last_ack_sent = 0, Last_data_recv = 0,
           Last_ack_recv = 0;  // ms
  uint32_t Pmtu = 0, Rcv_ssthresh = 0, Rtt = 0, Rttvar = 0, Snd_ssthresh = 0,
           Snd_cwnd = 0, Advmss = 0, Reordering = 0, Rcv_rtt = 0, Rcv_space = 0,
           Total_retrans = 0;
  std::string Congestion;
};

// Offered by a connection's ActiveCounter object that can read its socket's
// TCP statistics.
class TCPListener {
 public:
  virtual ~TCPListener() = default;
  virtual std::optional<TCPInfo> Listen() = 0;
};

// One server connection as the server page and the summary show it.
struct ServerConnStatusSnapshot {
  ConnFields fields;
  absl::Time CreationTime;
  std::array<RequestStatsSnapshot, kNumRequestTypes> RequestStats;

  // "<ServerConn 0x1 from name[ with addr raddr]; age 1h2m3.5s>".
  std::string String(absl::Time now) const;
};

}  // namespace qcm::net::rpc::rpcstats

#endif  // QCM_NET_RPC_RPCSTATS_PAGES_H_

// Test support for client channels: a channel over a fixed address list
// (no address watcher) and a round-robin balancer that also takes lame-duck
// notices, recording every notice it gets.
#ifndef QCM_NET_RPC_TESTCHANNEL_TESTCHANNEL_H_
#define QCM_NET_RPC_TESTCHANNEL_TESTCHANNEL_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/rpc/clientconn.h"

namespace qcm::net::rpc::testchannel {

// Offers the addresses that are up in turn; lame-duck addresses are kept
// aside (not offered) until they exit lame duck.
class RoundRobin final : public ConcurrencySafeBalancer, public Lameducker {
 public:
  Status Close() override;
  void Down(const netAddr& addr) override;
  StatusOr<netAddr> Get(Call* call) override;
  std::string Name() override { return "round_robin"; }
  void Put(const netAddr& addr, Call* call) override;
  void Up(const netAddr& addr) override;
  void EnterLameduck(const netAddr& addr) override;
  void ExitLameduck(const netAddr& addr) override;

  // "Up a", "Down a", "EnterLameduck a", "ExitLameduck a", "Close".
  std::vector<std::string> Events();
  std::vector<netAddr> Offered();

 private:
  std::mutex mu_;
  std::vector<netAddr> up_;
  size_t next_ = 0;
  std::vector<std::string> events_;
};

// A channel over `addrs` (every address gets a record at once) with `o`'s
// settings; a missing balancer becomes a RoundRobin.
std::shared_ptr<ClientConn> NewStaticChannel(ClientConnOptions o,
                                             const std::vector<netAddr>& addrs);

// A channel to the one peer at `addr` ("tcp:HOST:PORT" or "unix:PATH"), the
// protocol and target taken from it, with its address connection created
// (and dialing); `o`'s other settings are kept.
StatusOr<std::shared_ptr<ClientConn>> ChannelTo(std::string_view addr,
                                               ClientConnOptions o = {});

}  // namespace qcm::net::rpc::testchannel

#endif  // QCM_NET_RPC_TESTCHANNEL_TESTCHANNEL_H_

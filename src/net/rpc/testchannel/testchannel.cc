/*
 * Provides a round-robin balancer that logs its notifications, and helpers that build a ClientConn
 * over fixed addresses. Up and ExitLameduck put an address in the rotation, Down and EnterLameduck
 * take it out, and Get picks from what remains. One mutex guards the log, the rotation and the
 * counter.
 */
#include "net/rpc/testchannel/testchannel.h"

#include <algorithm>

#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"

namespace qcm::net::rpc::testchannel {

Status RoundRobin::Close() {
  std::lock_guard l(mu_);
  events_.push_back("Close");
  return Status();
}

void RoundRobin::Down(const netAddr& addr) {
  std::lock_guard l(mu_);
  events_.push_back("Down " + addr);
  std::erase(up_, addr);
}

void RoundRobin::Up(const netAddr& addr) {
  std::lock_guard l(mu_);
  events_.push_back("Up " + addr);
  // A repeated Up is logged again but adds no second entry, which would give the address a double
  // share of calls.
  if (std::find(up_.begin(), up_.end(), addr) == up_.end()) up_.push_back(addr);
}

void RoundRobin::EnterLameduck(const netAddr& addr) {
  std::lock_guard l(mu_);
  events_.push_back("EnterLameduck " + addr);
  std::erase(up_, addr);
}

void RoundRobin::ExitLameduck(const netAddr& addr) {
  std::lock_guard l(mu_);
  events_.push_back("ExitLameduck " + addr);
  if (std::find(up_.begin(), up_.end(), addr) == up_.end()) up_.push_back(addr);
}

StatusOr<netAddr> RoundRobin::Get(Call*) {
  std::lock_guard l(mu_);
  if (up_.empty()) return ErrNoConnections();
  // The counter isn't reset when up_ changes: at 4 with three addresses it picks index 1, with two
  // index 0.
  return up_[next_++ % up_.size()];
}

void RoundRobin::Put(const netAddr&, Call*) {}

std::vector<std::string> RoundRobin::Events() {
  std::lock_guard l(mu_);
  return events_;
}

std::vector<netAddr> RoundRobin::Offered() {
  std::lock_guard l(mu_);
  return up_;
}

std::shared_ptr<ClientConn> NewStaticChannel(
    ClientConnOptions o, const std::vector<netAddr>& addrs) {
  // Set before o is moved into New; a balancer supplied by the caller is kept.
  if (o.balancer == nullptr) o.balancer = std::make_shared<RoundRobin>();
  std::shared_ptr<ClientConn> cc = ClientConn::New(std::move(o));
  for (const netAddr& a : addrs) cc->addAddr(a);
  return cc;
}

StatusOr<std::shared_ptr<ClientConn>> ChannelTo(std::string_view addr,
                                               ClientConnOptions o) {
  StatusOr<sockAddr> sa = parseSockAddr(addr);
  if (!sa.ok()) return sa.status();
  o.protocol = sa->isUnix ? "unix" : "tcp";
  // A host containing a colon needs brackets to set it apart from the port: ::1 with port 80
  // becomes [::1]:80.
  const std::string target = sa->isUnix ? sa->path
                             : sa->host.find(':') != std::string::npos
                                 ? "[" + sa->host + "]:" + sa->port
                                 : sa->host + ":" + sa->port;
  o.target = target;
  std::shared_ptr<ClientConn> cc = NewStaticChannel(std::move(o), {target});
  cc->netAddrConn(target);
  return cc;
}

}  // namespace qcm::net::rpc::testchannel

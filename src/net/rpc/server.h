// The server half of a call: the view request handlers get of their call
// (InboundCall, found in the call's context with Inbound), and the
// process settings of the server side: the address ranges trusted to proxy
// incoming connections (flag rpc_trampoline_ip_range) and the machine's
// owner, read once at start-up.
//
// The call's own server operations (sendResponse, SendStreamResponse,
// cancelServerCall) are members of Call (call.h) and live in server.cc.
//
// Thread-safety: an InboundCall takes its call's mutex where the call's
// fields change under it. The trampoline ranges and the machine owner are
// written during start-up only and read without a lock afterwards.
#ifndef QCM_NET_RPC_SERVER_H_
#define QCM_NET_RPC_SERVER_H_

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flag/value.h"
#include "context/context.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "util/task/status/status.h"

namespace qcm::stats::request::dolmarz {
class Stringer;
}  // namespace qcm::stats::request::dolmarz

namespace qcm::net::rpc {

class Call;

// What a request handler and a security check see of a server call.
class InboundCall {
 public:
  virtual ~InboundCall() = default;
  virtual bool Encrypted() const = 0;
  // Request extensions that arrived encrypted; null when there are none.
  virtual const ::proto2::bridge::MessageSet* EncryptedReqExt() const = 0;
  virtual std::pair<uint64_t, bool> ID() const = 0;
  virtual rpctypes::CallInfo Info() const = 0;
  virtual void LazyLog(
      std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> v,
      bool sensitive) const = 0;
  virtual std::pair<std::string, bool> LocalAddr() const = 0;
  virtual std::string Method() const = 0;
  // Runs `fn` on the call's response extensions under the call's mutex.
  virtual void ModifyRespExt(
      const std::function<void(::proto2::bridge::MessageSet&)>& fn) const = 0;
  virtual std::string PackageName() const = 0;
  virtual std::pair<std::string, bool> RemoteAddr() const = 0;
  virtual rpctypes::Peer RemotePeer() const = 0;
  // Null when the request carried none.
  virtual const ::proto2::bridge::MessageSet* ReqExt() const = 0;
  virtual uint64_t SchedulingHash() const = 0;
  virtual bool Signed() const = 0;
  virtual void Tracef(std::string_view text) const = 0;
  virtual std::string String() const = 0;
};

// The InboundCall of one server call; `c` is borrowed and must outlive the
// view.
class inboundCall final : public InboundCall {
 public:
  explicit inboundCall(Call* c) : c_(c) {}

  bool Encrypted() const override;
  const ::proto2::bridge::MessageSet* EncryptedReqExt() const override;
  std::pair<uint64_t, bool> ID() const override;
  // Built under the call's mutex; Elapsed is the time since Start while the
  // call has no elapsed time of its own.
  rpctypes::CallInfo Info() const override;
  void LazyLog(
      std::shared_ptr<const ::qcm::stats::request::dolmarz::Stringer> v,
      bool sensitive) const override;
  // A call without a connection stops the process.
  std::pair<std::string, bool> LocalAddr() const override;
  std::string Method() const override;
  void ModifyRespExt(const std::function<void(::proto2::bridge::MessageSet&)>&
                         fn) const override;
  std::string PackageName() const override;
  std::pair<std::string, bool> RemoteAddr() const override;
  rpctypes::Peer RemotePeer() const override;
  const ::proto2::bridge::MessageSet* ReqExt() const override;
  uint64_t SchedulingHash() const override;
  // A client call stops the process.
  bool Signed() const override;
  void Tracef(std::string_view text) const override;
  // "rpc.InboundCall(METHOD, #<id as 16 hex digits>, inbound)".
  std::string String() const override;

  Call* call() const { return c_; }

 private:
  Call* c_;
};

// The server call whose context `ctx` is (or derives from); null when the
// context holds none. When an inbound hook is set, the hook's answer for the
// found call is returned instead (a hook answering null stops the process).
std::shared_ptr<InboundCall> Inbound(const context::Context& ctx);

using InboundHook = std::function<std::shared_ptr<InboundCall>(
    const context::Context&, std::shared_ptr<InboundCall>)>;
// Sets (or, with an empty function, clears) the process-wide inbound hook.
void SetInboundHook(InboundHook hook);

// True when the error's text says the connection was closed under it.
bool isErrClosing(const Status& err);

// A list of IP networks in CIDR form, the value of the flag
// rpc_trampoline_ip_range.
class cidrFlag final : public ::qcm::base::flag::Value {
 public:
  struct network {
    int family = 0;            // AF_INET or AF_INET6
    unsigned char addr[16]{};  // masked to the prefix; 4 bytes for IPv4
    int prefix = 0;
  };

  // Nothing to give.
  std::any Get() const override { return {}; }
  // Splits `text` at every "," (no trimming) and parses each piece as
  // ADDRESS/PREFIX, IPv4 or IPv6, keeping the address masked to the prefix.
  // The first piece that does not parse ends Set with an error naming it;
  // the networks before it stay.
  Status Set(std::string_view text) override;
  // The networks in CIDR form joined by ","; empty for none.
  std::string String() const override;
  // Whether some network holds `ip` (an IPv4 or IPv6 address in text).
  bool Contains(std::string_view ip) const;

  const std::vector<network>& list() const { return list_; }

 private:
  std::vector<network> list_;
};

// The built-in value of rpc_trampoline_ip_range: the address blocks kept
// for documentation, so that no real network is trusted by default.
inline constexpr std::string_view kDefaultTrampolineRanges =
    "192.0.2.0/24,198.51.100.0/24,203.0.113.0/24,2001:db8::/32";

// The flag's value (null before the package's registration).
const cidrFlag* TrampolineIPRange();

// The machine's owner without its "olvquser/" prefix; empty until
// readMachineOwner ran or when the owner could not be read.
const std::string& MachineOwner();

// Start-up function: reads the owner of the live machine identity into
// MachineOwner. An error is logged at INFO and start-up goes on.
void readMachineOwner();

namespace internal {
// The registration step of the server side: the flag
// rpc_trampoline_ip_range with its default, and readMachineOwner as a
// start-up function.
void RegisterServerSettings();
}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_SERVER_H_

// Settings of the check of unauthenticated HTTP requests: five flags, the
// cluster-node marker and the private network whose peers count as local.
// The check itself is not part of this program; nothing reads the settings.
#ifndef QCM_NET_UNAUTHENTICATEDHTTP_UNAUTHENTICATEDHTTP_H_
#define QCM_NET_UNAUTHENTICATEDHTTP_UNAUTHENTICATEDHTTP_H_

#include <string_view>

#include "base/flag/value.h"
#include "net/base/ipaddress/ipaddress.h"
#include "util/task/status/status.h"

namespace qcm::net::unauthenticatedhttp {

struct Settings {
  const ::qcm::base::flag::StringListValue* allowlist = nullptr;
  const ::qcm::base::flag::StringListValue* healthcheck_prefixes = nullptr;
  const ::qcm::base::flag::BoolValue* enforce_allowlist = nullptr;
  const ::qcm::base::flag::BoolValue* always_block_local_connections = nullptr;
  const ::qcm::base::flag::BoolValue* always_verify = nullptr;
};
// The declared flags (null before registration).
const Settings& TheSettings();

// True when DRAVIK_TASK_HANDLE was non-empty at registration.
bool OnDravikNode();

// An IP network: the address with the host bits cleared, and the prefix
// length in bits of the 16-byte form.
struct Network {
  base::ipaddress::IP ip;
  int prefix_len = 0;
  bool Contains(base::ipaddress::IPView addr) const;
};
// "ADDRESS/LENGTH" (IPv4 or IPv6); InvalidArgument naming the text.
StatusOr<Network> ParseCIDR(std::string_view text);
// The private IPv6 /64 network of this program.
const Network& PrivateNetworkRange();

// Declares the five flags, sets the node marker and parses the private
// network (a failure stops start-up); idempotent.
void RegisterUnauthenticatedhttp();

}  // namespace qcm::net::unauthenticatedhttp

#endif  // QCM_NET_UNAUTHENTICATEDHTTP_UNAUTHENTICATEDHTTP_H_

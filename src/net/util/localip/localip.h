// The host's own IP addresses: from the hosts file when it names this host,
// else from the network interfaces; cached for five minutes.
//
// Thread-safe: one mutex serialises the cache check and the resolution, so a
// caller that arrives during a resolution waits for it and shares its result.
#ifndef QCM_NET_UTIL_LOCALIP_LOCALIP_H_
#define QCM_NET_UTIL_LOCALIP_LOCALIP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/base/ipaddress/ipaddress.h"
#include "platform/netif/netif.h"
#include "util/task/status/status.h"
#include "util/time/clock/clock.h"

namespace qcm::net::util::localip {

using IP = ::qcm::net::base::ipaddress::IP;
using IPList = std::vector<IP>;

inline constexpr std::chrono::minutes kCacheLifetime{5};
inline constexpr char kHostsFile[] = "/etc/hosts";
// Longest hosts-file line read; a longer line ends the reading.
inline constexpr size_t kMaxHostsLine = 64 * 1024;

// The host's addresses: hosts-file addresses in 16-byte form, interface
// addresses (IPv4 only) in 4-byte form. After a failed resolution, which is
// written on standard error as "error resolving local IPs: ...", an empty
// list; the next call tries again. Every caller gets the same list until
// the cache is refreshed.
std::shared_ptr<const IPList> LocalIPs();

// The first address of LocalIPs, or nullopt when there is none.
std::optional<IP> LocalIP();

// A fresh resolution, bypassing the cache. Errors: the host name cannot be
// read, the hosts file cannot be opened, the interfaces cannot be listed.
StatusOr<IPList> resolveLocalIPs();

// The addresses that the hosts-file text `data` gives for `hostname`: per
// line (up to kMaxHostsLine bytes) without its comment, the first field when
// a later field equals the host name exactly and the first is a valid
// non-loopback address, in 16-byte form.
IPList HostsFileAddresses(std::string_view data, std::string_view hostname);

// The global-unicast IPv4 addresses with a mask among `addrs`, in 4-byte
// form and the given order.
IPList InterfaceIPv4s(
    const std::vector<::qcm::platform::netif::InterfaceAddress>& addrs);

namespace internal {
// Test seams; each empty or null argument restores the default. Reset the
// cache with ResetCacheForTest after changing them.
void SetClockForTest(::qcm::util::time::clock::Clock* clock);
void SetHostsPathForTest(std::string path);
void SetHostnameForTest(std::function<StatusOr<std::string>()> hostname);
void SetInterfacesForTest(
    std::function<
        StatusOr<std::vector<::qcm::platform::netif::InterfaceAddress>>()>
        list);
void ResetCacheForTest();
}  // namespace internal

}  // namespace qcm::net::util::localip

#endif  // QCM_NET_UTIL_LOCALIP_LOCALIP_H_

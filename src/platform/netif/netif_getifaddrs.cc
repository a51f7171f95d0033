// getifaddrs(3) backend (Linux and macOS).
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/netif/netif.h"
#include "util/oserror/oserror.h"

namespace qcm::platform::netif {
namespace {

// The address bytes of an IPv4 or IPv6 socket address, or empty.
std::vector<uint8_t> Bytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

StatusOr<std::vector<InterfaceAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return util::oserror::PathError("getifaddrs", "", errno);
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::vector<uint8_t> address = Bytes(ifa->ifa_addr);
    if (address.empty()) continue;
    std::vector<uint8_t> mask = Bytes(ifa->ifa_netmask);
    // Some systems hand out masks of another family (or none); such a mask
    // is no mask of this address.
    if (mask.size() != address.size()) mask.clear();
    out.push_back({ifa->ifa_name != nullptr ? ifa->ifa_name : "",
                   std::move(address), std::move(mask)});
  }
  return out;
}

}  // namespace qcm::platform::netif

// The addresses of the host's network interfaces, as the operating system
// reports them.
//
// Thread-safe: each call asks the system afresh and shares nothing.
#ifndef QCM_PLATFORM_NETIF_NETIF_H_
#define QCM_PLATFORM_NETIF_NETIF_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::platform::netif {

// One address of one interface. IPv4 addresses are 4 bytes, IPv6 16.
struct InterfaceAddress {
  std::string interface;
  std::vector<uint8_t> address;
  // The network mask, as long as the address; empty when the system gave
  // the address without a mask.
  std::vector<uint8_t> mask;
};

// Every IPv4 and IPv6 address of every interface, in the order the system
// reports them; the system's error when it cannot list them.
StatusOr<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace qcm::platform::netif

#endif  // QCM_PLATFORM_NETIF_NETIF_H_

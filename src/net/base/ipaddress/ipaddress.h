// IP addresses as byte sequences: 4 bytes for IPv4, 16 for IPv6 and for
// IPv4-mapped IPv6. Parsing, text form, classification, and the 32-bit
// number of an IPv4 address.
//
// Every function is pure and thread-safe.
#ifndef QCM_NET_BASE_IPADDRESS_IPADDRESS_H_
#define QCM_NET_BASE_IPADDRESS_IPADDRESS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::net::base::ipaddress {

// An address; any other length than 4 or 16 is no address.
using IP = std::vector<uint8_t>;
using IPView = std::span<const uint8_t>;

// The address in `text` (dotted IPv4 or IPv6 without a zone), in 16-byte
// form (IPv4 as IPv4-mapped); nullopt when it is none.
std::optional<IP> ParseIP(std::string_view text);

// The 4-byte form of a 4-byte or IPv4-mapped 16-byte address; nullopt for
// any other address.
std::optional<IP> To4(IPView ip);

// The 16-byte form of an address (IPv4 mapped); nullopt for other lengths.
std::optional<IP> To16(IPView ip);

// The text form: dotted quad for IPv4 (mapped included), RFC 5952 for IPv6,
// "<nil>" for an empty address and "?" and the bytes in hexadecimal for any
// other length.
std::string String(IPView ip);

// 127.0.0.0/8 or ::1.
bool IsLoopback(IPView ip);
// Neither unspecified, loopback, link-local unicast, multicast nor the IPv4
// broadcast address, and 4 or 16 bytes long.
bool IsGlobalUnicast(IPView ip);

// The four IPv4 bytes of a 4-byte or IPv4-mapped address read big-endian;
// any other address gives "ipaddress.ToUint32: non-IPv4 address %v".
StatusOr<uint32_t> ToUint32(IPView ip);

}  // namespace qcm::net::base::ipaddress

#endif  // QCM_NET_BASE_IPADDRESS_IPADDRESS_H_

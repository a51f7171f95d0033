// Classification of IP addresses: the maker's own networks and the
// corporate network.
//
// A built-in table of 34 CIDR blocks, each tagged with a region class, is
// turned once into a sorted list of boundary points; an address is
// classified by a binary search over that list (IPv4 addresses only over its
// IPv4-mapped stretch). Rows may nest: the most specific row decides.
//
// Addresses are byte sequences: 4 bytes for IPv4, 16 for IPv6 and
// IPv4-mapped IPv6; any other length is no address and belongs to no region.
//
// Thread-safety: the table is built once (on registration or first use) and
// only read afterwards; lookups take no lock and never allocate.
#ifndef QCM_NET_BASE_KORVANEIP_KORVANEIP_H_
#define QCM_NET_BASE_KORVANEIP_KORVANEIP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qcm::net::base::korvaneip {

using IPView = std::span<const uint8_t>;

// Builds the boundary list; a row that does not parse ends the process with
// a FATAL line. Idempotent.
void RegisterKorvaneip();

// True when the address is in any region: the maker's production, corporate
// or local networks.
bool IsKorvaneIP(IPView ip);

// True when the address is on the corporate network.
bool IsCorporateIP(IPView ip);

// Region classes. The numbers are those of the range table.
enum networkRegion : int {
  regionNone = 0,
  regionProduction = 1,
  regionCorporate = 2,
  // Only inside the table: corporate in the lower part of a block (seventh
  // byte below 192), none above. lookup never returns it.
  regionCorporateSplit = 3,
  regionLocal = 4,
};

// One row of the range table.
struct RangeRow {
  const char* cidr;
  networkRegion region;
};

// The built-in table, in its fixed order.
std::span<const RangeRow> RangeTable();

namespace internal {

// A parsed row.
struct network {
  std::array<uint8_t, 16> addr{};  // as written, 16-byte form
  std::vector<uint8_t> net;        // host bits cleared; 4 or 16 bytes
  std::vector<uint8_t> mask;       // as long as `net`
  networkRegion region = regionNone;

  // An IPv4 network contains 4-byte and IPv4-mapped addresses; an IPv6
  // network only 16-byte addresses that are not IPv4-mapped.
  bool Contains(IPView ip) const;
};

// A boundary point: the class of every address from it to the next point.
struct netRange {
  uint64_t base1 = 0;  // high half of the 128-bit address
  uint64_t base2 = 0;  // low half
  networkRegion region = regionNone;
};

// The sorted boundary list and the bounds of its IPv4-mapped stretch.
struct Ranges {
  std::vector<netRange> points;
  size_t low4 = 0;  // last point at or below ::ffff:0.0.0.0
  // One past the last point at or below ::ffff:255.255.255.255.
  size_t high4 = 0;
  // Per first byte of an address, the stretch [first, second) of points
  // that can decide it: the last point at or below the lowest address with
  // that byte, up to one past the last point at or below the highest. For
  // IPv4 the byte is the first of the IPv4 address.
  std::array<std::pair<uint16_t, uint16_t>, 256> by_v4_byte{};
  std::array<std::pair<uint16_t, uint16_t>, 256> by_v6_byte{};
};

// The region of `ip`: tableLookup, with class 3 resolved by the seventh byte.
networkRegion lookup(IPView ip);
// The class stored at the last boundary point at or below `ip`.
networkRegion tableLookup(IPView ip);
// The class of the most specific row containing `ip`, by a linear scan.
networkRegion lookupSlow(IPView ip);

// Parses "address/prefix-length"; a bad row is FATAL.
network newNetwork(std::string_view cidr, networkRegion region);
// The boundary list of `rows` (a bad row is FATAL).
Ranges buildRanges(std::span<const RangeRow> rows);
// The first address after `n`, 16-byte form; nullopt when `n` reaches the
// top of the address space.
std::optional<std::array<uint8_t, 16>> afterNet(const network& n);
// Eight bytes read big-endian.
uint64_t ipToUint64(const uint8_t* b);

// The package's parsed rows and boundary list.
const std::vector<network>& Networks();
const Ranges& TheRanges();

}  // namespace internal

}  // namespace qcm::net::base::korvaneip

#endif  // QCM_NET_BASE_KORVANEIP_KORVANEIP_H_

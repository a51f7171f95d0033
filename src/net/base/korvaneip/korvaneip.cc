/*
 * Finds the region class of an address from a fixed table of CIDR rows. On first use TheTable
 * parses the rows, and buildRanges flattens them, nested ones included, into sorted points that
 * each hold the class valid up to the next point. IsKorvaneIP and IsCorporateIP go through lookup,
 * which takes the class from tableLookup and then settles split blocks by the seventh byte. SlowIn
 * scans the parsed rows directly: it gives each point its class during the build and also backs
 * lookupSlow.
 */
#include "net/base/korvaneip/korvaneip.h"

#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::base::korvaneip {
namespace {

namespace log = ::qcm::base::log;
using internal::netRange;
using internal::network;
using internal::Ranges;

// The seven standard rows stand as they are; the others are the maker's
// own blocks. Two sub-blocks of 172.16.0.0/12 nest inside it.
constexpr RangeRow kRows[] = {
    {"127.0.0.0/8", regionLocal},
    {"::1/128", regionLocal},
    {"10.0.0.0/8", regionProduction},
    {"2002:0a00::/24", regionProduction},
    {"100.64.0.0/10", regionCorporate},
    {"172.16.0.0/12", regionCorporate},
    {"192.168.0.0/16", regionCorporate},
    // Production, IPv4.
    {"37.221.64.0/18", regionProduction},
    {"91.198.120.0/21", regionProduction},
    {"131.207.0.0/16", regionProduction},
    {"149.88.0.0/15", regionProduction},
    {"185.41.16.0/22", regionProduction},
    {"203.57.192.0/19", regionProduction},
    {"172.20.0.0/16", regionProduction},
    // Production, IPv6.
    {"2a0b:f0c0::/32", regionProduction},
    {"2a0b:f0c1::/32", regionProduction},
    {"2a0b:f0c2::/31", regionProduction},
    {"2a0b:f0c4::/30", regionProduction},
    {"2a0b:f0c8::/29", regionProduction},
    {"2606:7e40::/32", regionProduction},
    {"2606:7e41::/36", regionProduction},
    {"2620:10f:a000::/40", regionProduction},
    {"2620:10f:b000::/44", regionProduction},
    {"2c0f:f5a8::/32", regionProduction},
    {"2401:c6e0::/32", regionProduction},
    {"2403:8c40::/32", regionProduction},
    {"2804:3f8c::/32", regionProduction},
    // Corporate, IPv6.
    {"2a0b:f0d0::/32", regionCorporate},
    // Corporate in the lower part only.
    {"2a0b:f0e0::/48", regionCorporateSplit},
    {"2a0b:f0e1::/48", regionCorporateSplit},
    {"2606:7e50::/44", regionCorporateSplit},
    {"2620:10f:c000::/48", regionCorporateSplit},
    // Local.
    {"172.24.0.0/16", regionLocal},
    {"fd4e:6b2c:91a0::/48", regionLocal},
};
// A row added or dropped by accident stops the build; a deliberate change has to update this
// count.
static_assert(std::size(kRows) == 34);

constexpr uint64_t kV4Base =
    0x0000ffff00000000ULL;  // low half of ::ffff:0.0.0.0
constexpr uint64_t kV4Max =
    0x0000ffffffffffffULL;  // low half of ::ffff:255.255.255.255

// Expects exactly 4 bytes, which land in positions 12 to 15.
std::array<uint8_t, 16> Mapped16(IPView v4) {
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xff;
  std::copy(v4.begin(), v4.end(), out.begin() + 12);
  return out;
}

bool IsMapped(IPView ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kPrefix);
}

// The network's first address, 16-byte form (IPv4 mapped).
std::array<uint8_t, 16> First16(const network& n) {
  if (n.net.size() == 4) return Mapped16(n.net);
  std::array<uint8_t, 16> out{};
  std::copy(n.net.begin(), n.net.end(), out.begin());
  return out;
}

// Orders points as 128-bit numbers, high half first; the region plays no part.
bool Before(const netRange& a, const netRange& b) {
  return a.base1 < b.base1 || (a.base1 == b.base1 && a.base2 < b.base2);
}

netRange Point(const std::array<uint8_t, 16>& a, networkRegion region) {
  return {internal::ipToUint64(a.data()), internal::ipToUint64(a.data() + 8),
          region};
}

// Parses "address/prefix-length" as the platform's CIDR parser does.
bool ParseCIDR(std::string_view cidr, network* n) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string addr(cidr.substr(0, slash));
  const std::string_view bits = cidr.substr(slash + 1);
  // Three digits are enough for 128 and keep stoi far from overflow; a sign or trailing letter
  // fails the digit check.
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int prefix = std::stoi(std::string(bits));
  uint8_t buf[16];
  size_t len;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    len = 4;
    n->addr = Mapped16(IPView(buf, 4));
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    len = 16;
    std::copy(buf, buf + 16, n->addr.begin());
  } else {
    return false;
  }
  // Must come before the mask is filled, since a longer prefix would index past its end. /33 fails
  // for IPv4 and /129 for IPv6.
  if (prefix > static_cast<int>(len * 8)) return false;
  n->mask.assign(len, 0);
  // Sets bits from the top of each byte: /18 gives ff ff c0 00.
  for (int i = 0; i < prefix; ++i)
    n->mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  n->net.assign(buf, buf + len);
  // With the host bits cleared, Contains can compare a masked address with `net` byte for byte.
  for (size_t i = 0; i < len; ++i) n->net[i] &= n->mask[i];
  return true;
}

networkRegion SlowIn(const std::vector<network>& nets, IPView ip) {
  const network* best = nullptr;
  for (const network& n : nets) {
    if (!n.Contains(ip)) continue;
    // Containment implies equal mask lengths among the candidates.
    if (best == nullptr || n.mask > best->mask) best = &n;
  }
  return best == nullptr ? regionNone : best->region;
}

struct Table {
  std::vector<network> nets;
  Ranges ranges;
};

// Initialisation of a local static runs once even when several threads arrive together; the others
// wait until the table is complete.
const Table& TheTable() {
  static ::qcm::util::nodestructor::NoDestructor<Table> t([] {
    Table table;
    for (const RangeRow& r : kRows)
      table.nets.push_back(internal::newNetwork(r.cidr, r.region));
    table.ranges = internal::buildRanges(kRows);
    return table;
  }());
  return *t;
}

}  // namespace

// Forces the build early, so that a bad row shows up at registration and not at the first lookup.
void RegisterKorvaneip() { TheTable(); }

bool IsKorvaneIP(IPView ip) { return internal::lookup(ip) != regionNone; }

// False for the upper part of a split block too, because lookup has already turned that into
// regionNone.
bool IsCorporateIP(IPView ip) {
  return internal::lookup(ip) == regionCorporate;
}

std::span<const RangeRow> RangeTable() { return kRows; }

namespace internal {

bool network::Contains(IPView ip) const {
  uint8_t v4[4];
  // A mapped address is cut down to its last 4 bytes, so the length test below lets it match IPv4
  // networks and turns it away from IPv6 ones.
  if (ip.size() == 4 || IsMapped(ip)) {
    std::copy(ip.end() - 4, ip.end(), v4);
    ip = IPView(v4, 4);
  }
  if (ip.size() != net.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((ip[i] & mask[i]) != net[i]) return false;
  }
  return true;
}

// memcpy permits any alignment, and the conversion from big-endian makes numeric order the same as
// the byte order of addresses on any host.
uint64_t ipToUint64(const uint8_t* b) {
  uint64_t v;
  std::memcpy(&v, b, sizeof(v));
  return be64toh(v);
}

network newNetwork(std::string_view cidr, networkRegion region) {
  network n;
  n.region = region;
  if (!ParseCIDR(cidr, &n)) {
    log::Fatalf("korvaneip: error parsing network %q: %v",
                std::string(cidr),
                "invalid CIDR address: " + std::string(cidr));
  }
  return n;
}

std::optional<std::array<uint8_t, 16>> afterNet(const network& n) {
  std::array<uint8_t, 16> addr = First16(n);
  std::array<uint8_t, 16> mask{};
  if (n.net.size() == 4) {
    // The 96 bits ahead of an IPv4 address count as network bits; otherwise the fill below would
    // overwrite the mapped prefix with ones.
    std::fill(mask.begin(), mask.begin() + 12, 0xff);
    std::copy(n.mask.begin(), n.mask.end(), mask.begin() + 12);
  } else {
    std::copy(n.mask.begin(), n.mask.end(), mask.begin());
  }
  for (size_t i = 0; i < 16; ++i) addr[i] |= static_cast<uint8_t>(~mask[i]);
  for (int i = 15; i >= 0; --i) {
    // A byte that wraps to 0 hands the carry to the byte on its left.
    if (++addr[i] != 0) return addr;
  }
  return std::nullopt;  // the carry ran out of the first byte
}

Ranges buildRanges(std::span<const RangeRow> rows) {
  std::vector<network> nets;
  for (const RangeRow& r : rows) nets.push_back(newNetwork(r.cidr, r.region));
  Ranges out;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  auto add = [&](const std::array<uint8_t, 16>& a) {
    netRange p = Point(a, regionNone);
    // Adjacent networks share a point: the address after 2a0b:f0c0::/32 is the start of
    // 2a0b:f0c1::/32. Dropping the second copy loses nothing, as the class comes from a scan of
    // all rows and not from the row that added the point.
    if (!seen.insert({p.base1, p.base2}).second) return;
    p.region = SlowIn(nets, a);
    out.points.push_back(p);
  };
  // Without this point at_or_below could return 0, and the `- 1` further down would wrap to 65535.
  add(std::array<uint8_t, 16>{});
  for (const network& n : nets) {
    add(First16(n));
    if (std::optional<std::array<uint8_t, 16>> after = afterNet(n)) add(*after);
  }
  std::sort(out.points.begin(), out.points.end(), Before);
  const netRange v4_base{0, kV4Base, regionNone};
  size_t lo = 0;
  // With the built-in rows this stops at index 2, the point ::2 that follows ::1/128.
  while (lo + 1 < out.points.size() && !Before(v4_base, out.points[lo + 1]))
    ++lo;
  out.low4 = lo;
  size_t hi = out.points.size();
  while (hi > 0 &&
         !(out.points[hi - 1].base1 == 0 && out.points[hi - 1].base2 <= kV4Max))
    --hi;
  out.high4 = hi;
  // The first-byte stretches; points[0] (::) is at or below every address.
  auto at_or_below = [&](uint64_t b1, uint64_t b2) {
    size_t n = 0;
    while (n < out.points.size() &&
           !Before(netRange{b1, b2, regionNone}, out.points[n]))
      ++n;
    return n;  // one past the last point at or below (b1, b2)
  };
  for (uint64_t b = 0; b < 256; ++b) {
    const uint64_t v4_low = kV4Base | b << 24;
    out.by_v4_byte[b] = {
        static_cast<uint16_t>(at_or_below(0, v4_low) - 1),
        static_cast<uint16_t>(at_or_below(0, v4_low | 0xffffff))};
    out.by_v6_byte[b] = {static_cast<uint16_t>(at_or_below(b << 56, 0) - 1),
                         static_cast<uint16_t>(at_or_below(
                             b << 56 | 0x00ffffffffffffffULL, ~0ULL))};
  }
  return out;
}

networkRegion tableLookup(IPView ip) {
  static const Ranges& r = TheTable().ranges;
  // The first byte narrows the search to the few points that can decide the
  // address; the searches keep `base` at the last point known to be at or
  // below the address and halve the rest without a branch on the outcome.
  if (ip.size() != 4 && ip.size() != 16) return regionNone;
  const uint64_t h = ip.size() == 16 ? ipToUint64(ip.data()) : 0;
  // A 4-byte address gets the same two halves as its mapped form, so both take the IPv4 branch
  // below.
  const uint64_t l = ip.size() == 16
                         ? ipToUint64(ip.data() + 8)
                         : kV4Base | static_cast<uint64_t>(ip[0]) << 24 |
                               static_cast<uint64_t>(ip[1]) << 16 |
                               static_cast<uint64_t>(ip[2]) << 8 | ip[3];
  if (h == 0 && (l >> 32) == (kV4Base >> 32)) {
    // IPv4, in 4 bytes or mapped: only the low halves are compared, the
    // IPv4 stretch shares its high half.
    const auto [first, end] = r.by_v4_byte[(l >> 24) & 0xff];
    const netRange* base = r.points.data() + first;
    for (size_t n = end - first; n > 1;) {
      const size_t half = n / 2;
      base = l < base[half].base2 ? base : base + half;
      n -= half;
    }
    return base->region;
  }
  const unsigned __int128 key = static_cast<unsigned __int128>(h) << 64 | l;
  // Only 16-byte addresses get this far. The stretch for byte 0 includes the IPv4 points too,
  // since they sort among the addresses that begin with 0.
  const auto [first, end] = r.by_v6_byte[ip[0]];
  const netRange* base = r.points.data() + first;
  for (size_t n = end - first; n > 1;) {
    const size_t half = n / 2;
    const netRange& p = base[half];
    const unsigned __int128 point =
        static_cast<unsigned __int128>(p.base1) << 64 | p.base2;
    base = point <= key ? base + half : base;
    n -= half;
  }
  return base->region;
}

networkRegion lookup(IPView ip) {
  const networkRegion region = tableLookup(ip);
  if (region != regionCorporateSplit) return region;
  // 2a0b:f0e0:0:bf00:: has 191 as its seventh byte and is corporate; with c000 the byte is 192 and
  // the result is none. The length test keeps ip[6] within bounds.
  return ip.size() < 7 || ip[6] < 192 ? regionCorporate : regionNone;
}

// Returns the split class unresolved, so compare it with tableLookup and not with lookup.
networkRegion lookupSlow(IPView ip) { return SlowIn(TheTable().nets, ip); }

const std::vector<network>& Networks() { return TheTable().nets; }

const Ranges& TheRanges() { return TheTable().ranges; }

}  // namespace internal

}  // namespace qcm::net::base::korvaneip

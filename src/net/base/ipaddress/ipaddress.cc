/*
 * Converts addresses between text, byte vectors and a 32-bit number, and classifies them. String,
 * IsLoopback, IsGlobalUnicast and ToUint32 first ask To4 for a 4-byte form, so plain and mapped
 * IPv4 get the same answer and the IPv6 rules apply only after it returns nullopt. Parsing is left
 * to the system's inet_pton, while the IPv6 text form is built by hand.
 */
#include "net/base/ipaddress/ipaddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "util/gofmt/format.h"

namespace qcm::net::base::ipaddress {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                       0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(IPView ip) {
  return ip.size() == 16 &&
         std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix);
}

// An empty span also counts as all zero, so callers settle the length first.
bool AllZero(IPView ip) {
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

// Needs exactly 16 bytes; String checks that before calling.
std::string IPv6String(IPView ip) {
  // The longest run of two or more zero groups becomes "::" (the first of
  // equal runs).
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A lone zero group stays "0". In 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are equally
    // long, and the strict > keeps the one at 2.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps past the last group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::Sprintf("%x", g[i]);
  }
  return out;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    IP ip(kMappedPrefix, kMappedPrefix + 12);
    ip.insert(ip.end(), buf, buf + 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return IP(buf, buf + 16);
  return std::nullopt;
}

std::optional<IP> To4(IPView ip) {
  if (ip.size() == 4) return IP(ip.begin(), ip.end());
  if (IsMapped(ip)) return IP(ip.begin() + 12, ip.end());
  return std::nullopt;
}

std::optional<IP> To16(IPView ip) {
  if (ip.size() == 16) return IP(ip.begin(), ip.end());
  if (ip.size() != 4) return std::nullopt;
  IP out(kMappedPrefix, kMappedPrefix + 12);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

std::string String(IPView ip) {
  if (ip.empty()) return "<nil>";
  if (std::optional<IP> v4 = To4(ip)) {
    return fmt::Sprintf("%d.%d.%d.%d", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  if (ip.size() == 16) return IPv6String(ip);
  std::string out = "?";
  for (uint8_t b : ip) out += fmt::Sprintf("%02x", b);
  return out;
}

bool IsLoopback(IPView ip) {
  if (std::optional<IP> v4 = To4(ip)) return (*v4)[0] == 127;
  return ip.size() == 16 && AllZero(ip.first(15)) && ip[15] == 1;
}

bool IsGlobalUnicast(IPView ip) {
  if (std::optional<IP> v4 = To4(ip)) {
    const IP& a = *v4;
    const bool broadcast =
        a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    const bool link_local = a[0] == 169 && a[1] == 254;
    const bool multicast = (a[0] & 0xf0) == 0xe0;
    return !broadcast && !AllZero(a) && a[0] != 127 && !link_local &&
           !multicast;
  }
  if (ip.size() != 16) return false;
  // The mask tests the top two bits of the second byte, so fe80 through febf match.
  const bool link_local = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
  const bool multicast = ip[0] == 0xff;
  return !AllZero(ip) && !IsLoopback(ip) && !link_local && !multicast;
}

StatusOr<uint32_t> ToUint32(IPView ip) {
  std::optional<IP> v4 = To4(ip);
  if (!v4) {
    return Status::New("ipaddress.ToUint32: non-IPv4 address " + String(ip));
  }
  const IP& a = *v4;
  return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
         static_cast<uint32_t>(a[2]) << 8 | static_cast<uint32_t>(a[3]);
}

}  // namespace qcm::net::base::ipaddress

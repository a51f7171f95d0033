/*
 * Turns addresses and networks into strings of bits whose prefixes mirror network containment.
 * IPEncodedString writes the full key, IPNetEncodedString cuts it to the length that Ones finds in
 * the mask, and ParseIPNetToEncodedString builds address and mask bytes from text before handing
 * them on. Mapped addresses shrink to IPv4 inside IPEncodedString, so the network function has to
 * reconcile a 16-byte mask with the shorter key. Failures of every kind share one status.
 */
#include "production/machine_locality/lib/iptools/iptools.h"

#include <arpa/inet.h>

#include <cstdint>

#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::production::machine_locality::lib::iptools {
namespace {

constexpr char kMappedPrefix[12] = {0, 0, 0, 0, 0,      0,
                                    0, 0, 0, 0, '\xff', '\xff'};

// The number of leading one bits of `mask`, or -1 when its one bits are not
// contiguous from the top.
int Ones(std::string_view mask) {
  // For ff f0 00 00 the whole byte gives 8 and the shifts 4 more, so 12. For ff 00 ff 00 the count
  // stops at 8 and the later ff makes the result -1.
  int n = 0;
  size_t i = 0;
  for (; i < mask.size() && static_cast<uint8_t>(mask[i]) == 0xff; ++i) n += 8;
  if (i == mask.size()) return n;
  uint8_t b = static_cast<uint8_t>(mask[i]);
  while (b & 0x80) {
    ++n;
    b = static_cast<uint8_t>(b << 1);
  }
  // Ones left after the first zero bit mean a gap: a0 shifts once to 40, which is not zero.
  if (b != 0) return -1;
  for (++i; i < mask.size(); ++i) {
    if (mask[i] != 0) return -1;
  }
  return n;
}

}  // namespace

const Status& ErrInvalidAddress() {
  static const util::nodestructor::NoDestructor<Status> err(
      util::task::status::Error(3, "invalid address"));
  return *err;
}

StatusOr<std::string> IPEncodedString(std::string_view ip) {
  // Must precede the length test and the choice of version character, so that both forms of an
  // IPv4 address give the same key.
  if (ip.size() == 16 &&
      ip.substr(0, 12) == std::string_view(kMappedPrefix, 12)) {
    ip = ip.substr(12);
  }
  if (ip.size() != 4 && ip.size() != 16) return ErrInvalidAddress();
  std::string key(1 + ip.size() * 8, '0');
  key[0] = ip.size() == 4 ? '4' : '6';
  for (size_t i = 0; i < ip.size() * 8; ++i) {
    // Bit i lies in byte i / 8, counted from the top. A first byte of 10 is 00001010, so i = 4 and
    // 6 set key[5] and key[7], one place on because of the version character.
    if (static_cast<uint8_t>(ip[i / 8]) & (0x80 >> (i % 8))) key[1 + i] = '1';
  }
  return key;
}

StatusOr<std::string> IPNetEncodedString(const IPNet& net) {
  ASSIGN_OR_RETURN(std::string key, IPEncodedString(net.ip));
  int ones = Ones(net.mask);
  if (ones < 0) return key.substr(0, 1);
  const int key_bits = static_cast<int>(key.size()) - 1;
  const int mask_bits = static_cast<int>(net.mask.size()) * 8;
  if (mask_bits > key_bits) {
    // An IPv6 mask over an IPv4 key: drop the bits of the mapping.
    ones -= mask_bits - key_bits;
    if (ones < 0) return ErrInvalidAddress();
  }
  if (ones > key_bits) return ErrInvalidAddress();
  return key.substr(0, static_cast<size_t>(ones) + 1);
}

StatusOr<std::string> ParseIPNetToEncodedString(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return ErrInvalidAddress();
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string addr(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  IPNet net;
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    net.ip.assign(reinterpret_cast<char*>(buf), 4);
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    // A mapped address in text keeps its 16 bytes here, so its prefix length may run to 128 and is
    // reduced later.
    net.ip.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    return ErrInvalidAddress();
  }
  const int bits = static_cast<int>(net.ip.size()) * 8;
  // At most three digits keep n at 999 or below, so the sum cannot overflow; signs and a second
  // slash fail the digit test.
  if (len.empty() || len.size() > 3) return ErrInvalidAddress();
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return ErrInvalidAddress();
    n = n * 10 + (c - '0');
  }
  // Also guards the loop below, which would write beyond the mask for a larger n.
  if (n > bits) return ErrInvalidAddress();
  net.mask.assign(static_cast<size_t>(bits / 8), '\0');
  for (int i = 0; i < n; ++i)
    net.mask[static_cast<size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
  return IPNetEncodedString(net);
}

}  // namespace qcm::production::machine_locality::lib::iptools

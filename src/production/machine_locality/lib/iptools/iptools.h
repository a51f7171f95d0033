// Address keys: IP addresses and networks written as text so that a network
// is a text prefix of every address inside it. An address is '4' (IPv4) or
// '6' (IPv6) followed by one '0' or '1' per address bit, most significant
// first; an IPv4 address mapped into IPv6 is written as IPv4. A network of
// prefix length n is the first n + 1 characters of its address's key.
//
// Thread-safe: pure functions.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_IPTOOLS_IPTOOLS_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_IPTOOLS_IPTOOLS_H_

#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::production::machine_locality::lib::iptools {

// A network: its address and mask, 4 or 16 bytes each.
struct IPNet {
  std::string ip;
  std::string mask;
};

// The error of every function here: InvalidArgument "invalid address".
const Status& ErrInvalidAddress();

// The key of the address `ip` (4 or 16 bytes).
StatusOr<std::string> IPEncodedString(std::string_view ip);

// The key prefix of `net`: the version character and one character per
// leading one bit of the mask. A mask whose one bits are not contiguous from
// the top gives the version character alone. A 16-byte mask over an IPv4
// (or IPv4-mapped) address counts IPv6 bits: its first 96 bits stand for
// the mapping and the rest for the IPv4 bits; a shorter prefix covers no
// IPv4 address alone and is an error.
StatusOr<std::string> IPNetEncodedString(const IPNet& net);

// The key prefix of a network written "address/prefix-length".
StatusOr<std::string> ParseIPNetToEncodedString(std::string_view text);

}  // namespace qcm::production::machine_locality::lib::iptools

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_IPTOOLS_IPTOOLS_H_

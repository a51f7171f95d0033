// libFuzzer target for the host's address helpers: reads the input as a
// hosts file for two host names, and classifies byte runs of the input as
// addresses of every length up to 17, checking the binary search against
// the linear scan of the range table and that no lookup gives the
// table-only class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "net/base/ipaddress/ipaddress.h"
#include "net/base/korvaneip/korvaneip.h"
#include "net/util/localip/localip.h"

namespace korvaneip = qcm::net::base::korvaneip;
namespace localip = qcm::net::util::localip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view host : {"myhost", "localhost"}) {
    for (const localip::IP& ip : localip::HostsFileAddresses(text, host)) {
      if (ip.size() != 16 || qcm::net::base::ipaddress::IsLoopback(ip))
        std::abort();
    }
  }
  const std::span<const uint8_t> bytes(data, size);
  for (size_t len = 0; len <= 17 && len <= size; ++len) {
    for (size_t off = 0; off + len <= size && off < 64;
         off += len == 0 ? 1 : len) {
      const std::span<const uint8_t> ip = bytes.subspan(off, len);
      const korvaneip::networkRegion table =
          korvaneip::internal::tableLookup(ip);
      if (table != korvaneip::internal::lookupSlow(ip)) std::abort();
      const korvaneip::networkRegion region = korvaneip::internal::lookup(ip);
      if (region == korvaneip::regionCorporateSplit) std::abort();
      if ((len != 4 && len != 16) && region != korvaneip::regionNone)
        std::abort();
      if (len == 0) break;
    }
  }
  return 0;
}

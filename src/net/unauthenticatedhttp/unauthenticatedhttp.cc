/*
 * Declares the flags for unauthenticated HTTP checks and records, once per process, whether a node
 * marker is set and which private network applies. Registration fills one shared State, and the
 * accessors hand out references into it without a lock, so registration has to finish before other
 * threads read. ParseCIDR turns text into a masked 16-byte network, and Contains compares the
 * leading bits of an address with it.
 */
#include "net/unauthenticatedhttp/unauthenticatedhttp.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/flag/value.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::unauthenticatedhttp {
namespace {

namespace flag = ::qcm::base::flag;

// A unique-local /64 picked for this program.
constexpr std::string_view kPrivateNetwork = "fd5e:7a1c:0c3d:9b20::/64";

struct State {
  Settings settings;
  bool on_dravik_node = false;
  Network private_range;
};

State& S() {
  static ::qcm::util::nodestructor::NoDestructor<State> s;
  return *s;
}

}  // namespace

const Settings& TheSettings() { return S().settings; }
bool OnDravikNode() { return S().on_dravik_node; }
const Network& PrivateNetworkRange() { return S().private_range; }

StatusOr<Network> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  auto bad = [&] {
    return Status::New("invalid CIDR address: " + std::string(text));
  };
  if (slash == std::string_view::npos) return bad();
  std::optional<base::ipaddress::IP> ip =
      base::ipaddress::ParseIP(text.substr(0, slash));
  if (!ip) return bad();
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  flag::ParsedInt len = flag::ParseDecimal(text.substr(slash + 1), 32);
  const int max = v4 ? 32 : 128;
  if (!len.error.ok() || len.value < 0 || len.value > max ||
      text.substr(slash + 1).empty() ||
      !std::isdigit(static_cast<unsigned char>(text[slash + 1]))) {
    return bad();
  }
  Network n;
  n.prefix_len = static_cast<int>(len.value) + (v4 ? 96 : 0);
  n.ip = *ip;
  for (int bit = n.prefix_len; bit < 128; ++bit)
    n.ip[bit / 8] &= ~(0x80 >> (bit % 8));
  return n;
}

bool Network::Contains(base::ipaddress::IPView addr) const {
  std::optional<base::ipaddress::IP> a = base::ipaddress::To16(addr);
  if (!a || ip.size() != 16) return false;
  // Bits go from the most significant down; a prefix of 0 compares nothing, so ::/0 holds every
  // address that To16 converts.
  for (int bit = 0; bit < prefix_len; ++bit) {
    const uint8_t mask = 0x80 >> (bit % 8);
    if (((*a)[bit / 8] & mask) != (ip[bit / 8] & mask)) return false;
  }
  return true;
}

void RegisterUnauthenticatedhttp() {
  static std::once_flag once;
  std::call_once(once, [] {
    Settings& s = S().settings;
    s.allowlist =
        flag::StringList("unauthenticated_http_allowlist", {},
                         "Path prefixes to allowlist for unauthenticated HTTP");
    s.healthcheck_prefixes =
        flag::StringList("unauthenticated_http_healthcheck_prefixes", {},
                         "List of custom http health check request path "
                         "prefixes (does not include /healthz)");
    s.enforce_allowlist =
        flag::Bool("unauthenticated_http_enforce_allowlist", false,
                   "Controls whether unauthenticated_http_allowlist is "
                   "enforced [Only works on Dravik]");
    s.always_block_local_connections =
        flag::Bool("unauthenticated_http_always_block_local_connections", false,
                   "Always blocks local unauthenticated HTTP connections for "
                   "testing purposes; "
                   "otherwise they are normally allowed");
    s.always_verify =
        flag::Bool("unauthenticated_http_always_verify", false,
                   "Always enforce the unauthenticated HTTP check; otherwise "
                   "it is only active on Dravik");
    const char* handle = std::getenv("DRAVIK_TASK_HANDLE");
    // A variable that is set but empty counts as unset.
    S().on_dravik_node = handle != nullptr && *handle != '\0';
    StatusOr<Network> n = ParseCIDR(kPrivateNetwork);
    if (!n.ok()) {
      ::qcm::base::exit::Panic("private network range failed to initialize: " +
                               std::string(n.status().Text()));
    }
    S().private_range = *std::move(n);
  });
}

}  // namespace qcm::net::unauthenticatedhttp

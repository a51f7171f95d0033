#include "net/proto2/unexport/unexport.h"

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::proto2::unexport {
namespace {

// Import paths of the schema packages whose marked fields generic reflection
// may see. None of this program's schemas needs that yet.
constexpr std::string_view kAllowedPackages[] = {""};

}  // namespace

Hash128 Fnv1a128(std::string_view s) {
  using u128 = unsigned __int128;
  const u128 kOffset = (u128{0x6c62272e07bb0142ull} << 64) | 0x62b821756295c58dull;
  const u128 kPrime = (u128{1} << 88) | 0x13b;
  u128 h = kOffset;
  for (unsigned char c : s) {
    h ^= c;
    h *= kPrime;
  }
  Hash128 out;
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(h);
    h >>= 8;
  }
  return out;
}

Guard::Guard(const std::vector<Hash128>& allowed) : allowed_(allowed.begin(), allowed.end()) {}

bool Guard::UnexportField(std::type_index type, std::string_view package_path) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(type); it != cache_.end()) return it->second;
  }
  hashes_.fetch_add(1);
  const bool hide = allowed_.count(Fnv1a128(package_path)) == 0;
  std::lock_guard lock(mu_);
  cache_.emplace(type, hide);
  return hide;
}

Guard& ProcessGuard() {
  // Never destroyed: consulted until the end of the process.
  static util::nodestructor::NoDestructor<Guard> g([] {
    std::vector<Hash128> allowed;
    for (std::string_view p : kAllowedPackages) {
      if (!p.empty()) allowed.push_back(Fnv1a128(p));
    }
    return allowed;
  }());
  return *g;
}

}  // namespace qcm::net::proto2::unexport

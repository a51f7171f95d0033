#include "apps/security/cse/decrypter/quilvexcse/quilvexcse.h"

#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/quilvexcse/idna.h"

namespace qcm::apps::security::cse::decrypter::quilvexcse {

namespace internal {

std::string Unquote(std::string_view local) {
  if (local.empty() || local.front() != '"') return std::string(local);
  std::string out;
  for (size_t i = 1; i < local.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(local[i]);
    if (c == '\\') {
      if (++i < local.size()) out += local[i];
    } else if (c <= 32) {
      continue;
    } else if (c == '"' && i == local.size() - 1) {
      continue;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Domain(std::string_view domain, Status* err) {
  *err = OkStatus();
  constexpr std::string_view kIPv6 = "[IPv6:";
  if (domain.substr(0, kIPv6.size()) == kIPv6) {
    // Exactly "[IPv6:" has nothing between tag and bracket.
    if (domain.size() <= kIPv6.size()) return "";
    return std::string(
        domain.substr(kIPv6.size(), domain.size() - kIPv6.size() - 1));
  }
  if (!domain.empty() && domain.front() == '[') {
    if (domain.size() < 2) return "";
    return std::string(domain.substr(1, domain.size() - 2));
  }
  if (size_t colon = domain.find(':'); colon != std::string_view::npos) {
    domain = domain.substr(0, colon);
  }
  return ToASCII(domain, err);
}

}  // namespace internal

std::string NormalizeAddr(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos ||
      (!address.empty() && address.back() == '"')) {
    return ToLowerUnicode(internal::Unquote(address));
  }
  std::string local = ToLowerUnicode(internal::Unquote(address.substr(0, at)));
  if (at == address.size() - 1) return local;
  Status err;
  std::string domain = internal::Domain(address.substr(at + 1), &err);
  if (!err.ok()) msg::Warningf(msg::M504, address, err);
  return local + "@" + ToLowerUnicode(domain);
}

}  // namespace qcm::apps::security::cse::decrypter::quilvexcse

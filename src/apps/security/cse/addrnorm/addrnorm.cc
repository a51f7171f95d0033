/*
 * Brings a mail address to its canonical bare form in two steps: it is first rewritten as an
 * addr-spec, then passed to quilvexcse::NormalizeAddr. FormatAngleAddr does the splitting and
 * quoting, and Normalize strips the brackets it added. No state is kept between calls.
 */
#include "apps/security/cse/addrnorm/addrnorm.h"

#include <cstring>

#include "apps/security/cse/decrypter/quilvexcse/quilvexcse.h"

namespace qcm::apps::security::cse::addrnorm {
namespace {

// RFC 5322 atext; every non-ASCII byte counts as one (UTF-8 atext).
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  // strchr also finds the terminating NUL, so without the zero test a NUL byte would pass as
  // atext.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// An empty local part counts as a dot-atom and stays unquoted, so "" becomes "<@>".
bool IsDotAtom(std::string_view local) {
  for (size_t i = 0; i < local.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(local[i]);
    if (IsAtext(c)) continue;
    // Testing i > 0 first keeps local[i - 1] in range.
    if (c == '.' && i > 0 && local[i - 1] != '.' && i < local.size() - 1)
      continue;
    return false;
  }
  return true;
}

std::string QuoteLocal(std::string_view local) {
  std::string out = "\"";
  for (unsigned char c : local) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if ((c >= 0x21 && c <= 0x7e) || c >= 0x80 || c == ' ' || c == '\t') {
      out += static_cast<char>(c);
    }
    // Other control characters cannot be written in a quoted string.
  }
  out += '"';
  return out;
}

}  // namespace

std::string FormatAngleAddr(std::string_view address) {
  std::string_view local = address;
  std::string_view domain;
  if (size_t at = address.rfind('@'); at != std::string_view::npos) {
    local = address.substr(0, at);
    domain = address.substr(at + 1);
  }
  std::string out = "<";
  out += IsDotAtom(local) ? std::string(local) : QuoteLocal(local);
  out += "@";
  out.append(domain);
  out += ">";
  return out;
}

std::string Normalize(std::string_view address) {
  std::string spec = FormatAngleAddr(address);
  // The shortest spec is "<@>", so size() - 2 cannot wrap around.
  return decrypter::quilvexcse::NormalizeAddr(
      std::string_view(spec).substr(1, spec.size() - 2));
}

}  // namespace qcm::apps::security::cse::addrnorm

/*
 * Checks length and letters first, which guarantees the two characters the prefix is read from,
 * then lets the lower-cased prefix decide which length is allowed.
 */
#include "production/machine_locality/lib/validation/validation.h"

#include <array>
#include <string>

namespace qcm::production::machine_locality::lib::validation {
namespace {

constexpr std::array<std::string_view, 7> kPrefixes = {"dc", "lc", "nc", "pn", "tz", "vi", "yu"};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsValidClusterName(std::string_view name) {
  const size_t n = name.size();
  if (n != 2 && (n < 6 || n > 10)) return false;
  for (char c : name) {
    if (!IsLetter(c)) return false;
  }
  const std::string prefix = {Lower(name[0]), Lower(name[1])};
  if (prefix == "xx") return true;
  for (std::string_view p : kPrefixes) {
    // "dc" fails here and "dcabcd" passes; for unlisted prefixes it is the reverse: "ab" passes,
    // "abcdef" fails.
    if (prefix == p) return n != 2;
  }
  return n == 2;
}

}  // namespace qcm::production::machine_locality::lib::validation

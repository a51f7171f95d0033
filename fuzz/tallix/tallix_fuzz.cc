// Feeds arbitrary bytes to the tag-string decoder, the key and value
// cleaning, the criticality reader and the default-tags flag. Traps when a
// decoded tag is not clean or empty, or when a warning grows with the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats/tallix/tallix/tallix.h"

namespace tallix = qcm::stats::tallix::tallix;

namespace {

bool IsKeyChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '_' || c == '*';
}

void CheckClean(std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) __builtin_trap();
  for (unsigned char c : key) {
    if (!IsKeyChar(c)) __builtin_trap();
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    tallix::RegisterTallix();
    return true;
  }();
  (void)registered;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const tallix::WarnFunc warn = [](const std::string& m) {
    // The longest message prefix, a bounded quote (each byte at most four
    // escaped characters) and the length.
    if (m.size() > 64 + 4 * tallix::internal::kMaxQuotedBytes + 32) {
      __builtin_trap();
    }
  };
  for (const tallix::Tag& t : tallix::ParseTagsString(in, warn)) {
    CheckClean(t.Key, t.Value);
  }

  size_t split = in.find('=');
  std::string_view key = in.substr(0, split);
  std::string_view value =
      split == std::string_view::npos ? std::string_view() : in.substr(split + 1);
  tallix::SanitizedTag s = tallix::TrySanitizeKeyValue(key, value);
  if (s.ok) CheckClean(s.key, s.value);

  tallix::Handle h({.caller = "fuzz", .tags = std::string(in)});
  (void)h.InternalCriticalityFromTags();

  tallix::DefaultTagsFlag f;
  (void)f.Set(in);
  return 0;
}

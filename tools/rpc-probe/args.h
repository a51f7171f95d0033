// Command-line helpers shared by the probe's subcommands.
#ifndef QCM_TOOLS_RPC_PROBE_ARGS_H_
#define QCM_TOOLS_RPC_PROBE_ARGS_H_

#include <charconv>
#include <cstdint>
#include <string_view>

namespace rpcprobe {

// A whole decimal number within [lo, hi].
inline bool parseInt(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= lo && *out <= hi;
}

// The text after `name` ("--size=") when `arg` starts with it.
inline bool optionValue(std::string_view arg, std::string_view name, std::string_view* v) {
  if (!arg.starts_with(name)) return false;
  *v = arg.substr(name.size());
  return true;
}

}  // namespace rpcprobe

#endif  // QCM_TOOLS_RPC_PROBE_ARGS_H_

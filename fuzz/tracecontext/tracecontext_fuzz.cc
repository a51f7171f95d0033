// The trace context header and the tracing control page's override form on
// hostile bytes. The first byte picks the target:
//   0  header decoding of the rest;
//   1  StartHTTP: remote address, NUL, header value (the span is then
//      finished, so a restarted span is handled too);
//   2  the override request: override, NUL, duration, NUL, samplingperiod.
// Every input must end in a started span or a clear error, without a crash
// or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/httpbase/httpbase.h"
#include "rezadudiz/tracing/trace/span.h"
#include "rezadudiz/tracing/trace/trace.h"

namespace trace = qcm::rezadudiz::tracing::trace;
namespace httpbase = qcm::net::httpbase;

namespace {

std::vector<std::string_view> Split(std::string_view in, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  parts.push_back(in);
  while (parts.size() < n) parts.emplace_back();
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    qcm::base::flag::SetOSArgs({"fuzz_tracecontext"});
    qcm::base::log::RegisterLog();
    trace::RegisterTrace();
    return true;
  }();
  (void)registered;
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0: {
      auto tc = trace::internal::DecodeTraceContext(in);
      if (tc.ok() && (!tc->has_trace_id() || !tc->has_span_id() ||
                      !tc->has_trace_mask())) {
        __builtin_trap();  // required fields are enforced
      }
      break;
    }
    case 1: {
      const auto parts = Split(in, 2);
      httpbase::HttpRequest r;
      r.Method = "GET";
      r.URL = "/rpc?q=1";
      r.Path = "/rpc";
      r.RemoteAddr = std::string(parts[0]);
      r.Header["X-Korvane-Quendatraceinfo"] = {std::string(parts[1])};
      trace::Span s;
      s.StartHTTP(r, "fuzz");
      if (!s.started() || s.ID == 0) __builtin_trap();
      s.Log(1, "k", int64_t{1});
      s.Finish();
      s.StartHTTP(r, "again");
      s.Finish();
      break;
    }
    case 2: {
      const auto parts = Split(in, 3);
      const auto before = trace::GetInterval();
      qcm::Status st = trace::ApplyOverrideRequest(
          [&parts](std::string_view key) -> std::string {
            if (key == "override") return std::string(parts[0]);
            if (key == "duration") return std::string(parts[1]);
            if (key == "samplingperiod") return std::string(parts[2]);
            return "";
          });
      const auto after = trace::GetInterval();
      if (!st.ok() && (after.period != before.period ||
                       after.expiration != before.expiration)) {
        __builtin_trap();  // a refused request changes nothing
      }
      if (after.period == 0 && parts[0] == "start" && !parts[2].empty() &&
          parts[2].find_first_not_of("0123456789") == std::string_view::npos) {
        __builtin_trap();  // a period of 0 is taken as 1
      }
      break;
    }
  }
  return 0;
}

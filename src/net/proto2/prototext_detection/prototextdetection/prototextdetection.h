// Detection of the silent marker in text-format input: a field name whose
// colon is followed by exactly a space, a TAB and a space before the value
// (or, without a colon, a name followed by exactly those three characters).
// A Config counts the parses that use it and the markers found, and keeps a
// 5-second report window; nothing is written anywhere.
//
// Thread-safe: the parse count is atomic; the marker count and window are
// guarded by the Config's mutex.
#ifndef QCM_NET_PROTO2_PROTOTEXT_DETECTION_PROTOTEXTDETECTION_PROTOTEXTDETECTION_H_
#define QCM_NET_PROTO2_PROTOTEXT_DETECTION_PROTOTEXTDETECTION_PROTOTEXTDETECTION_H_

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::net::proto2::prototext_detection::prototextdetection {

class Config {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Config() = default;
  // A config that reads the time from `now` (for tests).
  explicit Config(Clock now) : now_(std::move(now)) {}

  // Counts one marker; moves the report window to now + 5 s when the
  // current window has passed. `top_level` is the full name of the message
  // being parsed, `message` that of the message whose field name carried
  // the marker (the top-level name while skipping an unknown field's value),
  // `field` the field-name token.
  void ReportSilentMarker(std::string_view top_level, std::string_view message,
                          std::string_view field);

  uint64_t parse_count() const { return parse_count_.load(); }
  int marker_count() const;
  std::chrono::system_clock::time_point next_report() const;

  // Called once at the start of every text parse that uses this config.
  void CountParse() { parse_count_.fetch_add(1); }

 private:
  std::atomic<uint64_t> parse_count_{0};
  mutable std::mutex mu_;
  int marker_count_ = 0;
  std::chrono::system_clock::time_point next_report_{};
  Clock now_;
};

// The process-wide config used when a parse names none.
Config& DefaultConfig();

// Reports every field-name token of `text` (text format of `type`) that
// carries the silent marker to `config`.
void ScanSilentMarkers(std::string_view text, const google::protobuf::Descriptor* type,
                       Config* config);

// Parses `text` into `msg` with the runtime's text-format parser, counting
// the parse and reporting markers on `config` (DefaultConfig() when null).
// Errors: the parser's, as "prototext: cannot parse <type>".
Status ParseText(std::string_view text, google::protobuf::Message* msg, Config* config = nullptr);

}  // namespace qcm::net::proto2::prototext_detection::prototextdetection

#endif  // QCM_NET_PROTO2_PROTOTEXT_DETECTION_PROTOTEXTDETECTION_PROTOTEXTDETECTION_H_

// LogCapture: records the log lines written while it lives, in place of the
// process's structured sinks (which it restores when destroyed). For tests;
// link base_logsink.
#ifndef QCM_UTIL_TESTUTIL_LOG_CAPTURE_H_
#define QCM_UTIL_TESTUTIL_LOG_CAPTURE_H_

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logsink/logsink.h"
#include "util/gofmt/format.h"

namespace qcm::util::testutil {

class LogCapture : public ::qcm::base::logsink::Structured {
 public:
  using Severity = ::qcm::base::logsink::Severity;

  LogCapture() {
    saved_.swap(::qcm::base::logsink::StructuredSinkList());
    ::qcm::base::logsink::RegisterStructuredSink(this);
  }
  ~LogCapture() override {
    saved_.swap(::qcm::base::logsink::StructuredSinkList());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  ::qcm::base::logsink::PrintResult Printf(
      const ::qcm::base::logsink::Meta& meta, std::string_view format,
      std::span<const fmt::Arg> args) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(meta.severity, fmt::Format(format, args));
    return {0, Status()};
  }

  // The texts of the lines of `severity`, in order.
  std::vector<std::string> Lines(Severity severity) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [s, text] : lines_) {
      if (s == severity) out.push_back(text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Severity, std::string>> lines_;
  std::vector<::qcm::base::logsink::Structured*> saved_;
};

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_LOG_CAPTURE_H_

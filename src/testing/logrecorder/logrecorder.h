// Test helper: captures every log entry of its lifetime in place of the
// process sinks, as "S text" lines (S the severity letter I, W, E or F).
// Sinks are swapped back when it ends. Only one may be alive at a time, and
// the logging package must have been registered.
#ifndef QCM_TESTING_LOGRECORDER_LOGRECORDER_H_
#define QCM_TESTING_LOGRECORDER_LOGRECORDER_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/logsink/logsink.h"

namespace qcm::testing::logrecorder {

class LogRecorder : public ::qcm::base::logsink::Structured {
 public:
  LogRecorder() {
    saved_text_.swap(::qcm::base::logsink::TextSinkList());
    saved_structured_.swap(::qcm::base::logsink::StructuredSinkList());
    ::qcm::base::logsink::RegisterStructuredSink(this);
  }
  ~LogRecorder() override {
    saved_text_.swap(::qcm::base::logsink::TextSinkList());
    saved_structured_.swap(::qcm::base::logsink::StructuredSinkList());
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  ::qcm::base::logsink::PrintResult Printf(
      const ::qcm::base::logsink::Meta& meta, std::string_view format,
      std::span<const ::qcm::fmt::Arg> args) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(1, "IWEF"[static_cast<int>(meta.severity)]) +
                     " " + ::qcm::fmt::Format(format, args));
    return {static_cast<int64_t>(lines_.back().size()), Status()};
  }

  // The lines captured so far.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The texts of the captured lines of `severity`, in order.
  std::vector<std::string> Texts(::qcm::base::logsink::Severity severity) const {
    const char letter = "IWEF"[static_cast<int>(severity)];
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line[0] == letter) out.push_back(line.substr(2));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<::qcm::base::logsink::Text*> saved_text_;
  std::vector<::qcm::base::logsink::Structured*> saved_structured_;
};

}  // namespace qcm::testing::logrecorder

#endif  // QCM_TESTING_LOGRECORDER_LOGRECORDER_H_

// Shared fixture of the logging package's tests.
#ifndef QCM_BASE_LOG_LOG_TEST_UTIL_H_
#define QCM_BASE_LOG_LOG_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/files.h"
#include "base/log/internal.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace qcm::base::log::testing {

// One entry as a structured sink saw it.
struct Entry {
  std::string file;
  int line = 0;
  logsink::Severity severity = logsink::Severity::kInfo;
  bool verbose = false;
  std::string text;
  bool has_arg_stack = false;
};

class RecordingSink : public logsink::Structured {
 public:
  logsink::PrintResult Printf(const logsink::Meta& meta, std::string_view format,
                              std::span<const fmt::Arg> args) override {
    std::lock_guard lock(mu);
    entries.push_back({std::string(meta.file), meta.line, meta.severity, meta.verbose,
                       fmt::Format(format, args), meta.arg_stack != nullptr});
    return {static_cast<int64_t>(entries.back().text.size()), Status()};
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

// Registers the logging package once (program name "log_test") and gives
// each test its own sink lists: a recording structured sink and whatever
// text sinks the test adds. The real standard-error and file sinks stay
// available through stderr_sink() and file_sink().
class LogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      flag::SetOSArgs({"log_test"});
      RegisterLog();
      real_text_sinks() = logsink::TextSinkList();
    });
  }
  void SetUp() override {
    saved_text_.swap(logsink::TextSinkList());
    saved_structured_.swap(logsink::StructuredSinkList());
    logsink::RegisterStructuredSink(&sink_);
    korvane::SetStartupStateForTest(1);
    internal::SetFlushBoundsForTest(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  }
  void TearDown() override {
    saved_text_.swap(logsink::TextSinkList());
    saved_structured_.swap(logsink::StructuredSinkList());
    ASSERT_TRUE(flag::Set("vmodule", "").ok());
    ASSERT_TRUE(flag::Set("v", "0").ok());
    ASSERT_TRUE(flag::Set("log_backtrace_at", "").ok());
  }
  static std::vector<logsink::Text*>& real_text_sinks() {
    static auto* v = new std::vector<logsink::Text*>();
    return *v;
  }
  static logsink::Text* stderr_sink() { return real_text_sinks().at(0); }
  static logsink::Text* file_sink() { return real_text_sinks().at(1); }

  std::vector<Entry> entries() {
    std::lock_guard lock(sink_.mu);
    return sink_.entries;
  }

  RecordingSink sink_;

 private:
  std::vector<logsink::Text*> saved_text_;
  std::vector<logsink::Structured*> saved_structured_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qcm::base::log::testing

#endif  // QCM_BASE_LOG_LOG_TEST_UTIL_H_

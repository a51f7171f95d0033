// Test helper of the tracing packages: a fixture that captures every log
// entry in place of the process sinks, with the verbosity the test sets.
#ifndef QCM_REZADUDIZ_TRACING_TESTLOG_TESTLOG_H_
#define QCM_REZADUDIZ_TRACING_TESTLOG_TESTLOG_H_

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace qcm::rezadudiz::tracing::testlog {

struct Entry {
  ::qcm::base::logsink::Severity severity;
  bool verbose;
  std::string text;
};

class Recorder : public ::qcm::base::logsink::Structured {
 public:
  ::qcm::base::logsink::PrintResult Printf(
      const ::qcm::base::logsink::Meta& meta, std::string_view format,
      std::span<const ::qcm::fmt::Arg> args) override {
    std::lock_guard lock(mu_);
    entries_.push_back(
        {meta.severity, meta.verbose, ::qcm::fmt::Format(format, args)});
    return {static_cast<int64_t>(entries_.back().text.size()), Status()};
  }
  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The texts of the entries at `sev`, in order.
  std::vector<std::string> Texts(::qcm::base::logsink::Severity sev) {
    std::vector<std::string> out;
    for (const Entry& e : Entries()) {
      if (e.severity == sev) out.push_back(e.text);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Registers the logging package once and records each test's entries at
// verbosity 2.
class LogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"tracing_test"});
      ::qcm::base::log::RegisterLog();
    });
  }
  void SetUp() override {
    saved_text_.swap(::qcm::base::logsink::TextSinkList());
    saved_structured_.swap(::qcm::base::logsink::StructuredSinkList());
    ::qcm::base::logsink::RegisterStructuredSink(&rec_);
    ASSERT_TRUE(::qcm::base::flag::Set("v", "2").ok());
  }
  void TearDown() override {
    if (restored_) return;
    saved_text_.swap(::qcm::base::logsink::TextSinkList());
    saved_structured_.swap(::qcm::base::logsink::StructuredSinkList());
  }
  // Puts the process sinks back for the rest of the test (for death tests,
  // whose output goes to standard error).
  void RestoreProcessSinks() {
    saved_text_.swap(::qcm::base::logsink::TextSinkList());
    saved_structured_.swap(::qcm::base::logsink::StructuredSinkList());
    restored_ = true;
  }
  std::vector<std::string> Warnings() {
    return rec_.Texts(::qcm::base::logsink::Severity::kWarning);
  }
  std::vector<std::string> Errors() {
    return rec_.Texts(::qcm::base::logsink::Severity::kError);
  }
  std::vector<std::string> Infos() {
    return rec_.Texts(::qcm::base::logsink::Severity::kInfo);
  }

  Recorder rec_;

 private:
  std::vector<::qcm::base::logsink::Text*> saved_text_;
  std::vector<::qcm::base::logsink::Structured*> saved_structured_;
  bool restored_ = false;
};

}  // namespace qcm::rezadudiz::tracing::testlog

#endif  // QCM_REZADUDIZ_TRACING_TESTLOG_TESTLOG_H_

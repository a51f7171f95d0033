// Test support: the process's log-file sink writing into memory, so that
// tests can read the catalog lines their code logged.
#ifndef QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_MSG_TESTING_H_
#define QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_MSG_TESTING_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "base/korvane/korvane_testing.h"

namespace qcm::apps::security::cse::decrypter::msg {

// Collects the log file's text in memory. Thread-safe.
class TestLogCapture final : public Writer {
 public:
  // Registers the catalog, begins start-up and attaches a capture to the
  // process's log-file sink; returns the sink's error (a second Start in one
  // process fails).
  static Status Start(std::string_view program) {
    RegisterMsg();
    base::korvane::BeginStartupForTest();
    return Logger().Start(std::make_unique<TestLogCapture>(), std::chrono::system_clock::now(),
                          program, "test");
  }
  // The text written since the last call.
  static std::string Take() {
    std::lock_guard<std::mutex> lock(Mu());
    return std::exchange(Text(), "");
  }

  base::logsink::PrintResult Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(Mu());
    Text().append(data);
    return {static_cast<int64_t>(data.size()), Status()};
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::string& Text() {
    static std::string text;
    return text;
  }
};

// The entries the process's log-file sink writes, one element per write
// (each write is one log entry), from a capture attached on the first call.
// With `begin_startup` start-up begins first, so the sink's start-up gate
// opens; without it the gate is removed. Call from one task at a time.
inline std::vector<std::string>& CapturedEntries(bool begin_startup) {
  class EntryWriter final : public Writer {
   public:
    explicit EntryWriter(std::vector<std::string>* out) : out_(out) {}
    base::logsink::PrintResult Write(std::string_view data) override {
      out_->emplace_back(data);
      return {static_cast<int64_t>(data.size()), Status()};
    }

   private:
    std::vector<std::string>* out_;
  };
  static std::vector<std::string>* entries = [begin_startup] {
    auto* out = new std::vector<std::string>();  // lives as long as the sink
    RegisterMsg();
    if (begin_startup) {
      base::korvane::BeginStartupForTest();
    } else {
      Logger().SetGate(nullptr);
    }
    Logger()
        .Start(std::make_unique<EntryWriter>(out), std::chrono::system_clock::now(), "t", "v")
        .IgnoreError();
    return out;
  }();
  return *entries;
}

}  // namespace qcm::apps::security::cse::decrypter::msg

#endif  // QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_MSG_TESTING_H_

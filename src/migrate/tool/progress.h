// The one-line progress display drawn while a run goes on.
#ifndef QCM_MIGRATE_TOOL_PROGRESS_H_
#define QCM_MIGRATE_TOOL_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>

namespace qcm::migrate::tool {

// What one frame shows.
struct ProgressCounts {
  uint64_t attempts = 0;     // migrator.Attempts
  uint64_t files_begun = 0;  // pstreader.Files + mboxreader.Files
  uint64_t files_found = 0;  // pst-inputs + mbox-inputs
};

// Draws a frame every period on `out` from a progress task of its own until
// stop(). The writer is owned by the progress task between construction and
// stop(); stop() returns only after the last frame was written, so the
// caller may write to `out` again afterwards.
class status {
 public:
  using CountsFn = std::function<ProgressCounts()>;
  status(std::FILE* out, CountsFn counts,
         std::chrono::milliseconds period = std::chrono::milliseconds(100));
  ~status();
  status(const status&) = delete;
  status& operator=(const status&) = delete;

  // Ends the progress task and clears the line (56 blanks and a line feed).
  // Idempotent.
  void stop();
  // Draws one frame and advances the spinner.
  void print();

  // The text of one frame for the given spinner position and counts.
  static std::string Frame(int spinner, const ProgressCounts& c);

 private:
  std::FILE* out_;
  CountsFn counts_;
  int char_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace qcm::migrate::tool

#endif  // QCM_MIGRATE_TOOL_PROGRESS_H_

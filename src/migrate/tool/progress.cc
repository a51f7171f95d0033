/*
 * Redraws a single status line from a background thread at a fixed period until stop() ends it.
 * The thread holds mu_ while it draws and releases it while waiting, so stop() sets its flags
 * between frames, then joins the thread before clearing the line.
 */
#include "migrate/tool/progress.h"

#include "migrate/tool/report.h"
#include "util/gofmt/format.h"

namespace qcm::migrate::tool {

status::status(std::FILE* out, CountsFn counts, std::chrono::milliseconds period)
    : out_(out), counts_(std::move(counts)) {
  task_ = std::thread([this, period] {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now() + period;
    while (!done_) {
      if (cv_.wait_until(lock, next, [this] { return done_; })) break;
      // Advancing the deadline itself, not the current time, keeps one slow frame from shifting
      // the later ones.
      next += period;
      print();
    }
  });
}

status::~status() { stop(); }

std::string status::Frame(int spinner, const ProgressCounts& c) {
  static const char kSpinner[] = {'\\', '|', '/', '-'};
  // The carriage return lets the next frame overwrite this one; the blanks cover the tail of a
  // longer predecessor.
  return fmt::Sprintf("  %c Processed %s (File %d of %d)           \r",
                      static_cast<int>(kSpinner[spinner & 3]),
                      pluralize(c.attempts, "message", "messages"), c.files_begun,
                      c.files_found);
}

void status::print() {
  std::string f = Frame(char_, counts_());
  char_ = (char_ + 1) % 4;
  std::fwrite(f.data(), 1, f.size(), out_);
  std::fflush(out_);
}

void status::stop() {
  {
    std::lock_guard lock(mu_);
    // The destructor calls stop() too; this return keeps the clearing line from being written
    // twice.
    if (stopped_) return;
    stopped_ = true;
    done_ = true;
  }
  cv_.notify_all();
  // The task takes the hand-over and ends; no frame follows.
  if (task_.joinable()) task_.join();
  std::string clear(56, ' ');
  clear += '\n';
  std::fwrite(clear.data(), 1, clear.size(), out_);
  std::fflush(out_);
}

}  // namespace qcm::migrate::tool

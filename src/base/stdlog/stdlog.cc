/*
 * Formats the local time, appends the text and a line feed if needed, and sends the finished line
 * off whole.
 */
#include "base/stdlog/stdlog.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace qcm::base::stdlog {

void Print(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // The stamp is 20 characters for a four-digit year, well within 32, and strftime's result leaves
  // out the terminating zero.
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write, so concurrent lines never interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace qcm::base::stdlog

// pst-writer: writes the test writer's sample mailbox, for looking at it
// with other PST readers or migrating it with the tool.
//
//   pst-writer [--ansi] [--crypt=0|1|2] [--version=N] [--owner=ADDR]
//              [--no-message-ids] OUT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/pstwriter/mailbox.h"

namespace pw = qcm::testing::pstwriter;

namespace {

// Goes to standard output when asked for and to standard error after a bad call. A new option has
// to be added here and in the loop of main.
constexpr char kUsage[] =
    "usage: pst-writer [--ansi] [--crypt=0|1|2] [--version=N] [--owner=ADDR] "
    "[--no-message-ids] OUT\n"
    "Writes the sample mailbox to the file OUT.\n"
    "  --ansi             the 32-bit ANSI format (default: 64-bit Unicode)\n"
    "  --crypt=0|1|2      block encoding: none, permute, cyclic (default 0)\n"
    "  --version=N        the header's version number (default: the format's)\n"
    "  --owner=ADDR       the folders under ADDR's own folder, so that the\n"
    "                     migration tool takes ADDR as their owner\n"
    "  --no-message-ids   items without an internet Message-ID\n"
    "  -h, --help         this text; nothing is written\n";

}  // namespace

int main(int argc, char** argv) {
  pw::Format format = pw::Format::kUnicode;
  // Version 0 stands for "not given" and leaves the format's own version number in place.
  int crypt = 0, version = 0;
  pw::SampleContent content;
  const char* out = nullptr;
  // Arguments take effect from left to right, and nothing is written before the loop ends. So
  // "--help out.pst" prints the help only, while "a.pst b.pst --help" already fails at b.pst.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--ansi") {
      format = pw::Format::kANSI;
    } else if (arg.starts_with("--crypt=")) {
      // 8 is the length of "--crypt=", so "--crypt=2" leaves "2". The pointer into argv is used
      // because atoi needs a NUL-terminated string, which a string_view does not promise.
      crypt = std::atoi(argv[i] + 8);
    } else if (arg.starts_with("--version=")) {
      version = std::atoi(argv[i] + 10);
    } else if (arg.starts_with("--owner=")) {
      content.owner = std::string(arg.substr(8));
    } else if (arg == "--no-message-ids") {
      content.message_ids = false;
    } else if (arg.starts_with("-") || out != nullptr) {
      // A misspelt option must not become the name of the file written.
      std::fprintf(stderr, "pst-writer: unexpected argument %s\n%s", argv[i],
                   kUsage);
      return 2;
    } else {
      out = argv[i];
    }
  }
  if (out == nullptr) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  pw::Options o = pw::SampleOptions(format, static_cast<uint8_t>(crypt));
  o.version = static_cast<uint16_t>(version);
  // The whole mailbox is built in memory before the output is opened, and opening it empties a
  // file that is already there.
  std::string file = pw::SampleMailbox(o, content);
  std::ofstream f(out, std::ios::binary);
  f.write(file.data(), static_cast<std::streamsize>(file.size()));
  // Also catches a failed open, since writing to a stream that is not open sets its error state.
  if (!f) {
    std::fprintf(stderr, "pst-writer: cannot write %s\n", out);
    return 1;
  }
  return 0;
}

// pst-writer: writes the test writer's sample mailbox, for looking at it
// with other PST readers.
//
//   pst-writer [--ansi] [--crypt=0|1|2] [--version=N] OUT
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/pstwriter/mailbox.h"

namespace pw = qcm::testing::pstwriter;

int main(int argc, char** argv) {
  pw::Format format = pw::Format::kUnicode;
  int crypt = 0, version = 0;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ansi") == 0) {
      format = pw::Format::kANSI;
    } else if (std::strncmp(argv[i], "--crypt=", 8) == 0) {
      crypt = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--version=", 10) == 0) {
      version = std::atoi(argv[i] + 10);
    } else {
      out = argv[i];
    }
  }
  if (out == nullptr) {
    std::fprintf(stderr, "usage: pst-writer [--ansi] [--crypt=0|1|2] [--version=N] OUT\n");
    return 2;
  }
  pw::Options o = pw::SampleOptions(format, static_cast<uint8_t>(crypt));
  o.version = static_cast<uint16_t>(version);
  std::string file = pw::SampleMailbox(o);
  std::ofstream f(out, std::ios::binary);
  f.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (!f) {
    std::fprintf(stderr, "pst-writer: cannot write %s\n", out);
    return 1;
  }
  return 0;
}

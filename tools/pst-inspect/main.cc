// pst-inspect FILE: lists the folder tree of a PST file and one line per
// item (see inspect.h). Exits 1 when the file cannot be opened, 0 otherwise.
#include <cstdio>
#include <iostream>

#include "tools/pst-inspect/inspect.h"

namespace pst = qcm::testing::fennick::common::archive::pst;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pst-inspect FILE\n");
    return 2;
  }
  auto file = pst::File::OpenFile(argv[1]);
  if (!file.ok()) {
    std::fprintf(stderr, "pst-inspect: %s: %s\n", argv[1], file.status().Text().c_str());
    return 1;
  }
  auto store = (*file)->GetMessageStoreName();
  std::cout << "S\t" << (store.ok() ? *store : "error: " + store.status().Text()) << "\n";
  qcm::tools::pstinspect::Inspect(**file, std::cout);
  return 0;
}

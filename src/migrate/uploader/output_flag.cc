/*
 * Keeps the -output flag behind a pointer that is null until RegisterUploader first runs;
 * OutputFlag dereferences it, so registration must come first.
 */
#include "migrate/uploader/output_flag.h"

#include <mutex>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"

namespace qcm::migrate::uploader {
namespace {
const base::flag::StringValue* output_flag = nullptr;
}  // namespace

void RegisterUploader() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has set the pointer.
  std::call_once(once, [] {
    base::korvane::RegisterKorvane();
    output_flag = base::flag::String("output", "",
                                     "[Debugging] directory where uploaded "
                                     "messages should be output as text");
  });
}

const base::flag::StringValue& OutputFlag() { return *output_flag; }

}  // namespace qcm::migrate::uploader

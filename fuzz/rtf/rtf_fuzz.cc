// libFuzzer target for compressed RTF bodies: decompresses the input (with a
// small output limit, so a declared size cannot make it allocate much) and
// de-encapsulates both the input and what it decompressed to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fennick/common/archive/pst/rtf.h"

namespace pst = qcm::testing::fennick::common::archive::pst;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rtf = pst::DecompressRTF(in, 1 << 20);
  if (rtf.ok()) pst::DeEncapsulateRTF(*rtf);
  pst::DeEncapsulateRTF(in);
  return 0;
}

// libFuzzer target for the PST node database: opens the input as a PST file
// and expands every node's data, data tree and subnode tree, and resolves a
// few heap ids in every node's data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "testing/fennick/common/archive/pst/reader.h"

namespace pst = qcm::testing::fennick::common::archive::pst;
namespace io = qcm::testing::fennick::userspacefs::common::ioutils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = std::make_shared<io::BytesReaderAt>(std::string(reinterpret_cast<const char*>(data), size));
  auto r = pst::Reader::Open(file);
  if (!r.ok()) return 0;
  pst::CheckAllNodes(**r).IgnoreError();
  for (const pst::NodeEntry& n : (*r)->nodes().entries()) {
    const pst::BlockEntry* b = (*r)->GetBlockNode(n.bid_data);
    if (b == nullptr) continue;
    auto s = (*r)->NewDataStream(*b);
    if (!s.ok()) continue;
    for (uint32_t hid : {0x20u, 0x40u, 0x60u, 0x10020u, 0x20040u}) {
      auto h = (*r)->ResolveHID(*s, hid);
      if (h.ok()) pst::ReadAll(*h).status().IgnoreError();
    }
  }
  return 0;
}

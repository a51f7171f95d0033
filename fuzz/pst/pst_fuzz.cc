// libFuzzer target for the PST library: opens the input as a PST file,
// expands every node's data, data tree and subnode tree, resolves a few heap
// ids in every node's data, then opens it as a mailbox and walks every
// folder, item, recipient and attachment.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "testing/fennick/common/archive/pst/pst.h"

namespace pst = qcm::testing::fennick::common::archive::pst;
namespace io = qcm::testing::fennick::userspacefs::common::ioutils;

namespace {

void Nodes(const std::shared_ptr<io::BytesReaderAt>& file) {
  auto r = pst::Reader::Open(file);
  if (!r.ok()) return;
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
}

void Objects(const std::shared_ptr<io::BytesReaderAt>& file) {
  auto f = pst::File::Open(file);
  if (!f.ok()) return;
  (*f)->GetMessageStoreName().status().IgnoreError();
  pst::WalkFolders(
      **f,
      [](const pst::FolderPtr& folder, int) {
        auto messages = folder->GetMessages();
        if (!messages.ok()) return;
        for (const pst::Message& m : *messages) {
          m.GetEmailInfo();
          m.GetBody();
          m.GetBodyHTML();
          if (auto rs = m.GetRecipients(); rs.ok()) {
            for (const pst::Recipient& r : *rs) r.GetInfo().status().IgnoreError();
          }
          if (auto as = m.GetAttachments(); as.ok()) {
            for (const pst::Attachment& a : *as) {
              a.Name();
              if (auto s = a.GetDataStream(); s.ok()) pst::ReadAll(*s).status().IgnoreError();
            }
          }
        }
      },
      [](const pst::WalkProblem&) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = std::make_shared<io::BytesReaderAt>(std::string(reinterpret_cast<const char*>(data), size));
  Nodes(file);
  Objects(file);
  return 0;
}

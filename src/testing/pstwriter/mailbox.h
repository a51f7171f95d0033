// MailboxWriter: whole test PST files with a message store, a folder tree,
// messages, recipients and attachments, on top of PstWriter and the
// property/table context writers.
//
// Not thread-safe; one writer makes one file.
#ifndef QCM_TESTING_PSTWRITER_MAILBOX_H_
#define QCM_TESTING_PSTWRITER_MAILBOX_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/pstwriter/ltp.h"
#include "testing/pstwriter/pstwriter.h"

namespace qcm::testing::pstwriter {

struct AttachmentSpec {
  std::vector<Prop> props;  // besides 0x3701, 0x3705, 0x0E20
  std::string data;         // the attachment's bytes (0x3701)
  // When not 0: the data is this data tree (from PstWriter::AddData) of
  // `data_size` bytes, which attachments may share, and `data` is unused.
  uint64_t data_bid = 0;
  uint32_t data_size = 0;
};

struct MessageSpec {
  std::vector<Prop> props;  // 0x0E07 gets bit 0x10 when there are attachments
  std::vector<std::vector<Prop>> recipients;
  std::vector<AttachmentSpec> attachments;
  TableOptions recipient_table;
};

class MailboxWriter {
 public:
  explicit MailboxWriter(Options o);

  PstWriter& pst() { return w_; }
  static constexpr uint32_t kRoot = 0x122;

  // Adds a folder under `parent` (a folder NID) and returns its NID.
  uint32_t AddFolder(uint32_t parent, const std::string& name);
  // Adds a message to `folder` and returns its NID.
  uint32_t AddMessage(uint32_t folder, const MessageSpec& m);
  // Adds a row to `folder`'s contents table naming `nid` without writing any
  // node for it (an item that cannot be opened), with `nid` as its row id.
  void AddContentsRow(uint32_t folder, uint32_t nid);
  // Adds `child` (already added elsewhere) as a second hierarchy row of
  // `parent` (for folder loops and shared folders).
  void AddHierarchyRow(uint32_t parent, uint32_t child);

  // Extra properties of the message store (a code page, for one).
  void SetStoreProps(std::vector<Prop> props) {
    store_props_ = std::move(props);
  }
  // Writes `has_sub` as the folder's "has subfolders" flag, whatever its
  // children (a stale flag).
  void SetSubfolderFlag(uint32_t folder, bool has_sub) {
    subfolder_flag_[folder] = has_sub;
  }
  // Writes folder names as 8-bit strings, their bytes as given.
  void SetEightBitFolderNames(bool on) { eight_bit_names_ = on; }

  // Writes the store, the name map, every folder's property context and
  // tables, and returns the file.
  std::string Finish(const std::string& store_name = "Test store");

 private:
  struct Folder {
    uint32_t parent;
    std::string name;
    std::vector<uint32_t> children;
    std::vector<uint32_t> messages;
    std::map<uint32_t, std::vector<Prop>> summaries;  // message NID -> contents row
  };
  PstWriter w_;
  std::map<uint32_t, Folder> folders_;
  std::vector<uint32_t> folder_order_;
  std::vector<Prop> store_props_;
  std::map<uint32_t, bool> subfolder_flag_;
  bool eight_bit_names_ = false;
  uint32_t next_folder_ = 0x401;
  uint32_t next_message_ = 0x10000;
};

}  // namespace qcm::testing::pstwriter


namespace qcm::testing::pstwriter {

// The content of SampleMailbox, for comparing what readers report.
struct SampleContent {
  std::string subject = "Hello world";
  std::string body;        // 30,000 bytes of text: a data tree in a subnode
  std::string small_name = "a.txt";
  std::string small_data = "small attachment";
  std::string large_name = "b.bin";
  std::string large_data;  // 20,000 bytes: a data tree in an attachment subnode
  int filler_messages = 40;
  // When not empty: the folders lie under "Top of Personal Folders" / owner
  // / "Top of Information Store", where the migration tool takes the owner
  // folder's name as the items' owner.
  std::string owner;
  // Whether each item carries an internet Message-ID (0x1035),
  // "<sample-N@pst-writer.example>" numbered in the order written.
  bool message_ids = true;
  SampleContent();
};

// Options that make SampleMailbox use every structure: small B-tree pages
// (several levels), small SLBLOCKs (an SIBLOCK), and small data blocks with
// few XBLOCK entries (XXBLOCKs).
Options SampleOptions(Format format, uint8_t crypt);

// A mailbox "Top of Personal Folders" > "Inbox" (the sample message and
// `filler_messages` others) and "Sent Items" (one message), those two under
// the owner's folders when `c.owner` is set.
std::string SampleMailbox(const Options& o, const SampleContent& c = SampleContent());

}  // namespace qcm::testing::pstwriter

#endif  // QCM_TESTING_PSTWRITER_MAILBOX_H_

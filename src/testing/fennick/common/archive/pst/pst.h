// The object view of an open PST file: the message store, the folder tree,
// the items of a folder with their properties, recipients and attachments,
// and the decoding of their strings.
//
//   auto file = pst::NewReader(std::make_shared<ioutils::...>(...));
//   pst::WalkFolders(**file, [](const pst::FolderPtr& f, int depth) { ... },
//                    [](const pst::WalkProblem& p) { ... });
//   for (pst::Message& m : *folder->GetMessages(&problems)) m.GetSubject();
//
// Objects hold a pointer to the Reader that made them, which must outlive
// them, and read the file on demand. An object is used by one task at a
// time; different objects of one file may be read from different tasks (the
// Reader's caches and the File's notices have their own locks).
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_PST_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_PST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fennick/common/archive/pst/ltp.h"
#include "testing/fennick/common/archive/pst/name_map.h"
#include "testing/fennick/common/archive/pst/reader.h"
#include "testing/fennick/common/archive/pst/rtf.h"
#include "testing/fennick/common/archive/pst/strings.h"
#include "testing/fennick/common/archive/pst/timeutil.h"

namespace qcm::testing::fennick::common::archive::pst {

// A caller's source position. (std::source_location is not available to
// every compiler this builds with.)
struct SourcePos {
  const char* file;
  int line;
  static SourcePos Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {file, line};
  }
};

// Where the library's INFO notices go (the code-page fallbacks). The default
// drops them; a program installs its logger once at start-up. Each distinct
// notice reaches the logger once per open file, with the position of the
// code that read the string.
using InfoLogger = void (*)(std::string_view text, const SourcePos& where);
void SetInfoLogger(InfoLogger logger);

class Folder;
class Message;
using FolderPtr = std::shared_ptr<const Folder>;

struct MessageStore {
  std::string display_name;  // 0x3001
};

// An open PST file with its named-property map and root folder.
class File {
 public:
  // Opens the node database, reads the named-property map and the root
  // folder. Errors: those of Reader::Open and ReadNameToIDMap, "could not
  // locate root node".
  static StatusOr<std::unique_ptr<File>> Open(std::shared_ptr<ioutils::SizedReaderAt> file);
  // Opens the file at `path`, read through a small chunk cache.
  static StatusOr<std::unique_ptr<File>> OpenFile(const std::string& path);

  const Reader& reader() const { return *reader_; }
  const NameToIDMap& name_to_id_map() const { return names_; }
  const FolderPtr& Root() const { return root_; }
  // The store's code page (0x3FFD, 0x66C3 or 0x3FDE of the message store),
  // UTF-8 when it names none the table knows. 8-bit folder names and HTML
  // bodies without a code page of their own are decoded with it.
  const Encoding& StoreEncoding() const { return store_encoding_; }
  // Passes `text` to the INFO logger unless this file logged it before.
  void Notice(const std::string& text, const SourcePos& where) const;
  // The store's display name ("could not locate message store node").
  StatusOr<std::string> GetMessageStoreName() const;
  StatusOr<MessageStore> GetMessageStore() const;

 private:
  std::unique_ptr<Reader> reader_;
  NameToIDMap names_;
  FolderPtr root_;
  Encoding store_encoding_;
  mutable std::mutex notices_mu_;
  mutable std::set<std::string> notices_;  // logged already; guarded by notices_mu_
};

// File::Open under the name the rest of the system uses.
inline StatusOr<std::unique_ptr<File>> NewReader(std::shared_ptr<ioutils::SizedReaderAt> file) {
  return File::Open(std::move(file));
}

// An item that could not be opened: where it was listed, and why.
struct ItemProblem {
  std::string folder_path;
  size_t row = 0;
  uint64_t nid = 0;
  Status error;
};

class Folder : public std::enable_shared_from_this<Folder> {
 public:
  const File* pst = nullptr;
  FolderPtr parent;  // null for the root
  uint32_t nid = 0;
  std::string display_name;
  bool has_sub_folders = false;
  int64_t message_count = 0;
  int64_t unread_count = 0;
  std::vector<ContextItem> property_context;  // the root's only

  const std::string& Name() const { return display_name; }
  // The parent's path and the name joined with "/" and cleaned; every path
  // starts with "ROOT_FOLDER".
  std::string Path() const;
  // The subfolders in hierarchy-table order ("node not found", table errors).
  // The hierarchy table is read whatever `has_sub_folders` says (the flag
  // goes stale); a folder without one has no subfolders. 8-bit names are
  // decoded in the store's code page.
  StatusOr<std::vector<FolderPtr>> GetSubFolders() const;
  // The items in contents-table order. Items that cannot be opened are left
  // out and, when `problems` is given, reported there with their row; rows
  // that name no mail item (associated items) are skipped silently.
  StatusOr<std::vector<Message>> GetMessages(std::vector<ItemProblem>* problems = nullptr) const;
  // The contents-table rows from the row-id column onwards.
  StatusOr<std::vector<Row>> GetMessageTableContext() const;
};

// A problem met while walking the folder tree.
struct WalkProblem {
  std::string path;  // the folder where it was met
  Status error;
};

// Walks the tree below the root depth-first in table order, calling `visit`
// for every folder (the root too, at depth 0). A folder met again (a loop or
// a folder listed under several parents), a folder deeper than `max_depth`
// and a subfolder table that cannot be read are reported to `problem` and
// skipped; the walk goes on.
void WalkFolders(const File& file, const std::function<void(const FolderPtr&, int depth)>& visit,
                 const std::function<void(const WalkProblem&)>& problem, int max_depth = 64);

struct ContactInfo {
  std::string display_name, first_name, last_name, company, job_title, business_home_page,
      business_phone, business_fax, home_phone, home_fax, email1, email2, fax_primary;
};

struct AppointmentInfo {
  std::string topic;
  Time start_time, end_time;
  std::string location, attendees;
};

struct EmailInfo {
  std::string from, to, cc, bcc, subject;
  Time submit_time, delivery_time, creation_time, last_modified_time;
  std::string last_modified_by;
};

struct RecipientInfo {
  std::string display_name, address, address_type, smtp_address;
};

class Recipient {
 public:
  const File* pst = nullptr;
  Encoding encoding;  // the message's, for 8-bit strings
  Row table_context;

  // Text of a property of the row; 8-bit strings in the message's code page.
  StatusOr<std::string> GetString(uint16_t id) const;
  StatusOr<int64_t> GetInteger(uint16_t id) const;
  // 0x3001, else 0x5FF6.
  StatusOr<std::string> GetDisplayname() const;
  StatusOr<std::string> GetEmailAddress() const { return GetString(0x3003); }
  StatusOr<std::string> GetAddressType() const { return GetString(0x3002); }
  // 0x39FE for address type "EX", else 0x3003.
  StatusOr<std::string> GetSMTPAddress() const;
  StatusOr<RecipientInfo> GetInfo() const;
};

struct AttachmentInfo {
  std::string name;
  int64_t size = 0;
};

class Attachment {
 public:
  const File* pst = nullptr;
  Encoding encoding;         // the message's, for 8-bit strings
  std::string message_path;  // the message's Path()
  std::vector<ContextItem> property_context;
  std::vector<SLEntry> subnode_descriptors;

  // The long file name, else the file name, else the display name; empty
  // when none can be read.
  std::string Name() const;
  std::string Path() const;
  AttachmentInfo GetInfo() const;
  int64_t GetObjSize() const;
  StatusOr<int64_t> GetInteger(uint16_t id) const;
  StatusOr<std::string> GetString(uint16_t id) const;
  StatusOr<std::string> GetDisplayname() const { return GetString(0x3001); }
  StatusOr<std::string> GetFilename() const { return GetString(0x3704); }
  StatusOr<std::string> GetLongFilename() const { return GetString(0x3707); }
  StatusOr<std::string> GetLongPathname() const { return GetString(0x370D); }
  // The attachment's data (0x3701).
  StatusOr<HeapOnNodeDataStream> GetDataStream() const;
  StatusOr<std::unique_ptr<ioutils::View>> NewReadSeeker() const;
};

// One item of a folder.
class Message {
 public:
  const File* pst = nullptr;
  FolderPtr parent;
  size_t index = 0;  // the row in the folder's contents table
  uint64_t nid = 0;
  std::vector<ContextItem> property_context;
  std::vector<SLEntry> subnode_descriptors;

  // `where`, here and below: the caller's position, for code-page notices.
  std::string Name(const SourcePos& where = SourcePos::Current()) const;
  std::string Path(const SourcePos& where = SourcePos::Current()) const;
  // The property's bytes (from the heap or a subnode).
  StatusOr<std::string> GetMessageBytes(uint16_t id) const;
  // The property as text: UTF-16 types as UTF-16LE, 8-bit string types in
  // the message's code page, other types by the UTF-16 guess, else the code
  // page.
  StatusOr<std::string> GetMessageString(
      uint16_t id, const SourcePos& where = SourcePos::Current()) const;
  // The code page from 0x3FFD, 0x66C3 or 0x3FDE; UTF-8 (with an INFO notice)
  // when none is set or the table lacks it.
  Encoding GetMessageEncoding(const SourcePos& where = SourcePos::Current()) const;
  // `bytes` of property type `type` as text, as GetMessageString does.
  StatusOr<std::string> DecodeString(
      std::string_view bytes, PropertyType type,
      const SourcePos& where = SourcePos::Current()) const;

  // Empty on any failure.
  std::string GetString(uint16_t id,
                        const SourcePos& where = SourcePos::Current()) const;
  StatusOr<int64_t> GetInteger(uint16_t id) const;
  std::string GetSubject(const SourcePos& where = SourcePos::Current()) const {
    return GetString(0x0037, where);
  }
  std::string GetMessageClass(
      const SourcePos& where = SourcePos::Current()) const {
    return GetString(0x001A, where);
  }
  std::string GetHeaders(const SourcePos& where = SourcePos::Current()) const {
    return GetString(0x007D, where);
  }
  std::string GetBCC(const SourcePos& where = SourcePos::Current()) const;
  std::string GetBody(const SourcePos& where = SourcePos::Current()) const {
    return GetString(0x1000, where);
  }
  // Empty on any failure; see GetBodyHTMLText.
  std::string GetBodyHTML(const SourcePos& where = SourcePos::Current()) const;
  // The HTML body (0x1013). An 8-bit or binary body is decoded with the
  // Internet code page (0x3FDE), else the message code page (0x3FFD), else
  // the store's. Errors: "could not find property entry", read errors.
  StatusOr<std::string> GetBodyHTMLText(
      const SourcePos& where = SourcePos::Current()) const;
  // The decompressed RTF body (0x1009), at most `max_bytes` long. Errors:
  // "could not find property entry", read errors, DecompressRTF's errors.
  StatusOr<std::string> GetBodyRTF(uint64_t max_bytes = kMaxRTFBytes) const;
  EmailInfo GetEmailInfo(const SourcePos& where = SourcePos::Current()) const;
  // Contact and appointment summaries; like GetEmailInfo they never fail: an
  // absent or unreadable property (or a named property the map does not
  // know) leaves its field empty or zero.
  ContactInfo GetContactInfo(
      const SourcePos& where = SourcePos::Current()) const;
  AppointmentInfo GetAppointmentInfo(
      const SourcePos& where = SourcePos::Current()) const;

  StatusOr<std::vector<Row>> GetRecipientsTableContext() const;
  StatusOr<size_t> GetRecipientsCount() const;
  StatusOr<std::vector<Recipient>> GetRecipients(
      const SourcePos& where = SourcePos::Current()) const;
  StatusOr<std::vector<Row>> GetAttachmentsTableContext() const;
  StatusOr<size_t> GetAttachmentsCount() const;
  StatusOr<bool> HasAttachments() const;
  StatusOr<Attachment> GetAttachment(
      size_t position, const SourcePos& where = SourcePos::Current()) const;
  StatusOr<std::vector<Attachment>> GetAttachments(
      const SourcePos& where = SourcePos::Current()) const;

 private:
  StatusOr<Attachment> OpenAttachment(const Row& row,
                                      const SourcePos& where) const;
  // Read the recipient or attachment table into its member unless kept.
  Status LoadRecipients() const;
  Status LoadAttachments() const;
  mutable std::vector<Row> recipients_;   // kept once read non-empty
  mutable std::vector<Row> attachments_;  // kept once read non-empty
};

// Joins file-path elements with "/" and cleans the result lexically.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_PST_H_

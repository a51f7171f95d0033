/*
 * Presents a PST file as folders, messages, recipients and attachments, whose values are looked up
 * by numeric id in the property lists read for them. File::Open sets up the reader, the name map
 * and the root folder; folders then find their tables at fixed NID offsets from their own, and
 * messages find theirs among their subnodes. Text is decoded by its declared type, then by a
 * UTF-16 guess, then by a code page. Objects hold a non-owning pointer to the File, so it must
 * outlive them, while a parent folder is kept alive by its children.
 */
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <set>

#include "testing/fennick/common/archive/pst/errors.h"
#include "testing/fennick/common/archive/pst/pst.h"
#include "util/gofmt/format.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

// Shared by every File of the process. It is atomic so that the logger can be swapped while other
// threads post notices.
std::atomic<InfoLogger> g_info_logger{nullptr};

// Many files store strings with their terminating NUL; it is not text.
std::string TrimNul(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Decodes bytes by their property type: UTF-16 types as UTF-16LE, 8-bit
// string types in `enc`, anything else by the UTF-16 guess, else `enc`.
StatusOr<std::string> DecodeTyped(std::string_view bytes, PropertyType type, const Encoding& enc) {
  if (type == kPropString) return TrimNul(DecodeUTF16(bytes));
  if (type != kPropString8 && LooksLikeUTF16(bytes)) return TrimNul(DecodeUTF16(bytes));
  ASSIGN_OR_RETURN(std::string text, DecodeCharset(bytes, enc.name));
  return TrimNul(std::move(text));
}

// Resolves a slash-separated path by its text alone. "a//b/../c" gives "a/c", "/../a" gives "/a"
// because nothing lies above the root, and an empty result becomes ".".
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that a final part of length zero is still handled; `i` then moves
  // past the end and stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // A ".." that was kept cannot be cancelled by the next one: "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The first code page of `ids` set on `items` that the table knows; the
// ones it lacks are noticed on the way.
const Encoding* CodePageOf(const File& file, std::span<const ContextItem> items,
                           std::initializer_list<uint16_t> ids,
                           const SourcePos& where) {
  // The order of `ids` is the order of preference. A code page missing from the table does not end
  // the search, so a later id can still supply a usable one.
  for (uint16_t id : ids) {
    const ContextItem* cp = FindItem(items, id);
    if (cp == nullptr) continue;
    const int code_page = static_cast<int32_t>(cp->value_hnid);
    if (const Encoding* e = FindEncoding(code_page)) return e;
    file.Notice(fmt::Sprintf("Unsupported encoding (%d), defaulting to UTF-8.",
                             code_page),
                where);
  }
  return nullptr;
}

// Reads the value from `value_hnid`, not from `data`, and as signed 32 bits: 0xFFFFFFFF gives -1.
// Use it for small fixed-size types only, since for others that field holds an id.
StatusOr<int64_t> IntegerOf(std::span<const ContextItem> items, uint16_t id) {
  const ContextItem* i = FindItem(items, id);
  if (i == nullptr) return ErrPropertyNotFound();
  return static_cast<int64_t>(static_cast<int32_t>(i->value_hnid));
}

}  // namespace

void SetInfoLogger(InfoLogger logger) { g_info_logger.store(logger); }

// Empty parts are handled first because Clean would turn them into ".": two empty strings join to
// an empty string. A slash inside either part acts as a separator.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

// The name map and the root folder are read through the reader, so it comes first, and a failure
// in any of the three fails the open.
StatusOr<std::unique_ptr<File>> File::Open(std::shared_ptr<ioutils::SizedReaderAt> file) {
  std::unique_ptr<File> f(new File());
  ASSIGN_OR_RETURN(f->reader_, Reader::Open(std::move(file)));
  ASSIGN_OR_RETURN(f->names_, ReadNameToIDMap(*f->reader_));
  const NodeEntry* root = f->reader_->GetNodeNode(kNIDRootFolder);
  if (root == nullptr) return ErrRootNotFound();
  auto folder = std::make_shared<Folder>();
  // Stays valid after the return, since moving the unique_ptr does not move the File it owns.
  folder->pst = f.get();
  folder->nid = kNIDRootFolder;
  folder->display_name = "ROOT_FOLDER";
  // Set by hand, as the root has no table row to take it from. It makes a missing hierarchy table
  // an error in GetSubFolders instead of an empty list.
  folder->has_sub_folders = true;
  ASSIGN_OR_RETURN(folder->property_context,
                   GetPropertyContextFromBlockID(*f->reader_, root->bid_data));
  f->root_ = std::move(folder);
  // A store whose properties cannot be read keeps the default; opening the
  // file does not depend on it.
  if (const NodeEntry* store = f->reader_->GetNodeNode(kNIDMessageStore)) {
    StatusOr<std::vector<ContextItem>> pc =
        GetPropertyContextFromBlockID(*f->reader_, store->bid_data);
    if (pc.ok()) {
      for (uint16_t id :
           {uint16_t{0x3FFD}, uint16_t{0x66C3}, uint16_t{0x3FDE}}) {
        const ContextItem* cp = FindItem(*pc, id);
        if (cp == nullptr) continue;
        if (const Encoding* e =
                FindEncoding(static_cast<int32_t>(cp->value_hnid))) {
          f->store_encoding_ = *e;
        }
        // The first property present decides. If the table does not know its code page, the
        // default encoding stays and the later ids are not tried.
        break;
      }
    }
  }
  return f;
}

// Passes each distinct text to the logger once per File, with the position of its first use. A
// text posted while no logger is set counts as posted and is not repeated later.
void File::Notice(const std::string& text, const SourcePos& where) const {
  {
    std::lock_guard lock(notices_mu_);
    if (!notices_.insert(text).second) return;
  }
  // Called after the lock is released, so a logger that itself causes a notice does not deadlock.
  if (InfoLogger l = g_info_logger.load()) l(text, where);
}

StatusOr<std::unique_ptr<File>> File::OpenFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto f, ioutils::FileReaderAt::Open(path));
  return Open(std::make_shared<ioutils::ChunkCachedReaderAt>(
      std::shared_ptr<ioutils::SizedReaderAt>(std::move(f))));
}

StatusOr<std::string> File::GetMessageStoreName() const {
  const NodeEntry* n = reader_->GetNodeNode(kNIDMessageStore);
  if (n == nullptr) return ErrStoreNotFound();
  ASSIGN_OR_RETURN(std::vector<ContextItem> pc, GetPropertyContextFromBlockID(*reader_, n->bid_data));
  // No subnodes are passed, so a name kept outside the heap ends in the subnode error.
  ASSIGN_OR_RETURN(std::string bytes, GetPropBytes(*reader_, pc, {}, 0x3001));
  const ContextItem* item = FindItem(pc, 0x3001);
  // `item` cannot be null here, because GetPropBytes has just found the same id in the same list.
  if (item->property_type == kPropString || LooksLikeUTF16(bytes)) return DecodeUTF16(bytes);
  return bytes;
}

StatusOr<MessageStore> File::GetMessageStore() const {
  ASSIGN_OR_RETURN(std::string name, GetMessageStoreName());
  return MessageStore{std::move(name)};
}

// Climbs to the root, whose name leads the path: a folder "Inbox" directly below it gives
// "ROOT_FOLDER/Inbox".
std::string Folder::Path() const {
  if (parent == nullptr) return display_name;
  return JoinPath(parent->Path(), display_name);
}

StatusOr<std::vector<FolderPtr>> Folder::GetSubFolders() const {
  std::vector<FolderPtr> out;
  const Reader& r = pst->reader();
  // A folder's tables share its node index and differ in the type held in the low five bits.
  // Folder 0x8022 (type 2) has its hierarchy table at 0x802D (type 0x0D).
  const NodeEntry* n = r.GetNodeNode(nid + 11);
  // A missing table is normal for a folder without subfolders, but an error for one whose row says
  // it has some.
  if (n == nullptr && !has_sub_folders) return out;
  if (n == nullptr) return ErrNodeNotFound();
  const BlockEntry* b = r.GetBlockNode(n->bid_data);
  if (b == nullptr) return ErrNodeNotFound();
  ASSIGN_OR_RETURN(HeapOnNode hn, NewHeapOnNodeFromNode(r, *b));
  // Read with the table's subnodes: a large hierarchy table keeps its rows
  // in a subnode, as a contents table does.
  ASSIGN_OR_RETURN(std::vector<SLEntry> subs, r.GetSubnodeEntries(n->bid_sub));
  ASSIGN_OR_RETURN(std::vector<Row> rows, GetTableContext(r, hn, subs, 0xFFFF));
  // Needs this folder to be owned by a shared_ptr already, as those made by Open and by this
  // method are. A Folder on the stack would throw here.
  FolderPtr self = shared_from_this();
  for (const Row& row : rows) {
    auto f = std::make_shared<Folder>();
    f->pst = pst;
    f->parent = self;
    // Rows hold only the cells that are present, so a field without a cell keeps its default.
    for (const ContextItem& item : row) {
      switch (item.property_id) {
        case 0x3001:
          if (item.property_type == kPropString || LooksLikeUTF16(item.data)) {
            f->display_name = DecodeUTF16(item.data);
          } else {
            ASSIGN_OR_RETURN(
                f->display_name,
                DecodeCharset(item.data, pst->StoreEncoding().name));
          }
          break;
        case 0x3602:
          f->message_count = static_cast<int32_t>(item.value_hnid);
          break;
        case 0x3603:
          f->unread_count = static_cast<int32_t>(item.value_hnid);
          break;
        case 0x360A:
          f->has_sub_folders = item.value_hnid == 1;
          break;
        case 0x67F2:
          f->nid = item.value_hnid;
          break;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

StatusOr<std::vector<Row>> Folder::GetMessageTableContext() const {
  const Reader& r = pst->reader();
  // The contents table, by the same arithmetic: folder 0x8022 has it at 0x802E (type 0x0E).
  const NodeEntry* n = r.GetNodeNode(nid + 12);
  if (n == nullptr) return ErrNodeNotFound();
  const BlockEntry* b = r.GetBlockNode(n->bid_data);
  if (b == nullptr) return ErrNodeNotFound();
  ASSIGN_OR_RETURN(HeapOnNode hn, NewHeapOnNodeFromNode(r, *b));
  ASSIGN_OR_RETURN(std::vector<SLEntry> subs, r.GetSubnodeEntries(n->bid_sub));
  // Leaves out the columns before 0x67F2, the row's node id, which is the one cell GetMessages
  // uses.
  return GetTableContext(r, hn, subs, 0x67F2);
}

// A table that cannot be read fails the whole call, while a single message that cannot be read is
// skipped and, if `problems` is given, reported there with its row and id. With a null `problems`
// the skipped messages go unreported.
StatusOr<std::vector<Message>> Folder::GetMessages(std::vector<ItemProblem>* problems) const {
  std::vector<Message> out;
  // Search folders (NID type 3) and folders whose row gave a count of zero return early, without
  // their table being touched.
  if (NIDType(nid) == 3 || message_count == 0) return out;
  ASSIGN_OR_RETURN(std::vector<Row> rows, GetMessageTableContext());
  const Reader& r = pst->reader();
  FolderPtr self = shared_from_this();
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const ContextItem& item : rows[i]) {
      if (item.property_id != 0x67F2) continue;
      const uint64_t id = item.value_hnid;
      if (NIDType(id) != 4) continue;  // associated and other non-mail rows
      auto fail = [&](Status s) {
        if (problems != nullptr) problems->push_back({Path(), i, id, std::move(s)});
      };
      const NodeEntry* n = r.GetNodeNode(id);
      if (n == nullptr) {
        fail(ErrNodeNotFound());
        continue;
      }
      Message m;
      m.pst = pst;
      m.parent = self;
      // The row number, not the position in `out`. Names built from it do not shift when an
      // earlier row is skipped.
      m.index = i;
      m.nid = id;
      StatusOr<std::vector<ContextItem>> pc = GetPropertyContextFromBlockID(r, n->bid_data);
      if (!pc.ok()) {
        fail(pc.status());
        continue;
      }
      StatusOr<std::vector<SLEntry>> subs = r.GetSubnodeEntries(n->bid_sub);
      if (!subs.ok()) {
        fail(subs.status());
        continue;
      }
      // Moved in only after both reads succeeded, so a message in the result has its properties
      // and its subnode list.
      m.property_context = std::move(*pc);
      m.subnode_descriptors = std::move(*subs);
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Visits a folder before its subfolders, depth first. A subfolder list that cannot be read ends
// that branch only; the walk goes on with its siblings.
void WalkFolders(const File& file, const std::function<void(const FolderPtr&, int)>& visit,
                 const std::function<void(const WalkProblem&)>& problem, int max_depth) {
  std::set<uint32_t> seen;
  std::function<void(const FolderPtr&, int)> walk = [&](const FolderPtr& f, int depth) {
    visit(f, depth);
    StatusOr<std::vector<FolderPtr>> subs = f->GetSubFolders();
    if (!subs.ok()) {
      problem({f->Path(), fmt::Errorf("reading the subfolders of %q: %w", f->Path(), subs.status())});
      return;
    }
    for (const FolderPtr& s : *subs) {
      // Without this check a table that lists one of its own ancestors would make the walk circle.
      // The root is entered below, before the walk starts, for the same reason.
      if (!seen.insert(s->nid).second) {
        problem({f->Path(), fmt::Errorf("folder %#x (%q) is listed again under %q; skipped", s->nid,
                                        s->display_name, f->Path())});
        continue;
      }
      // The root has depth 0, so with `max_depth` 2 its children and grandchildren are visited and
      // the level below is reported. The limit also bounds the recursion.
      if (depth + 1 > max_depth) {
        problem({f->Path(), fmt::Errorf("folder %q nests deeper than %d levels; skipped",
                                        s->Path(), max_depth)});
        continue;
      }
      walk(s, depth + 1);
    }
  };
  seen.insert(file.Root()->nid);
  walk(file.Root(), 0);
}

// Message.

std::string Message::Name(const SourcePos& where) const {
  // Three classes are named by their row, so index 42 of a note gives "message000042". Other
  // classes use the display name, then the subject, and the result may be empty when neither can
  // be read.
  const std::string cls = GetMessageClass(where);
  if (cls == "IPM.Note") return fmt::Sprintf("message%06d", index);
  if (cls == "IPM.Contact") return fmt::Sprintf("contact%06d", index);
  if (cls == "IPM.Appointment") return fmt::Sprintf("appointment%06d", index);
  std::string name = GetString(0x3001, where);
  return name.empty() ? GetSubject(where) : name;
}

std::string Message::Path(const SourcePos& where) const {
  if (parent == nullptr) return Name(where);
  return JoinPath(parent->Path(), Name(where));
}

StatusOr<std::string> Message::GetMessageBytes(uint16_t id) const {
  return GetPropBytes(pst->reader(), property_context, subnode_descriptors, id);
}

// Takes the first of three properties that is present and judges that one alone: an unknown code
// page leads to UTF-8, not to the next property. CodePageOf does go on to the next.
Encoding Message::GetMessageEncoding(const SourcePos& where) const {
  const ContextItem* cp = FindItem(property_context, 0x3FFD);
  if (cp == nullptr) cp = FindItem(property_context, 0x66C3);
  if (cp == nullptr) cp = FindItem(property_context, 0x3FDE);
  if (cp == nullptr) {
    pst->Notice("Failed to find message encoding, defaulting to UTF-8.", where);
    return Encoding{};
  }
  const int code_page = static_cast<int32_t>(cp->value_hnid);
  if (const Encoding* e = FindEncoding(code_page)) return *e;
  pst->Notice(fmt::Sprintf("Unsupported encoding (%d), defaulting to UTF-8.",
                           code_page),
              where);
  return Encoding{};
}

StatusOr<std::string> Message::DecodeString(std::string_view bytes,
                                            PropertyType type,
                                            const SourcePos& where) const {
  // Settled before the message encoding is asked for, so UTF-16 text does not cause a notice about
  // a missing or unknown code page.
  if (type == kPropString || (type != kPropString8 && LooksLikeUTF16(bytes))) {
    return TrimNul(DecodeUTF16(bytes));
  }
  return DecodeTyped(bytes, type, GetMessageEncoding(where));
}

StatusOr<std::string> Message::GetMessageString(uint16_t id,
                                                const SourcePos& where) const {
  ASSIGN_OR_RETURN(std::string bytes, GetMessageBytes(id));
  // The lookup cannot give null, since GetMessageBytes succeeded for this id just above.
  return DecodeString(bytes, FindItem(property_context, id)->property_type,
                      where);
}

// Turns every failure into an empty string. Use GetMessageString where an absent property must be
// told from an empty one.
std::string Message::GetString(uint16_t id, const SourcePos& where) const {
  StatusOr<std::string> s = GetMessageString(id, where);
  return s.ok() ? *s : std::string();
}

StatusOr<std::string> Message::GetBodyHTMLText(const SourcePos& where) const {
  ASSIGN_OR_RETURN(std::string bytes, GetMessageBytes(0x1013));
  const PropertyType type = FindItem(property_context, 0x1013)->property_type;
  // The same early test as in DecodeString, so that UTF-16 bodies cause no code page notices.
  if (type == kPropString || (type != kPropString8 && LooksLikeUTF16(bytes))) {
    return TrimNul(DecodeUTF16(bytes));
  }
  // The Internet code page is the one the HTML was written in; the message
  // code page may name the sender's system instead.
  const Encoding* e =
      CodePageOf(*pst, property_context, {0x3FDE, 0x3FFD}, where);
  // Falls back to the encoding of the store, where other strings of the message fall back to
  // UTF-8.
  return DecodeTyped(bytes, type, e != nullptr ? *e : pst->StoreEncoding());
}

std::string Message::GetBodyHTML(const SourcePos& where) const {
  StatusOr<std::string> s = GetBodyHTMLText(where);
  return s.ok() ? *s : std::string();
}

// `max_bytes` is given to the decompressor only; the compressed bytes are read in full before it.
StatusOr<std::string> Message::GetBodyRTF(uint64_t max_bytes) const {
  ASSIGN_OR_RETURN(std::string compressed, GetMessageBytes(0x1009));
  return DecompressRTF(compressed, max_bytes);
}

StatusOr<int64_t> Message::GetInteger(uint16_t id) const { return IntegerOf(property_context, id); }

std::string Message::GetBCC(const SourcePos& where) const {
  std::string bcc = GetString(0x0072, where);
  // The second property is tried when the first is absent, unreadable or empty.
  return bcc.empty() ? GetString(0x0E02, where) : bcc;
}

// Fields are independent of each other: a string that is absent or unreadable stays empty and an
// absent date is the zero time, with no error for the caller.
EmailInfo Message::GetEmailInfo(const SourcePos& where) const {
  EmailInfo e;
  e.from = GetString(0x0C1F, where);
  e.to = GetString(0x0E04, where);
  e.cc = GetString(0x0E03, where);
  e.bcc = GetString(0x0072, where);
  e.subject = GetString(0x0037, where);
  e.submit_time = GetDate(property_context, 0x0039);
  e.delivery_time = GetDate(property_context, 0x0E06);
  e.creation_time = GetDate(property_context, 0x3007);
  e.last_modified_time = GetDate(property_context, 0x3008);
  e.last_modified_by = GetString(0x3FFA, where);
  return e;
}

ContactInfo Message::GetContactInfo(const SourcePos& where) const {
  ContactInfo c;
  c.display_name = GetString(0x3001, where);
  c.first_name = GetString(0x3A06, where);
  c.last_name = GetString(0x3A11, where);
  c.company = GetString(0x3A16, where);
  c.job_title = GetString(0x3A17, where);
  c.business_home_page = GetString(0x3A51, where);
  c.business_phone = GetString(0x3A08, where);
  c.business_fax = GetString(0x3A24, where);
  c.home_phone = GetString(0x3A09, where);
  c.home_fax = GetString(0x3A25, where);
  c.fax_primary = GetString(0x3A23, where);
  // The e-mail addresses are named properties, whose ids differ from file to file, so they are
  // looked up by set and name. A file without the mapping leaves the field empty.
  const NameToIDMap& names = pst->name_to_id_map();
  if (auto id = names.GetPropertyID(0x8083, kPSETIDAddress); id.ok())
    c.email1 = GetString(*id, where);
  if (auto id = names.GetPropertyID(0x8093, kPSETIDAddress); id.ok())
    c.email2 = GetString(*id, where);
  return c;
}

AppointmentInfo Message::GetAppointmentInfo(const SourcePos& where) const {
  AppointmentInfo a;
  a.topic = GetString(0x0070, where);
  const NameToIDMap& names = pst->name_to_id_map();
  // Start, end, location and attendees are named properties too. The id found is valid for this
  // file only and must not be kept for use with another.
  if (auto id = names.GetPropertyID(0x820D, kPSETIDAppointment); id.ok()) {
    a.start_time = GetDate(property_context, *id);
  }
  if (auto id = names.GetPropertyID(0x820E, kPSETIDAppointment); id.ok()) {
    a.end_time = GetDate(property_context, *id);
  }
  if (auto id = names.GetPropertyID(0x8208, kPSETIDAppointment); id.ok()) {
    a.location = GetString(*id, where);
  }
  if (auto id = names.GetPropertyID(0x8238, kPSETIDAppointment); id.ok()) {
    a.attendees = GetString(*id, where);
  }
  return a;
}

// Fills `recipients_` on first use. Emptiness means "not loaded", so a table without rows is read
// again on each call. Nothing here locks, so threads sharing a Message must take turns.
Status Message::LoadRecipients() const {
  if (!recipients_.empty()) return Status();
  ASSIGN_OR_RETURN(recipients_, GetTableContextFromSubnodeID(pst->reader(), subnode_descriptors,
                                                             kNIDRecipientTable));
  return Status();
}

// Returns a copy of the kept rows. A message without a recipient table gives the subnode error
// here, whereas GetRecipientsCount gives 0.
StatusOr<std::vector<Row>> Message::GetRecipientsTableContext() const {
  RETURN_IF_ERROR(LoadRecipients());
  return recipients_;
}

StatusOr<size_t> Message::GetRecipientsCount() const {
  // The kept table is counted, not copied.
  Status loaded = LoadRecipients();
  // A message without this subnode has no recipients, which is a valid state; other errors are
  // passed on.
  if (loaded.Is(ErrSubnodeNotFound())) return size_t{0};
  if (!loaded.ok()) return loaded;
  return recipients_.size();
}

StatusOr<std::vector<Recipient>> Message::GetRecipients(
    const SourcePos& where) const {
  // Also loads `recipients_`, which the loop below depends on.
  ASSIGN_OR_RETURN(size_t count, GetRecipientsCount());
  std::vector<Recipient> out;
  if (count == 0) return out;
  // Resolved once for all rows, and after the empty check, so a message without recipients causes
  // no encoding notice.
  Encoding enc = GetMessageEncoding(where);
  for (const Row& row : recipients_) out.push_back(Recipient{pst, enc, row});
  return out;
}

// Works as LoadRecipients does, including the repeated read of an empty table and the lack of
// locking.
Status Message::LoadAttachments() const {
  if (!attachments_.empty()) return Status();
  ASSIGN_OR_RETURN(attachments_, GetTableContextFromSubnodeID(pst->reader(), subnode_descriptors,
                                                              kNIDAttachmentTable));
  return Status();
}

StatusOr<std::vector<Row>> Message::GetAttachmentsTableContext() const {
  RETURN_IF_ERROR(LoadAttachments());
  return attachments_;
}

StatusOr<size_t> Message::GetAttachmentsCount() const {
  Status loaded = LoadAttachments();
  if (loaded.Is(ErrSubnodeNotFound())) return size_t{0};
  if (!loaded.ok()) return loaded;
  return attachments_.size();
}

// Tests the has-attachments bit of the message flags without opening the table: flags 0x11 give
// true, 0x01 false. Absent flags are an error, not false.
StatusOr<bool> Message::HasAttachments() const {
  ASSIGN_OR_RETURN(int64_t flags, GetInteger(0x0E07));
  return (flags & 0x10) != 0;
}

// Goes from the table row to the attachment's subnode, and from there to its heap and properties.
// The row supplies nothing but the node id.
StatusOr<Attachment> Message::OpenAttachment(const Row& row,
                                             const SourcePos& where) const {
  uint64_t id = 0;
  for (const ContextItem& i : row) {
    if (i.property_id == 0x67F2) {
      id = i.value_hnid;
      break;
    }
  }
  const SLEntry* e = nullptr;
  for (const SLEntry& s : subnode_descriptors) {
    // The cell holds 32 bits, so only the low half of the NID is compared.
    if (static_cast<uint32_t>(s.nid) == static_cast<uint32_t>(id)) {
      e = &s;
      break;
    }
  }
  if (e == nullptr) return ErrSubnodeNotFound();
  const Reader& r = pst->reader();
  ASSIGN_OR_RETURN(HeapOnNode hn, NewHeapOnNodeFromSubnode(r, *e));
  Attachment a;
  a.pst = pst;
  a.encoding = GetMessageEncoding(where);
  // Stored as text, so the attachment can build its own path later without the Message.
  a.message_path = Path(where);
  ASSIGN_OR_RETURN(a.property_context, GetPropertyContext(r, hn));
  // These are the attachment's own subnodes, not the message's; its external values, such as large
  // contents, are looked up in them.
  ASSIGN_OR_RETURN(a.subnode_descriptors, r.GetSubnodeEntries(e->bid_sub));
  return a;
}

// `position` counts table rows from zero. The flag is asked first, so a message without it gives
// the "no attachments" error whatever the position.
StatusOr<Attachment> Message::GetAttachment(size_t position,
                                            const SourcePos& where) const {
  ASSIGN_OR_RETURN(bool has, HasAttachments());
  if (!has) return ErrNoAttachments();
  ASSIGN_OR_RETURN(std::vector<Row> rows, GetAttachmentsTableContext());
  if (position >= rows.size()) {
    return Status::New(
        fmt::Sprintf("invalid attachment number, there are only %d attachments", rows.size()));
  }
  return OpenAttachment(rows[position], where);
}

// With the flag unset the list is empty and the table is not read. The first attachment that fails
// ends the call and discards those already opened, unlike GetMessages, which skips and goes on.
StatusOr<std::vector<Attachment>> Message::GetAttachments(
    const SourcePos& where) const {
  ASSIGN_OR_RETURN(bool has, HasAttachments());
  std::vector<Attachment> out;
  if (!has) return out;
  RETURN_IF_ERROR(LoadAttachments());
  for (const Row& row : attachments_) {
    ASSIGN_OR_RETURN(Attachment a, OpenAttachment(row, where));
    out.push_back(std::move(a));
  }
  return out;
}

// Recipient.

StatusOr<std::string> Recipient::GetString(uint16_t id) const {
  // A table row has no subnodes of its own to pass, so a cell still marked external fails with the
  // subnode error.
  ASSIGN_OR_RETURN(std::string bytes, GetPropBytes(pst->reader(), table_context, {}, id));
  return DecodeTyped(bytes, FindItem(table_context, id)->property_type, encoding);
}

StatusOr<int64_t> Recipient::GetInteger(uint16_t id) const { return IntegerOf(table_context, id); }

// The second property is used when the first fails, not when it is merely empty. If both fail, the
// caller sees the error of the second.
StatusOr<std::string> Recipient::GetDisplayname() const {
  StatusOr<std::string> name = GetString(0x3001);
  if (name.ok()) return name;
  return GetString(0x5FF6);
}

StatusOr<std::string> Recipient::GetSMTPAddress() const {
  ASSIGN_OR_RETURN(std::string type, GetAddressType());
  // For type "EX" property 0x3003 holds a directory name, not an SMTP address, so 0x39FE is read
  // instead.
  return type == "EX" ? GetString(0x39FE) : GetString(0x3003);
}

// All or nothing: the first value that cannot be read fails the call, unlike
// Message::GetContactInfo, which leaves gaps.
StatusOr<RecipientInfo> Recipient::GetInfo() const {
  RecipientInfo info;
  ASSIGN_OR_RETURN(info.display_name, GetDisplayname());
  ASSIGN_OR_RETURN(info.address, GetString(0x3003));
  ASSIGN_OR_RETURN(info.address_type, GetString(0x3002));
  ASSIGN_OR_RETURN(info.smtp_address, GetSMTPAddress());
  return info;
}

// Attachment.

StatusOr<std::string> Attachment::GetString(uint16_t id) const {
  ASSIGN_OR_RETURN(std::string bytes,
                   GetPropBytes(pst->reader(), property_context, subnode_descriptors, id));
  return DecodeTyped(bytes, FindItem(property_context, id)->property_type, encoding);
}

StatusOr<int64_t> Attachment::GetInteger(uint16_t id) const {
  return IntegerOf(property_context, id);
}

std::string Attachment::Name() const {
  // Tries the long file name, the short one, then the display name. The first that can be read
  // wins, even if it is empty.
  for (uint16_t id : {uint16_t{0x3707}, uint16_t{0x3704}, uint16_t{0x3001}}) {
    StatusOr<std::string> s = GetString(id);
    if (s.ok()) return *s;
  }
  return "";
}

std::string Attachment::Path() const {
  if (message_path.empty()) return Name();
  return JoinPath(message_path, Name());
}

// The size recorded in the properties, with 0 for an absent one. It is not measured from the
// contents, so take the length from GetDataStream when reading.
int64_t Attachment::GetObjSize() const {
  StatusOr<int64_t> s = GetInteger(0x0E20);
  return s.ok() ? *s : 0;
}

AttachmentInfo Attachment::GetInfo() const { return {Name(), GetObjSize()}; }

// External contents come back as a stream over the file's blocks, without being loaded here;
// contents held in the heap are served from the item's `data`.
StatusOr<HeapOnNodeDataStream> Attachment::GetDataStream() const {
  const ContextItem* item = FindItem(property_context, 0x3701);
  if (item == nullptr) return ErrPropertyNotFound();
  const Reader& r = pst->reader();
  if (item->external) {
    for (const SLEntry& e : subnode_descriptors) {
      if (static_cast<uint32_t>(e.nid) != item->value_hnid) continue;
      const BlockEntry* b = r.GetBlockNode(e.bid_data);
      // A subnode without a data block of its own falls back to the top-level node with the same
      // NID, as NewHeapOnNodeFromSubnode does.
      if (b == nullptr) b = r.GetDataNode(e.nid);
      if (b == nullptr) return ErrNodeNotFound();
      return r.NewDataStream(*b);
    }
    return ErrSubnodeNotFound();
  }
  HeapOnNodeDataStream s;
  s.rat = std::make_shared<ioutils::BytesReaderAt>(item->data);
  s.size = item->data.size();
  return s;
}

StatusOr<std::unique_ptr<ioutils::View>> Attachment::NewReadSeeker() const {
  ASSIGN_OR_RETURN(HeapOnNodeDataStream s, GetDataStream());
  // The qualifier is needed because the member of the same name hides the free function inside
  // this class.
  return pst::NewReadSeeker(s);
}

}  // namespace qcm::testing::fennick::common::archive::pst

#include "migrate/pstreader/pstreader.h"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

#include "absl/strings/escaping.h"
#include "apps/security/cse/addrnorm/addrnorm.h"
#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/fixedwidth/fixedwidth.h"
#include "testing/fennick/common/archive/pst/errors.h"
#include "testing/fennick/common/archive/pst/ids.h"
#include "util/gofmt/format.h"
#include "util/mail/address.h"
#include "util/mail/message.h"

namespace qcm::migrate::pstreader {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace fixedwidth = ::qcm::apps::security::cse::fixedwidth;
using message::Body;
using message::Header;
using message::Message;
using message::OrError;

constexpr std::string_view kPersonalFolders = "Top of Personal Folders";
constexpr std::string_view kInformationStore = "Top of Information Store";
// Deeper folder trees are refused: the walk recurses once per level.
constexpr int kMaxFolderDepth = 64;

constexpr uint32_t kFlagRead = 0x01;
constexpr uint32_t kFlagUnsent = 0x08;
constexpr uint32_t kFlagFromMe = 0x20;

const Status& DuplicateMarker() {
  static const Status* s = new Status(Status::New("Duplicate message"));
  return *s;
}

const Status& FolderAgain() {
  static const Status* s = new Status(
      Status::New("folder listed again (below itself or another parent); "
                  "it is walked once"));
  return *s;
}

bool IsMailClass(std::string_view c) {
  return c == "IPM.Note" || c == "IPM.Note.SMIME" ||
         c == "IPM.Note.SMIME.MultipartSigned";
}

const pst::ContextItem* Flags(const pst::Message& item) {
  return pst::FindItem(item.property_context, 0x0E07);
}

Status NoFlags(const pst::Message& item, std::string_view file) {
  return msg::Errorf(msg::M2112, std::string(file), internal::MessageID(item),
                     "GetMessageFlags", pst::ErrPropertyNotFound());
}

// The Base64Lines text of all of `data`, read in chunks.
StatusOr<std::string> Base64LinesOf(pst::ioutils::View& data) {
  const int64_t size = data.Size();
  std::string out;
  out.reserve(
      Base64LinesSize(static_cast<uint64_t>(std::max<int64_t>(size, 0))));
  // Whole lines per chunk: every chunk but the last ends a line, so the
  // chunks' texts join with one break.
  std::string chunk(57 * 1024, '\0');
  for (int64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(size - at, static_cast<int64_t>(chunk.size())));
    RETURN_IF_ERROR(pst::ioutils::ReadFullAt(
        data, std::span(reinterpret_cast<uint8_t*>(chunk.data()), n), at));
    if (at > 0) out += "\r\n";
    fixedwidth::AppendBase64Lines(std::string_view(chunk.data(), n), 76, "\r\n",
                                  &out);
    at += static_cast<int64_t>(n);
  }
  out += "\r\n";
  return out;
}

// An item's bodies, read once with their errors.
class MessageBodies : public internal::BodyTextProvider {
 public:
  std::string GetBody() const override { return plain; }
  std::string GetBodyHTML() const override { return html; }
  const std::string* EncodedBody() const override { return plain_encoded; }
  std::string plain, html;
  const std::string* plain_encoded = nullptr;
};

// A text property's value; "" when the item has none, an error when it has
// one that cannot be read.
StatusOr<std::string> ReadText(const StatusOr<std::string>& read,
                               const pst::Message& item, std::string_view file,
                               const char* action) {
  if (read.ok()) return *read;
  if (read.status().Is(pst::ErrPropertyNotFound())) return std::string();
  return msg::Errorf(msg::M2112, std::string(file), internal::MessageID(item),
                     action, read.status());
}

// The text part of an item that has only a compressed RTF body: the HTML
// or plain text it wraps (none when that is empty), else the RTF itself.
std::optional<message::Body> RTFContent(const std::string& rtf) {
  pst::RTFBody inner = pst::DeEncapsulateRTF(rtf);
  if (inner.kind != pst::RTFKind::kRTF && inner.text.empty())
    return std::nullopt;
  if (inner.kind == pst::RTFKind::kHTML)
    return PrintableContent("text/html", inner.text);
  if (inner.kind == pst::RTFKind::kText)
    return PrintableContent("text/plain", inner.text);
  // RTF is not UTF-8 text and \bin runs hold raw bytes: carried byte for
  // byte.
  Body b;
  b.text = Base64Lines(rtf);
  b.header.Set("Content-Type", "text/rtf");
  b.header.Set("Content-Transfer-Encoding", "base64");
  return b;
}

// Stored header values pass through unchanged except for bytes that could
// end a field: a lone CR or a NUL left inside a value by the parser.
void CleanHeader(Header& h) {
  for (auto& [name, values] : h.mutable_fields()) {
    for (std::string& v : values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        v = CleanFieldValue(v);
    }
  }
}

// The plain text body of an opened item when it is of UTF-16 type and
// already in memory (in the heap, or read ahead): its decoding involves no
// code page, so no notice, and it is not large. Nothing otherwise, and
// nothing when it cannot be read: the build then reads it, and reports.
// Replaces every `from` in `s` by `to` (of the same length).
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + from.size()))
    s.replace(at, from.size(), to);
}

std::optional<internal::PlainBody> PreparePlain(const pst::Message& item) {
  const pst::ContextItem* cell = pst::FindItem(item.property_context, 0x1000);
  if (cell == nullptr || cell->external ||
      cell->property_type != pst::kPropString)
    return std::nullopt;
  StatusOr<std::string> text = item.GetMessageString(0x1000);
  if (!text.ok()) return std::nullopt;
  internal::PlainBody out;
  out.encoded = QuotedPrintable(*text);
  out.text = std::move(*text);
  return out;
}

}  // namespace

namespace internal {

std::string MessageID(const pst::Message& item) {
  StatusOr<std::string> id = item.GetMessageString(0x1035);
  return id.ok() ? *id : std::string();
}

StatusOr<std::string> Owner(const pst::Message& item, std::string_view file) {
  for (pst::FolderPtr f = item.parent; f != nullptr; f = f->parent) {
    const pst::FolderPtr& p = f->parent;
    if (p == nullptr) break;
    if (p->display_name != kPersonalFolders) continue;
    StatusOr<util::mail::Address> a = util::mail::ParseAddress(f->display_name);
    if (!a.ok()) {
      return msg::Errorf(msg::M2115, f->display_name, std::string(file),
                         MessageID(item), f->Path(), a.status());
    }
    return apps::security::cse::addrnorm::Normalize(a->address);
  }
  return msg::Errorf(msg::M2103, std::string(file), MessageID(item),
                     item.Path());
}

std::string NormalizeLabel(std::string_view name) {
  std::string out;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
  };
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && is_space(name[i])) ++i;
    size_t start = i;
    while (i < name.size() && !is_space(name[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

std::vector<std::string> UserFolders(const pst::Message& item) {
  std::vector<std::string> names;
  for (const pst::Folder* f = item.parent.get(); f != nullptr;
       f = f->parent.get()) {
    if (f->display_name == kInformationStore) break;
    names.push_back(f->display_name);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

Labels PathLabels(const pst::Message& item) {
  Labels out;
  std::vector<std::string> names = UserFolders(item);
  if (!names.empty()) {
    const std::string& first = names.front();
    bool label_folder = true;
    if (first == "Inbox") {
      out.system.Add(message::kInbox);
    } else if (first == "Sent Items") {
      out.system.Add(message::kSent);
    } else if (first == "Deleted Items") {
      out.system.Add(message::kTrash);
    } else if (first != "Drafts") {
      label_folder = false;
    }
    if (label_folder) names.erase(names.begin());
  }
  if (!names.empty()) {
    std::string joined;
    for (const std::string& n : names) {
      if (!joined.empty()) joined += '/';
      joined += n;
    }
    out.custom.Add(NormalizeLabel(joined));
  }
  return out;
}

StatusOr<Labels> LabelsOf(const pst::Message& item, std::string_view file,
                          const Labels* path_labels) {
  const pst::ContextItem* flags = Flags(item);
  if (flags == nullptr) return NoFlags(item, file);
  Labels out = path_labels != nullptr ? *path_labels : PathLabels(item);
  if (flags->value_hnid & kFlagUnsent) out.system.Add(message::kDraft);
  if (!(flags->value_hnid & kFlagRead)) out.system.Add(message::kUnread);
  if (flags->value_hnid & kFlagFromMe) out.system.Add(message::kSent);
  return out;
}

StatusOr<bool> IsOutbound(const pst::Message& item, std::string_view file) {
  const pst::ContextItem* flags = Flags(item);
  if (flags == nullptr) return NoFlags(item, file);
  if (flags->value_hnid & kFlagUnsent) return true;
  for (const pst::Folder* f = item.parent.get(); f != nullptr;
       f = f->parent.get()) {
    if (f->parent != nullptr && f->parent->display_name == kInformationStore) {
      return f->display_name == "Sent Items" || f->display_name == "Drafts";
    }
  }
  return false;
}

std::string DateText(const pst::Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  pst::CivilTime c = t.Civil();
  int64_t yy = c.year % 100;
  if (yy < 0) yy += 100;
  return fmt::Sprintf("%02d %s %02d %02d:%02d +0000", c.day,
                      kMonths[(c.month - 1) % 12], yy, c.hour, c.minute);
}

Digest CacheKey(const pst::Message& item, std::string_view owner) {
  std::string id = MessageID(item);
  pst::Time submit = pst::GetDate(item.property_context, 0x0039);
  std::string text = "messagecache|";
  text += owner;
  text += '|';
  text += id;
  text += '|';
  text += DateText(submit);
  // Without a message id, owner and minute say little: items of different
  // content must never merge, so their content joins the key.
  if (id.empty()) {
    static constexpr char kHex[] = "0123456789abcdef";
    text += "|content:";
    for (uint8_t b : ContentDigest(item)) {
      text += kHex[b >> 4];
      text += kHex[b & 0x0F];
    }
  }
  return DigestOf(text);
}

std::string CommaList(const set::Set<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

StatusOr<Header> GenerateHeaders(const pst::Message& item,
                                 std::string_view file) {
  const std::string id = MessageID(item);
  msg::Infof(msg::M2013, std::string(file), id);
  // Of the summary texts only the subject is used, read below. The others
  // are read only when their decoding may name a code page, for the notice
  // that reading gives.
  for (uint16_t text_id : {0x0C1F, 0x0E04, 0x0E03, 0x0072, 0x0037, 0x3FFA}) {
    const pst::ContextItem* cell = pst::FindItem(item.property_context, text_id);
    if (cell != nullptr && cell->property_type != pst::kPropString)
      (void)item.GetString(text_id);
  }
  // An unreadable subject fails the item rather than read as empty.
  ASSIGN_OR_RETURN(std::string subject, ReadText(item.GetMessageString(0x0037),
                                                 item, file, "GetSubject"));
  Header h;
  h.Set("Date", DateText(pst::GetDate(item.property_context, 0x0039)));
  h.Set("Subject", CleanFieldValue(HeaderSubject(subject)));
  h.Set("Message-Id", CleanFieldValue(id));
  StatusOr<std::vector<pst::Recipient>> recipients = item.GetRecipients();
  if (!recipients.ok()) {
    return msg::Errorf(msg::M2112, std::string(file), id, "GetRecipients",
                       recipients.status());
  }
  set::Set<std::string> to, cc, bcc;
  for (const pst::Recipient& r : *recipients) {
    StatusOr<pst::RecipientInfo> ri = r.GetInfo();
    if (!ri.ok())
      return msg::Errorf(msg::M2112, std::string(file), id, "GetRecipientInfo",
                         ri.status());
    if (ri->smtp_address.empty())
      return msg::Errorf(msg::M2116, std::string(file), id, ri->display_name);
    const pst::ContextItem* type = pst::FindItem(r.table_context, 0x0C15);
    if (type == nullptr) {
      return msg::Errorf(msg::M2112, std::string(file), id, "GetRecipientType",
                         pst::ErrPropertyNotFound());
    }
    std::string address = CleanFieldValue(ri->smtp_address);
    switch (type->value_hnid) {
      case 1:
        to.Add(std::move(address));
        break;
      case 2:
        cc.Add(std::move(address));
        break;
      case 3:
        bcc.Add(std::move(address));
        break;
      default:
        return msg::Errorf(msg::M2117, static_cast<int64_t>(type->value_hnid),
                           std::string(file), id, ri->display_name);
    }
  }
  if (!to.empty()) h.Set("To", CommaList(to));
  if (!cc.empty()) h.Set("Cc", CommaList(cc));
  if (!bcc.empty()) h.Set("Bcc", CommaList(bcc));
  StatusOr<std::string> sender = item.GetMessageString(0x5D01);
  if (sender.ok() && !sender->empty()) {
    h.Set("From", CleanFieldValue(*sender));
  } else {
    ASSIGN_OR_RETURN(std::string owner, Owner(item, file));
    ASSIGN_OR_RETURN(bool outbound, IsOutbound(item, file));
    if (outbound && !owner.empty()) h.Set("From", CleanFieldValue(owner));
  }
  return h;
}

StatusOr<Header> Headers(const pst::Message& item, std::string_view file) {
  Header h;
  // A stored header that cannot be read must not turn into a generated one.
  ASSIGN_OR_RETURN(std::string stored, ReadText(item.GetMessageString(0x007D),
                                                item, file, "GetHeaders"));
  if (!stored.empty()) {
    StatusOr<Header> parsed = util::mail::ReadHeader(stored);
    if (!parsed.ok()) {
      return msg::Errorf(msg::M2112, std::string(file), MessageID(item),
                         "ParseHeaders", parsed.status());
    }
    h = std::move(*parsed);
    CleanHeader(h);
  } else {
    ASSIGN_OR_RETURN(h, GenerateHeaders(item, file));
  }
  for (std::string_view f : {"Content-Disposition", "Content-Id",
                             "Content-Transfer-Encoding", "Content-Type"}) {
    h.Del(f);
  }
  return h;
}

std::optional<Body> BodyContent(const BodyTextProvider& p,
                                const BoundarySource& random) {
  std::string html = p.GetBodyHTML();
  std::string plain = p.GetBody();
  auto plain_part = [&] {
    const std::string* encoded = p.EncodedBody();
    return encoded != nullptr ? EncodedPrintableContent("text/plain", *encoded)
                              : PrintableContent("text/plain", plain);
  };
  if (!html.empty() && !plain.empty()) {
    const Body parts[] = {PrintableContent("text/html", html), plain_part()};
    return MultipartBody(parts, "multipart/alternative", random);
  }
  if (!html.empty()) return PrintableContent("text/html", html);
  if (!plain.empty()) return plain_part();
  return std::nullopt;
}

StatusOr<Body> AttachmentContent(const pst::Attachment& a,
                                 std::string_view file,
                                 std::string_view message_id,
                                 ItemBudget* budget) {
  const std::string id(message_id);
  const pst::ContextItem* method = pst::FindItem(a.property_context, 0x3705);
  if (method == nullptr) {
    return msg::Errorf(msg::M2114, std::string(file), id, "GetAttachMethod",
                       pst::ErrPropertyNotFound());
  }
  if (method->value_hnid != 1) {
    return msg::Errorf(
        msg::M2118,
        static_cast<int64_t>(static_cast<int32_t>(method->value_hnid)),
        std::string(file), id);
  }
  StatusOr<std::string> mime = a.GetString(0x370E);
  // No tag says as little as a malformed one.
  if (!mime.ok() && mime.status().Is(pst::ErrPropertyNotFound()))
    mime = std::string("application/octet-stream");
  if (!mime.ok())
    return msg::Errorf(msg::M2114, std::string(file), id, "GetAttachMimeTag",
                       mime.status());
  StatusOr<std::string> name = a.GetLongFilename();
  if (!name.ok())
    return msg::Errorf(msg::M2114, std::string(file), id, "GetLongFilename",
                       name.status());
  StatusOr<std::unique_ptr<pst::ioutils::View>> data = a.NewReadSeeker();
  if (!data.ok())
    return msg::Errorf(msg::M2114, std::string(file), id, "NewReadSeeker",
                       data.status());
  const uint64_t size =
      static_cast<uint64_t>(std::max<int64_t>((*data)->Size(), 0));
  if (budget != nullptr) {
    if (Status s = budget->Take(Base64LinesSize(size), "the attachment");
        !s.ok())
      return msg::Errorf(msg::M2114, std::string(file), id, "CopyAttachment",
                         s);
  }
  Body b;
  // Streamed: the raw bytes are never held beside their encoding.
  StatusOr<std::string> encoded = Base64LinesOf(**data);
  if (!encoded.ok())
    return msg::Errorf(msg::M2114, std::string(file), id, "CopyAttachment",
                       encoded.status());
  b.text = std::move(*encoded);
  b.header.Set("Content-Type", SafeMediaType(*mime));
  b.header.Set("Content-Disposition", AttachmentDisposition(*name));
  b.header.Set("Content-Transfer-Encoding", "base64");
  if (pst::FindItem(a.property_context, 0x3712) != nullptr) {
    StatusOr<std::string> cid = a.GetString(0x3712);
    b.header.Set("Content-Id",
                 QEncode(CleanFieldValue(cid.ok() ? *cid : std::string())));
  }
  return b;
}

StatusOr<Body> BodyOf(const pst::Message& item, std::string_view file,
                      const BoundarySource& random, ItemBudget budget,
                      const PlainBody* plain) {
  StatusOr<std::vector<pst::Attachment>> atts = item.GetAttachments();
  if (!atts.ok()) {
    return msg::Errorf(msg::M2112, std::string(file), MessageID(item),
                       "GetAttachments", atts.status());
  }
  std::vector<Body> parts;
  MessageBodies bodies;
  if (plain != nullptr) {
    bodies.plain = plain->text;
    bodies.plain_encoded = &plain->encoded;
  } else {
    ASSIGN_OR_RETURN(bodies.plain, ReadText(item.GetMessageString(0x1000),
                                            item, file, "GetBody"));
  }
  ASSIGN_OR_RETURN(bodies.html,
                   ReadText(item.GetBodyHTMLText(), item, file, "GetBodyHTML"));
  // Text parts hold the text once more, encoded.
  if (Status s = budget.Take(2 * (QuotedPrintableSize(bodies.plain) +
                                  QuotedPrintableSize(bodies.html)),
                             "the text body");
      !s.ok())
    return msg::Errorf(msg::M2112, std::string(file), MessageID(item),
                       "GetBody", s);
  std::optional<Body> text = BodyContent(bodies, random);
  if (!text) {
    ASSIGN_OR_RETURN(
        std::string rtf,
        ReadText(item.GetBodyRTF(budget.left() / 3), item, file, "GetBodyRTF"));
    if (!rtf.empty()) {
      // Decompressed, de-encapsulated and encoded: at most three copies.
      if (Status s =
              budget.Take(3 * Base64LinesSize(rtf.size()), "the RTF body");
          !s.ok())
        return msg::Errorf(msg::M2112, std::string(file), MessageID(item),
                           "GetBodyRTF", s);
      text = RTFContent(rtf);
    }
  }
  if (text) parts.push_back(std::move(*text));
  if (!atts->empty()) {
    const std::string id = MessageID(item);
    for (const pst::Attachment& a : *atts) {
      ASSIGN_OR_RETURN(Body part, AttachmentContent(a, file, id, &budget));
      parts.push_back(std::move(part));
    }
  }
  if (parts.size() >= 2) {
    uint64_t total = 0;
    for (const Body& p : parts) total += p.text.size();
    if (Status s = budget.Take(total, "the multipart body"); !s.ok())
      return msg::Errorf(msg::M2113, std::string(file), "CreatePart", s);
    return MultipartBody(parts, "multipart/mixed", random);
  }
  if (parts.size() == 1) return std::move(parts[0]);
  Body empty;
  empty.text = "\r\n";
  return empty;
}

std::string ThreadID(const pst::Message& item) {
  StatusOr<std::string> bytes = item.GetMessageBytes(0x3013);
  if (!bytes.ok()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : *bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

StatusOr<pst::Message> OpenItem(const pst::FolderPtr& folder, size_t row,
                                uint64_t nid) {
  const pst::Reader& r = folder->pst->reader();
  const pst::NodeEntry* n = r.GetNodeNode(nid);
  if (n == nullptr) return pst::ErrNodeNotFound();
  pst::Message m;
  m.pst = folder->pst;
  m.parent = folder;
  m.index = row;
  m.nid = nid;
  ASSIGN_OR_RETURN(m.property_context,
                   pst::GetPropertyContextFromBlockID(r, n->bid_data));
  ASSIGN_OR_RETURN(m.subnode_descriptors, r.GetSubnodeEntries(n->bid_sub));
  return m;
}

ItemOpener::ItemOpener(pst::FolderPtr folder,
                       std::vector<std::pair<size_t, uint64_t>> items,
                       bool read_tables)
    : folder_(std::move(folder)),
      items_(std::move(items)),
      read_tables_(read_tables),
      // A folder without items needs no helper.
      worker_(items_.empty()
                  ? std::jthread()
                  : std::jthread([this](std::stop_token stop) { Run(stop); })) {
}

ItemOpener::~ItemOpener() {
  worker_.request_stop();
  cv_.notify_all();
}

void ItemOpener::Run(std::stop_token stop) {
  for (const auto& [row, nid] : items_) {
    StatusOr<pst::Message> item = OpenItem(folder_, row, nid);
    std::optional<PlainBody> plain;
    if (item.ok() && read_tables_) {
      // Read for their side effect: a message keeps the tables it read.
      // Failures are met again, and reported, by the build.
      item->GetRecipientsCount().status().IgnoreError();
      StatusOr<bool> has = item->HasAttachments();
      if (has.ok() && *has)
        item->GetAttachmentsCount().status().IgnoreError();
      // The stored header and the bodies, when they lie in subnodes of a
      // moderate size: the build reads them next.
      for (uint16_t id : {uint16_t{0x007D}, uint16_t{0x1000}, uint16_t{0x1013}}) {
        auto cell = std::find_if(
            item->property_context.begin(), item->property_context.end(),
            [id](const pst::ContextItem& c) { return c.property_id == id; });
        if (cell != item->property_context.end()) {
          pst::LoadExternalValue(folder_->pst->reader(), *cell,
                                 item->subnode_descriptors, kPreloadBytes);
        }
      }
      plain = PreparePlain(*item);
    }
    std::unique_lock lock(mu_);
    if (ready_.size() >= kAhead) {
      // Resume only once the walk has taken half: one wake-up per few
      // items, not one per item.
      worker_waiting_ = true;
      cv_.wait(lock, stop, [&] { return ready_.size() <= kAhead / 2; });
      worker_waiting_ = false;
    }
    if (stop.stop_requested()) return;
    ready_.push_back(Opened{std::move(item), std::move(plain)});
    ++opened_;
    // Likewise a waiting walk is woken for a few items at a time, or for
    // the last ones.
    if (walk_waiting_ &&
        (ready_.size() >= kAhead / 2 || opened_ == items_.size()))
      cv_.notify_all();
  }
}

StatusOr<pst::Message> ItemOpener::Next(std::optional<PlainBody>* plain) {
  std::unique_lock lock(mu_);
  if (ready_.empty()) {
    walk_waiting_ = true;
    cv_.wait(lock, [&] {
      return ready_.size() >= kAhead / 2 ||
             (!ready_.empty() && opened_ == items_.size());
    });
    walk_waiting_ = false;
  }
  StatusOr<pst::Message> item = std::move(ready_.front().item);
  if (plain != nullptr) *plain = std::move(ready_.front().plain);
  ready_.pop_front();
  if (worker_waiting_ && ready_.size() <= kAhead / 2) cv_.notify_all();
  return item;
}

}  // namespace internal

Reader::Reader(std::string filename, DedupeCache cache)
    : filename_(std::move(filename)),
      cache_(std::move(cache)),
      random_(DefaultBoundarySource()) {}

int Reader::DefaultBuilders() {
  // The walk, the item opener, the forwarder, the consumer and the
  // encryption after it keep processors busy of their own; more builders
  // than a quarter of the processors only add hand-offs.
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus / 4, 1, 4);
}

MessageStream Reader::Stream() {
  group_.Go([this](std::stop_token stop) { return VisitAll(stop); });
  return MessageStream{ch_, group_};
}

bool Reader::Send(OrError v, std::stop_token stop) {
  Slot slot;
  if (hold_ != nullptr) slot.lines = hold_->Take();
  slot.result = std::move(v);
  return Hand(std::move(slot), stop);
}

bool Reader::Hand(Slot slot, std::stop_token stop) {
  std::unique_lock lock(out_mu_);
  if (outbox_.size() >= kOutboxLimit) {
    walk_waiting_ = true;
    if (forwarder_waiting_ && Ready(1)) out_cv_.notify_all();
    if (idle_builders_ > 0 && !todo_.empty()) build_cv_.notify_all();
    out_cv_.wait(lock, stop,
                 [&] { return abandoned_ || outbox_.size() < kOutboxLimit; });
    walk_waiting_ = false;
  }
  if (stop.stop_requested()) abandoned_ = true;
  // Once the consumer is gone, lines still reach the log and builds already
  // started still finish; nothing more is built.
  if (abandoned_) {
    slot.build = nullptr;
    if (slot.lines.empty()) return false;
  }
  if (slot.build != nullptr) {
    todo_.push_back(slot.build.get());
    // A builder is woken for a few items at a time; a full outbox or the
    // end of the walk wakes them for the rest.
    if (idle_builders_ > 0 && todo_.size() >= kBuildBatch)
      build_cv_.notify_one();
  }
  outbox_.push_back(std::move(slot));
  // The forwarder is woken for a few results at a time; the end of the walk
  // wakes it for the rest.
  if (forwarder_waiting_ && Ready(kOutboxBatch)) out_cv_.notify_all();
  return !abandoned_;
}

bool Reader::Ready(size_t n) const {
  if (outbox_.empty()) return false;
  size_t i = 0;
  for (const Slot& s : outbox_) {
    if (i++ == n) break;
    if (s.build != nullptr && !s.build->done) return false;
  }
  return true;
}

void Reader::Forward(std::stop_token stop) {
  std::vector<Slot> batch;
  std::deque<OrError> results;
  for (;;) {
    {
      std::unique_lock lock(out_mu_);
      // Woken for a batch of ready entries; for fewer when the walk is done
      // or waits for room.
      auto go = [&] {
        return Ready(kOutboxBatch) ||
               ((walk_done_ || walk_waiting_ || abandoned_) && Ready(1)) ||
               (walk_done_ && outbox_.empty());
      };
      if (!go()) {
        forwarder_waiting_ = true;
        out_cv_.wait(lock, go);
        forwarder_waiting_ = false;
      }
      if (outbox_.empty()) return;
      while (!outbox_.empty() && (outbox_.front().build == nullptr ||
                                  outbox_.front().build->done)) {
        batch.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
      }
      if (walk_waiting_) out_cv_.notify_all();
    }
    for (Slot& slot : batch) HandOn(slot, results);
    batch.clear();
    // One hand-off for the batch: the consumer takes its results one by one
    // and wakes this thread once, for the last.
    if (abandoned_) {
      results.clear();
    } else if (!ch_.SendAll(results, stop)) {
      std::lock_guard lock(out_mu_);
      abandoned_ = true;
      out_cv_.notify_all();
    }
  }
}

void Reader::HandOn(Slot& slot, std::deque<OrError>& out) {
  msg::Replay(slot.lines);
  if (slot.build != nullptr) {
    Build& b = *slot.build;
    msg::Replay(b.lines);
    // The boundaries are drawn now, in walk order, and replace the
    // stand-ins the builder wrote.
    std::vector<std::pair<std::string, std::string>> swaps;
    for (auto& [size, stand_in] : b.draws) {
      std::string raw(size, '\0');
      random_(std::span(reinterpret_cast<uint8_t*>(raw.data()), size));
      swaps.push_back({std::move(stand_in), absl::BytesToHexString(raw)});
    }
    if (b.result->ok() && !swaps.empty()) {
      Body& body = (*b.result)->body;
      for (const auto& [from, to] : swaps) {
        ReplaceAll(body.text, from, to);
        for (auto& [name, values] : body.header.mutable_fields()) {
          for (std::string& v : values) ReplaceAll(v, from, to);
        }
      }
    }
    slot.result = std::move(b.result);
  }
  if (slot.result) out.push_back(std::move(*slot.result));
}

Status Reader::VisitAll(std::stop_token stop) {
  msg::Infof(msg::M2004, filename_);
  counters::Up("pstreader.Files");
  std::jthread forwarder([this, stop] { Forward(stop); });
  std::vector<std::jthread> builders;
  for (int i = 0; i < builders_; ++i)
    builders.emplace_back([this] { BuildLoop(); });
  Status err = [&]() -> Status {
    StatusOr<std::unique_ptr<pst::ioutils::FileReaderAt>> in =
        pst::ioutils::FileReaderAt::Open(filename_);
    if (!in.ok()) return msg::Errorf(msg::M1112, filename_, in.status());
    // Both walks read structures that lie close together in the file.
    StatusOr<std::unique_ptr<pst::File>> file =
        pst::NewReader(std::make_shared<pst::ioutils::ChunkCachedReaderAt>(
            std::shared_ptr<pst::ioutils::SizedReaderAt>(std::move(*in))));
    if (!file.ok()) return msg::Errorf(msg::M2110, filename_, file.status());
    file_ = std::move(*file);
    std::set<uint32_t> visited = {file_->Root()->nid};
    RETURN_IF_ERROR(Visit(file_->Root(), Pass::kDedupe, 0, visited, stop));
    visited = {file_->Root()->nid};
    msg::LineHold hold;
    hold_ = &hold;
    Status parsed = Visit(file_->Root(), Pass::kParse, 0, visited, stop);
    // The walk's last lines follow the last item.
    Hand(Slot{hold.Take(), std::nullopt, nullptr}, stop);
    hold_ = nullptr;
    return parsed;
  }();
  {
    std::lock_guard lock(out_mu_);
    walk_done_ = true;
    out_cv_.notify_all();
    build_cv_.notify_all();
  }
  forwarder.join();
  for (std::jthread& b : builders) b.join();
  // The file closes here, after both passes and every build.
  owner_folder_.reset();
  labels_folder_.reset();
  file_.reset();
  ch_.Close();
  if (!err.ok()) {
    counters::Up("pstreader.FailedFiles");
  } else {
    msg::Infof(msg::M2005, filename_);
    counters::Up("pstreader.ParsedFiles");
  }
  return err;
}

void Reader::FailItem(Status err, std::stop_token stop) {
  counters::Up("pstreader.Messages");
  counters::Up("pstreader.FailedMessages");
  Send(OrError(std::move(err)), stop);
}

void Reader::FailTooDeep(const pst::FolderPtr& top, Pass pass,
                         std::set<uint32_t>& visited, std::stop_token stop) {
  // Paths below the cap are named from the folder at the cap: rebuilding a
  // path from every level costs as much as the chain is long.
  const std::string top_path = top->Path();
  const Status too_deep = fmt::Errorf(
      "folder %q nests deeper than %d levels; its items are not migrated",
      top_path, static_cast<int64_t>(kMaxFolderDepth));
  std::vector<pst::FolderPtr> todo = {top};
  while (!todo.empty() && !abandoned_) {
    pst::FolderPtr f = std::move(todo.back());
    todo.pop_back();
    const std::string where =
        f == top ? top_path : top_path + "/.../" + f->display_name;
    if (pass == Pass::kParse && pst::NIDType(f->nid) != 3 &&
        f->message_count != 0) {
      StatusOr<std::vector<pst::Row>> rows = f->GetMessageTableContext();
      if (!rows.ok()) {
        FailItem(msg::Errorf(msg::M2111, filename_, where, "GetMessages",
                             rows.status()),
                 stop);
      } else {
        for (size_t i = 0; i < rows->size(); ++i) {
          for (const pst::ContextItem& cell : (*rows)[i]) {
            if (cell.property_id != 0x67F2 ||
                pst::NIDType(cell.value_hnid) != 4)
              continue;
            StatusOr<pst::Message> item =
                internal::OpenItem(f, i, cell.value_hnid);
            if (item.ok() && !IsMailClass(item->GetMessageClass())) continue;
            FailItem(msg::Errorf(msg::M2111, filename_, where, "GetSubFolders",
                                 fmt::Errorf("row %d (node 0x%x): %w",
                                             static_cast<int64_t>(i),
                                             cell.value_hnid, too_deep)),
                     stop);
          }
        }
      }
    }
    StatusOr<std::vector<pst::FolderPtr>> subs = f->GetSubFolders();
    if (!subs.ok()) {
      // Logged once, by the pass that reports the items.
      if (pass == Pass::kParse)
        (void)msg::Errorf(msg::M2111, filename_, where, "GetSubFolders",
                          subs.status());
      continue;
    }
    for (auto it = subs->rbegin(); it != subs->rend(); ++it) {
      if (visited.insert((*it)->nid).second) todo.push_back(*it);
    }
  }
}

Status Reader::Visit(const pst::FolderPtr& folder, Pass pass, int depth,
                     std::set<uint32_t>& visited, std::stop_token stop) {
  const std::string folder_path = folder->Path();
  msg::Infof(msg::M2011, folder_path, filename_);
  Status result = [&]() -> Status {
    if (folder->display_name == "Search Root" ||
        folder->display_name == "SPAM Search Folder 2") {
      return Status();
    }
    // Items come one at a time from the contents table's rows, so a large
    // folder never holds all its items in memory.
    std::vector<std::pair<size_t, uint64_t>> items;
    if (pst::NIDType(folder->nid) != 3 && folder->message_count != 0) {
      StatusOr<std::vector<pst::Row>> rows = folder->GetMessageTableContext();
      if (!rows.ok())
        return msg::Errorf(msg::M2111, filename_, folder_path, "GetMessages",
                           rows.status());
      for (size_t i = 0; i < rows->size(); ++i) {
        for (const pst::ContextItem& cell : (*rows)[i]) {
          if (cell.property_id == 0x67F2 && pst::NIDType(cell.value_hnid) == 4)
            items.push_back({i, cell.value_hnid});
        }
      }
    }
    // In the second pass the item's recipient and attachment tables are
    // read ahead too: the build needs them.
    internal::ItemOpener opener(folder, items, pass == Pass::kParse);
    for (const auto& [row, nid] : items) {
      if (abandoned_) return Status();
      std::optional<internal::PlainBody> plain;
      StatusOr<pst::Message> item = opener.Next(&plain);
      if (item.ok()) {
        Process(std::move(*item), pass, stop, std::move(plain));
        continue;
      }
      // An item that cannot be opened is reported once, by the second pass.
      if (pass == Pass::kParse) {
        FailItem(msg::Errorf(msg::M2111, filename_, folder_path, "GetMessage",
                             fmt::Errorf("row %d (node 0x%x): %w",
                                         static_cast<int64_t>(row), nid,
                                         item.status())),
                 stop);
      }
    }
    StatusOr<std::vector<pst::FolderPtr>> subs = folder->GetSubFolders();
    if (!subs.ok())
      return msg::Errorf(msg::M2111, filename_, folder_path, "GetSubFolders",
                         subs.status());
    Status sub_err;
    for (const pst::FolderPtr& sub : *subs) {
      if (abandoned_) break;
      if (!visited.insert(sub->nid).second) {
        // Walked already, or being walked: its items are all reported from
        // there, and walking it again would multiply them.
        if (pass == Pass::kParse)
          (void)msg::Errorf(msg::M2111, filename_,
                            pst::JoinPath(folder_path, sub->display_name),
                            "GetSubFolders", FolderAgain());
        continue;
      }
      if (depth + 1 > kMaxFolderDepth) {
        FailTooDeep(sub, pass, visited, stop);
        continue;
      }
      sub_err = Visit(sub, pass, depth + 1, visited, stop);
      if (!sub_err.ok()) break;
    }
    return sub_err;
  }();
  msg::Infof(msg::M2012, folder_path, filename_);
  return result;
}

void Reader::Process(pst::Message item, Pass pass, std::stop_token stop,
                     std::optional<internal::PlainBody> plain) {
  std::string cls = item.GetMessageClass();
  if (!IsMailClass(cls)) {
    counters::Up("pstreader.SkippedNonMailMessage");
    msg::Infof(msg::M2014, cls, filename_, internal::MessageID(item));
    return;
  }
  if (pass == Pass::kDedupe) {
    Status err = Encache(item);
    if (!err.ok()) Send(OrError(std::move(err)), stop);
    return;
  }
  ParseMail(std::move(item), std::move(plain), stop);
}

StatusOr<std::string> Reader::OwnerOf(const pst::Message& item) {
  if (item.parent != nullptr && item.parent == owner_folder_) return owner_;
  StatusOr<std::string> owner = internal::Owner(item, filename_);
  if (owner.ok()) {
    owner_folder_ = item.parent;
    owner_ = *owner;
  }
  return owner;
}

const internal::Labels& Reader::PathLabelsOf(const pst::Message& item) {
  if (item.parent == nullptr || item.parent != labels_folder_) {
    path_labels_ = internal::PathLabels(item);
    labels_folder_ = item.parent;
  }
  return path_labels_;
}

Status Reader::Encache(const pst::Message& item) {
  counters::Up("pstreader.Dedupe.Attempts");
  Status err = [&]() -> Status {
    ASSIGN_OR_RETURN(std::string owner, OwnerOf(item));
    ASSIGN_OR_RETURN(internal::Labels labels,
                     internal::LabelsOf(item, filename_, &PathLabelsOf(item)));
    if (cache_.Add(internal::CacheKey(item, owner), owner, labels.system,
                   labels.custom)) {
      counters::Up("pstreader.Dedupe.UniqueMessages");
    } else {
      counters::Up("pstreader.Dedupe.DuplicateMessages");
    }
    return Status();
  }();
  counters::Up(err.ok() ? "pstreader.Dedupe.Successes"
                        : "pstreader.Dedupe.Errors");
  return err;
}

void Reader::ParseMail(pst::Message item,
                       std::optional<internal::PlainBody> plain,
                       std::stop_token stop) {
  const std::string id = internal::MessageID(item);
  msg::Infof(msg::M2008, filename_, id);
  counters::Up("pstreader.Messages");
  StatusOr<CachedLabels> entry = [&]() -> StatusOr<CachedLabels> {
    ASSIGN_OR_RETURN(std::string owner, OwnerOf(item));
    // An item that failed the first pass has no entry of its own: it fails
    // again with its own error rather than pass for a duplicate.
    if (Flags(item) == nullptr) return NoFlags(item, filename_);
    std::optional<CachedLabels> cached =
        cache_.Take(internal::CacheKey(item, owner));
    if (!cached) {
      msg::Infof(msg::M2010, filename_, id, owner);
      return DuplicateMarker();
    }
    return std::move(*cached);
  }();
  if (!entry.ok()) {
    if (entry.status().SameAs(DuplicateMarker())) {
      counters::Up("pstreader.DuplicateMessages");
      return;
    }
    counters::Up("pstreader.FailedMessages");
    Send(OrError(entry.status()), stop);
    return;
  }
  auto b = std::make_unique<Build>();
  b->item = std::move(item);
  b->plain = std::move(plain);
  b->entry = std::move(*entry);
  Hand(Slot{hold_->Take(), std::nullopt, std::move(b)}, stop);
}

void Reader::BuildLoop() {
  std::vector<Build*> mine;
  for (;;) {
    {
      std::unique_lock lock(out_mu_);
      if (todo_.empty() && !walk_done_) {
        ++idle_builders_;
        build_cv_.wait(lock, [&] { return !todo_.empty() || walk_done_; });
        --idle_builders_;
      }
      if (todo_.empty()) return;
      while (!todo_.empty() && mine.size() < kBuildBatch) {
        mine.push_back(todo_.front());
        todo_.pop_front();
      }
    }
    for (Build* b : mine) {
      BuildMail(*b);
      std::lock_guard lock(out_mu_);
      b->done = true;
      if (forwarder_waiting_ &&
          (Ready(kOutboxBatch) ||
           ((walk_done_ || walk_waiting_ || abandoned_) && Ready(1))))
        out_cv_.notify_all();
    }
    mine.clear();
  }
}

void Reader::BuildMail(Build& b) {
  msg::LineHold hold;
  // Multipart boundaries are written as random stand-ins here; the
  // forwarder draws the real ones in walk order and puts them in place.
  thread_local std::mt19937_64 stand_ins = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  const BoundarySource record = [&b](std::span<uint8_t> out) {
    for (uint8_t& c : out) c = static_cast<uint8_t>(stand_ins());
    b.draws.push_back(
        {out.size(),
         absl::BytesToHexString(absl::string_view(
             reinterpret_cast<const char*>(out.data()), out.size()))});
  };
  const pst::Message& item = b.item;
  OrError result = [&]() -> OrError {
    Message m;
    m.owner = std::move(b.entry.owner);
    m.system_labels = std::move(b.entry.system_labels);
    m.custom_labels = std::move(b.entry.custom_labels);
    ASSIGN_OR_RETURN(m.header, internal::Headers(item, filename_));
    ASSIGN_OR_RETURN(m.body, internal::BodyOf(item, filename_, record,
                                              internal::ItemBudget(),
                                              b.plain ? &*b.plain : nullptr));
    m.thread_id = internal::ThreadID(item);
    m.filename = filename_;
    msg::Infof(msg::M2009, filename_, m.MessageID(), m.owner);
    return m;
  }();
  counters::Up(result.ok() ? "pstreader.ParsedMessages"
                           : "pstreader.FailedMessages");
  b.result = std::move(result);
  b.lines = hold.Take();
  // The item's tables, descriptors and body texts are not needed any more.
  b.item = pst::Message();
  b.plain.reset();
}

}  // namespace qcm::migrate::pstreader

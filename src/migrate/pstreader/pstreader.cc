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
  std::string plain, html;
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

// Replaces every `from` in `s` by `to` (of the same length).
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + from.size()))
    s.replace(at, from.size(), to);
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
  if (!html.empty() && !plain.empty()) {
    const Body parts[] = {PrintableContent("text/html", html),
                          PrintableContent("text/plain", plain)};
    return MultipartBody(parts, "multipart/alternative", random);
  }
  if (!html.empty()) return PrintableContent("text/html", html);
  if (!plain.empty()) return PrintableContent("text/plain", plain);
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
                      const BoundarySource& random, ItemBudget budget) {
  StatusOr<std::vector<pst::Attachment>> atts = item.GetAttachments();
  if (!atts.ok()) {
    return msg::Errorf(msg::M2112, std::string(file), MessageID(item),
                       "GetAttachments", atts.status());
  }
  std::vector<Body> parts;
  MessageBodies bodies;
  ASSIGN_OR_RETURN(bodies.plain, ReadText(item.GetMessageString(0x1000), item,
                                          file, "GetBody"));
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

}  // namespace internal

Reader::Reader(std::string filename, DedupeCache cache)
    : filename_(std::move(filename)),
      cache_(std::move(cache)),
      random_(DefaultBoundarySource()) {}

int Reader::DefaultWorkers() {
  // The walk, the forwarder, the consumer and the encryption after it keep
  // processors busy of their own.
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus / 2, 1, 4);
}

MessageStream Reader::Stream() {
  group_.Go([this](std::stop_token stop) { return VisitAll(stop); });
  return MessageStream{ch_, group_};
}

bool Reader::Send(OrError v, std::stop_token stop) {
  Slot slot;
  slot.result = std::move(v);
  return Hand(std::move(slot), stop);
}

bool Reader::Hand(Slot slot, std::stop_token stop) {
  if (hold_ != nullptr) {
    std::vector<msg::HeldLine> held = hold_->Take();
    held.insert(held.end(), std::make_move_iterator(slot.lines.begin()),
                std::make_move_iterator(slot.lines.end()));
    slot.lines = std::move(held);
  }
  std::unique_lock lock(mu_);
  if (outbox_.size() >= kOutboxLimit) {
    walk_waiting_ = true;
    walk_cv_.wait(lock, stop,
                  [&] { return abandoned_ || outbox_.size() < kOutboxLimit; });
    walk_waiting_ = false;
  }
  if (stop.stop_requested()) abandoned_ = true;
  // Once the consumer is gone, lines still reach the log; nothing more is
  // worked on.
  if (abandoned_) {
    slot.job = nullptr;
    slot.result.reset();
    if (slot.lines.empty()) return false;
  }
  if (slot.job != nullptr) {
    todo_.push_back(slot.job.get());
    if (waiting_workers_ > 0) work_cv_.notify_one();
  }
  outbox_.push_back(std::move(slot));
  if (forwarder_waiting_ && HeadReady()) forward_cv_.notify_one();
  return !abandoned_;
}

bool Reader::HeadReady() const {
  if (outbox_.empty()) return walk_done_;
  const Job* job = outbox_.front().job.get();
  if (job == nullptr) return true;
  return job->finished == job->items.size() ||
         job->finished - job->forwarded >= kForwardBatch;
}

void Reader::Forward(std::stop_token stop) {
  std::vector<Slot> whole;  // slots taken off the outbox
  std::deque<OrError> results;
  // What the batch in the queue holds: it counts as waiting until the
  // consumer has taken it.
  uint64_t handed_bytes = 0;
  for (;;) {
    // The first job while it is not finished: its items [from, end) are
    // taken, and its slot's lines with the first of them.
    Job* partial = nullptr;
    size_t from = 0, end = 0;
    std::vector<msg::HeldLine> partial_lines;
    {
      std::unique_lock lock(mu_);
      if (!HeadReady()) {
        forwarder_waiting_ = true;
        forward_cv_.wait(lock, [&] { return HeadReady(); });
        forwarder_waiting_ = false;
      }
      if (outbox_.empty()) break;
      while (!outbox_.empty()) {
        Slot& head = outbox_.front();
        if (head.job != nullptr &&
            head.job->finished < head.job->items.size()) {
          partial = head.job.get();
          from = partial->forwarded;
          end = partial->finished;
          partial->forwarded = end;
          partial_lines.swap(head.lines);
          break;
        }
        whole.push_back(std::move(head));
        outbox_.pop_front();
      }
      // Room for the walk; a new first job lets its worker go on.
      if (walk_waiting_) walk_cv_.notify_all();
      if (waiting_workers_ > 0) work_cv_.notify_all();
    }
    uint64_t done_bytes = 0;
    auto decide = [&](Job& job, size_t i, size_t n) {
      for (; i < n; ++i) {
        Outcome& o = job.outcomes[i];
        done_bytes += o.bytes;
        Decide(o, results);
        o = Outcome();
      }
    };
    for (Slot& slot : whole) {
      msg::Replay(slot.lines);
      if (slot.result) results.push_back(std::move(*slot.result));
      // Off the outbox, the job is this thread's alone.
      if (slot.job != nullptr)
        decide(*slot.job, slot.job->forwarded, slot.job->items.size());
    }
    whole.clear();
    if (partial != nullptr) {
      msg::Replay(partial_lines);
      decide(*partial, from, end);
    }
    // One hand-off for the batch: the consumer takes its results one by one
    // and wakes this thread once, when it has taken the last of the batch
    // before; this thread readies the next batch meanwhile.
    uint64_t released = 0;
    if (abandoned_) {
      results.clear();
    } else if (!results.empty()) {
      if (!ch_.Put(results, stop)) {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        walk_cv_.notify_all();
        work_cv_.notify_all();
      }
      // The batch before is taken (or dropped) now.
      released = handed_bytes;
      handed_bytes = 0;
    }
    handed_bytes += done_bytes;
    if (released > 0) {
      std::lock_guard lock(mu_);
      pending_bytes_ -= released;
      if (waiting_workers_ > 0) work_cv_.notify_all();
    }
  }
  // The file is done once the consumer has taken its last result.
  if (!abandoned_) ch_.AwaitTaken(stop);
}

void Reader::Decide(Outcome& o, std::deque<OrError>& out) {
  msg::Replay(o.lines);
  switch (o.kind) {
    case Outcome::Kind::kNone:
      return;
    case Outcome::Kind::kError:
      out.push_back(OrError(std::move(o.error)));
      return;
    case Outcome::Kind::kEncache:
      if (cache_.Add(o.key, o.owner, o.labels.system, o.labels.custom)) {
        counters::Up("pstreader.Dedupe.UniqueMessages");
      } else {
        counters::Up("pstreader.Dedupe.DuplicateMessages");
      }
      counters::Up("pstreader.Dedupe.Successes");
      return;
    case Outcome::Kind::kCandidate:
      break;
  }
  std::optional<CachedLabels> entry = cache_.Take(o.key);
  if (!entry) {
    msg::Infof(msg::M2010, filename_, o.id, o.owner);
    counters::Up("pstreader.DuplicateMessages");
    return;
  }
  msg::Replay(o.build_lines);
  OrError& built = *o.built;
  if (!built.ok()) {
    counters::Up("pstreader.FailedMessages");
    out.push_back(std::move(built));
    return;
  }
  Message& m = *built;
  m.owner = std::move(entry->owner);
  m.system_labels = std::move(entry->system_labels);
  m.custom_labels = std::move(entry->custom_labels);
  // The boundaries are drawn now, in walk order, and replace the stand-ins
  // the worker wrote.
  for (auto& [size, stand_in] : o.draws) {
    std::string raw(size, '\0');
    random_(std::span(reinterpret_cast<uint8_t*>(raw.data()), size));
    std::string drawn = absl::BytesToHexString(raw);
    ReplaceAll(m.body.text, stand_in, drawn);
    for (auto& [name, values] : m.body.header.mutable_fields()) {
      for (std::string& v : values) ReplaceAll(v, stand_in, drawn);
    }
    m.drawn_boundaries.push_back(std::move(drawn));
  }
  msg::Infof(msg::M2009, filename_, m.MessageID(), m.owner);
  counters::Up("pstreader.ParsedMessages");
  out.push_back(std::move(built));
}

void Reader::WorkLoop() {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mu_);
      if (todo_.empty() && !walk_done_) {
        ++waiting_workers_;
        work_cv_.wait(lock, [&] { return !todo_.empty() || walk_done_; });
        --waiting_workers_;
      }
      if (todo_.empty()) return;
      job = todo_.front();
      todo_.pop_front();
    }
    Work(*job);
  }
}

void Reader::Work(Job& job) {
  std::optional<StatusOr<std::string>> owner;
  std::optional<internal::Labels> labels;
  // Once its last item is counted finished the job may be gone: nothing of
  // it is touched after that.
  const size_t n = job.items.size();
  for (size_t i = 0; i < n; ++i) {
    {
      // Beyond the bound of built messages waiting, only the first job's
      // worker goes on: the forwarder is waiting for it.
      std::unique_lock lock(mu_);
      auto may_go = [&] {
        return abandoned_ || pending_bytes_ <= pending_limit_ ||
               (!outbox_.empty() && outbox_.front().job.get() == &job);
      };
      if (!may_go()) {
        ++waiting_workers_;
        work_cv_.wait(lock, may_go);
        --waiting_workers_;
      }
    }
    Outcome& o = job.outcomes[i];
    if (!abandoned_) {
      const auto& [row, nid] = job.items[i];
      msg::LineHold hold;
      StatusOr<pst::Message> item = internal::OpenItem(job.folder, row, nid);
      if (item.ok()) {
        o = job.pass == Pass::kDedupe ? Dedupe(*item, owner, labels)
                                      : Parse(*item, owner);
      } else if (job.pass == Pass::kParse) {
        // An item that cannot be opened is reported once, by the second
        // pass.
        counters::Up("pstreader.Messages");
        counters::Up("pstreader.FailedMessages");
        o.kind = Outcome::Kind::kError;
        o.error = msg::Errorf(msg::M2111, filename_, job.folder_path,
                              "GetMessage",
                              fmt::Errorf("row %d (node 0x%x): %w",
                                          static_cast<int64_t>(row), nid,
                                          item.status()));
      }
      o.lines = hold.Take();
    }
    std::lock_guard lock(mu_);
    ++job.finished;
    pending_bytes_ += o.bytes;
    if (forwarder_waiting_ && HeadReady()) forward_cv_.notify_one();
  }
}

namespace {

// The item's owner, kept in `kept` for the job's later items: a found owner
// depends on the folder alone, and a failed lookup is made (and reported)
// again for each item.
const StatusOr<std::string>& KeptOwner(
    const pst::Message& item, std::string_view file,
    std::optional<StatusOr<std::string>>& kept) {
  if (!kept || !kept->ok()) kept = internal::Owner(item, file);
  return *kept;
}

}  // namespace

bool Reader::SkippedNonMail(const pst::Message& item) const {
  std::string cls = item.GetMessageClass();
  if (IsMailClass(cls)) return false;
  counters::Up("pstreader.SkippedNonMailMessage");
  msg::Infof(msg::M2014, cls, filename_, internal::MessageID(item));
  return true;
}

Reader::Outcome Reader::Failed(Outcome o, Status err, const char* counter) {
  counters::Up(counter);
  o.kind = Outcome::Kind::kError;
  o.error = std::move(err);
  return o;
}

Reader::Outcome Reader::Dedupe(const pst::Message& item,
                               std::optional<StatusOr<std::string>>& owner,
                               std::optional<internal::Labels>& labels) {
  Outcome o;
  if (SkippedNonMail(item)) return o;
  counters::Up("pstreader.Dedupe.Attempts");
  Status err = [&]() -> Status {
    ASSIGN_OR_RETURN(o.owner, KeptOwner(item, filename_, owner));
    // The path labels depend on the folder alone, too.
    if (!labels) labels = internal::PathLabels(item);
    ASSIGN_OR_RETURN(o.labels, internal::LabelsOf(item, filename_, &*labels));
    o.key = internal::CacheKey(item, o.owner);
    return Status();
  }();
  if (!err.ok())
    return Failed(std::move(o), std::move(err), "pstreader.Dedupe.Errors");
  o.kind = Outcome::Kind::kEncache;
  return o;
}

Reader::Outcome Reader::Parse(const pst::Message& item,
                              std::optional<StatusOr<std::string>>& owner) {
  Outcome o;
  if (SkippedNonMail(item)) return o;
  o.id = internal::MessageID(item);
  msg::Infof(msg::M2008, filename_, o.id);
  counters::Up("pstreader.Messages");
  Status err = [&]() -> Status {
    ASSIGN_OR_RETURN(o.owner, KeptOwner(item, filename_, owner));
    // An item that failed the first pass has no entry of its own: it fails
    // again with its own error rather than pass for a duplicate.
    if (Flags(item) == nullptr) return NoFlags(item, filename_);
    o.key = internal::CacheKey(item, o.owner);
    return Status();
  }();
  if (!err.ok())
    return Failed(std::move(o), std::move(err), "pstreader.FailedMessages");
  o.kind = Outcome::Kind::kCandidate;
  // Built now, before the forwarder knows whether it is a duplicate; its
  // lines are held apart and dropped with it if it is.
  msg::LineHold hold;
  // Multipart boundaries are written as random stand-ins here; the
  // forwarder draws the real ones in walk order and puts them in place.
  thread_local std::mt19937_64 stand_ins = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  const BoundarySource record = [&o](std::span<uint8_t> out) {
    for (uint8_t& c : out) c = static_cast<uint8_t>(stand_ins());
    o.draws.push_back(
        {out.size(),
         absl::BytesToHexString(absl::string_view(
             reinterpret_cast<const char*>(out.data()), out.size()))});
  };
  o.built = [&]() -> OrError {
    Message m;
    ASSIGN_OR_RETURN(m.header, internal::Headers(item, filename_));
    ASSIGN_OR_RETURN(m.body, internal::BodyOf(item, filename_, record,
                                              internal::ItemBudget()));
    m.thread_id = internal::ThreadID(item);
    m.filename = filename_;
    return m;
  }();
  if (o.built->ok()) {
    const Message& m = **o.built;
    o.bytes = m.body.text.size() + 1024;
    for (const auto& [name, values] : m.header.fields()) {
      for (const std::string& v : values) o.bytes += name.size() + v.size();
    }
  }
  o.build_lines = hold.Take();
  return o;
}

Status Reader::VisitAll(std::stop_token stop) {
  msg::Infof(msg::M2004, filename_);
  counters::Up("pstreader.Files");
  std::jthread forwarder([this, stop] { Forward(stop); });
  std::vector<std::jthread> workers;
  for (int i = 0; i < workers_; ++i)
    workers.emplace_back([this] { WorkLoop(); });
  Status err;
  {
    // The walk's lines go to the outbox with its jobs, to be logged in order
    // with theirs.
    msg::LineHold hold;
    hold_ = &hold;
    err = [&]() -> Status {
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
      return Visit(file_->Root(), Pass::kParse, 0, visited, stop);
    }();
    // The walk's last lines follow the last item.
    Hand(Slot{}, stop);
    hold_ = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    walk_done_ = true;
    forward_cv_.notify_all();
    work_cv_.notify_all();
  }
  forwarder.join();
  for (std::jthread& w : workers) w.join();
  // The file closes here, after both passes and every job.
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
    // The items are listed (row and node id) from the contents table's
    // rows and opened by the workers a few at a time, so a large folder
    // never holds all its items in memory.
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
    // The workers open and work on the items, a job of a few at a time.
    for (size_t at = 0; at < items.size() && !abandoned_; at += kJobItems) {
      auto job = std::make_unique<Job>();
      job->pass = pass;
      job->folder = folder;
      job->folder_path = folder_path;
      job->items.assign(
          items.begin() + static_cast<ptrdiff_t>(at),
          items.begin() + static_cast<ptrdiff_t>(
                              std::min(items.size(), at + kJobItems)));
      job->outcomes.resize(job->items.size());
      Slot slot;
      slot.job = std::move(job);
      if (!Hand(std::move(slot), stop)) return Status();
    }
    if (abandoned_) return Status();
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

}  // namespace qcm::migrate::pstreader

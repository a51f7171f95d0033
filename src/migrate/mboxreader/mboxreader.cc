/*
 * Turns a mailbox file into a stream of parsed messages, each with its labels, owner and thread id
 * worked out from header fields. Stream starts VisitAll on the task group; VisitAll walks the
 * file, runs Parse on each raw message and sends the result, good or failed, through the channel.
 * Parse splits the header fields between message and body, then applies the helpers in a fixed
 * order: labels first, then the received-or-sent decision that reads them, then the owner lookup
 * that depends on that decision. A message that fails to parse travels as an error value and does
 * not end the walk, whereas a failure to open or split the file becomes the task's own status.
 */
#include "migrate/mboxreader/mboxreader.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "apps/security/cse/addrnorm/addrnorm.h"
#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "util/gofmt/format.h"
#include "util/mail/address.h"
#include "util/mail/message.h"

namespace qcm::migrate::mboxreader {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace mbox = ::qcm::apps::security::cse::mbox;
using message::Message;
using message::OrError;
using message::SystemLabel;

constexpr std::string_view kLabelsField = "X-Quilvex-Labels";
constexpr std::string_view kThreadField = "X-Qvx-Thrid";

// The body's own fields, in canonical form.
constexpr std::string_view kBodyFields[] = {
    "Content-Id",          "Content-Type",        "X-Attachment-Id",
    "Content-Description", "Content-Disposition", "Content-Transfer-Encoding",
};

// Names here are dropped entirely: they become neither system nor custom labels. The comparison is
// exact, so a variant in case or spacing would end up as a custom label.
constexpr std::string_view kIgnoredLabels[] = {
    "Archived",
    "Template Response",
    "Category Forums",
    "Category Personal",
    "Category Promotions",
    "Category Purchases",
    "Category Social",
    "Category Travel",
    "Category Updates",
    "Muted",
    "Opened",
    "Read Receipt Sent",
    "Snoozed",
    "Admin Quarantine",
    "Admin Quarantine Denied",
    "Admin Quarantine Released",
    "Admin Quarantine Spam Released",
    "Mark it as important",
    "Never mark it as important",
    "Never send it to spam",
    "Send a template",
    "Nudged",
};

struct SystemName {
  std::string_view name;
  const SystemLabel* label;
};
// Scheduled Send shares kSent with Sent, so it also counts as a sender label in IsReceivedMessage.
const SystemName kSystemLabels[] = {
    {"Inbox", &message::kInbox},         {"Sent", &message::kSent},
    {"Starred", &message::kStarred},     {"Drafts", &message::kDraft},
    {"Spam", &message::kSpam},           {"Trash", &message::kTrash},
    {"Unread", &message::kUnread},       {"Important", &message::kImportant},
    {"Chat", &message::kChat},           {"Scheduled Send", &message::kSent},
};

// The comparison is case-sensitive, so the caller must pass the canonical spelling: "Content-Type"
// matches, "content-type" does not.
bool IsBodyField(std::string_view canonical) {
  for (std::string_view f : kBodyFields) {
    if (f == canonical) return true;
  }
  return false;
}

// Go's map notation of a set printed with %q: map["a":{} "b":{}].
template <typename K>
std::string MapNotation(const set::Set<K>& s) {
  std::string out = "map[";
  bool first = true;
  for (const K& k : s) {
    if (!first) out += ' ';
    first = false;
    if constexpr (std::is_same_v<K, std::string>) {
      out += fmt::Quote(k);
    } else {
      out += fmt::Quote(k.id());
    }
    out += ":{}";
  }
  return out + "]";
}

// Entry 2100 with its two set placeholders taking preformatted text: the sets
// print in map notation, which the formatter has no verb for.
const msg::Message& M2100WithSetTexts() {
  // The text is allocated once and never freed, so it stays valid for as long as the static
  // message built from it.
  static const std::string* text = [] {
    auto* t = new std::string(msg::M2100.text);
    for (int i = 0; i < 2; ++i) {
      // Searching from the end works because each pass turns the %q it found into %s, so the next
      // pass lands on the one before it. Earlier %q verbs keep their quoting. The text must
      // contain at least two, as the position is used unchecked.
      std::size_t at = t->rfind("%q");
      (*t)[at + 1] = 's';
    }
    return t;
  }();
  static const msg::Message m{msg::M2100.code, *text};
  return m;
}

// VisitAll's callback returns this to end the walk, and VisitAll then compares against it to tell
// a stopped stream from a real splitting error.
const Status& Abandoned() {
  static const Status* s = new Status(Status::New("mbox reading abandoned before the end of the file"));
  return *s;
}

// Serves as the cause in Sender's error when no field had a value, since no parse was tried that
// could supply a status.
const Status& NoOriginator() {
  static const Status* s = new Status(Status::New("No originator header"));
  return *s;
}

}  // namespace

namespace internal {

// Trims the ends and collapses each run of ASCII whitespace to one space by copying word by word:
// "  Work \t items " becomes "Work items". Input of whitespace alone gives an empty string.
std::string NormalizeLabel(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < name.size()) {
    while (i < name.size() && is_space(name[i])) ++i;
    std::size_t start = i;
    while (i < name.size() && !is_space(name[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

// Replaces both label sets, but only ever sets the deleted flag, never clears it. Names are
// matched raw against the tables; normalization applies just to what is left over as a custom
// label.
void SetLabels(Message& m, const set::Set<std::string>& names) {
  m.system_labels = {};
  m.custom_labels = {};
  for (const std::string& name : names) {
    bool done = false;
    for (std::string_view ignored : kIgnoredLabels) {
      if (name == ignored) done = true;
    }
    for (const SystemName& s : kSystemLabels) {
      if (!done && name == s.name) {
        m.system_labels.Add(*s.label);
        done = true;
      }
    }
    if (done) continue;
    if (name == "Deleted") {
      m.deleted = true;
      continue;
    }
    m.custom_labels.Add(NormalizeLabel(name));
  }
}

// Needs SetLabels to have run, since it reads system_labels. A Delivered-To or Received value
// means received; neither means sent, even without a Sent label. Having both kinds of evidence,
// say Drafts together with Received, is an error instead of a guess.
StatusOr<bool> IsReceivedMessage(const Message& m) {
  set::Set<SystemLabel> sender_labels;
  for (const SystemLabel* l : {&message::kSent, &message::kDraft}) {
    if (m.system_labels.Contains(*l)) sender_labels.Add(*l);
  }
  set::Set<std::string> recipient_fields;
  for (std::string_view f : {"Delivered-To", "Received"}) {
    if (!m.header.Get(f).empty()) recipient_fields.Add(std::string(f));
  }
  if (!sender_labels.empty() && !recipient_fields.empty()) {
    return msg::Errorf(M2100WithSetTexts(), m.filename, m.MessageID(), MapNotation(sender_labels),
                       MapNotation(recipient_fields));
  }
  return !recipient_fields.empty();
}

// Exactly one address is required. A message that counts as received through its Received field
// alone has an empty Delivered-To and so fails here.
StatusOr<std::string> Recipient(const Message& m) {
  std::string delivered_to = m.header.Get("Delivered-To");
  StatusOr<std::vector<util::mail::Address>> list = util::mail::ParseAddressList(delivered_to);
  if (!list.ok() || list->size() != 1) {
    return msg::Errorf(msg::M2101, m.filename, m.MessageID(), delivered_to, list.status());
  }
  return apps::security::cse::addrnorm::Normalize((*list)[0].address);
}

// The first non-empty field in this order decides alone. With Sender holding one address and From
// holding two, Sender is used; if Sender held two, the result would be an error, with no fallback
// to From.
StatusOr<std::string> Sender(const Message& m) {
  for (std::string_view field : {"Resent-Sender", "Sender", "Resent-From", "From"}) {
    std::string value = m.header.Get(field);
    if (value.empty()) continue;
    StatusOr<std::vector<util::mail::Address>> list = util::mail::ParseAddressList(value);
    if (list.ok() && list->size() == 1) {
      return apps::security::cse::addrnorm::Normalize((*list)[0].address);
    }
    return msg::Errorf(msg::M2102, m.filename, m.MessageID(), m.header.Get("Resent-Sender"),
                       m.header.Get("Sender"), m.header.Get("Resent-From"), m.header.Get("From"),
                       list.status());
  }
  return msg::Errorf(msg::M2102, m.filename, m.MessageID(), m.header.Get("Resent-Sender"),
                     m.header.Get("Sender"), m.header.Get("Resent-From"), m.header.Get("From"),
                     NoOriginator());
}

// Converts a signed 64-bit decimal to lowercase hex, keeping the sign: "255" gives "ff" and "-26"
// gives "-1a". Characters after the digits are ignored, so "12abc" gives "c". No digits or a value
// out of range gives an empty string.
std::string ThreadID(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  // Accumulate the magnitude; the negative range reaches one further.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t mag = 0;
  std::size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
    std::uint64_t d = static_cast<std::uint64_t>(v[i] - '0');
    // Tests mag * 10 + d > limit without computing a product that could wrap. For a positive value
    // with mag 922337203685477580, digit 7 passes and digit 8 is rejected; for a negative one, 8
    // still passes.
    if (mag > (limit - d) / 10) return "";
    mag = mag * 10 + d;
  }
  if (digits == 0) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The body runs at least once so that zero yields "0" and not an empty string.
  do {
    hex.insert(hex.begin(), kHex[mag & 0xF]);
    mag >>= 4;
  } while (mag != 0);
  return negative && hex != "0" ? "-" + hex : hex;
}

}  // namespace internal

StatusOr<Message> Reader::Parse(const mbox::MessageReader& in) const {
  msg::Infof(msg::M2007, filename_);
  counters::Up("mboxreader.Messages");
  // The lambda gathers every early return into one result, so each message is counted exactly once
  // as parsed or failed.
  StatusOr<Message> result = [&]() -> StatusOr<Message> {
    if (!in.error().ok()) {
      return msg::Errorf(msg::M730, filename_,
                         fmt::Errorf("message at offset %d: %v", in.offset(), in.error()));
    }
    // Checked before ReadAll so that an oversized message is never loaded into memory. A size
    // equal to the limit is accepted.
    if (in.size() > max_message_bytes_) {
      return msg::Errorf(msg::M730, filename_,
                         fmt::Errorf("message of %d bytes is larger than the limit of %d bytes", in.size(),
                                     max_message_bytes_));
    }
    StatusOr<std::string> bytes = in.ReadAll();
    if (!bytes.ok()) return msg::Errorf(msg::M730, filename_, bytes.status());
    StatusOr<util::mail::ParsedMessage> parsed = util::mail::ReadMessage(*bytes);
    if (!parsed.ok()) {
      // The parser's error quotes the offending line: keep its bytes out of
      // the log raw.
      return msg::Errorf(msg::M730, filename_,
                         Status::New(message::EscapeBytes(parsed.status().Text())));
    }

    Message m;
    m.filename = filename_;
    // The splitter leaves the file's closing blank lines on its last message
    // only.
    m.place_dependent_end = true;
    for (auto& [name, values] : parsed->header.mutable_fields()) {
      message::Header& to = IsBodyField(name) ? m.body.header : m.header;
      // A bare CR or a NUL inside a value would end or cut its line in
      // what is inserted.
      for (std::string& v : values) v = message::CleanFieldValue(v);
      to.mutable_fields()[name] = std::move(values);
    }
    // The body text is the tail of the message's bytes; reuse the buffer.
    std::size_t body_at = static_cast<std::size_t>(parsed->body.data() - bytes->data());
    // The blank line before the body ends as the file's lines do.
    if (body_at >= 2 && (*bytes)[body_at - 1] == '\n' &&
        (*bytes)[body_at - 2] == '\r')
      m.place_line_end = "\r\n";
    // From here the offset replaces parsed->body, which pointed into this buffer: the move may
    // relocate the characters and the erase shifts them. With body_at 120, the first 120 bytes go,
    // header and blank line included.
    m.body.text = std::move(bytes).value();
    m.body.text.erase(0, body_at);

    set::Set<std::string> names;
    std::string labels = m.header.Get(kLabelsField);
    if (!labels.empty()) {
      // Splits at commas without trimming, and the set collapses duplicates: "Inbox,Work,Inbox"
      // gives two names. The last piece has no comma after it and ends the loop.
      for (std::size_t from = 0;;) {
        std::size_t comma = labels.find(',', from);
        names.Add(labels.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    internal::SetLabels(m, names);
    ASSIGN_OR_RETURN(bool received, internal::IsReceivedMessage(m));
    // Tests the names, not the resulting labels: a message labelled only "Archived" has a name, so
    // it gets no default and stays out of the inbox.
    if (names.empty()) m.system_labels.Add(received ? message::kInbox : message::kSent);
    ASSIGN_OR_RETURN(m.owner, received ? internal::Recipient(m) : internal::Sender(m));
    std::string thread = m.header.Get(kThreadField);
    if (!thread.empty()) m.thread_id = internal::ThreadID(thread);
    // Both fields have been consumed by now, so they are removed and do not remain in the
    // message's header.
    m.header.Del(kThreadField);
    m.header.Del(kLabelsField);
    msg::Infof(msg::M2009, filename_, m.MessageID(), m.owner);
    return m;
  }();
  counters::Up(result.ok() ? "mboxreader.ParsedMessages" : "mboxreader.FailedMessages");
  return result;
}

MessageStream Reader::Stream() {
  // The task uses this object's members through the captured pointer, so the Reader must outlive
  // it. VisitAll closes the channel when done, which makes a Reader good for one Stream call.
  group_.Go([this](std::stop_token stop) { return VisitAll(stop); });
  return MessageStream{ch_, group_};
}

Status Reader::VisitAll(std::stop_token stop) {
  msg::Infof(msg::M2004, filename_);
  counters::Up("mboxreader.Files");
  Status err = [&]() -> Status {
    StatusOr<std::unique_ptr<mbox::Parser>> parser = mbox::Parser::Open(filename_);
    if (!parser.ok()) return msg::Errorf(msg::M1112, filename_, parser.status());
    Status split = (*parser)->Walk([&](const mbox::MessageReader& in, std::string_view) -> Status {
      // A failed Parse is sent like any other result and the walk goes on; only a refused send
      // ends it.
      if (!ch_.Send(Parse(in), stop)) return Abandoned();
      return Status();
    });
    // An abandoned walk skips the 711 log entry, yet it is still an error and counts below as a
    // failed file.
    if (split.SameAs(Abandoned())) return split;
    // The splitter logs nothing: this is the file's one 711.
    if (!split.ok()) return msg::Errorf(msg::M711, filename_, split);
    return Status();
  }();
  // Reached on every path, because the early returns above leave only the lambda. Without it, a
  // consumer would keep waiting after an open or split failure.
  ch_.Close();
  if (!err.ok()) {
    counters::Up("mboxreader.FailedFiles");
  } else {
    msg::Infof(msg::M2005, filename_);
    counters::Up("mboxreader.ParsedFiles");
  }
  return err;
}

}  // namespace qcm::migrate::mboxreader

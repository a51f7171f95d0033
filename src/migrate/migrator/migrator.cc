#include "migrate/migrator/migrator.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "migrate/migrator/classify.h"
#include "util/base64url/base64url.h"
#include "util/gofmt/format.h"
#include "util/mail/mediatype.h"

namespace qcm::migrate::migrator {
namespace {

namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace counters = ::qcm::apps::security::cse::counters;
using message::Message;

// The domain of derived Message-IDs. Earlier migrations are found by it:
// never change it.
constexpr char kDerivedIDDomain[] = "cse-migration.korvane.com";

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Inside a quoted query term a backslash escapes the next character: both
// the backslash and the double quote are escaped, or an id holding a
// backslash would search for another id.
std::string Escape(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The first value of a hit's header field named `name` (any letter case).
const std::string* FirstField(const Hit& h, std::string_view name) {
  for (const auto& f : *h.headers) {
    if (EqualFold(f.name, name)) return &f.value;
  }
  return nullptr;
}

// The last value of a hit's header field named `name` (any letter case).
const std::string* LastField(const Hit& h, std::string_view name) {
  const std::string* last = nullptr;
  for (const auto& f : *h.headers) {
    if (EqualFold(f.name, name)) last = &f.value;
  }
  return last;
}

// A hit's field value in the service's form; an absent field counts as "".
std::string ServiceForm(const std::string* v) {
  return message::ServiceValue(v != nullptr ? std::string_view(*v)
                                            : std::string_view());
}

// The hit's last Date and last Subject values, in the service's form.
std::pair<std::string, std::string> LastDateAndSubject(const Hit& h) {
  return {ServiceForm(LastField(h, "Date")),
          ServiceForm(LastField(h, "Subject"))};
}

// Every value of a hit's fields named `name` (any letter case), in order
// and in the service's form.
std::vector<std::string> AllFields(const Hit& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : *h.headers) {
    if (EqualFold(f.name, name)) out.push_back(message::ServiceValue(f.value));
  }
  return out;
}

// Every value of the message's field `name`, in order, in the service's form.
std::vector<std::string> AllFields(const Message& m, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : m.header.Values(name)) {
    out.push_back(message::ServiceValue(v));
  }
  return out;
}

// The service hands header values back as Unicode text, invalid UTF-8
// bytes replaced, and without their leading blanks: both sides are
// compared in that form (ServiceValue), or an archive's 8-bit Subject, or
// one whose first character a reader made a blank, would never match its
// own copy.
//
// A hit matches when its last Date and last Subject equal the message's
// first ones. A copy keeps every Date and Subject field of the message it
// was made from, in order, so a message with Date or Subject more than once
// also matches a hit whose Date values and Subject values are all its own.
// Nothing less will do there: two different messages that repeat a field
// may share their first values, or any other part of their lists.
const Hit* findDupe(const std::vector<Hit>& hits, const Message& m) {
  const std::pair<std::string, std::string> own{
      message::ServiceValue(m.header.Get("Date")),
      message::ServiceValue(m.header.Get("Subject"))};
  const std::vector<std::string> dates = AllFields(m, "Date");
  const std::vector<std::string> subjects = AllFields(m, "Subject");
  const bool repeated = dates.size() > 1 || subjects.size() > 1;
  for (const Hit& h : hits) {
    if (!h.headers) continue;
    if (LastDateAndSubject(h) == own) return &h;
    if (repeated && AllFields(h, "Date") == dates &&
        AllFields(h, "Subject") == subjects)
      return &h;
  }
  return nullptr;
}

// Label names as the service stores them; looked up and created by the same
// name, an 8-bit name then finds its label on every later run.
set::Set<std::string> ServiceLabelNames(const set::Set<std::string>& names) {
  set::Set<std::string> out;
  for (const std::string& n : names) out.Add(message::ServiceValue(n));
  return out;
}

bool isSMIME(const Hit* h) {
  if (h == nullptr || !h->headers) return false;
  const std::string* ct = FirstField(*h, "Content-Type");
  if (ct == nullptr) return false;
  auto mt = util::mail::ParseMediaType(*ct);
  if (!mt.ok() || mt->type != "application/pkcs7-mime") return false;
  auto it = mt->params.find("smime-type");
  if (it == mt->params.end()) return false;
  return EqualFold(it->second, "enveloped-data") || EqualFold(it->second, "auth-enveloped-data");
}

}  // namespace

std::string DerivedMessageID(std::string_view m) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(m.data()), m.size(), digest);
  std::string out = "<";
  out += util::base64url::Encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), /*pad=*/true);
  out += '@';
  out += kDerivedIDDomain;
  out += '>';
  return out;
}

std::string SearchQuery(std::string_view m,
                        const std::vector<std::string>& derived) {
  // The service reads the query as Unicode text and indexes an id without
  // its edge blanks: an id is sent as the text it stored for that id, not as
  // bytes it would have to guess at.
  std::string q =
      fmt::Sprintf("rfc822msgid:\"%s\"", Escape(message::ServiceValue(m)));
  for (const std::string& d : derived) {
    q += fmt::Sprintf(" OR rfc822msgid:\"%s\"",
                      Escape(message::ServiceValue(d)));
  }
  return q;
}

void ensureLogged(const Status& err) {
  if (err.ok()) return;
  // Only an error that is itself a catalog error was logged already; one
  // that merely wraps a catalog error was not.
  if (dynamic_cast<const msg::Error*>(err.rep()) != nullptr) return;
  msg::Errorf(msg::M601, err).IgnoreError();
}

namespace {

// Ends `raw`'s body (from `body_start` on) as the same message's body ends
// when another message follows it in its file: trailing blank lines
// dropped, and a last line without its line end given one, of the kind the
// body's other lines end with, or, for a body of one line, `line_end`, the
// kind its file's lines end with. A body of nothing but line ends is empty.
void EndAsFollowed(std::string& raw, size_t body_start,
                   std::string_view line_end) {
  const size_t last = raw.find_last_not_of("\r\n");
  if (last == std::string::npos || last < body_start) {
    raw.resize(body_start);
    return;
  }
  const size_t end = last + 1;
  std::string_view eol = "\n";
  if (end < raw.size()) {
    // A lone CR is a CRLF whose LF the file lost.
    if (raw[end] == '\r') eol = "\r\n";
  } else {
    const size_t lf = raw.rfind('\n', end - 1);
    if (lf == std::string::npos || lf < body_start) {
      eol = line_end;
    } else if (lf > body_start && raw[lf - 1] == '\r') {
      eol = "\r\n";
    }
  }
  raw.resize(end);
  raw += eol;
}

}  // namespace

std::string ContentMessageID(const Message& m) {
  std::string raw = m.Raw();
  if (m.place_dependent_end)
    EndAsFollowed(raw, raw.size() - m.body.text.size(), m.place_line_end);
  // A fixed text of the same length in each boundary's place: the id still
  // covers where the parts begin and end.
  for (const std::string& b : m.drawn_boundaries) {
    if (b.empty()) continue;
    for (size_t at = raw.find(b); at != std::string::npos;
         at = raw.find(b, at + b.size())) {
      raw.replace(at, b.size(), b.size(), '-');
    }
  }
  return DerivedMessageID(raw);
}

Status Migrator::Migrate(Message& m) {
  // Without a Message-ID no search could find an earlier copy: give the
  // message one derived from its content, the same on every run. An id of
  // blanks only is none: the service holds it as empty and finds nothing
  // by it.
  if (message::ServiceValue(m.MessageID()).empty())
    m.header.Set("Message-Id", ContentMessageID(m));
  std::string id = m.MessageID();
  smimeType t = classifyBody(m.body.header, m.body.text, m.filename, id);
  switch (t) {
    case smimeType::kEnveloped:
      counters::Up("migrator.AlreadyEncrypted");
      msg::Warningf(msg::M2174, m.filename, id);
      return OkStatus();
    case smimeType::kSigned:
      counters::Up("migrator.AlreadySigned");
      break;
    case smimeType::kUnclassified:
    case smimeType::kNotSMIME:
      break;
    default:
      return msg::Errorf(msg::M2175, static_cast<int>(t), m.filename, id);
  }
  Status s = checkAccount(m);
  return s;
}

Status Migrator::checkAccount(Message& m) {
  std::string id = m.MessageID();
  // Hits carry ids in the service's form (8-bit bytes replaced, edge blanks
  // dropped): the id is compared in that form, and a copy's id is derived
  // from it, so that two archive messages whose ids differ only there (a
  // reader makes a bare CR after the colon a blank) share one copy.
  const std::string own = message::ServiceValue(id);
  const std::string d = DerivedMessageID(own);
  // Earlier versions derived it from the id's own bytes: copies they made
  // are found by that id too.
  std::vector<std::string> derived = {d};
  if (own != id) derived.push_back(DerivedMessageID(id));
  // The mailbox search: originals carry the message's own id, migrated
  // copies a derived one; only the first Message-Id field of a hit counts.
  auto found = client_->SearchMessages(m.owner, SearchQuery(id, derived));
  if (!found.ok()) {
    // The message stays unmigrated: count it, so that the report's failure
    // lines and verdict include it.
    counters::Up("migrator.CheckFailures");
    return found.status();
  }
  std::vector<Hit> hits = std::move(found).value();
  std::vector<Hit> originals, migrated;
  for (Hit& h : hits) {
    if (!h.headers) continue;
    const std::string* v = FirstField(h, "Message-Id");
    if (v == nullptr) continue;
    const std::string text = message::ServiceValue(*v);
    if (text == own) {
      originals.push_back(std::move(h));
    } else if (std::find(derived.begin(), derived.end(), text) !=
               derived.end()) {
      migrated.push_back(std::move(h));
    }
  }
  const Hit* p = findDupe(originals, m);
  const Hit* q = findDupe(migrated, m);
  if (p != nullptr && isSMIME(p)) {
    alreadyMigrated(m);
    return OkStatus();
  }
  if (q != nullptr) {
    alreadyMigrated(m);
    return ensureLabeledAsSource(m.owner, p);
  }
  if (p == nullptr) return act(m);
  if (m.thread_id.empty()) m.thread_id = p->thread_id;
  m.header.Set("Message-Id", d);
  RETURN_IF_ERROR(act(m));
  return ensureLabeledAsSource(m.owner, p);
}

void Migrator::alreadyMigrated(const Message& m) {
  counters::Up("migrator.AlreadyMigrated");
  msg::Infof(msg::M2021, m.filename, m.owner, m.MessageID());
}

Status Migrator::ensureLabeledAsSource(const std::string& owner, const Hit* p) {
  if (p == nullptr) return OkStatus();
  set::Set<std::string> names;
  names.Add(kSourceLabel);
  ASSIGN_OR_RETURN(std::vector<std::string> ids, client_->GetLabelIDs(owner, names));
  if (ids.empty()) return OkStatus();
  const std::string& label = ids.front();
  if (std::find(p->label_ids.begin(), p->label_ids.end(), label) != p->label_ids.end()) {
    return OkStatus();
  }
  return client_->LabelMessage(owner, *p, label);
}

Status Migrator::act(Message& m) {
  msg::Infof(msg::M2020, m.filename, m.owner, m.MessageID());
  counters::Up("migrator.Attempts");
  // The archive's framing fields describe the body being replaced; a reader
  // honouring them would cut the encrypted one.
  m.header.Del("Content-Length");
  m.header.Del("Lines");
  m.custom_labels = ServiceLabelNames(m.custom_labels);
  Status s = encrypter_->Encrypt(m);
  if (s.ok()) s = uploader_->Upload(m);
  if (!s.ok()) {
    counters::Up("migrator.Failure");
    msg::Errorf(msg::M2023, m.filename, m.owner, m.MessageID()).IgnoreError();
  } else {
    counters::Up("migrator.Success");
    msg::Infof(msg::M2022, m.filename, m.owner, m.MessageID());
  }
  return s;
}

}  // namespace qcm::migrate::migrator

// The pipeline's record of one mail item, as every archive reader produces it
// and the migration engine, the encrypter and the uploader consume it.
//
// A Message keeps its top-level header apart from its body's own header, so
// that the body (header and content) can be replaced while the top-level
// header stays readable. A Message is built by one reader task, handed over a
// queue, and from then on belongs to the receiving task; it has no lock.
#ifndef QCM_MIGRATE_MESSAGE_MESSAGE_H_
#define QCM_MIGRATE_MESSAGE_MESSAGE_H_

#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "migrate/set/set.h"
#include "util/mail/address.h"
#include "util/mail/date.h"
#include "util/mail/header.h"
#include "util/task/status/status.h"

namespace qcm::migrate::message {

using ::qcm::util::mail::Header;

// A system label id of the mail service ("INBOX", "SENT", ...), sent
// unchanged as a label id.
class SystemLabel {
 public:
  SystemLabel() = default;
  explicit SystemLabel(std::string id) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  std::string String() const { return id_; }  // for %v / %s

  auto operator<=>(const SystemLabel&) const = default;
  bool operator==(const SystemLabel&) const = default;

 private:
  std::string id_;
};

// The system labels the readers produce.
inline const SystemLabel kInbox{"INBOX"};
inline const SystemLabel kSent{"SENT"};
inline const SystemLabel kDraft{"DRAFT"};
inline const SystemLabel kStarred{"STARRED"};
inline const SystemLabel kSpam{"SPAM"};
inline const SystemLabel kTrash{"TRASH"};
inline const SystemLabel kUnread{"UNREAD"};
inline const SystemLabel kImportant{"IMPORTANT"};
inline const SystemLabel kChat{"CHAT"};

// The body of a message: its own MIME header fields and its content exactly
// as it follows the header block, still in its transfer encoding.
struct Body {
  Header header;
  std::string text;

  // The body alone serialized as Message::Raw would with an empty top-level
  // header: the bytes the encrypter encrypts.
  std::string Raw() const;
};

// One mail item of the pipeline.
struct Message {
  // Path of the archive file that held the message, as input discovery found
  // it.
  std::string filename;
  // Normalized address of the mailbox the message belongs to.
  std::string owner;
  // Every top-level header field that is not part of the body's own header.
  Header header;
  Body body;
  // System labels and custom label names the mailbox copy gets.
  set::Set<SystemLabel> system_labels;
  set::Set<std::string> custom_labels;
  // Marked deleted by its export; migrated like any other message.
  bool deleted = false;
  // Thread to join, in the numbering of the source; empty when none.
  std::string thread_id;
  // Multipart boundaries the reader drew at random for this build of the
  // message: another run over the same item draws others, so what must be
  // the same on every run (the id of a message without one) leaves them out.
  std::vector<std::string> drawn_boundaries;
  // Whether the body's trailing blank lines and final line end come from the
  // message's place in its archive rather than from the message (the last
  // message of an mbox file keeps the file's closing blank line, and the
  // file may end without a line end).
  bool place_dependent_end = false;
  // With a place-dependent end: the line end of the message's lines in its
  // archive ("\n" or "\r\n"), which a body of one line without its line end
  // would have had with another message after it.
  std::string_view place_line_end = "\n";

  // First value of the Message-ID field (case-insensitive name), "" if absent.
  std::string MessageID() const { return header.Get("Message-Id"); }
  // The Date field parsed as an RFC 5322 date. Errors: ErrHeaderNotPresent
  // when the field is absent or empty, else the parser's error.
  StatusOr<util::mail::MailDate> Date() const;
  // The field `name` parsed as an RFC 5322 address list. Errors:
  // ErrHeaderNotPresent when absent or empty, else the parser's error.
  StatusOr<std::vector<util::mail::Address>> AddressList(std::string_view name) const;

  // First value of a top-level header field, "" if absent.
  std::string Get(std::string_view name) const { return header.Get(name); }

  // The message serialized for upload: the fields of both headers in
  // ascending order of their canonical names (for a name in both headers the
  // top-level values first), each value as stored in a "Name: value\r\n" line,
  // then "\r\n" and the body text unchanged.
  std::string Raw() const;
};

// The error of Date and AddressList for a missing field ("mail: header not
// in message"); compare with Status::Is.
const Status& ErrHeaderNotPresent();

// A message or the error that took its place, as readers send them.
using OrError = StatusOr<Message>;

// `text` with every CR, LF and NUL replaced by a blank: a header value built
// from archive bytes that can no longer end its line early or smuggle in a
// field of its own.
std::string CleanFieldValue(std::string_view text);

// `text` as the mail service stores text: invalid UTF-8 replaced by U+FFFD,
// one for each byte that starts no sequence (an overlong form, a surrogate
// or a value above U+10FFFF gives one per byte) and one for each sequence
// cut short.
std::string ToValidUTF8(std::string_view text);

// `value` in the form in which the tool compares it with a value the mail
// service hands back (a header field of a search hit, a label name): without
// its leading and trailing blanks, tabs, CRs and LFs, and as ToValidUTF8
// makes it. The service drops a value's leading blanks, which the readers
// also make of a bare CR or a NUL; whether it keeps trailing ones matters
// not, both sides being compared in this form. A value of blanks only
// becomes "".
std::string ServiceValue(std::string_view value);

// `text` safe to quote in a log line: tab, CR and LF as \t, \r and \n,
// a backslash doubled, and every other control byte and every byte outside
// a valid UTF-8 sequence as \xNN; valid UTF-8 text is kept.
std::string EscapeBytes(std::string_view text);

// The serialization shared by Message::Raw and Body::Raw.
std::string Raw(const Header& message_header, const Header& body_header,
                std::string_view text);

}  // namespace qcm::migrate::message

#endif  // QCM_MIGRATE_MESSAGE_MESSAGE_H_

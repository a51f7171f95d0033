/*
 * Writes mbox bytes to temporary files and checks what Reader makes of them. ParseBytes hands
 * Parse a whole file as one message, which tests labels, owner, thread id, header split and error
 * texts without a producer task. Drain runs Stream to its end and sorts the queue's items into
 * messages and errors, with the file's own result taken last. CounterDelta brackets a Drain to
 * check what the run added to the counters. Error texts are mostly compared in full, so a change
 * of wording in the catalog or the mail parser shows up here.
 */
#include "migrate/mboxreader/mboxreader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::mboxreader {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace mbox = ::qcm::apps::security::cse::mbox;
using message::Message;
using message::SystemLabel;

// Ends in its line end, so a message's header can be appended directly. Every later separator in
// these tests follows an empty line, which belongs to the mbox layout and not to the message
// before it.
constexpr char kSep[] = "From x@y Thu Nov 07 09:07:03 +0000 2024\n";

// The static counter gives each call a new name (mbox_0, mbox_1, ...), so no file of this run
// overwrites an earlier one.
std::string TempPath() {
  static int n = 0;
  return ::qcm::util::testutil::TestTempDir() + "/mbox_" + std::to_string(n++);
}

std::string WriteFile(const std::string& content) {
  std::string path = TempPath();
  // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
  // closes the file before the path is handed out. Binary mode keeps CR, LF and NUL bytes as
  // given.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Parses one message's bytes as the producer task would.
StatusOr<Message> ParseBytes(const std::string& bytes, const std::string& name = "/in/a.mbox") {
  // The bytes carry no separator line; the MessageReader below spans the file from offset 0 to its
  // full size as a single message.
  std::string path = WriteFile(bytes);
  int fd = ::open(path.c_str(), O_RDONLY);
  // The reader gets the made-up name and not the temporary path: Parse takes its bytes from the
  // open descriptor, while the name ends up in Message::filename and in error texts, which can
  // then be compared with fixed strings.
  Reader r(name);
  StatusOr<Message> m = r.Parse(mbox::MessageReader(fd, path, 0, static_cast<std::int64_t>(bytes.size())));
  ::close(fd);
  return m;
}

// A literal's bytes, NULs included.
template <std::size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops just that one; passing the length keeps
  // NULs inside the text, where a plain const char* conversion would stop.
  return std::string(s, N - 1);
}

// The ids come in the set's own order, so the expected lists are written in ascending order and
// not in the order of the header.
std::vector<std::string> Labels(const Message& m) {
  std::vector<std::string> out;
  for (const SystemLabel& l : m.system_labels) out.push_back(l.id());
  return out;
}

// Each row holds only the header lines that decide the outcome. Label names match exactly and
// untrimmed: in "Inbox, Inbox" the second piece starts with a blank, so it becomes the custom
// label "Inbox" next to the system label INBOX.
TEST(ParseTest, OwnerAndLabels) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    // Each line must end in "\n", because the loop appends the Message-ID line directly.
    std::string header;
    V system;
    V custom;
    std::string owner;
    int code = 0;  // expected catalog error, 0 for success
    bool deleted = false;
  } cases[] = {
      {"system, ignored and spaced names",
       "X-QUILVEX-LABELS: Inbox,Muted,Work  Projects\nDelivered-To: Bob <BOB@Example.com>\n",
       {"INBOX"}, {"Work Projects"}, "bob@example.com"},
      {"pieces are not trimmed before matching",
       "X-Quilvex-Labels: Inbox, Inbox\nDelivered-To: b@x\n", {"INBOX"}, {"Inbox"}, "b@x"},
      {"only ignored labels add no default label",
       "X-Quilvex-Labels: Muted,Opened\nDelivered-To: b@x\n", {}, {}, "b@x"},
      {"no labels and Delivered-To: INBOX", "Delivered-To: b@x\n", {"INBOX"}, {}, "b@x"},
      {"no labels and Received: INBOX, owner from Delivered-To",
       "Received: from a by b\nDelivered-To: b@x\n", {"INBOX"}, {}, "b@x"},
      {"no labels and no recipient fields: SENT, owner from From",
       "From: \"Ann\" <Ann@X.org>\n", {"SENT"}, {}, "ann@x.org"},
      {"Resent-Sender comes first", "From: a@x\nResent-Sender: r@x\n", {"SENT"}, {}, "r@x"},
      {"an empty originator field is skipped", "Sender:\nFrom: a@x\n", {"SENT"}, {}, "a@x"},
      {"adjacent commas give an empty custom label",
       "X-Quilvex-Labels: a,,b\nFrom: a@x\n", {}, {"", "a", "b"}, "a@x"},
      {"Deleted, Starred, Scheduled Send and Chat",
       "X-Quilvex-Labels: Deleted,Starred,Scheduled Send,Chat\nFrom: a@x\n",
       {"CHAT", "SENT", "STARRED"}, {}, "a@x", 0, true},
      {"an empty Received value is no recipient field",
       "Received:\nX-Quilvex-Labels: Sent\nFrom: a@x\n", {"SENT"}, {}, "a@x"},
      {"sent label and Received: 2100", "X-Quilvex-Labels: Sent\nReceived: x\nFrom: a@x\n", {}, {}, "", 2100},
      {"draft label and Delivered-To: 2100", "X-Quilvex-Labels: Drafts\nDelivered-To: b@x\n", {}, {}, "", 2100},
      {"two Delivered-To addresses: 2101", "Delivered-To: a@x, b@x\n", {}, {}, "", 2101},
      {"unparsable Delivered-To: 2101", "Delivered-To: nobody\n", {}, {}, "", 2101},
      {"Received without Delivered-To: 2101", "Received: x\n", {}, {}, "", 2101},
      {"no originator: 2102", "Subject: s\n", {}, {}, "", 2102},
      {"two From addresses: 2102", "From: a@x, b@x\n", {}, {}, "", 2102},
      {"unparsable Sender: 2102, From not tried", "Sender: junk\nFrom: a@x\n", {}, {}, "", 2102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The appended empty line closes the header block, so the row's fields and the Message-ID form
    // one header.
    StatusOr<Message> m = ParseBytes(c.header + "Message-ID: <m@x>\n\nbody\n");
    if (c.code != 0) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(msg::CodeOf(m.status()), c.code) << m.status().Text();
      // Rows that expect an error leave the label and owner columns empty; there is no message to
      // compare them with.
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.status().Text();
    EXPECT_EQ(Labels(*m), c.system);
    EXPECT_EQ(m->custom_labels.All(), c.custom);
    EXPECT_EQ(m->owner, c.owner);
    EXPECT_EQ(m->deleted, c.deleted);
  }
}

// Pins the complete wording, including the quoting of header values and the map notation for label
// and field sets.
TEST(ParseTest, ErrorTexts) {
  // Received stands before Delivered-To here, yet the expected text lists Delivered-To first: the
  // order in the error does not follow the order in the message.
  StatusOr<Message> m = ParseBytes("X-Quilvex-Labels: Sent\nReceived: x\nDelivered-To: b@x\nMessage-Id: <m@x>\n\n");
  EXPECT_EQ(m.status().Text(),
            "[2100] Can't categorize email message as inbound or outbound; File: \"/in/a.mbox\"; "
            "Message-ID: <m@x>; Sender labels: map[\"SENT\":{}]; "
            "Recipient headers: map[\"Delivered-To\":{} \"Received\":{}]");
  // Both addresses parse, so the error field reads <nil>: the count is the failure, not the
  // syntax. Without a Message-ID field its place stays empty.
  m = ParseBytes("Delivered-To: a@x, b@x\n\n");
  EXPECT_EQ(m.status().Text(),
            "[2101] Can't identify email message recipient; File: \"/in/a.mbox\"; Message-ID: ; "
            "Delivered-to: \"a@x, b@x\"; Error: <nil>");
  m = ParseBytes("Subject: s\n\n");
  EXPECT_EQ(m.status().Text(),
            "[2102] Can't identify email message sender; File: \"/in/a.mbox\"; Message-ID: ; "
            "Resent-Sender: \"\"; Sender: \"\"; Resent-From: \"\"; From: \"\"; Error: No originator header");
  // The comma is missing between the addresses, so the address parser's own message ends the text,
  // unlike the case above where no originator field exists.
  m = ParseBytes("From: a@x b@y\n\n");
  EXPECT_EQ(m.status().Text(),
            "[2102] Can't identify email message sender; File: \"/in/a.mbox\"; Message-ID: ; "
            "Resent-Sender: \"\"; Sender: \"\"; Resent-From: \"\"; From: \"a@x b@y\"; "
            "Error: mail: expected comma");
  // An empty message fails while its header is read, which surfaces as EOF. Code 730 is printed
  // with four digits.
  m = ParseBytes("");
  EXPECT_EQ(m.status().Text(), "[0730] /in/a.mbox: Can't parse a mail message. System error: EOF");
  // A malformed line is quoted with its control and binary bytes escaped.
  m = ParseBytes(Bytes("From: a@x\nbad\x01line\x1b[2J\xff\xc3\xa9\0\n\nbody\n"));
  // The two bytes of the valid UTF-8 letter stay as they are, while the lone 0xff, the control
  // bytes and the NUL are escaped.
  EXPECT_EQ(m.status().Text(),
            "[0730] /in/a.mbox: Can't parse a mail message. System error: malformed header line: "
            "bad\\x01line\\x1b[2J\\xff\xc3\xa9\\x00");
}

// A CR or NUL inside a value must turn into a blank, or the text after it could be taken for a
// field of its own once the message is serialized.
TEST(ParseTest, BareCRAndNULInHeaderValuesAreBlanked) {
  StatusOr<Message> m = ParseBytes(
      Bytes("From: a@x\nSubject: x\rBcc: victim@y\nX-Other: a\0b\nContent-Type: text/plain\r; x=\0\n\nbody\r\n"));
  ASSERT_TRUE(m.ok()) << m.status().Text();
  EXPECT_EQ(m->header.Get("Subject"), "x Bcc: victim@y");
  EXPECT_EQ(m->header.Get("X-Other"), "a b");
  EXPECT_EQ(m->body.header.Get("Content-Type"), "text/plain ; x= ");
  // The text after the CR stayed part of Subject, so no Bcc field came into being.
  EXPECT_EQ(m->header.Get("Bcc"), "");
  // Content-Type sorts first in the serialized message and its value held a bare CR. Left in
  // place, that CR would be found before the first line end and the two positions would differ.
  EXPECT_EQ(m->Raw().find('\r', 0), m->Raw().find("\r\n"));
  // The body is the archive's, untouched.
  EXPECT_EQ(m->body.text, "body\r\n");
}

// The limits of a signed 64-bit integer are the edges: one step beyond either gives "". Negative
// numbers are written as a sign and a magnitude, not in two's complement, and parsing stops at the
// first non-digit, so "12abc" is read as 12 and gives "c".
TEST(ParseTest, ThreadID) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"255", "ff"},
      {"-1", "-1"},
      {"+16", "10"},
      {"  42", "2a"},
      {"12abc", "c"},
      {"9223372036854775807", "7fffffffffffffff"},
      {"9223372036854775808", ""},
      {"-9223372036854775808", "-8000000000000000"},
      {"-9223372036854775809", ""},
      {"99999999999999999999999", ""},
      {"abc", ""},
      {"-", ""},
      {"0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::ThreadID(c.in), c.want);
    // From is there only to give Parse an originator. An unusable thread number is no error: the
    // message parses and its thread id is empty.
    StatusOr<Message> m = ParseBytes(std::string("X-QVX-THRID: ") + c.in + "\nFrom: a@x\n\n");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->thread_id, c.want);
  }
}

// The fields that describe the content go to the body's header, the export's own fields vanish,
// and the rest, Mime-Version included, stays on top.
TEST(ParseTest, BodyFieldsMoveAndExportFieldsGo) {
  std::string in =
      "From: a@x\r\n"
      "X-QUILVEX-LABELS: Inbox\r\n"
      "X-QVX-THRID: 255\r\n"
      "Subject: hi\r\n"
      "content-type: text/plain;\r\n charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-ID: <c>\r\n"
      "X-Attachment-Id: a1\r\n"
      "Content-Description: d\r\n"
      "Content-Disposition: inline\r\n"
      "MIME-Version: 1.0\r\n"
      "\r\n"
      "aGk=\r\n";
  StatusOr<Message> m = ParseBytes(in);
  ASSERT_TRUE(m.ok()) << m.status().Text();
  // Names are compared in canonical form whatever their case in the input, and the folded
  // Content-Type line comes out as one line with a single blank.
  EXPECT_EQ(m->body.header.fields(),
            (util::mail::Header::Map{{"Content-Description", {"d"}},
                                     {"Content-Disposition", {"inline"}},
                                     {"Content-Id", {"<c>"}},
                                     {"Content-Transfer-Encoding", {"base64"}},
                                     {"Content-Type", {"text/plain; charset=utf-8"}},
                                     {"X-Attachment-Id", {"a1"}}}));
  EXPECT_EQ(m->header.fields(),
            (util::mail::Header::Map{{"From", {"a@x"}}, {"Mime-Version", {"1.0"}}, {"Subject", {"hi"}}}));
  EXPECT_EQ(m->body.text, "aGk=\r\n");
  EXPECT_EQ(m->thread_id, "ff");
  EXPECT_EQ(m->filename, "/in/a.mbox");
  // What the encrypter encrypts: the body's own fields and its text.
  EXPECT_EQ(m->body.Raw(),
            "Content-Description: d\r\nContent-Disposition: inline\r\nContent-Id: <c>\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Attachment-Id: a1\r\n\r\naGk=\r\n");
  // The search is case-sensitive, so it uses the canonical spelling in which the serialized names
  // would appear, not the upper case of the input.
  std::string raw = m->Raw();
  EXPECT_EQ(raw.find("X-Quilvex"), std::string::npos);
  EXPECT_EQ(raw.find("X-Qvx"), std::string::npos);
}

// Drains a reader's queue; returns the messages and errors and the group's result.
struct Drained {
  std::vector<Message> messages;
  std::vector<Status> errors;
  Status result;
};

// The reader lives until the return, after the queue has been drained, and messages are moved out
// of the queue's items, so the result does not depend on it.
Drained Drain(const std::string& path) {
  Reader r(path);
  MessageStream s = r.Stream();
  Drained d;
  // An empty optional means the producer has closed the queue. Failed messages arrive as ordinary
  // items and do not end the loop.
  while (std::optional<message::OrError> o = s.messages.Receive()) {
    if (o->ok()) {
      d.messages.push_back(std::move(*o).value());
    } else {
      d.errors.push_back(o->status());
    }
  }
  // Must follow the loop: the queue is unbuffered, so a producer with a message still to hand over
  // could not finish, and waiting first would block.
  d.result = s.group.Wait();
  return d;
}

// Construct it just before the run to measure: it stores the values at that moment, and Deltas
// subtracts them, so what earlier tests counted drops out.
struct CounterDelta {
  std::vector<std::pair<std::string, uint64_t>> before;
  explicit CounterDelta() {
    for (const char* n : {"mboxreader.Files", "mboxreader.ParsedFiles", "mboxreader.FailedFiles",
                          "mboxreader.Messages", "mboxreader.ParsedMessages", "mboxreader.FailedMessages"}) {
      before.emplace_back(n, counters::Value(n));
    }
  }
  // The result follows the order of the names in the constructor, which the tests rely on when
  // they index or compare it.
  std::vector<uint64_t> Deltas() const {
    std::vector<uint64_t> out;
    for (const auto& [n, v] : before) out.push_back(counters::Value(n) - v);
    return out;
  }
};

// The middle message has no originator. Its error takes its place in the queue, and the message
// after it still arrives.
TEST(StreamTest, MessagesAndPerMessageErrorsInFileOrder) {
  std::string path = WriteFile(std::string(kSep) + "From: a@x\nMessage-ID: <1>\n\none\n\n" + kSep +
                               "Subject: no originator\n\ntwo\n\n" + kSep + "From: c@x\nMessage-ID: <3>\n\nthree\n");
  CounterDelta counts;
  Drained d = Drain(path);
  // A message's failure is not the file's: the group reports OK and the file counts as parsed.
  EXPECT_TRUE(d.result.ok()) << d.result.Text();
  ASSERT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.messages[0].MessageID(), "<1>");
  // The body keeps its own line end, but not the empty line that precedes the next separator.
  EXPECT_EQ(d.messages[0].body.text, "one\n");
  EXPECT_EQ(d.messages[0].filename, path);
  EXPECT_EQ(d.messages[1].MessageID(), "<3>");
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(msg::CodeOf(d.errors[0]), 2102);
  // Files, ParsedFiles, FailedFiles, Messages, ParsedMessages, FailedMessages.
  EXPECT_EQ(counts.Deltas(), (std::vector<uint64_t>{1, 1, 0, 3, 2, 1}));
}

// The second row passes a directory: opening it for reading succeeds and the first read fails,
// which reaches the error of the split rather than the one for opening.
TEST(StreamTest, FileErrors) {
  struct Case {
    const char* name;
    std::string path;
    int code;
    size_t messages;
  } cases[] = {
      {"missing file", "/nonexistent/dir/x.mbox", 1112, 0},
      {"read error", ::testing::TempDir(), 711, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CounterDelta counts;
    Drained d = Drain(c.path);
    EXPECT_EQ(msg::CodeOf(d.result), c.code) << d.result.Text();
    EXPECT_EQ(d.messages.size(), c.messages);
    EXPECT_TRUE(d.errors.empty());
    std::vector<uint64_t> delta = counts.Deltas();
    EXPECT_EQ(delta[0], 1u);  // Files
    EXPECT_EQ(delta[1], 0u);  // ParsedFiles
    EXPECT_EQ(delta[2], 1u);  // FailedFiles
    // Logged and worded once, not wrapped in itself.
    std::string text = d.result.Text();
    // Code 711 is printed as "[0711]", so finding the first and the last "[0" at the same place
    // shows that the error was not wrapped in a second one.
    EXPECT_EQ(text.find("[0"), text.rfind("[0")) << text;
  }
}

// The line of 70000 bytes exceeds the limit of 65536. The splitter must still find the separators
// behind it, so that messages 3 and 4 arrive.
TEST(StreamTest, OverLongLineFailsOnlyItsMessage) {
  const std::string long_line(70000, 'x');
  std::string first = std::string(kSep) + "From: a@x\nMessage-ID: <1>\n\none\n\n";
  std::string path = WriteFile(first + kSep + "From: b@x\nMessage-ID: <2>\n\n" + long_line + "\n\n" +
                               kSep + "From: c@x\nMessage-ID: <3>\n\nthree\n\n" + kSep +
                               "From: d@x\nMessage-ID: <4>\n\nfour\n");
  CounterDelta counts;
  Drained d = Drain(path);
  EXPECT_TRUE(d.result.ok()) << d.result.Text();
  ASSERT_EQ(d.messages.size(), 3u);
  EXPECT_EQ(d.messages[0].MessageID(), "<1>");
  EXPECT_EQ(d.messages[1].MessageID(), "<3>");
  EXPECT_EQ(d.messages[2].MessageID(), "<4>");
  ASSERT_EQ(d.errors.size(), 1u);
  // A message's offset is that of its first byte after the separator: the first part has 72 bytes
  // and the separator 40, which gives 112.
  const std::int64_t second = static_cast<std::int64_t>(first.size() + std::strlen(kSep));
  // The line's offset counts from the start of the file, not of the message: 112 plus 27 bytes of
  // header and empty line gives 139.
  const std::int64_t line = second + static_cast<std::int64_t>(std::strlen("From: b@x\nMessage-ID: <2>\n\n"));
  EXPECT_EQ(d.errors[0].Text(), "[0730] " + path + ": Can't parse a mail message. System error: message at offset " +
                                    std::to_string(second) + ": line at offset " + std::to_string(line) +
                                    " is longer than 65536 bytes");
  // Files, ParsedFiles, FailedFiles, Messages, ParsedMessages, FailedMessages.
  EXPECT_EQ(counts.Deltas(), (std::vector<uint64_t>{1, 1, 0, 4, 3, 1}));
}

// The first message has 11 bytes of header and empty line, 1000 of text and one line end, 1012 in
// all; the second has 17 and fits the limit of 100.
TEST(ParseTest, OversizedMessageFailsAloneWithoutLoadingIt) {
  std::string big(1000, 'x');
  std::string path = WriteFile(std::string(kSep) + "From: a@x\n\n" + big + "\n\n" + kSep + "From: b@x\n\nsmall\n");
  auto p = mbox::Parser::Open(path);
  ASSERT_TRUE(p.ok());
  // Parse is called from a direct Walk here, which lets the test set a small limit and see each
  // status without a queue.
  Reader r(path, 100);
  std::vector<Status> results;
  ASSERT_TRUE((*p)->Walk([&](const mbox::MessageReader& in, std::string_view) {
                 results.push_back(r.Parse(in).status());
                 // Returning OK whatever Parse said keeps the walk going to the second message.
                 return Status();
               }).ok());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Text(), "[0730] " + path +
                                   ": Can't parse a mail message. System error: message of 1012 bytes is "
                                   "larger than the limit of 100 bytes");
  EXPECT_TRUE(results[1].ok());
}

TEST(StreamTest, AbandonedReaderDoesNotHang) {
  std::string path = WriteFile(std::string(kSep) + "From: a@x\n\n1\n\n" + kSep + "From: b@x\n\n2\n");
  {
    Reader r(path);
    MessageStream s = r.Stream();
    ASSERT_TRUE(s.messages.Receive().has_value());
    // The producer now waits to hand over the second message; destroying
    // the reader must stop and join it.
  }
  // Reaching this line is the check: a producer that could not be stopped would keep the reader's
  // destructor waiting, and the test would not end.
  SUCCEED();
}

}  // namespace
}  // namespace qcm::migrate::mboxreader

#include "migrate/migrator/migrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "apps/security/cse/counters/counters.h"
#include "migrate/mboxreader/mboxreader.h"
#include "migrate/migrator/classify.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::migrator {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
using message::Message;

using Headers = std::vector<quilvexapi::MessagePartHeader>;

class FakeService : public MailService {
 public:
  StatusOr<std::vector<Hit>> SearchMessages(const std::string& user,
                                            const std::string& query) override {
    queries.push_back(query);
    if (!search_error.ok()) return search_error;
    return hits;
  }
  StatusOr<std::vector<std::string>> GetLabelIDs(const std::string& user,
                                                 const set::Set<std::string>& names) override {
    std::vector<std::string> ids;
    for (const auto& n : names.All()) {
      if (!labels.count(n)) {
        labels[n] = "Label_" + std::to_string(labels.size() + 1);
        ++created;
      }
      ids.push_back(labels[n]);
    }
    return ids;
  }
  Status LabelMessage(const std::string& user, const Hit& hit,
                      const std::string& label_id) override {
    labelled.push_back(hit.id + ":" + label_id);
    return OkStatus();
  }

  std::vector<Hit> hits;
  Status search_error;
  std::vector<std::string> queries;
  std::map<std::string, std::string> labels;
  int created = 0;
  std::vector<std::string> labelled;
};

struct FakeEncrypter : Encrypter {
  Status Encrypt(Message& m) override {
    ++calls;
    return OkStatus();
  }
  int calls = 0;
};

struct FakeUploader : Uploader {
  Status Upload(Message& m) override {
    uploaded.push_back(m);
    return OkStatus();
  }
  std::vector<Message> uploaded;
};

Message Plain() {
  Message m;
  m.filename = "a.mbox";
  m.owner = "alice@example.com";
  m.header.Add("Message-ID", "<id1@example.com>");
  m.header.Add("Date", "Mon, 2 Jan 2006 15:04:05 -0700");
  m.header.Add("Subject", "hello");
  m.body.header.Add("Content-Type", "text/plain");
  m.body.text = "hi\r\n";
  return m;
}

Hit Copy(const std::string& id, const std::string& msgid, const std::string& subject,
         const std::string& content_type = "text/plain") {
  Hit h;
  h.id = id;
  h.thread_id = "thread-" + id;
  h.headers = Headers{{"Message-ID", msgid},
                      {"Date", "Mon, 2 Jan 2006 15:04:05 -0700"},
                      {"Subject", subject},
                      {"Content-Type", content_type}};
  return h;
}

// `h` with one more field `name` after its others.
Hit WithSecond(Hit h, const std::string& name, const std::string& value) {
  h.headers->push_back({name, value});
  return h;
}

const char kEnveloped[] = "application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m";

// The encrypted copy, with Message-ID <id1@example.com>, of a message
// whose Date and Subject fields are `fields`, in order.
Hit Stored(const std::vector<std::pair<std::string, std::string>>& fields) {
  Hit h;
  h.id = "p";
  h.thread_id = "thread-p";
  h.headers = Headers{{"Message-ID", "<id1@example.com>"}};
  for (const auto& [name, value] : fields) h.headers->push_back({name, value});
  h.headers->push_back({"Content-Type", kEnveloped});
  return h;
}

TEST(MigratorTest, DecisionTable) {
  const std::string d = DerivedMessageID("<id1@example.com>");
  // A Latin-1 byte in a Message-ID, and that id as the service answers it.
  const std::string id8 = "<caf\xe9@example.org>";
  const std::string id8_served = "<caf\xef\xbf\xbd@example.org>";
  const std::string d1 = "Mon, 2 Jan 2006 15:04:05 -0700";  // Copy's Date
  const std::string d2 = "Tue, 3 Jan 2006 15:04:05 -0700";
  // The stored copy of a message with Date d1, d2 and Subject A, B.
  const Hit twice = WithSecond(
      WithSecond(Copy("p", "<id1@example.com>", "A", kEnveloped), "Date", d2),
      "Subject", "B");
  // The stored copy of a message with Date d1 and Subject A, B.
  const Hit two_subjects = WithSecond(
      Copy("p", "<id1@example.com>", "A", kEnveloped), "Subject", "B");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<Hit> hits;
    int uploads = 0;
    std::string new_id = "";      // Message-ID of the uploaded message
    std::string new_thread = "";  // its thread id
    std::vector<std::string> labelled = {};
    int already_migrated = 0;
    std::string subject = "hello";  // the archive message's Subject
    // A field the archive message carries a second time, after its first.
    std::pair<std::string, std::string> second = {};
    std::string id = "<id1@example.com>";  // the archive message's Message-ID
    // When not empty, the archive message's Date and Subject fields in
    // order, in place of `subject`, `second` and Plain's.
    Fields fields = {};
  };
  std::vector<Case> cases = {
      {"no copy", {}, 1, "<id1@example.com>", "", {}, 0},
      {"plain copy",
       {Copy("p", "<id1@example.com>", "hello")},
       1,
       d,
       "thread-p",
       {"p:Label_1"},
       0},
      {"encrypted copy",
       {Copy("p", "<id1@example.com>", "hello", kEnveloped)},
       0,
       "",
       "",
       {},
       1},
      {"migrated copy", {Copy("q", d, "hello")}, 0, "", "", {}, 1},
      {"both",
       {Copy("p", "<id1@example.com>", "hello"), Copy("q", d, "hello")},
       0,
       "",
       "",
       {"p:Label_1"},
       1},
      {"same id, other subject",
       {Copy("p", "<id1@example.com>", "other")},
       1,
       "<id1@example.com>",
       "",
       {},
       0},
      // The service answers 8-bit header bytes with U+FFFD.
      {"8-bit subject, migrated copy",
       {Copy("q", d, "Caf\xef\xbf\xbd")},
       0,
       "",
       "",
       {},
       1,
       "Caf\xe9"},
      {"8-bit subject, encrypted copy",
       {Copy("p", "<id1@example.com>", "Caf\xef\xbf\xbd", kEnveloped)},
       0,
       "",
       "",
       {},
       1,
       "Caf\xe9"},
      {"8-bit subject, other replaced text",
       {Copy("q", d, "Caf\xef\xbf\xbd")},
       1,
       "<id1@example.com>",
       "",
       {},
       0,
       "Cafe"},
      // A copy keeps every field of the message it was made from: its first
      // value is the message's first.
      {"two subjects, migrated copy",
       {WithSecond(Copy("q", d, "hello"), "Subject", "again")},
       0,
       "",
       "",
       {},
       1,
       "hello",
       {"Subject", "again"}},
      {"two dates, migrated copy",
       {WithSecond(Copy("q", d, "hello"), "Date",
                   "Tue, 3 Jan 2006 15:04:05 -0700")},
       0,
       "",
       "",
       {},
       1,
       "hello",
       {"Date", "Tue, 3 Jan 2006 15:04:05 -0700"}},
      {"two subjects, plain copy",
       {WithSecond(Copy("p", "<id1@example.com>", "hello"), "Subject",
                   "again")},
       1,
       d,
       "thread-p",
       {"p:Label_1"},
       0,
       "hello",
       {"Subject", "again"}},
      {"second subject is another message's",
       {Copy("q", d, "again")},
       1,
       "<id1@example.com>",
       "",
       {},
       0,
       "hello",
       {"Subject", "again"}},
      // The service answers an 8-bit Message-ID with U+FFFD in place of the
      // byte; the derived id comes from that form, and the one an earlier
      // version derived from the id's own bytes still finds its copy.
      {.name = "8-bit id, encrypted copy",
       .hits = {Copy("p", id8_served, "hello", kEnveloped)},
       .already_migrated = 1,
       .id = id8},
      {.name = "8-bit id, plain copy",
       .hits = {Copy("p", id8_served, "hello")},
       .uploads = 1,
       .new_id = DerivedMessageID(id8_served),
       .new_thread = "thread-p",
       .labelled = {"p:Label_1"},
       .id = id8},
      {.name = "8-bit id, plain and migrated copies",
       .hits = {Copy("p", id8_served, "hello"),
                Copy("q", DerivedMessageID(id8_served), "hello")},
       .labelled = {"p:Label_1"},
       .already_migrated = 1,
       .id = id8},
      {.name = "8-bit id, plain copy and an earlier version's copy",
       .hits = {Copy("p", id8_served, "hello"),
                Copy("q", DerivedMessageID(id8), "hello")},
       .labelled = {"p:Label_1"},
       .already_migrated = 1,
       .id = id8},
      // A copy's Date and Subject are matched as pairs from one side of it,
      // never a Date from one side with the Subject from the other.
      {.name = "copy's last date, first subject",
       .hits = {twice},
       .uploads = 1,
       .new_id = "<id1@example.com>",
       .fields = {{"Date", d2}, {"Subject", "A"}}},
      {.name = "copy's first date, last subject",
       .hits = {twice},
       .uploads = 1,
       .new_id = "<id1@example.com>",
       .fields = {{"Date", d1}, {"Subject", "B"}}},
      {.name = "copy's fields, dates swapped",
       .hits = {twice},
       .uploads = 1,
       .new_id = "<id1@example.com>",
       .fields =
           {{"Date", d2}, {"Date", d1}, {"Subject", "A"}, {"Subject", "B"}}},
      {.name = "copy's own message",
       .hits = {twice},
       .already_migrated = 1,
       .fields =
           {{"Date", d1}, {"Date", d2}, {"Subject", "A"}, {"Subject", "B"}}},
      // A message with each field once matches by the copy's last values
      // only.
      {.name = "each field once, copy's last subject",
       .hits = {two_subjects},
       .already_migrated = 1,
       .fields = {{"Date", d1}, {"Subject", "B"}}},
      {.name = "each field once, copy's first subject",
       .hits = {two_subjects},
       .uploads = 1,
       .new_id = "<id1@example.com>",
       .fields = {{"Date", d1}, {"Subject", "A"}}},
      // The service answers a value without its leading blanks, which the
      // readers also make of a bare CR or a NUL after the colon.
      {.name = "subject with leading blanks, migrated copy",
       .hits = {Copy("q", d, "hello")},
       .already_migrated = 1,
       .subject = "  hello"},
      {.name = "subject with leading tab, encrypted copy",
       .hits = {Copy("p", "<id1@example.com>", "hello", kEnveloped)},
       .already_migrated = 1,
       .subject = "\t hello"},
      {.name = "subject with leading blank, plain copy",
       .hits = {Copy("p", "<id1@example.com>", "hello")},
       .uploads = 1,
       .new_id = d,
       .new_thread = "thread-p",
       .labelled = {"p:Label_1"},
       .subject = " hello"},
      {.name = "subject of blanks only, copy's empty subject",
       .hits = {Copy("q", d, "")},
       .already_migrated = 1,
       .subject = "   "},
      {.name = "subject of blanks only, copy without subject",
       .hits = {Stored({{"Date", d1}})},
       .already_migrated = 1,
       .subject = "  "},
      {.name = "date with leading blank, migrated copy",
       .hits = {Copy("q", d, "hello")},
       .already_migrated = 1,
       .fields = {{"Date", " " + d1}, {"Subject", "hello"}}},
      {.name = "trailing blanks on either side",
       .hits = {Copy("q", d, "hello ")},
       .already_migrated = 1,
       .subject = "hello\t"},
      {.name = "first of two subjects with leading blank",
       .hits = {two_subjects},
       .already_migrated = 1,
       .fields = {{"Date", d1}, {"Subject", " A"}, {"Subject", "B"}}},
      {.name = "inner blank still differs",
       .hits = {Copy("q", d, "hello")},
       .uploads = 1,
       .new_id = "<id1@example.com>",
       .subject = " hel lo"},
      // The derived id comes from the id without its edge blanks: the
      // copy made for the same message without them is this one's, and so
      // is the copy an earlier version derived from the id's own bytes.
      {.name = "id with leading blank, encrypted copy",
       .hits = {Copy("p", "<id1@example.com>", "hello", kEnveloped)},
       .already_migrated = 1,
       .id = " <id1@example.com>"},
      {.name = "id with leading blank, plain copy",
       .hits = {Copy("p", "<id1@example.com>", "hello")},
       .uploads = 1,
       .new_id = d,
       .new_thread = "thread-p",
       .labelled = {"p:Label_1"},
       .id = " <id1@example.com>"},
      {.name = "id with leading blank, plain copy and the plain id's copy",
       .hits = {Copy("p", "<id1@example.com>", "hello"), Copy("q", d, "hello")},
       .labelled = {"p:Label_1"},
       .already_migrated = 1,
       .id = " <id1@example.com>"},
      {.name =
           "id with leading blank, plain copy and an earlier version's copy",
       .hits = {Copy("p", "<id1@example.com>", "hello"),
                Copy("q", DerivedMessageID(" <id1@example.com>"), "hello")},
       .labelled = {"p:Label_1"},
       .already_migrated = 1,
       .id = " <id1@example.com>"},
      {.name = "id with trailing CR, plain copy and the plain id's copy",
       .hits = {Copy("p", "<id1@example.com>", "hello"), Copy("q", d, "hello")},
       .labelled = {"p:Label_1"},
       .already_migrated = 1,
       .id = "<id1@example.com>\r"},
  };
  // Different messages with one Message-ID that repeat Date or Subject and
  // share some of their values, their first ones among them: neither is the
  // other's copy, whichever of them was migrated first.
  const std::string d3 = "Wed, 4 Jan 2006 15:04:05 -0700";
  const struct {
    const char* name;
    Fields x, y;
  } others[] = {
      {"dates and subjects differ in their second values",
       {{"Date", d1}, {"Date", d2}, {"Subject", "A"}, {"Subject", "B"}},
       {{"Date", d1}, {"Date", d3}, {"Subject", "A"}, {"Subject", "C"}}},
      {"second dates differ",
       {{"Date", d1}, {"Date", d2}, {"Subject", "A"}},
       {{"Date", d1}, {"Date", d3}, {"Subject", "A"}}},
      {"second subjects differ",
       {{"Date", d1}, {"Subject", "A"}, {"Subject", "B"}},
       {{"Date", d1}, {"Subject", "A"}, {"Subject", "C"}}},
      {"one message's values are part of the other's",
       {{"Date", d1},
        {"Date", d2},
        {"Date", d3},
        {"Subject", "A"},
        {"Subject", "B"},
        {"Subject", "C"}},
       {{"Date", d1}, {"Date", d3}, {"Subject", "A"}, {"Subject", "C"}}},
  };
  for (const auto& o : others) {
    for (bool swap : {false, true}) {
      cases.push_back({.name = std::string(o.name) + (swap ? ", reversed" : ""),
                       .hits = {Stored(swap ? o.y : o.x)},
                       .uploads = 1,
                       .new_id = "<id1@example.com>",
                       .fields = swap ? o.x : o.y});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.hits = c.hits;
    FakeEncrypter enc;
    FakeUploader up;
    Migrator mig(&svc, &enc, &up);
    uint64_t before = counters::Value("migrator.AlreadyMigrated");
    Message m = Plain();
    m.header.Set("Message-ID", c.id);
    m.header.Set("Subject", c.subject);
    if (!c.second.first.empty()) m.header.Add(c.second.first, c.second.second);
    if (!c.fields.empty()) {
      m.header.Del("Date");
      m.header.Del("Subject");
      for (const auto& [name, value] : c.fields) m.header.Add(name, value);
    }
    EXPECT_TRUE(mig.Migrate(m).ok());
    ASSERT_EQ(up.uploaded.size(), static_cast<size_t>(c.uploads));
    if (c.uploads) {
      EXPECT_EQ(up.uploaded[0].MessageID(), c.new_id);
      EXPECT_EQ(up.uploaded[0].thread_id, c.new_thread);
    }
    EXPECT_EQ(svc.labelled, c.labelled);
    EXPECT_EQ(counters::Value("migrator.AlreadyMigrated") - before,
              static_cast<uint64_t>(c.already_migrated));
  }
}

TEST(MigratorTest, SourceLabelCreatedOnceAndNotReapplied) {
  FakeService svc;
  Hit p = Copy("p", "<id1@example.com>", "hello");
  svc.hits = {p};
  FakeEncrypter enc;
  FakeUploader up;
  Migrator mig(&svc, &enc, &up);
  Message m1 = Plain();
  ASSERT_TRUE(mig.Migrate(m1).ok());
  // Second time the plain copy already carries the label, beside a migrated copy.
  svc.hits[0].label_ids = {svc.labels[kSourceLabel]};
  svc.hits.push_back(Copy("q", DerivedMessageID("<id1@example.com>"), "hello"));
  Message m2 = Plain();
  ASSERT_TRUE(mig.Migrate(m2).ok());
  EXPECT_EQ(svc.created, 1);
  EXPECT_EQ(svc.labelled, std::vector<std::string>{"p:Label_1"});
}

TEST(MigratorTest, SearchFailureIsCountedAndNothingUploaded) {
  FakeService svc;
  svc.search_error = Status::New("search failed");
  FakeEncrypter enc;
  FakeUploader up;
  Migrator mig(&svc, &enc, &up);
  uint64_t before = counters::Value("migrator.CheckFailures");
  uint64_t failures = counters::Value("migrator.Failure");
  Message m = Plain();
  EXPECT_FALSE(mig.Migrate(m).ok());
  EXPECT_EQ(counters::Value("migrator.CheckFailures") - before, 1u);
  EXPECT_EQ(counters::Value("migrator.Failure"), failures);
  EXPECT_TRUE(up.uploaded.empty());
}

// An id of blanks only (a bare CR after the colon, made a blank) is held as
// empty by the service, which finds nothing by it: such a message is known
// by its content too.
TEST(MigratorTest, MessageWithoutIDGetsTheSameContentIDEveryRun) {
  for (const char* blanks : {"", "  "}) {
    SCOPED_TRACE(*blanks ? "id of blanks only" : "no id");
    FakeService svc;
    FakeEncrypter enc;
    FakeUploader up;
    Migrator mig(&svc, &enc, &up);
    Message m = Plain();
    m.header.Del("Message-ID");
    if (*blanks) m.header.Add("Message-ID", blanks);
    const std::string want = DerivedMessageID(m.Raw());
    EXPECT_EQ(ContentMessageID(m), want);
    for (int run = 0; run < 2; ++run) {
      Message copy = m;
      ASSERT_TRUE(mig.Migrate(copy).ok());
    }
    ASSERT_EQ(svc.queries.size(), 2u);
    EXPECT_EQ(svc.queries[0], SearchQuery(want, {DerivedMessageID(want)}));
    EXPECT_EQ(svc.queries[1], svc.queries[0]);
    ASSERT_EQ(up.uploaded.size(), 2u);  // the fake mailbox never finds it
    EXPECT_EQ(up.uploaded[0].MessageID(), want);
    // Another body, another id.
    Message other = m;
    other.body.text = "other\r\n";
    EXPECT_NE(ContentMessageID(other), want);
  }
}

// An mbox message without Message-ID keeps its id when mail is appended
// to its file (it was last, now another follows) or the file loses its
// final line end; the id it had as a followed message, the one earlier runs
// gave it, stays.
TEST(MigratorTest, ContentIDOfMboxMessageIgnoresItsPlaceInTheFile) {
  struct Case {
    const char* name;
    std::string followed;             // the body when another message follows
    std::vector<std::string> placed;  // the same body elsewhere in the file
    std::string_view line_end = "\n";  // how the file's lines end
  } cases[] = {
      {"lf",
       "Hello.\nBye.\n",
       {"Hello.\nBye.\n\n", "Hello.\nBye.\n\n\n", "Hello.\nBye."}},
      {"crlf",
       "Hello.\r\nBye.\r\n",
       {"Hello.\r\nBye.\r\n\r\n", "Hello.\r\nBye.\r", "Hello.\r\nBye."}},
      {"one line", "Hello.\n", {"Hello.\n\n", "Hello."}},
      {"crlf one line",
       "Hello.\r\n",
       {"Hello.\r\n\r\n", "Hello.\r", "Hello."},
       "\r\n"},
      {"empty", "", {"\n", "\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Plain();
    m.header.Del("Message-ID");
    m.place_dependent_end = true;
    m.place_line_end = c.line_end;
    m.body.text = c.followed;
    const std::string want = ContentMessageID(m);
    EXPECT_EQ(want, DerivedMessageID(m.Raw()));
    for (const std::string& body : c.placed) {
      SCOPED_TRACE(::testing::PrintToString(body));
      m.body.text = body;
      EXPECT_EQ(ContentMessageID(m), want);
    }
  }
  // Blank lines inside the body and the last line's own text still count.
  Message m = Plain();
  m.place_dependent_end = true;
  m.body.text = "Hello.\n";
  const std::string one = ContentMessageID(m);
  for (const char* other : {"Hello.\n\nBye.\n", "Hello. \n", "\nHello.\n"}) {
    m.body.text = other;
    EXPECT_NE(ContentMessageID(m), one) << other;
  }
  // A PST item's body is built the same way on every run: its blank lines
  // are its own, and its id stays the one earlier runs gave it.
  m.place_dependent_end = false;
  m.body.text = "Hello.\r\n\r\n";
  EXPECT_EQ(ContentMessageID(m), DerivedMessageID(m.Raw()));
}

// The first message of each file as the mbox reader builds it.
Message FirstOfMbox(const std::string& content) {
  static int n = 0;
  const std::string path = ::qcm::util::testutil::TestTempDir() + "/first_" +
                           std::to_string(n++) + ".mbox";
  std::ofstream(path, std::ios::binary) << content;
  mboxreader::Reader reader(path);
  auto stream = reader.Stream();
  std::optional<Message> first;
  while (auto m = stream.messages.Receive()) {
    EXPECT_TRUE(m->ok()) << m->status().Text();
    if (!first && m->ok()) first = m->value();
  }
  EXPECT_TRUE(stream.group.Wait().ok());
  std::remove(path.c_str());
  EXPECT_TRUE(first.has_value());
  return first.value_or(Message());
}

// The same table over whole files as the reader splits them: a message
// keeps its id whether it is last in its file, with or without its final
// line end, or another message follows it, in LF and CRLF files alike.
TEST(MigratorTest, ContentIDOfMboxMessageIsTheSameWhereverItStandsInItsFile) {
  struct Case {
    const char* name;
    const char* eol;
    std::string body;  // its lines joined by eol, each ending in one
  } cases[] = {
      {"lf one line", "\n", "Hello.\n"},
      {"lf two lines", "\n", "Hello.\nBye.\n"},
      {"crlf one line", "\r\n", "Hello.\r\n"},
      {"crlf two lines", "\r\n", "Hello.\r\nBye.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string eol = c.eol;
    auto message = [&](const std::string& id_line, const std::string& body) {
      return "From x@y Thu Nov 07 09:07:03 +0000 2024" + eol +
             "Delivered-To: alice@example.com" + eol + "Subject: no id" + eol +
             id_line + eol + eol + body;
    };
    const std::string one = message("X-N: 1", c.body);
    const std::string next = eol + message("X-N: 2", "Second." + eol);
    const std::string cut = one.substr(0, one.size() - eol.size());
    const std::string want = ContentMessageID(FirstOfMbox(one + next));
    for (const std::string& file : {one, one + eol, cut}) {
      SCOPED_TRACE(::testing::PrintToString(file));
      EXPECT_EQ(ContentMessageID(FirstOfMbox(file)), want);
    }
  }
}

// A PST item's multipart boundaries are drawn at random for each build;
// its id must not follow them.
TEST(MigratorTest, ContentIDOfPSTItemIgnoresItsDrawnBoundaries) {
  auto build = [](const std::string& boundary, const std::string& text) {
    Message m = Plain();
    m.header.Del("Message-ID");
    m.body.header.Set("Content-Type", "multipart/mixed; boundary=" + boundary);
    m.body.text = "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n" +
                  text + "\r\n\r\n--" + boundary + "--\r\n";
    m.drawn_boundaries = {boundary};
    return m;
  };
  const std::string a(60, 'a'), b(60, 'b');
  const std::string id = ContentMessageID(build(a, "one"));
  EXPECT_EQ(ContentMessageID(build(b, "one")), id);
  EXPECT_NE(ContentMessageID(build(b, "two")), id);
  // A single part has no boundary: its id is the one earlier runs gave it.
  Message single = Plain();
  single.header.Del("Message-ID");
  EXPECT_EQ(ContentMessageID(single), DerivedMessageID(single.Raw()));
}

TEST(MigratorTest, InsertedMessageLosesFramingFieldsAndGetsServiceLabelNames) {
  FakeService svc;
  FakeEncrypter enc;
  FakeUploader up;
  Migrator mig(&svc, &enc, &up);
  Message m = Plain();
  m.header.Add("Content-Length", "6");
  m.header.Add("Lines", "1");
  m.header.Add("X-Lines", "kept");
  m.custom_labels.Add("Caf\xe9");
  m.custom_labels.Add("Work");
  ASSERT_TRUE(mig.Migrate(m).ok());
  ASSERT_EQ(up.uploaded.size(), 1u);
  const Message& sent = up.uploaded[0];
  EXPECT_FALSE(sent.header.Has("Content-Length"));
  EXPECT_FALSE(sent.header.Has("Lines"));
  EXPECT_EQ(sent.header.Get("X-Lines"), "kept");
  EXPECT_EQ(sent.custom_labels.All(), (std::vector<std::string>{"Caf\xef\xbf\xbd", "Work"}));
}

// Inside a quoted term a backslash escapes the next character.
TEST(MigratorTest, QueryEscapesQuotesAndBackslashes) {
  EXPECT_EQ(SearchQuery("<a\"b@x>", {"<d@y>"}),
            "rfc822msgid:\"<a\\\"b@x>\" OR rfc822msgid:\"<d@y>\"");
  EXPECT_EQ(
      SearchQuery("<back\\slash@example.org>", {"<d@y>"}),
      "rfc822msgid:\"<back\\\\slash@example.org>\" OR rfc822msgid:\"<d@y>\"");
  EXPECT_EQ(SearchQuery("<a\\\"b\\@x>", {"<d@y>"}),
            "rfc822msgid:\"<a\\\\\\\"b\\\\@x>\" OR rfc822msgid:\"<d@y>\"");
  std::string d = DerivedMessageID("<id1@example.com>");
  EXPECT_EQ(d.size(), 1 + 44 + 1 + std::string("cse-migration.korvane.com").size() + 1);
  EXPECT_EQ(d.substr(45, 1), "@");
  EXPECT_EQ(DerivedMessageID(""), "<47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=@cse-migration.korvane.com>");
}

// The service reads the query as text: an 8-bit id is sent as the text the
// service made of it, which is how its copy is found.
TEST(MigratorTest, QuerySendsAnEightBitIDAsTheServiceStoresIt) {
  EXPECT_EQ(SearchQuery("<caf\xe9@x>", {"<d@y>"}),
            "rfc822msgid:\"<caf\xef\xbf\xbd@x>\" OR rfc822msgid:\"<d@y>\"");
}

// The service indexes an id without its edge blanks, as it hands it back.
TEST(MigratorTest, QuerySendsTheIDWithoutItsEdgeBlanks) {
  EXPECT_EQ(SearchQuery(" \t<a@x> ", {"<d@y>"}),
            "rfc822msgid:\"<a@x>\" OR rfc822msgid:\"<d@y>\"");
}

// An id the service holds in another form than its bytes (edge blanks,
// 8-bit bytes) is searched with the copy id derived from each form: the
// one this version gives a copy and the one earlier versions gave it.
TEST(MigratorTest, QueryCarriesTheCopyIDsOfBothForms) {
  for (const std::string id : {" <id1@example.com>", "<caf\xe9@x>"}) {
    SCOPED_TRACE(id);
    FakeService svc;
    FakeEncrypter enc;
    FakeUploader up;
    Migrator mig(&svc, &enc, &up);
    Message m = Plain();
    m.header.Set("Message-ID", id);
    ASSERT_TRUE(mig.Migrate(m).ok());
    ASSERT_EQ(svc.queries.size(), 1u);
    EXPECT_EQ(svc.queries[0],
              SearchQuery(id, {DerivedMessageID(message::ServiceValue(id)),
                               DerivedMessageID(id)}));
  }
  FakeService svc;
  FakeEncrypter enc;
  FakeUploader up;
  Migrator mig(&svc, &enc, &up);
  Message m = Plain();
  ASSERT_TRUE(mig.Migrate(m).ok());
  EXPECT_EQ(svc.queries,
            std::vector<std::string>{SearchQuery(
                "<id1@example.com>", {DerivedMessageID("<id1@example.com>")})});
}

TEST(ClassifyTest, Base64Lines) {
  EXPECT_EQ(*DecodeBase64Lines("aGVs\r\nbG8=\r\n"), "hello");
  EXPECT_EQ(*DecodeBase64Lines(""), "");
  EXPECT_FALSE(DecodeBase64Lines("aGVsbG8").ok());
  EXPECT_FALSE(DecodeBase64Lines("aG=s").ok());
  EXPECT_FALSE(DecodeBase64Lines("a$==").ok());
}

}  // namespace
}  // namespace qcm::migrate::migrator

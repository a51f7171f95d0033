/*
 * Tests a reader that turns PST mail archives into messages. For most tests a writer composes an
 * archive in memory, TempFile puts it on disk, and Stream runs a Reader over it to the end;
 * messages and errors are then compared in arrival order, together with the file's status. Other
 * tests go around the Reader: Items opens the file and keeps it open while the internal functions
 * run on single items. Counters belong to the whole process, so a test takes a Snapshot before its
 * run and examines the Delta afterwards.
 */
#include "migrate/pstreader/pstreader.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "migrate/pstreader/testarchive.h"
#include "testing/fennick/common/archive/pst/ids.h"
#include "testing/logrecorder/logrecorder.h"
#include "testing/pstwriter/ltp.h"
#include "testing/pstwriter/mailbox.h"
#include "util/testutil/subprocess.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::pstreader {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace pw = ::qcm::testing::pstwriter;
using message::Message;
using message::OrError;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The static count gives each call in this process its own file name, so a test that needs several
// archives does not overwrite one with the next.
std::string TempFile(const std::string& content) {
  static int n = 0;
  std::string path = ::qcm::util::testutil::TestTempDir() + "/archive_" +
                     std::to_string(n++) + ".pst";
  // The stream is a temporary that dies at the end of this statement, so the file is flushed and
  // closed before a reader can open the path.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Fills a whole boundary with one repeated byte: the first draw is all 0, the second all 1, and
// after 256 draws the byte wraps to 0. The count lives in the returned lambda, so each call of
// Counting starts again at 0. Two runs over one archive therefore get equal boundaries as long as
// they draw them in the same order.
BoundarySource Counting() {
  return [n = uint8_t{0}](std::span<uint8_t> out) mutable {
    for (uint8_t& b : out) b = n;
    ++n;
  };
}

// Messages and item errors share one list, in arrival order. The file's own status is kept apart
// because a run can end well while single items in it failed.
struct StreamRun {
  std::vector<OrError> results;
  Status file_error;
};

// Receives until the channel reports its end and only then waits for the group, so nothing sent is
// left unread when the status is taken. The Reader is declared before the stream and so outlives
// it; destroying it sooner would stop the producer in mid-run.
StreamRun Stream(const std::string& path) {
  Reader r(path);
  r.SetBoundarySource(Counting());
  MessageStream s = r.Stream();
  StreamRun out;
  while (std::optional<OrError> v = s.messages.Receive())
    out.results.push_back(std::move(*v));
  out.file_error = s.group.Wait();
  return out;
}

// These names are the ones Delta can notice. A counter that is not listed here can change without
// a test in this file seeing it.
std::map<std::string, uint64_t> Snapshot() {
  std::map<std::string, uint64_t> m;
  for (const char* c :
       {"pstreader.Files", "pstreader.ParsedFiles", "pstreader.FailedFiles",
        "pstreader.SkippedNonMailMessage", "pstreader.Dedupe.Attempts",
        "pstreader.Dedupe.Successes", "pstreader.Dedupe.Errors",
        "pstreader.Dedupe.UniqueMessages", "pstreader.Dedupe.DuplicateMessages",
        "pstreader.Messages", "pstreader.ParsedMessages",
        "pstreader.FailedMessages", "pstreader.DuplicateMessages"}) {
    m[c] = counters::Value(c);
  }
  return m;
}

// Keeps just the counters that moved. Comparing the result with a complete map therefore also
// proves that the other listed counters stood still, while d["name"] on an absent counter reads as
// 0. The argument has to come from Snapshot, because at() throws for a key it lacks.
std::map<std::string, uint64_t> Delta(
    const std::map<std::string, uint64_t>& before) {
  std::map<std::string, uint64_t> d;
  for (auto& [k, v] : Snapshot()) {
    if (v != before.at(k)) d[k] = v - before.at(k);
  }
  return d;
}

// Keeps the order in which the label container iterates, and the expectations compare in that
// order, for example INBOX before UNREAD.
std::vector<std::string> SystemIds(const Message& m) {
  std::vector<std::string> out;
  for (const auto& l : m.system_labels) out.push_back(l.id());
  return out;
}

class PstReaderTest : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so RegisterMsg has run before a test
  // compares message codes.
  static void SetUpTestSuite() { msg::RegisterMsg(); }
};

// The whole archive: which items are built, in which order, with which
// owner, labels and thread, and each message's bytes against its golden file.
TEST_F(PstReaderTest, ArchiveBuildsGoldenMessages) {
  // Both file formats are held to the same golden files and the same counts. In update mode only
  // the Unicode round writes the goldens, so the ANSI round still compares its output with bytes
  // it did not produce itself.
  for (pw::Format format : {pw::Format::kUnicode, pw::Format::kANSI}) {
    SCOPED_TRACE(format == pw::Format::kUnicode ? "unicode" : "ansi");
    std::string content = testarchive::Mailbox(format, 1);
    std::string path = TempFile(content);
    if (std::getenv("QCM_UPDATE_GOLDEN")) {
      // Relative to the working directory, like the golden path further down, so an update run has
      // to start in the directory that contains both trees.
      std::ofstream(std::string("fuzz/pstreader/corpus/mailbox-") +
                        (format == pw::Format::kUnicode ? "unicode" : "ansi") +
                        ".pst",
                    std::ios::binary)
          << content;
    }
    auto before = Snapshot();
    StreamRun run = Stream(path);
    ASSERT_TRUE(run.file_error.ok()) << run.file_error.Text();
    std::vector<Message> built;
    std::vector<Status> errors;
    for (OrError& r : run.results) {
      if (r.ok()) {
        built.push_back(std::move(*r));
      } else {
        errors.push_back(r.status());
      }
    }
    // Rows stand in the order the reader sends the messages. The first and the last share subject
    // and thread id but belong to different owners, and both are expected: the second owner's
    // message is not dropped as a duplicate.
    struct Want {
      std::string subject, owner;
      std::vector<std::string> system;
      std::vector<std::string> custom;
      std::string thread;
    } want[] = {
        {"Quarterly numbers",
         "alice@example.com",
         {"INBOX", "UNREAD"},
         {"Projects/Alpha"},
         "01abff10"},
        {"No id one", "alice@example.com", {"INBOX", "UNREAD"}, {}, ""},
        {"No id two", "alice@example.com", {"INBOX", "UNREAD"}, {}, ""},
        {"Résumé attached", "alice@example.com", {"SENT"}, {}, ""},
        {"Draft", "alice@example.com", {"DRAFT"}, {}, ""},
        {"Stored header", "alice@example.com", {"TRASH"}, {}, ""},
        {"Old", "alice@example.com", {}, {"Archive Old"}, ""},
        {"Quarterly numbers", "bob@example.com", {"INBOX"}, {}, "01abff10"},
    };
    // Fatal on purpose of the loop below, which indexes want by the position in built and would
    // read past its end if too many messages came back.
    ASSERT_EQ(built.size(), std::size(want));
    for (size_t i = 0; i < built.size(); ++i) {
      SCOPED_TRACE(i);
      const Message& m = built[i];
      EXPECT_EQ(m.Get("Subject"), want[i].subject);
      EXPECT_EQ(m.owner, want[i].owner);
      EXPECT_THAT(SystemIds(m), ElementsAreArray(want[i].system));
      EXPECT_THAT(m.custom_labels.All(), ElementsAreArray(want[i].custom));
      EXPECT_EQ(m.thread_id, want[i].thread);
      EXPECT_EQ(m.filename, path);
      std::string golden =
          "testdata/migrate/pstreader/golden/" + std::to_string(i) + ".eml";
      if (std::getenv("QCM_UPDATE_GOLDEN") && format == pw::Format::kUnicode) {
        std::ofstream(golden, std::ios::binary) << m.Raw();
      }
      std::ifstream in(golden, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(m.Raw(), ss.str()) << golden;
    }
    // The row naming no item: reported once, with its folder and row.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(msg::CodeOf(errors[0]), 2111);
    EXPECT_THAT(
        errors[0].Text(),
        HasSubstr("Folder: \"ROOT_FOLDER/Top of Personal Folders/Alice "
                  "<Alice@Example.com>/Top of Information Store/Inbox\""));
    EXPECT_THAT(errors[0].Text(), HasSubstr("row 4"));
    // The numbers add up: 10 messages are 8 parsed, 1 failed and 1 duplicate, and the 9 dedupe
    // attempts are 8 unique and 1 duplicate. The row naming no item counts as a message but makes
    // no attempt, and the 2 skipped items are in neither total. FailedFiles and Dedupe.Errors must
    // stay unchanged, since the maps are compared whole.
    std::map<std::string, uint64_t> d = Delta(before);
    EXPECT_EQ(d, (std::map<std::string, uint64_t>{
                     {"pstreader.Files", 1},
                     {"pstreader.ParsedFiles", 1},
                     {"pstreader.SkippedNonMailMessage", 2},
                     {"pstreader.Dedupe.Attempts", 9},
                     {"pstreader.Dedupe.Successes", 9},
                     {"pstreader.Dedupe.UniqueMessages", 8},
                     {"pstreader.Dedupe.DuplicateMessages", 1},
                     {"pstreader.Messages", 10},
                     {"pstreader.ParsedMessages", 8},
                     {"pstreader.FailedMessages", 1},
                     {"pstreader.DuplicateMessages", 1},
                 }));
  }
}

// Boundaries are fresh for every build, and the message lists each one it
// holds (the nested alternative part's too): without them, two builds of
// the item are the same bytes.
TEST_F(PstReaderTest, BoundariesDifferBetweenBuildsAndAreListed) {
  std::string path = TempFile(testarchive::Mailbox());
  auto build = [&] {
    // SetBoundarySource is not called here, unlike in Stream. With Counting both builds would draw
    // equal boundaries and the inequality below could not hold.
    Reader r(path);
    MessageStream s = r.Stream();
    Message m;
    // The loop reads on after the wanted item is found, so that the stream has ended by the time
    // Wait is asked for its status.
    while (std::optional<OrError> v = s.messages.Receive()) {
      if (v->ok() && (*v)->Get("Subject") == "Résumé attached") m = **v;
    }
    EXPECT_TRUE(s.group.Wait().ok());
    return m;
  };
  auto without_boundaries = [](const Message& m) {
    std::string raw = m.Raw();
    for (const std::string& b : m.drawn_boundaries) {
      // Each search starts from the beginning again and stops once the boundary no longer occurs.
      // This needs a boundary that is not empty and does not occur in the replacement "B", or the
      // loop would not end.
      for (size_t at; (at = raw.find(b)) != std::string::npos;)
        raw.replace(at, b.size(), "B");
    }
    return raw;
  };
  Message a = build(), b = build();
  EXPECT_THAT(a.body.header.Get("Content-Type"),
              HasSubstr("multipart/mixed; boundary="));
  EXPECT_NE(a.body.header.Get("Content-Type"),
            b.body.header.Get("Content-Type"));
  // One boundary belongs to the outer multipart/mixed and one to the multipart/alternative nested
  // in it.
  EXPECT_EQ(a.drawn_boundaries.size(), 2u);
  EXPECT_EQ(without_boundaries(a), without_boundaries(b));
}

TEST_F(PstReaderTest, UnreadableFilesFailWithNothingSent) {
  struct Case {
    std::string name, path;
    int code;
  } cases[] = {
      {"missing", ::testing::TempDir() + "/no-such-file.pst", 1112},
      {"not a pst",
       TempFile("From x Thu Nov 07 09:07:03 +0000 2024\nSubject: hi\n\nbody\n"),
       2110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Snapshot();
    StreamRun run = Stream(c.path);
    EXPECT_TRUE(run.results.empty());
    EXPECT_EQ(msg::CodeOf(run.file_error), c.code);
    // A file that cannot be opened and one that is not a PST count alike: one file seen, one file
    // failed, and no message or dedupe counter touched.
    EXPECT_EQ(Delta(before),
              (std::map<std::string, uint64_t>{{"pstreader.Files", 1},
                                               {"pstreader.FailedFiles", 1}}));
  }
}

// The consumer may stop reading early: the producer must not hang.
TEST_F(PstReaderTest, AbandonedStreamStops) {
  std::string path = TempFile(testarchive::Mailbox());
  {
    // Locals die in reverse order, so the stream goes first, while the producer may still have
    // items to send, and the reader after it. The test passes by leaving this scope at all; a
    // producer that kept waiting for a consumer would hang it here.
    Reader r(path);
    MessageStream s = r.Stream();
    ASSERT_TRUE(s.messages.Receive().has_value());
  }  // destroying the reader stops and joins the producer
  SUCCEED();
}

// Items with flaws of their own, and the items that share their key.
TEST_F(PstReaderTest, ItemsFailingThePassesAreReportedAsFailures) {
  pw::MailboxWriter mb(pw::Options{});
  pw::PstWriter& w = mb.pst();
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t direct = mb.AddFolder(pw::MailboxWriter::kRoot, "Elsewhere");
  uint32_t owner = mb.AddFolder(personal, "owner@example.com");
  uint32_t store = mb.AddFolder(owner, "Top of Information Store");
  uint32_t inbox = mb.AddFolder(store, "Inbox");
  // Builds everything except 0x0E07, the property that Item further down fills from its flags
  // argument. Time and body are the same for all, so these items differ just in subject and id.
  auto props = [&](const std::string& subject, const std::string& id) {
    return std::vector<pw::Prop>{
        pw::Text(w, 0x001A, "IPM.Note"), pw::Text(w, 0x0037, subject),
        pw::Time(0x0039, 132593872500000000), pw::Text(w, 0x1035, id),
        pw::Text(w, 0x1000, "x")};
  };
  // An item without message flags, written by hand (the mailbox writer
  // always adds them), followed by a healthy item with the same key.
  uint32_t flagless = (0x5000u << 5) | 4;
  {
    // Does by hand what AddMessage does for the other items. The property context comes first,
    // since its block id and the node's subnodes are needed for AddNode. The node id is (0x5000 <<
    // 5) | 4 = 0xA0004.
    pw::NodeContext node{&w, {}, 0x100};
    uint64_t bid =
        pw::WritePropertyContext(node, props("No flags", "<same@x>"));
    w.AddNode(flagless, bid, w.AddSubnodeTree(node.subnodes), inbox);
    // The node alone would not be found by a walk over the folder's contents; this row is what
    // lists the item in the inbox.
    mb.AddContentsRow(inbox, flagless);
  }
  pw::MessageSpec healthy;
  healthy.props = props("Healthy", "<same@x>");
  mb.AddMessage(inbox, healthy);
  // An attachment the adapter refuses, and a later item with its key.
  pw::MessageSpec embedded;
  embedded.props = props("Embedded", "<emb@x>");
  embedded.attachments = {{{pw::Int32(0x3705, 5), pw::Text(w, 0x3707, "m.msg"),
                            pw::Text(w, 0x370E, "message/rfc822")},
                           "x"}};
  mb.AddMessage(inbox, embedded);
  pw::MessageSpec embedded_again = embedded;
  // A copy of the same spec, so both items carry the key <emb@x>.
  mb.AddMessage(inbox, embedded_again);
  // No owner folder on the path.
  pw::MessageSpec lost;
  lost.props = props("Lost", "<lost@x>");
  // The same spec goes into two folders that have no owner folder above them: one beside the
  // personal folders and the personal folders' own top.
  mb.AddMessage(direct, lost);
  mb.AddMessage(personal, lost);

  std::string path = TempFile(mb.Finish());
  auto before = Snapshot();
  StreamRun run = Stream(path);
  ASSERT_TRUE(run.file_error.ok()) << run.file_error.Text();
  std::vector<std::string> seen;
  for (const OrError& r : run.results) {
    seen.push_back(r.ok() ? "built " + r->Get("Subject")
                          : fmt::Sprintf("%04d", msg::CodeOf(r.status())));
  }
  // Pass 1 sends the errors of the flagless item and the two lost ones; pass
  // 2 the same three again, the healthy item, and the refused attachment
  // (its twin is a duplicate).
  EXPECT_THAT(seen, ElementsAre("2103", "2112", "2103", "2103", "2112",
                                "built Healthy", "2118", "2103"));
  // Index 4 is the second result of pass 2: three errors from pass 1 occupy 0 to 2, then the lost
  // item in the personal folder comes at 3 and the flagless one at 4.
  EXPECT_THAT(run.results[4].status().Text(), HasSubstr("GetMessageFlags"));
  std::map<std::string, uint64_t> d = Delta(before);
  // An item failing in both passes counts once, so the four are the flagless item, the two lost
  // ones and the refused attachment. The healthy item is built although it shares <same@x> with
  // the flagless one, because an item that fails in pass 1 does not claim its key. The refused
  // attachment shows up in pass 2, when its item already holds <emb@x>, so the twin ends as a
  // duplicate and not as a second failure.
  EXPECT_EQ(d["pstreader.FailedMessages"], 4u);
  EXPECT_EQ(d["pstreader.ParsedMessages"], 1u);
  EXPECT_EQ(d["pstreader.DuplicateMessages"], 1u);
  EXPECT_EQ(d["pstreader.Dedupe.Errors"], 3u);
  EXPECT_EQ(d["pstreader.ParsedFiles"], 1u);
}

// The shared real sample: its owner folder is not an address, so every mail
// item fails with 2115 in both passes and nothing is built.
TEST_F(PstReaderTest, EnronSampleFailsEveryItemWithTheOwnerError) {
  std::string path;
  // Two depths are tried because the path is relative to the working directory. If both exist, the
  // later one wins.
  for (const char* dir :
       {"../shared/fixtures/pst/", "../../shared/fixtures/pst/"}) {
    std::string p = std::string(dir) + "pstextractor-enron-lokay.pst";
    if (std::filesystem::exists(p)) path = p;
  }
  if (path.empty()) GTEST_SKIP() << "shared PST fixtures not present";
  auto before = Snapshot();
  StreamRun run = Stream(path);
  ASSERT_TRUE(run.file_error.ok()) << run.file_error.Text();
  // 71 mail items, each sending its error once per pass, give 142 results.
  ASSERT_EQ(run.results.size(), 2u * 71u);
  for (const OrError& r : run.results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(msg::CodeOf(r.status()), 2115) << r.status().Text();
  }
  std::map<std::string, uint64_t> d = Delta(before);
  // Failures are counted per item and not per result, so the counters show 71 where the stream
  // carried 142.
  EXPECT_EQ(d["pstreader.FailedMessages"], 71u);
  EXPECT_EQ(d["pstreader.ParsedMessages"], 0u);
  EXPECT_EQ(d["pstreader.Dedupe.Errors"], 71u);
}

}  // namespace
}  // namespace qcm::migrate::pstreader

namespace qcm::migrate::pstreader {
namespace {

// Every item of a writer-made file, by subject, with the file kept open.
class Items {
 public:
  // The file is moved into the member before the walk begins, so the messages gathered from it
  // never outlive it.
  explicit Items(const std::string& content) {
    auto f = pst::File::OpenFile(TempFile(content));
    EXPECT_TRUE(f.ok()) << f.status().Text();
    file_ = std::move(*f);
    Collect(file_->Root());
  }
  // Throws std::out_of_range for a subject the file does not contain, so a misspelled subject ends
  // the test instead of yielding an empty message.
  const pst::Message& operator[](const std::string& subject) const {
    return items_.at(subject);
  }

 private:
  // Takes a folder's own messages first and then descends into its subfolders. emplace keeps the
  // first message for a subject and drops later ones, so subjects must be unique within an archive
  // used here. std::move is just a cast, so GetSubject still reads an intact message in the same
  // call.
  void Collect(const pst::FolderPtr& folder) {
    auto msgs = folder->GetMessages();
    EXPECT_TRUE(msgs.ok());
    for (pst::Message& m : *msgs) items_.emplace(m.GetSubject(), std::move(m));
    auto subs = folder->GetSubFolders();
    EXPECT_TRUE(subs.ok());
    for (const pst::FolderPtr& s : *subs) Collect(s);
  }
  // Declared ahead of the messages: members are destroyed in reverse order, so the messages are
  // gone before the file is closed.
  std::unique_ptr<pst::File> file_;
  std::map<std::string, pst::Message> items_;
};

// The class, subject and flags come first and the extra properties are appended behind them. The
// caller passes the same writer that will store the message, because the text properties are made
// with it.
pw::MessageSpec Item(pw::PstWriter& w, const std::string& subject,
                     uint32_t flags, std::vector<pw::Prop> more = {}) {
  pw::MessageSpec m;
  m.props = {pw::Text(w, 0x001A, "IPM.Note"), pw::Text(w, 0x0037, subject),
             pw::Int32(0x0E07, flags)};
  m.props.insert(m.props.end(), more.begin(), more.end());
  return m;
}

TEST_F(PstReaderTest, OwnerLabelsAndOutbound) {
  pw::MailboxWriter mb(pw::Options{});
  pw::PstWriter& w = mb.pst();
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t alice = mb.AddFolder(personal, "Alice Example <Alice@Example.COM>");
  uint32_t store = mb.AddFolder(alice, "Top of Information Store");
  uint32_t inbox = mb.AddFolder(store, "Inbox");
  // The path below the store is Inbox/Projects/Inbox. The outer Inbox becomes the INBOX label and
  // the rest, with the inner Inbox kept as an ordinary name, becomes the custom label
  // Projects/Inbox.
  uint32_t inner = mb.AddFolder(mb.AddFolder(inbox, "Projects"), "Inbox");
  // Blanks are collapsed after the names are joined. " Work   Stuff " and "  a  b " join to " Work
  // Stuff /  a  b ", runs shrink to one blank and the ends are trimmed, which leaves "Work Stuff /
  // a b" with a blank on either side of the slash.
  uint32_t work =
      mb.AddFolder(mb.AddFolder(store, " Work   Stuff "), "  a  b ");
  uint32_t bare = mb.AddFolder(personal, "o@example.com");
  // There is no Top of Information Store on this path, so nothing is cut off and the custom label
  // is the full path from the root folder.
  uint32_t mail = mb.AddFolder(bare, "Mail");
  uint32_t bad = mb.AddFolder(personal, "Not an address");
  mb.AddMessage(mb.AddFolder(store, "Sent Items"), Item(w, "sent", 0x21));
  // This folder stands beside Inbox and differs from it just in case. The item gets the custom
  // label inbox and no INBOX, so the names of the standard folders are matched case-sensitively.
  mb.AddMessage(mb.AddFolder(store, "inbox"), Item(w, "lower inbox", 0x01));
  mb.AddMessage(work, Item(w, "blanks", 0x01));
  // With flags 0 the item is unread and, lying in Drafts, outbound, but it gets no DRAFT label.
  // The item with flags 0x08 below does get one, although it lies in the inbox.
  mb.AddMessage(mb.AddFolder(store, "Drafts"), Item(w, "drafts", 0x00));
  mb.AddMessage(mb.AddFolder(store, "Deleted Items"), Item(w, "deleted", 0x01));
  mb.AddMessage(inner, Item(w, "nested inbox", 0x01));
  mb.AddMessage(inbox, Item(w, "unsent in inbox", 0x08));
  mb.AddMessage(store, Item(w, "in store", 0x01));
  mb.AddMessage(mail, Item(w, "no store", 0x01));
  // The item lies directly in the folder that holds the owner folders, so its path names no owner
  // and the lookup fails with 2103. The next item has an owner folder whose name is not an
  // address, which is a different error, 2115.
  mb.AddMessage(personal, Item(w, "top", 0x01));
  mb.AddMessage(bad, Item(w, "bad owner", 0x01));
  Items items(mb.Finish());

  struct Case {
    std::string subject, owner;
    std::vector<std::string> system, custom;
    bool outbound;
  } cases[] = {
      {"sent", "alice@example.com", {"SENT"}, {}, true},
      {"lower inbox", "alice@example.com", {}, {"inbox"}, false},
      {"blanks", "alice@example.com", {}, {"Work Stuff / a b"}, false},
      {"drafts", "alice@example.com", {"UNREAD"}, {}, true},
      {"deleted", "alice@example.com", {"TRASH"}, {}, false},
      {"nested inbox",
       "alice@example.com",
       {"INBOX"},
       {"Projects/Inbox"},
       false},
      {"unsent in inbox",
       "alice@example.com",
       {"DRAFT", "INBOX", "UNREAD"},
       {},
       true},
      {"in store", "alice@example.com", {}, {}, false},
      {"no store",
       "o@example.com",
       {},
       {"ROOT_FOLDER/Top of Personal Folders/o@example.com/Mail"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const pst::Message& m = items[c.subject];
    StatusOr<std::string> owner = internal::Owner(m, "f.pst");
    ASSERT_TRUE(owner.ok()) << owner.status().Text();
    EXPECT_EQ(*owner, c.owner);
    StatusOr<internal::Labels> labels = internal::LabelsOf(m, "f.pst");
    ASSERT_TRUE(labels.ok());
    std::vector<std::string> system;
    for (const auto& l : labels->system) system.push_back(l.id());
    EXPECT_THAT(system, ElementsAreArray(c.system));
    EXPECT_THAT(labels->custom.All(), ElementsAreArray(c.custom));
    EXPECT_EQ(*internal::IsOutbound(m, "f.pst"), c.outbound);
  }
  StatusOr<std::string> top = internal::Owner(items["top"], "f.pst");
  EXPECT_EQ(msg::CodeOf(top.status()), 2103);
  StatusOr<std::string> not_address =
      internal::Owner(items["bad owner"], "f.pst");
  EXPECT_EQ(msg::CodeOf(not_address.status()), 2115);
  EXPECT_THAT(not_address.status().Text(),
              HasSubstr("personal folders name: \"Not an address\""));
}

// One expected outcome for BodyOf. With a nonzero code just the error is checked and the shape
// fields are ignored; otherwise part_types is compared only when it lists something, which is the
// case for multiparts.
struct Shape {
  std::string subject;
  std::string content_type;  // prefix of the body's Content-Type; "" for none
  std::vector<std::string>
      part_types;  // Content-Type prefixes of the parts in order
  int code = 0;    // the error's catalog code
  std::string action = "";
};

TEST_F(PstReaderTest, MimeShapes) {
  pw::MailboxWriter mb(pw::Options{});
  pw::PstWriter& w = mb.pst();
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t inbox =
      mb.AddFolder(mb.AddFolder(mb.AddFolder(personal, "o@example.com"),
                                "Top of Information Store"),
                   "Inbox");
  auto plain = pw::Text(w, 0x1000, "plain text");
  auto html = pw::Text(w, 0x1013, "<p>html</p>");
  // An empty type leaves property 0x370E out altogether, which is how the item without a MIME type
  // is made. The extra properties go in ahead of the name and type.
  auto att = [&](std::string name, std::string type, std::string data,
                 std::vector<pw::Prop> more = {}) {
    pw::AttachmentSpec a;
    a.props = std::move(more);
    a.props.push_back(pw::Text(w, 0x3707, name));
    if (!type.empty()) a.props.push_back(pw::Text(w, 0x370E, type));
    a.data = std::move(data);
    return a;
  };
  mb.AddMessage(inbox, Item(w, "none", 1));
  mb.AddMessage(inbox, Item(w, "html", 1, {html}));
  mb.AddMessage(inbox, Item(w, "plain", 1, {plain}));
  // Both bodies give multipart/alternative with the HTML part ahead of the plain one, whatever
  // order the properties have here.
  mb.AddMessage(inbox, Item(w, "both", 1, {plain, html}));
  pw::MessageSpec full = Item(w, "both and two attachments", 1, {plain, html});
  full.attachments = {att("a.txt", "text/plain", "a"),
                      att("b.bin", "application/x-thing", "b")};
  mb.AddMessage(inbox, full);
  pw::MessageSpec one = Item(w, "one attachment", 1);
  // With no text body and a single attachment there is nothing to combine, so the attachment
  // itself becomes the message body and no multipart is drawn.
  one.attachments = {att("a.png", "image/png", std::string(100, 'p'))};
  mb.AddMessage(inbox, one);
  pw::MessageSpec hostile = Item(w, "hostile type", 1);
  hostile.attachments = {
      att("x\r\ny.txt", "text/plain\r\nBcc: evil@example.com", "x")};
  mb.AddMessage(inbox, hostile);
  // Either value makes BodyOf fail with 2118 for the entire item, even though the plain body
  // beside the attachment could be read.
  for (uint32_t method : {5u, 6u}) {
    pw::MessageSpec m = Item(w, "method " + std::to_string(method), 1, {plain});
    m.attachments = {
        att("m", "message/rfc822", "x", {pw::Int32(0x3705, method)})};
    mb.AddMessage(inbox, m);
  }
  pw::MessageSpec untyped = Item(w, "no mime type", 1, {plain});
  untyped.attachments = {att("a.bin", "", "x")};
  mb.AddMessage(inbox, untyped);
  // Read and encoded in three chunks, the last one ending mid-line.
  std::string big(2 * 57 * 1024 + 100, '\0');
  // The i / 251 term matters: i * 7 alone repeats every 256 bytes, and a chunk of 57 * 1024 =
  // 58368 bytes is exactly 228 such periods, so the two full chunks would be equal and a swapped
  // or repeated one would go unnoticed. The size is 116836 bytes; the last 100 split into a line
  // of 57 bytes and one of 43.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 + i / 251);
  pw::MessageSpec large = Item(w, "large attachment", 1);
  large.attachments = {att("big.bin", "application/octet-stream", big)};
  mb.AddMessage(inbox, large);
  Items items(mb.Finish());

  Shape shapes[] = {
      {"none", "", {}},
      {"html", "text/html; charset=utf-8", {}},
      {"plain", "text/plain; charset=utf-8", {}},
      {"both", "multipart/alternative; boundary=", {"text/html", "text/plain"}},
      {"both and two attachments",
       "multipart/mixed; boundary=",
       {"multipart/alternative", "text/plain", "application/x-thing"}},
      {"one attachment", "image/png", {}},
      {"hostile type", "application/octet-stream", {}},
      {"method 5", "", {}, 2118},
      {"method 6", "", {}, 2118},
      // No tag says as little as a malformed one.
      {"no mime type",
       "multipart/mixed; boundary=",
       {"text/plain", "application/octet-stream"}},
      {"large attachment", "application/octet-stream", {}},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.subject);
    StatusOr<message::Body> body =
        internal::BodyOf(items[s.subject], "f.pst", DefaultBoundarySource());
    if (s.code != 0) {
      EXPECT_EQ(msg::CodeOf(body.status()), s.code);
      EXPECT_THAT(body.status().Text(), HasSubstr(s.action));
      continue;
    }
    ASSERT_TRUE(body.ok()) << body.status().Text();
    // An item with neither body nor attachment still yields a body: no header fields, and a text
    // that is one line break.
    if (s.content_type.empty()) {
      EXPECT_TRUE(body->header.empty());
      EXPECT_EQ(body->text, "\r\n");
      continue;
    }
    EXPECT_THAT(body->header.Get("Content-Type"),
                ::testing::StartsWith(s.content_type));
    // Part headers in order, read back from the text.
    std::vector<std::string> types;
    std::string boundary = body->header.Get("Content-Type");
    // Skips the 9 characters of "boundary=" and takes the rest of the field as the delimiter to
    // search for.
    boundary = boundary.substr(boundary.find("boundary=") + 9);
    // Finds the delimiter lines of the outer multipart. The closing one ends in "--" before its
    // line break and so does not match, and the parts of a nested multipart use another boundary,
    // so the nested multipart counts as one part.
    for (size_t at = 0; (at = body->text.find("--" + boundary + "\r\n", at)) !=
                        std::string::npos;
         ++at) {
      // "Content-Type: " is 14 characters long; the type runs from there to the next semicolon or
      // carriage return, so "Content-Type: text/html; charset=utf-8" gives "text/html".
      size_t ct = body->text.find("Content-Type: ", at);
      types.push_back(body->text.substr(
          ct + 14, body->text.find_first_of(";\r", ct + 14) - ct - 14));
    }
    if (!s.part_types.empty()) {
      EXPECT_THAT(types, ElementsAreArray(s.part_types));
    }
  }
  // The chunks join into one run of lines, each ended by a break.
  EXPECT_EQ(internal::BodyOf(items["large attachment"], "f.pst",
                             DefaultBoundarySource())
                ->text,
            Base64Lines(big));
  // The hostile name and type stay inside their fields.
  message::Body b = *internal::BodyOf(items["hostile type"], "f.pst",
                                      DefaultBoundarySource());
  // The carriage return and the line feed in the name each become one blank, which explains the
  // two blanks. The type with a line break in it is not repaired but replaced by
  // application/octet-stream.
  EXPECT_EQ(b.header.Get("Content-Disposition"),
            "attachment; filename=x  y.txt");
  EXPECT_EQ(message::Raw({}, b.header, "").find("Bcc"), std::string::npos);
}

TEST_F(PstReaderTest, GeneratedHeaderFields) {
  pw::MailboxWriter mb(pw::Options{});
  pw::PstWriter& w = mb.pst();
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t store = mb.AddFolder(mb.AddFolder(personal, "o@example.com"),
                                "Top of Information Store");
  uint32_t inbox = mb.AddFolder(store, "Inbox");
  uint32_t sent = mb.AddFolder(store, "Sent Items");
  // No sender, time or id is set. In Sent Items the item counts as outbound and its From is filled
  // with the owner's address; the same item in the inbox gets no From at all, since the owner did
  // not write it.
  mb.AddMessage(sent, Item(w, "bare sent", 1));
  mb.AddMessage(inbox, Item(w, "bare inbox", 1));
  mb.AddMessage(inbox, Item(w, "evil\r\nBcc: x@example.com", 1,
                            {pw::Text(w, 0x1035, "<a@b>\r\nX-Evil: 1")}));
  pw::MessageSpec norcpt = Item(w, "empty smtp", 1);
  norcpt.recipients = {{pw::Int32(0x0C15, 1), pw::Text(w, 0x3001, "Nobody"),
                        pw::Text(w, 0x3002, "SMTP"), pw::Text(w, 0x3003, "")}};
  mb.AddMessage(inbox, norcpt);
  pw::MessageSpec ex = Item(w, "ex without smtp", 1);
  ex.recipients = {{pw::Int32(0x0C15, 1), pw::Text(w, 0x3001, "X500"),
                    pw::Text(w, 0x3002, "EX"),
                    pw::Text(w, 0x3003, "/o=org/cn=x")}};
  mb.AddMessage(inbox, ex);
  pw::MessageSpec odd = Item(w, "odd type", 1);
  odd.recipients = {{pw::Int32(0x0C15, 0x10000001), pw::Text(w, 0x3001, "Odd"),
                     pw::Text(w, 0x3002, "SMTP"),
                     pw::Text(w, 0x3003, "odd@example.com")}};
  mb.AddMessage(inbox, odd);
  Items items(mb.Finish());

  auto h = internal::Headers(items["bare sent"], "f.pst");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Get("From"), "o@example.com");
  // An item without a submit time still gets a Date field, with this fixed value.
  EXPECT_EQ(h->Get("Date"), "01 Jan 01 00:00 +0000");
  EXPECT_TRUE(h->Has("Subject"));
  EXPECT_TRUE(h->Has("Message-Id"));
  EXPECT_FALSE(internal::Headers(items["bare inbox"], "f.pst")->Has("From"));
  // The lookup uses the subject as stored, line break included. The break is replaced when the
  // header is made, not when the item is read.
  auto evil = internal::Headers(items["evil\r\nBcc: x@example.com"], "f.pst");
  ASSERT_TRUE(evil.ok());
  EXPECT_FALSE(evil->Has("Bcc"));
  EXPECT_EQ(evil->Get("Message-Id"), "<a@b>  X-Evil: 1");
  Message m;
  // The header is put into a message and serialized, because a line break that slipped through
  // would show as a field of its own only in the final bytes.
  m.header = *evil;
  EXPECT_EQ(m.Raw().find("\r\nBcc"), std::string::npos);
  EXPECT_EQ(m.Raw().find("\r\nX-Evil"), std::string::npos);

  struct Bad {
    std::string subject;
    int code;
    std::string text;
  } bad[] = {
      {"empty smtp", 2116, "Recipient: \"Nobody\""},
      {"ex without smtp", 2112, "GetRecipientInfo"},
      {"odd type", 2117, "Unsupported recipient type: 268435457"},
  };
  // Each item has one recipient the header cannot take: an SMTP recipient with an empty address,
  // an EX one for which no SMTP address is stored, and one whose type is 0x10000001, printed in
  // decimal as 268435457. The error fails the header as a whole; the recipient is not left out
  // silently.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.subject);
    auto r = internal::Headers(items[b.subject], "f.pst");
    EXPECT_EQ(msg::CodeOf(r.status()), b.code);
    EXPECT_THAT(r.status().Text(), HasSubstr(b.text));
  }
}

}  // namespace
}  // namespace qcm::migrate::pstreader

namespace qcm::migrate::pstreader {
namespace {

// A damaged hierarchy that lists a folder again below itself: the repeat is
// refused and logged, the rest of the file is read, nothing is lost.
TEST_F(PstReaderTest, FolderLoopIsRefusedAndTheWalkGoesOn) {
  pw::MailboxWriter mb(pw::Options{});
  pw::PstWriter& w = mb.pst();
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t store = mb.AddFolder(mb.AddFolder(personal, "o@example.com"),
                                "Top of Information Store");
  uint32_t inbox = mb.AddFolder(store, "Inbox");
  uint32_t sub = mb.AddFolder(inbox, "Sub");
  // Makes Inbox a child of its own child, so the path runs Inbox, Sub, Inbox and so on. A walk
  // that did not notice the repeat would never reach Later.
  mb.AddHierarchyRow(sub, inbox);
  uint32_t later = mb.AddFolder(store, "Later");
  mb.AddMessage(inbox, Item(w, "in inbox", 1, {pw::Text(w, 0x1000, "a")}));
  mb.AddMessage(later, Item(w, "in later", 1, {pw::Text(w, 0x1000, "b")}));
  std::string path = TempFile(mb.Finish());
  StreamRun run = Stream(path);
  ASSERT_TRUE(run.file_error.ok()) << run.file_error.Text();
  std::vector<std::string> subjects;
  for (const OrError& r : run.results) {
    ASSERT_TRUE(r.ok()) << r.status().Text();
    subjects.push_back(r->Get("Subject"));
  }
  // Each subject appears once and no error result is sent: the repeated folder neither adds its
  // items again nor counts as a failed item.
  EXPECT_THAT(subjects, ElementsAre("in inbox", "in later"));
}

// Workers on several threads hand on the same results, in the same order,
// with the same boundaries and the same catalog lines in the same order as
// one worker does; also when almost nothing built may wait for the
// consumer, so that only the first job's worker goes on.
TEST_F(PstReaderTest, ManyWorkersGiveWhatOneGives) {
  struct Run {
    std::vector<std::string> results;  // bytes and fields, or error text
    std::vector<std::string> lines;
  };
  auto run = [](const std::string& path, int workers,
                uint64_t pending = uint64_t{64} << 20) {
    ::qcm::testing::logrecorder::LogRecorder log;
    // The recorder above is created before the reader, and its lines are taken after Wait, so the
    // log covers the complete run. The setters are called before Stream starts the work.
    Reader r(path);
    r.SetBoundarySource(Counting());
    r.SetWorkers(workers);
    r.SetPendingLimit(pending);
    MessageStream s = r.Stream();
    Run out;
    while (std::optional<OrError> v = s.messages.Receive()) {
      if (!v->ok()) {
        out.results.push_back("error " + v->status().Text());
        continue;
      }
      const Message& m = **v;
      std::string labels;
      for (const std::string& id : SystemIds(m)) labels += id + ",";
      for (const std::string& l : m.custom_labels) labels += l + ",";
      // A message is flattened into one string, so comparing two runs covers owner, labels, thread
      // id, file name and bytes at once, and a mismatch prints readable text.
      out.results.push_back(m.owner + "|" + labels + "|" + m.thread_id + "|" +
                            m.filename + "|" + m.Raw());
    }
    EXPECT_TRUE(s.group.Wait().ok());
    out.lines = log.Lines();
    return out;
  };
  const struct {
    const char* name;
    std::string content;
  } archives[] = {
      {"mailbox unicode", testarchive::Mailbox(pw::Format::kUnicode, 1)},
      {"mailbox ansi", testarchive::Mailbox(pw::Format::kANSI, 1)},
      {"bulk", testarchive::Bulk(300, 3)},
  };
  for (const auto& a : archives) {
    SCOPED_TRACE(a.name);
    const std::string path = TempFile(a.content);
    // The single worker's run is the reference. Both runs use a fresh Counting source, so equal
    // bytes also mean that boundaries are given out in message order and not in the order in which
    // workers happen to finish.
    const Run one = run(path, 1);
    ASSERT_FALSE(one.results.empty());
    // The lines of both passes: entering the root, and file parse finished.
    ASSERT_FALSE(one.lines.empty());
    EXPECT_THAT(one.lines.back(), HasSubstr("#2005#"));
    for (int workers : {2, 4, 8}) {
      SCOPED_TRACE(workers);
      const Run many = run(path, workers);
      EXPECT_EQ(many.results, one.results);
      EXPECT_EQ(many.lines, one.lines);
    }
    // A pending limit of 1 in place of 64 << 20 = 67108864 makes the workers wait for the consumer
    // nearly all the time. The run must still finish, which shows that the worker whose turn it is
    // can go on.
    const Run bounded = run(path, 4, 1);
    EXPECT_EQ(bounded.results, one.results);
    EXPECT_EQ(bounded.lines, one.lines);
  }
}

}  // namespace
}  // namespace qcm::migrate::pstreader

namespace qcm::migrate::pstreader {
namespace {

// Counted in steps of 100 ns since 1601: divided by 10^7 this is 13259387250 seconds, and less the
// 11644473600 seconds up to 1970 it is the Unix time 1614913650.
constexpr int64_t kMinute = 132593872500000000;  // 2021-03-05 03:07:30 UTC

// Top of Personal Folders / o@example.com / Top of Information Store /
// Inbox.
struct OwnerArchive {
  // Adds the folders in the constructor, so every archive made from this starts with a valid
  // owner. Labels of items below the store are relative to it, which is why the cases add their
  // folders under store or inbox.
  explicit OwnerArchive(pw::Options o = {}) : mb(o) {
    uint32_t personal =
        mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
    store = mb.AddFolder(mb.AddFolder(personal, "o@example.com"),
                         "Top of Information Store");
    inbox = mb.AddFolder(store, "Inbox");
  }
  pw::PstWriter& w() { return mb.pst(); }
  // A read mail item with a submit time; no Message-ID when `id` is empty.
  pw::MessageSpec Mail(const std::string& subject, const std::string& id,
                       std::vector<pw::Prop> more = {}) {
    // The time and flags are the same for each item, so two items without an id differ in nothing
    // but their subject and the extra properties.
    pw::MessageSpec m = Item(w(), subject, 1, {pw::Time(0x0039, kMinute)});
    if (!id.empty()) m.props.push_back(pw::Text(w(), 0x1035, id));
    m.props.insert(m.props.end(), more.begin(), more.end());
    return m;
  }
  pw::MailboxWriter mb;
  uint32_t store = 0, inbox = 0;
};

// Undoes quoted-printable so that bodies can be compared as text: "caf=C3=A9" becomes the UTF-8
// bytes of "café". An equals sign with fewer than two characters behind it is copied as it stands,
// and stoi throws if no hex digit follows.
std::string DecodeQP(std::string_view qp) {
  std::string out;
  for (size_t i = 0; i < qp.size(); ++i) {
    // A soft line break is "=", CR and LF. Together with the loop's own step all three are skipped
    // and nothing is put out.
    if (qp[i] == '=' && i + 2 < qp.size() && qp[i + 1] == '\r') {
      i += 2;
    } else if (qp[i] == '=' && i + 2 < qp.size()) {
      out += static_cast<char>(
          std::stoi(std::string(qp.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += qp[i];
    }
  }
  return out;
}

// HTML wrapped in RTF. The htmltag groups carry the tags, the stretches between \htmlrtf and
// \htmlrtf0 are for RTF readers and are dropped, and \'e9 is é in code page 1252. What remains is
// <html><b>hi café</b></html>.
const std::string kHTMLRTF =
    "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0 Arial;}}"
    "{\\*\\htmltag19 <html>}{\\*\\htmltag64 <b>}\\htmlrtf {\\b\\htmlrtf0 hi "
    "caf\\'e9\\htmlrtf }\\htmlrtf0 {\\*\\htmltag72 </b>}{\\*\\htmltag27 "
    "</html>}}";
// Plain text wrapped in RTF, marked by \fromtext; the \par between the two words becomes a line
// break.
const std::string kTextRTF =
    "{\\rtf1\\ansi\\fromtext \\deff0{\\fonttbl{\\f0 Courier;}}\\pard "
    "Hello\\par "
    "there}";
// Carries neither \fromhtml nor \fromtext, so there is no text to unwrap and the RTF itself has to
// be passed on.
const std::string kOwnRTF = "{\\rtf1\\ansi {\\b Bold} words\\par}";

// One writer-made archive per fault: what is built, with which body and
// labels, and what fails alone.
TEST_F(PstReaderTest, HostileAndLossyArchives) {
  using Built = std::map<std::string, Message>;
  // make runs when its case is reached, so just one archive is built at a time. Errors are
  // compared in arrival order, unlike the subjects, which are sorted first.
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::vector<std::string> built;                   // subjects, sorted
    std::vector<std::pair<int, std::string>> errors;  // code, text part
    std::function<void(const Built&)> check;
    uint64_t duplicates = 0;  // items skipped as duplicates
  } cases[] = {
      {"folders that share subfolders are walked once",
       [] {
         OwnerArchive a;
         // Two folders a level, each listed under both folders above: 2^12
         // paths to the last level.
         uint32_t prev[2] = {a.inbox, a.inbox};
         // At level 1 both parents are the inbox, so the extra row is left out there. From level 2
         // on each new folder is listed under both folders above it, which doubles the number of
         // paths per level. A folder visited twice would offer its item again, and the expected
         // count of 0 duplicates would not hold.
         for (int level = 1; level <= 12; ++level) {
           uint32_t next[2];
           for (int k = 0; k < 2; ++k) {
             std::string name = std::to_string(level) + (k ? "b" : "a");
             next[k] = a.mb.AddFolder(prev[0], name);
             if (prev[1] != prev[0]) a.mb.AddHierarchyRow(prev[1], next[k]);
             a.mb.AddMessage(next[k], a.Mail(name, "<" + name + "@x>"));
           }
           prev[0] = next[0];
           prev[1] = next[1];
         }
         return a.mb.Finish();
       },
       [] {
         std::vector<std::string> s;
         for (int level = 1; level <= 12; ++level) {
           s.push_back(std::to_string(level) + "a");
           s.push_back(std::to_string(level) + "b");
         }
         // Sorted as text and not by level: "10a" comes before "1a", because '0' sorts before 'a'.
         // The result has to match the order the test gives the received subjects.
         std::sort(s.begin(), s.end());
         return s;
       }(),
       {},
       nullptr},
      {"attachments sharing one large stream fail their item alone",
       [] {
         OwnerArchive a;
         // The data is stored once and the 300 attachments below refer to it by its id, with their
         // own data left empty. The file stays small while the item, fully copied, would need 300
         // MiB before encoding.
         const uint64_t data = a.w().AddData(std::string(1 << 20, 'x'));
         pw::MessageSpec m = a.Mail("many", "<many@x>");
         for (int i = 0; i < 300; ++i) {
           m.attachments.push_back(
               {{pw::Text(a.w(), 0x3707, "a.bin"),
                 pw::Text(a.w(), 0x370E, "application/octet-stream")},
                "",
                data,
                1 << 20});
         }
         a.mb.AddMessage(a.inbox, m);
         a.mb.AddMessage(a.inbox, a.Mail("fine", "<fine@x>"));
         return a.mb.Finish();
       },
       {"fine"},
       {{2114, "Failed action: CopyAttachment"}},
       nullptr},
      {"a chain deeper than 64 fails only the items below the cap",
       [] {
         OwnerArchive a;
         a.mb.AddMessage(a.inbox, a.Mail("top", "<top@x>"));
         uint32_t f = a.store;
         // Folder d10 is well within the cap and d70 is beyond it. One error is expected for the
         // chain as a whole, since the walk does not go on below the folder it refuses.
         for (int depth = 1; depth <= 70; ++depth) {
           f = a.mb.AddFolder(f, "d" + std::to_string(depth));
           if (depth == 10) a.mb.AddMessage(f, a.Mail("mid", "<mid@x>"));
         }
         a.mb.AddMessage(f, a.Mail("deep", "<deep@x>"));
         return a.mb.Finish();
       },
       {"mid", "top"},
       {{2111, "nests deeper than 64 levels"}},
       [](const Built& b) {
         EXPECT_THAT(b.at("mid").custom_labels.All(),
                     ElementsAre("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10"));
       }},
      {"RTF-only bodies are carried",
       [] {
         OwnerArchive a;
         std::string broken = pw::CompressRTF(kOwnRTF);
         // Flips one bit in the last compressed byte. The stored checksum no longer matches, so
         // the item fails instead of being built with altered text.
         broken.back() ^= 0x20;
         for (const auto& [subject, rtf] :
              std::vector<std::pair<std::string, std::string>>{
                  {"rtf html", pw::CompressRTF(kHTMLRTF)},
                  {"rtf text", pw::CompressRTF(kTextRTF)},
                  {"rtf own", pw::CompressRTF(kOwnRTF)},
                  {"rtf broken", broken}}) {
           a.mb.AddMessage(a.inbox, a.Mail(subject, "<" + subject + "@x>",
                                           {pw::Binary(0x1009, rtf)}));
         }
         return a.mb.Finish();
       },
       {"rtf html", "rtf own", "rtf text"},
       {{2112,
         "Failed action: GetBodyRTF; Error: compressed RTF: CRC mismatch"}},
       [](const Built& b) {
         const Message& html = b.at("rtf html");
         EXPECT_EQ(html.body.header.Get("Content-Type"),
                   "text/html; charset=utf-8");
         // The source has no line break at its end; the final one is added when the body is made.
         EXPECT_EQ(DecodeQP(html.body.text), "<html><b>hi café</b></html>\r\n");
         const Message& text = b.at("rtf text");
         EXPECT_EQ(text.body.header.Get("Content-Type"),
                   "text/plain; charset=utf-8");
         EXPECT_EQ(DecodeQP(text.body.text), "Hello\r\nthere\r\n");
         const Message& own = b.at("rtf own");
         EXPECT_EQ(own.body.header.Get("Content-Type"), "text/rtf");
         // RTF that wraps neither HTML nor text is carried unchanged, as Base64 under text/rtf.
         EXPECT_EQ(own.body.text, Base64Lines(kOwnRTF));
       }},
      {"a stale has-subfolders flag hides nothing",
       [] {
         OwnerArchive a;
         uint32_t hidden = a.mb.AddFolder(a.inbox, "Hidden");
         // The flag now says that the inbox has no subfolders while the hierarchy still lists one.
         // The item is found only if the walk reads the list and does not rely on the flag.
         a.mb.SetSubfolderFlag(a.inbox, false);
         a.mb.AddMessage(hidden, a.Mail("hidden", "<hidden@x>"));
         return a.mb.Finish();
       },
       {"hidden"},
       {},
       [](const Built& b) {
         EXPECT_THAT(b.at("hidden").custom_labels.All(), ElementsAre("Hidden"));
       }},
      {"items without Message-ID merge only when their content is equal",
       [] {
         OwnerArchive a;
         uint32_t other = a.mb.AddFolder(a.store, "Other");
         // All four items have the same submit time and no id. The first two differ in subject and
         // body and must both survive; the twins are equal in content and lie in different
         // folders.
         a.mb.AddMessage(a.inbox, a.Mail("check sent date of this message", "",
                                         {pw::Text(a.w(), 0x1000, "one")}));
         a.mb.AddMessage(a.inbox, a.Mail("message 2", "",
                                         {pw::Text(a.w(), 0x1000, "two")}));
         a.mb.AddMessage(a.inbox,
                         a.Mail("twin", "", {pw::Text(a.w(), 0x1000, "t")}));
         a.mb.AddMessage(other,
                         a.Mail("twin", "", {pw::Text(a.w(), 0x1000, "t")}));
         return a.mb.Finish();
       },
       {"check sent date of this message", "message 2", "twin"},
       {},
       [](const Built& b) {
         // One twin is built, and it carries the labels of both: INBOX from its own place and
         // Other from the copy that was dropped. Merging therefore loses no folder information.
         EXPECT_THAT(SystemIds(b.at("twin")), ElementsAre("INBOX"));
         EXPECT_THAT(b.at("twin").custom_labels.All(), ElementsAre("Other"));
       },
       1},
      {"an attachment without a MIME tag is application/octet-stream",
       [] {
         OwnerArchive a;
         pw::MessageSpec m = a.Mail("untagged", "<untagged@x>");
         m.attachments = {{{pw::Text(a.w(), 0x3707, "data.bin")}, "bytes"}};
         a.mb.AddMessage(a.inbox, m);
         return a.mb.Finish();
       },
       {"untagged"},
       {},
       [](const Built& b) {
         EXPECT_EQ(b.at("untagged").body.header.Get("Content-Type"),
                   "application/octet-stream");
       }},
      {"a block whose checksum fails fails the item reading it",
       [] {
         // With crypt 0 the text stands in the file as it is, so the markers can be found by
         // searching the finished bytes.
         OwnerArchive a(pw::Options{.crypt = 0});
         a.mb.AddMessage(a.inbox,
                         a.Mail("flipped", "<flipped@x>",
                                {pw::Text(a.w(), 0x1000,
                                          "MARKER" + std::string(5000, 'b'))}));
         a.mb.AddMessage(a.inbox, a.Mail("intact", "<intact@x>",
                                         {pw::Text(a.w(), 0x1000, "fine")}));
         // A stored header too large for the item's heap: a flipped bit
         // must not make the item fall back to a generated header.
         a.mb.AddMessage(
             a.inbox, a.Mail("stored", "<stored@x>",
                             {pw::Text(a.w(), 0x007D,
                                       "Subject: stored\r\nX-Pad: HEADERMARK" +
                                           std::string(5000, 'p') + "\r\n")}));
         std::string file = a.mb.Finish();
         for (std::string marker : {"MARKER", "HEADERMARK"}) {
           size_t at = file.find(pw::Utf16(marker));
           EXPECT_NE(at, std::string::npos);
           // Two bytes on is the second UTF-16 character: 'A' (0x41) turns into 'E' (0x45), and in
           // the other marker 'E' into 'A'. The text stays readable, so nothing but the block's
           // checksum can reveal the change.
           file[at + 2] ^= 0x04;
         }
         return file;
       },
       {"intact"},
       {{2112, "Failed action: GetBody; Error: block 0x"},
        {2112, "Failed action: GetHeaders; Error: block 0x"}},
       nullptr},
      {"HTML bodies use the Internet code page first",
       [] {
         OwnerArchive a;
         // The bytes are UTF-8, and the two properties name different code pages, 65001 and 1252.
         // Decoded as 1252 the dash would come out as three characters and the é as two, so the
         // expected text proves that 65001 was used.
         a.mb.AddMessage(
             a.inbox,
             a.Mail("html", "<html@x>",
                    {pw::Binary(0x1013, "<p>\xE2\x80\x93 caf\xC3\xA9</p>"),
                     pw::Int32(0x3FDE, 65001), pw::Int32(0x3FFD, 1252)}));
         return a.mb.Finish();
       },
       {"html"},
       {},
       [](const Built& b) {
         EXPECT_EQ(DecodeQP(b.at("html").body.text), "<p>– café</p>\r\n");
       }},
      {"8-bit folder names are decoded in the store's code page",
       [] {
         OwnerArchive a;
         a.mb.SetEightBitFolderNames(true);
         a.mb.SetStoreProps({pw::Int32(0x3FFD, 1252)});
         // The bytes 0xFC and 0xC4 are ü and Ä in code page 1252 and are not valid UTF-8 here, so
         // the label can only come out right if the store's code page is applied.
         uint32_t f = a.mb.AddFolder(a.store,
                                     "Entw\xFC"
                                     "rfe \xC4rger");
         a.mb.AddMessage(f, a.Mail("umlauts", "<umlauts@x>"));
         return a.mb.Finish();
       },
       {"umlauts"},
       {},
       [](const Built& b) {
         EXPECT_THAT(b.at("umlauts").custom_labels.All(),
                     ElementsAre("Entwürfe Ärger"));
       }},
      {"the subject-prefix marker stays out of the header",
       [] {
         OwnerArchive a;
         // The two leading control characters must not reach the Subject field, where the expected
         // text is just "message 2".
         a.mb.AddMessage(a.inbox, a.Mail("\x01\x01message 2", "<m2@x>"));
         return a.mb.Finish();
       },
       {"message 2"},
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempFile(c.make());
    auto before = Snapshot();
    StreamRun run = Stream(path);
    EXPECT_TRUE(run.file_error.ok()) << run.file_error.Text();
    Built built;
    std::vector<std::string> subjects;
    std::vector<std::pair<int, std::string>> errors;
    for (OrError& r : run.results) {
      if (!r.ok()) {
        errors.push_back({msg::CodeOf(r.status()), r.status().Text()});
        continue;
      }
      subjects.push_back(r->Get("Subject"));
      // The subject is read before the message is moved away. The map keeps one message per
      // subject, but the list keeps each one, so an unexpected second message still shows up in
      // the comparison below.
      built.emplace(subjects.back(), std::move(*r));
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, c.built);
    EXPECT_EQ(errors.size(), c.errors.size());
    // Runs to the shorter of the two lists, so a wrong number of errors is reported by the size
    // check above and does not lead to a read past the end.
    for (size_t i = 0; i < std::min(errors.size(), c.errors.size()); ++i) {
      EXPECT_EQ(errors[i].first, c.errors[i].first);
      EXPECT_THAT(errors[i].second, HasSubstr(c.errors[i].second));
    }
    std::map<std::string, uint64_t> d = Delta(before);
    EXPECT_EQ(d["pstreader.ParsedFiles"], 1u);
    EXPECT_EQ(d["pstreader.ParsedMessages"], c.built.size());
    // Holds because each error expected here is sent once. An item that fails in both passes sends
    // two results and counts as one failure, so a case with such an item would not fit this table.
    EXPECT_EQ(d["pstreader.FailedMessages"], c.errors.size());
    EXPECT_EQ(d["pstreader.DuplicateMessages"], c.duplicates);
    // Checks look up the messages they expect; a missing one is a failure
    // of its own, never a crash.
    if (c.check) {
      bool complete = true;
      for (const std::string& subject : c.built)
        complete &= built.contains(subject);
      if (complete) c.check(built);
    }
  }
}

// Each distinct code-page notice is logged once per file, at the adapter's
// line that read the string.
TEST_F(PstReaderTest, CodePageNoticesOncePerFileAtTheReader) {
  OwnerArchive a;
  // Three items, each with several strings to decode, give many chances for the same notice, while
  // a single line is expected for the file.
  for (int i = 0; i < 3; ++i) {
    pw::MessageSpec m =
        a.Mail("n" + std::to_string(i), "<n" + std::to_string(i) + "@x>");
    m.props.push_back(pw::Int32(0x3FFD, 1200));  // not in the table
    m.attachments = {{{pw::Text(a.w(), 0x3707, "a.txt")}, "x"}};
    a.mb.AddMessage(a.inbox, m);
  }
  std::string path = TempFile(a.mb.Finish());
  // The logger lambda captures nothing and reaches the list through this static pointer, which is
  // set before the logger is installed.
  static std::vector<std::pair<std::string, std::string>>* seen = nullptr;
  std::vector<std::pair<std::string, std::string>> lines;
  seen = &lines;
  pst::SetInfoLogger([](std::string_view text, const pst::SourcePos& where) {
    seen->push_back({std::string(text), where.file});
  });
  StreamRun run = Stream(path);
  // Removed before the checks, because a failing ASSERT returns at once and would leave a logger
  // behind that writes into a list that no longer exists.
  pst::SetInfoLogger(nullptr);
  ASSERT_TRUE(run.file_error.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first,
            "Unsupported encoding (1200), defaulting to UTF-8.");
  EXPECT_THAT(lines[0].second, ::testing::EndsWith("pstreader.cc"));
}

// 2,000 attachments that share one 1 MiB stream would need 2.7 GB: under a
// 1 GiB address-space limit the item fails alone and the rest migrates.
TEST_F(PstReaderTest, SharedStreamsStayWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#else
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
#endif
  // Built in a scope of its own: the writer's buffers must be gone before
  // the limit applies.
  const std::string path = [] {
    OwnerArchive a;
    const uint64_t data = a.w().AddData(std::string(1 << 20, 'x'));
    pw::MessageSpec m = a.Mail("many", "<many@x>");
    for (int i = 0; i < 2000; ++i) {
      m.attachments.push_back(
          {{pw::Text(a.w(), 0x3707, "a.bin"),
            pw::Text(a.w(), 0x370E, "application/octet-stream")},
           "",
           data,
           1 << 20});
    }
    a.mb.AddMessage(a.inbox, m);
    a.mb.AddMessage(a.inbox, a.Mail("fine", "<fine@x>"));
    std::string file = a.mb.Finish();
    // Confirms that the stream is stored once: 2000 separate copies would take about 2000 MiB, far
    // above these 8 MiB.
    EXPECT_LT(file.size(), 8u << 20);
    return TempFile(file);
  }();
  ::malloc_trim(0);
  // A fresh process: this one has threads (the log files' flusher), and
  // the reader allocates and starts its own.
  const ::qcm::util::testutil::RunResult child =
      ::qcm::util::testutil::RunChild([&] {
        struct rlimit limit = {1u << 30, 1u << 30};
        // Exit code 3 tells a limit that could not be set apart from code 1, which means that the
        // run gave wrong results. _exit ends the child at once, without running the test program's
        // exit handlers in it.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        // The limit is already in force, so the reader's threads and buffers all count against it.
        // Setting it in the parent would bind the remaining tests as well.
        StreamRun run = Stream(path);
        int built = 0, failed = 0;
        for (const OrError& r : run.results) {
          if (r.ok() && r->Get("Subject") == "fine") ++built;
          if (!r.ok() && msg::CodeOf(r.status()) == 2114) ++failed;
        }
        ::_exit(run.file_error.ok() && built == 1 && failed == 1 ? 0 : 1);
      });
  // Checked apart from the exit code, since a child that runs out of memory without handling it
  // dies by a signal and returns no code of its own.
  EXPECT_EQ(child.signal, 0) << "child died with signal " << child.signal;
  EXPECT_EQ(child.status, 0) << child.err;
#endif
}

}  // namespace
}  // namespace qcm::migrate::pstreader

/*
 * Runs the Uploader against an in-memory mailbox that can be told to fail, with dumps going to
 * temporary directories. The tests follow one upload from labels to the recorded insert, then
 * check the dump files, their permissions and the warnings. Counters and the captured log belong
 * to the whole process, so tests compare counter differences and empty the log just before the
 * call they watch.
 */
#include "migrate/uploader/uploader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/msg/msg_testing.h"
#include "gtest/gtest.h"
#include "migrate/encrypter/cms.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::uploader {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace fs = std::filesystem;

using LogCapture = msg::TestLogCapture;

// Starts the log capture once for the program, before the first test runs; the dump tests read
// their warnings from it.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(LogCapture::Start("uploader_test").ok()); }
};
// The initialiser runs before main, in time for the framework to see the environment. The
// framework owns and deletes the object.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// A mailbox whose labels are a fixed table; records inserts.
class FakeMailbox : public MailInserter {
 public:
  StatusOr<std::vector<std::string>> GetLabelIDs(
      std::stop_token, const std::string& user,
      const set::Set<std::string>& names) override {
    ++label_calls;
    if (fail_labels)
      return msg::Errorf(msg::M2146, user, Status::New("500 Internal"));
    std::vector<std::string> ids;
    // Names come in ascending order, and so do the ids taken from the table. A name missing from
    // the table makes at() throw, so tests may use only the names listed.
    for (const std::string& name : names) ids.push_back(labels.at(name));
    return ids;
  }
  Status InsertMessage(std::stop_token, const std::string& user,
                       RestMessage m) override {
    // A failing insert returns before anything is recorded, so `inserted` holds successful inserts
    // only.
    if (fail_insert)
      return msg::Errorf(msg::M2143, user, Status::New("400 Bad Request"));
    inserted.push_back(std::move(m));
    return Status();
  }
  // "Projects" and "projects" share an id, and "Sent" maps to a system label's id, which gives the
  // uploader duplicates to remove.
  std::map<std::string, std::string> labels = {{"Projects", "Label_7"},
                                               {"projects", "Label_7"},
                                               {"Alpha", "Label_12"},
                                               {"Sent", "SENT"}};
  bool fail_labels = false;
  bool fail_insert = false;
  int label_calls = 0;
  std::vector<RestMessage> inserted;
};

// The message looks already encrypted, since the uploader works on the encrypter's output and
// passes the body through unchanged.
message::Message TestMessage(const std::string& owner) {
  message::Message m;
  m.filename = "box.mbox";
  m.owner = owner;
  m.header.Add("Message-ID", "<m1@example.com>");
  m.header.Add("Subject", "Hi");
  m.body.header.Set("Content-Type",
                    "application/pkcs7-mime; smime-type=enveloped-data");
  m.body.header.Set("Content-Transfer-Encoding", "base64");
  m.body.text = "QUJD\r\nREVG";
  m.thread_id = "17a2b3c";
  return m;
}

class TempDir {
 public:
  TempDir() : path_(::qcm::util::testutil::MakeTempDir()) {}
  ~TempDir() {
    std::error_code ec;
    // Gives the owner access again so that removal can work. The error_code forms keep the
    // destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<fs::path> FilesUnder(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  // Directory iteration has no fixed order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// A custom label that is a system label in the mailbox (a "Sent" folder)
// or another custom name's label is sent once.
TEST(UploaderTest, LabelIdsSortedOnceRawAndThreadAsStored) {
  FakeMailbox box;
  auto up = Uploader::New(&box);
  message::Message m = TestMessage("owner@example.com");
  m.system_labels.Add(message::kInbox);
  m.system_labels.Add(message::kUnread);
  m.system_labels.Add(message::kSent);
  // The lookup yields Label_7, Label_7 and SENT; with INBOX, UNREAD and SENT added that makes six
  // ids, of which four distinct ones remain.
  m.custom_labels.AddAll({"Projects", "projects", "Sent"});
  const uint64_t attempts = counters::Value("uploader.UploadAttempts");
  const uint64_t successes = counters::Value("uploader.UploadSuccesses");
  // Must be taken before the upload, which leaves the body empty.
  const std::string raw = m.Raw();

  ASSERT_TRUE(up->Upload({}, m).ok());
  ASSERT_EQ(box.inserted.size(), 1u);
  const RestMessage& rest = box.inserted[0];
  EXPECT_EQ(rest.label_ids,
            (std::vector<std::string>{"INBOX", "Label_7", "SENT", "UNREAD"}));
  EXPECT_EQ(rest.thread_id, "17a2b3c");
  EXPECT_EQ(rest.raw, raw);
  EXPECT_EQ(counters::Value("uploader.UploadAttempts") - attempts, 1u);
  EXPECT_EQ(counters::Value("uploader.UploadSuccesses") - successes, 1u);
}

TEST(UploaderTest, FailuresAreReturnedAndCounted) {
  struct Case {
    const char* name;
    bool fail_labels;
    bool fail_insert;
    int code;
    size_t inserts;
  };
  // Both cases count one failure and insert nothing; they differ in the error code and in whether
  // a dump was written.
  const Case cases[] = {
      {"label mapping fails: no insert", true, false, 2146, 0},
      {"insert fails", false, true, 2143, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMailbox box;
    box.fail_labels = c.fail_labels;
    box.fail_insert = c.fail_insert;
    TempDir out;
    auto up = Uploader::New(&box, out.path().string());
    const uint64_t failures = counters::Value("uploader.UploadFailures");
    // The temporary selects the rvalue overload, which forwards to the other one.
    Status s = up->Upload({}, TestMessage("owner@example.com"));
    EXPECT_EQ(msg::CodeOf(s), c.code);
    EXPECT_EQ(box.inserted.size(), c.inserts);
    EXPECT_EQ(counters::Value("uploader.UploadFailures") - failures, 1u);
    // The dump is written before the insert is tried, not before the labels.
    EXPECT_EQ(FilesUnder(out.path()).size(), c.fail_labels ? 0u : 1u);
  }
}

// Each stage making a full copy of a large message is what multiplied the
// peak memory of a run; the raw form must take the encrypted text's buffer.
TEST(UploaderTest, RawTakesOverTheEncryptedTextWithoutACopy) {
  FakeMailbox box;
  auto up = Uploader::New(&box);
  message::Message m = TestMessage("owner@example.com");
  // The header lines also have to fit into the spare capacity of the body's buffer, and a long one
  // tests that reserve. If it were too small, the insert would reallocate and the address would
  // change.
  m.header.Add("X-Long", std::string(4000, 'x'));
  m.body = encrypter::EnvelopedBody(std::string(100000, '\x01'));
  const std::string raw = m.Raw();
  // This address is only compared later, never read through. A text this long lives on the heap,
  // so moving the string keeps its address through every hand-over.
  const char* text = m.body.text.data();

  ASSERT_TRUE(up->Upload({}, m).ok());
  ASSERT_EQ(box.inserted.size(), 1u);
  EXPECT_EQ(box.inserted[0].raw, raw);
  EXPECT_EQ(box.inserted[0].raw.data(), text) << "the body text was copied";
  EXPECT_TRUE(m.body.text.empty());
  // Only the body is taken; the message can still be identified after the upload.
  EXPECT_EQ(m.MessageID(), "<m1@example.com>");
}

TEST(DumpTest, OneExclusiveUserOnlyFilePerUploadInTheOwnersDirectory) {
  // Permissions of new directories depend on the process umask, so it is fixed: 0755 without the
  // bits of 022 stays 0755.
  const mode_t old_umask = ::umask(022);
  FakeMailbox box;
  TempDir out;
  // Neither "dumps" nor "run1" exists yet, so the uploader has to create several levels.
  auto up = Uploader::New(&box, (out.path() / "dumps" / "run1").string());
  message::Message a = TestMessage("owner@example.com");
  a.custom_labels.Add("Projects");
  a.custom_labels.Add("Alpha");
  a.system_labels.Add(message::kSent);
  message::Message b = TestMessage("owner@example.com");
  // An empty thread id must still produce its line in the dump.
  b.thread_id = "";
  const std::string a_raw = a.Raw();
  const std::string b_raw = b.Raw();
  ASSERT_TRUE(up->Upload({}, a).ok());
  ASSERT_TRUE(up->Upload({}, b).ok());
  ::umask(old_umask);

  const fs::path dir = out.path() / "dumps" / "run1" / "owner@example.com";
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::vector<fs::path> files = FilesUnder(out.path());
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> contents;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    EXPECT_EQ(f.parent_path(), dir);
    EXPECT_EQ(f.filename().string().substr(0, 3), "msg");
    EXPECT_GT(f.filename().string().size(), 3u);
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    contents.push_back(ReadFile(f));
  }
  EXPECT_NE(files[0].filename(), files[1].filename());
  // The random file names don't tell which upload wrote which file, so the contents are sorted
  // instead. At the first difference 'L' comes before ']', which puts the labelled dump at index
  // 0.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents[1],
            "Label IDs: []\r\nThread ID: \r\nRaw:\r\n" + b_raw + "\r\n");
  EXPECT_EQ(
      contents[0],
      "Label IDs: [Label_12 Label_7 SENT]\r\nThread ID: 17a2b3c\r\nRaw:\r\n" +
          a_raw + "\r\n");
}

TEST(DumpTest, UnsafeOwnersGetNoDumpAndTheUploadGoesOn) {
  const std::string owners[] = {"",          ".",   "..",
                                "../escape", "a/b", std::string("a\0b", 3)};
  for (const std::string& owner : owners) {
    SCOPED_TRACE(owner);
    FakeMailbox box;
    TempDir root;
    // The directory is one level below the root so that a dump for "../escape" would land beside
    // it and still be found by the search from the root.
    const fs::path out = root.path() / "out";
    auto up = Uploader::New(&box, out.string());
    // Discards what earlier iterations logged, so the warning found below belongs to this owner.
    LogCapture::Take();
    EXPECT_TRUE(up->Upload({}, TestMessage(owner)).ok());
    EXPECT_EQ(box.inserted.size(), 1u);
    EXPECT_TRUE(FilesUnder(root.path()).empty());
    EXPECT_NE(LogCapture::Take().find("WARNING 1102"), std::string::npos);
  }
}

TEST(DumpTest, UncreatableOutputDirectoryWarnsAndTheUploadGoesOn) {
  FakeMailbox box;
  TempDir root;
  // A regular file stands where a directory is needed, which stops creation whatever the user's
  // rights. The temporary stream closes at the end of the statement.
  std::ofstream(root.path() / "file") << "in the way";
  auto up = Uploader::New(&box, (root.path() / "file" / "out").string());
  LogCapture::Take();
  EXPECT_TRUE(up->Upload({}, TestMessage("owner@example.com")).ok());
  EXPECT_EQ(box.inserted.size(), 1u);
  const std::string log = LogCapture::Take();
  EXPECT_NE(log.find("WARNING 1102"), std::string::npos) << log;
  // The warning names the full target directory, while the system error after "mkdir " names the
  // part that failed, here the regular file.
  EXPECT_NE(log.find("Can't create directories \"" +
                     (root.path() / "file" / "out").string() +
                     "/owner@example.com\". System error: mkdir "),
            std::string::npos)
      << log;
}

TEST(DumpTest, FileCreationFailureWarns1103) {
  FakeMailbox box;
  TempDir root;
  auto up = Uploader::New(&box, root.path().string());
  // Use up every file descriptor the process may open, so that only the
  // dump file's creation fails (this works for root too).
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The low value
  // also keeps the loop below short.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  // Opens until the limit is hit. Creating directories needs no descriptor, so the upload gets
  // past that step and fails at the dump file.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
  LogCapture::Take();
  const Status s = up->Upload({}, TestMessage("owner@example.com"));
  // Descriptors are given back before the checks, since reading files and cleaning up the
  // directory need some.
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(box.inserted.size(), 1u);
  const std::string log = LogCapture::Take();
  EXPECT_NE(log.find("WARNING 1103"), std::string::npos) << log;
  EXPECT_NE(
      log.find("Can't create temp file in directory \"" + root.path().string() +
               "/owner@example.com\". System error: open "),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace qcm::migrate::uploader

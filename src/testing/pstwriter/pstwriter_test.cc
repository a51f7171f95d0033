// Cross-checks the test PST writer against independent readers (pypff and
// readpst), so the writer and the library cannot share one misreading of the
// format. Skipped where those readers are not installed.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/pstwriter/mailbox.h"
#include "util/testutil/tempdir.h"

namespace pw = qcm::testing::pstwriter;

namespace {

// First 8 bytes of the SHA-256 as 16 hex digits, the form Expected puts into its lines; the 17th
// char holds the final NUL.
std::string Sha16(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Captures stdout alone, hence the 2>&1 in commands whose errors matter. `rc` gets the wait status
// from pclose, which is 0 for exit code 0; the pipe is drained first so the child cannot block on
// a full one.
std::string RunCommand(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *rc = pclose(p);
  return out;
}

std::string WriteTemp(const std::string& bytes) {
  std::string path = qcm::util::testutil::TestTempDir() + "/pst_XXXXXX";
  // mkstemp fills in the XXXXXX in place, so `path` is the real name; the caller unlinks it.
  int fd = mkstemp(path.data());
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

// What pypff_walk.py must print for SampleMailbox.
std::string Expected(const pw::SampleContent& c) {
  std::ostringstream o;
  const std::string top = "/Top of Personal Folders";
  o << "F " << top << " 0\n";
  // One more than the fillers, for the sample message on the next line.
  o << "F " << top << "/Inbox " << c.filler_messages + 1 << "\n";
  o << "M " << top << "/Inbox " << c.subject << " 130000000000000000 " << c.body.size() << " "
    << Sha16(c.body) << " A:" << c.small_data.size() << ":" << Sha16(c.small_data)
    << " A:" << c.large_data.size() << ":" << Sha16(c.large_data) << "\n";
  for (int i = 0; i < c.filler_messages; ++i) {
    // Times step by 10000000 per filler, so number 3 prints 130000000030000000; the LL keeps the
    // product out of int, which would overflow from i = 215.
    o << "M " << top << "/Inbox Filler " << i << " " << 130000000000000000 + i * 10000000LL
      << " 0 " << Sha16("") << "\n";
  }
  o << "F " << top << "/Sent Items 1\n";
  o << "M " << top << "/Sent Items Sent one 130000000000000000 0 " << Sha16("") << "\n";
  return o.str();
}

TEST(PstWriterCrossCheckTest, PypffReadsEveryFormatAndEncoding) {
  int rc = 0;
  // Importing the module is the probe; a failure skips the test.
  RunCommand("/usr/bin/python3 -c 'import pypff' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "pypff not installed";
  pw::SampleContent content;
  const std::string want = Expected(content);
  for (pw::Format format : {pw::Format::kANSI, pw::Format::kUnicode}) {
    for (uint8_t crypt : {0, 1, 2}) {
      // A failure under "1/2" is ANSI with cyclic encoding.
      SCOPED_TRACE(std::to_string(format == pw::Format::kANSI) + "/" + std::to_string(crypt));
      std::string path = WriteTemp(pw::SampleMailbox(pw::SampleOptions(format, crypt), content));
      std::string got =
          RunCommand("/usr/bin/python3 testdata/testing/pstwriter/pypff_walk.py " + path + " 2>&1", &rc);
      EXPECT_EQ(rc, 0);
      // One expected text serves all six files, as format and encoding must not change what a
      // reader sees.
      EXPECT_EQ(got, want);
      std::string info = RunCommand("pffinfo " + path + " 2>&1", &rc);
      // pffinfo is optional: its checks run when the command succeeds, and `names` is indexed by
      // the crypt value.
      if (rc == 0) {
        EXPECT_NE(info.find(format == pw::Format::kANSI ? "32-bit" : "64-bit"), std::string::npos);
        const char* names[] = {"none", "compressible", "high"};
        EXPECT_NE(info.find(std::string("Encryption type:\t") + names[crypt]), std::string::npos)
            << info;
      }
      unlink(path.c_str());
    }
  }
}

// readpst lists the sample message twice (the first copy empty) and does not
// read values whose subnode sits under an SIBLOCK, so it checks the
// single-SLBLOCK form; pypff above reads every form exactly.
TEST(PstWriterCrossCheckTest, ReadpstFindsEveryItem) {
  int rc = 0;
  RunCommand("readpst -V >/dev/null 2>&1", &rc);
  if (rc != 0) GTEST_SKIP() << "readpst not installed";
  for (pw::Format format : {pw::Format::kANSI, pw::Format::kUnicode}) {
    for (uint8_t crypt : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(format == pw::Format::kANSI) + "/" + std::to_string(crypt));
      pw::Options o = pw::SampleOptions(format, crypt);
      o.max_subnode_entries = 0;
      std::string path = WriteTemp(pw::SampleMailbox(o));
      std::string dir = path + ".out";
      std::filesystem::create_directory(dir);
      RunCommand("readpst -q -r -o " + dir + " " + path + " 2>&1", &rc);
      EXPECT_EQ(rc, 0);
      std::ifstream inbox(dir + "/Sample store/Inbox/mbox");
      // A missing mbox reads as an empty string, so the counts below fail instead of the read.
      std::string mbox((std::istreambuf_iterator<char>(inbox)), std::istreambuf_iterator<char>());
      size_t items = 0;
      // Counts separator lines. The pattern needs a newline in front, so a "From " at the very
      // start of the file is added separately.
      for (size_t at = 0; (at = mbox.find("\nFrom ", at)) != std::string::npos; ++at) ++items;
      if (mbox.rfind("From ", 0) == 0) ++items;
      // A lower bound, since readpst may list an item twice.
      EXPECT_GE(items, 41u);
      EXPECT_NE(mbox.find("Subject: Hello world"), std::string::npos);
      EXPECT_NE(mbox.find("Line 1000 of the body."), std::string::npos);
      std::filesystem::remove_all(dir);
      unlink(path.c_str());
    }
  }
}

}  // namespace

// Compares what the PST library reads from the real samples with two
// independent readers: pypff (folder paths, item counts, subjects, submit
// times, attachment names) and pffexport (recipient addresses and attachment
// bytes). Skipped where those readers are not installed.
#include "tools/pst-inspect/inspect.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "util/testutil/tempdir.h"

namespace pst = qcm::testing::fennick::common::archive::pst;
namespace io = qcm::testing::fennick::userspacefs::common::ioutils;
namespace fs = std::filesystem;

namespace {

// Returns what the command wrote to standard output. *rc receives the wait status from pclose, not
// the bare exit code, so the callers compare it with 0 only.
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

// Lower-case hex, so that digests from both readers can be sorted and compared as plain strings.
std::string Sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  char b[3];
  for (unsigned char c : d) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

// The paths are relative, so the tests depend on the directory they are started from.
std::vector<std::string> Samples() {
  std::vector<std::string> files = {
      "testdata/pst/pstsdk-sample1-unicode.pst", "testdata/pst/pstsdk-sample2-ansi.pst",
      "testdata/pst/pstsdk-submessage.pst",      "testdata/pst/pstsdk-test-ansi-ipmpost.pst",
      "testdata/pst/aspose-outlook.pst",         "testdata/pst/aspose-sample.ost",
  };
  // This sample is optional and is looked for at two depths above the working directory. The first
  // hit ends the search, so it is listed once at most.
  for (const char* dir : {"../shared/fixtures/pst", "../../shared/fixtures/pst"}) {
    std::string f = std::string(dir) + "/pstextractor-enron-lokay.pst";
    if (fs::exists(f)) {
      files.push_back(f);
      break;
    }
  }
  return files;
}

std::string Clean(std::string s) {
  for (char& c : s) {
    // Blanks only the characters that would break a line or a column. Unlike the Clean of
    // inspect.cc it leaves other control characters alone.
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return s;
}

// The library's view in pypff_list.py's form, sorted.
std::vector<std::string> LibraryLines(const pst::File& file) {
  std::vector<std::string> lines;
  pst::WalkFolders(
      file,
      [&](const pst::FolderPtr& f, int) {
        auto messages = f->GetMessages();
        // ASSERT_TRUE returns from this callback only: the test is marked as failed, and this
        // folder adds no lines to the result.
        ASSERT_TRUE(messages.ok()) << messages.status().Text();
        lines.push_back("F\t" + Clean(f->Path()) + "\t" + std::to_string(messages->size()));
        for (const pst::Message& m : *messages) {
          pst::EmailInfo info = m.GetEmailInfo();
          std::string names;
          auto attachments = m.GetAttachments();
          if (attachments.ok()) {
            for (size_t i = 0; i < attachments->size(); ++i) {
              names += (i ? "; " : "") + Clean((*attachments)[i].Name());
            }
          }
          // pypff drops the subject-prefix marker (0x01 and a length).
          std::string subject = info.subject;
          // Two bytes go, the marker and the length after it: "\x01\x05RE: x" becomes "RE: x". The
          // size check keeps substr(2) within the string, so a lone 0x01 stays as it is.
          if (subject.size() >= 2 && subject[0] == '\x01') subject = subject.substr(2);
          lines.push_back("M\t" + Clean(f->Path()) + "\t" + Clean(subject) + "\t" +
                          (info.submit_time.IsZero() ? "-" : info.submit_time.String()) + "\t" +
                          names);
        }
      },
      [](const pst::WalkProblem& p) { ADD_FAILURE() << p.path << ": " << p.error.Text(); });
  // The two readers need not visit folders and items in the same order, so both lists are sorted
  // before they are compared. Duplicates are kept, so two equal items must appear twice on both
  // sides.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(InspectTest, SamplesMatchPypffItemForItem) {
  int rc = 0;
  // Importing the module is the test for its presence; a missing interpreter also ends in a
  // non-zero status and skips the test.
  RunCommand("/usr/bin/python3 -c 'import pypff' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "pypff not installed";
  for (const std::string& path : Samples()) {
    SCOPED_TRACE(path);
    auto file = pst::File::OpenFile(path);
    ASSERT_TRUE(file.ok()) << file.status().Text();
    std::vector<std::string> ours = LibraryLines(**file);
    std::string out = RunCommand(
        "/usr/bin/python3 testdata/tools/pst-inspect/pypff_list.py '" + path + "' 2>/dev/null", &rc);
    // Checked before the output is used, so a script that failed halfway is not taken for a
    // shorter listing.
    ASSERT_EQ(rc, 0);
    std::vector<std::string> theirs;
    std::istringstream in(out);
    // getline drops the line feeds, and the one at the very end of the output adds no empty last
    // element.
    for (std::string line; std::getline(in, line);) theirs.push_back(line);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  }
}

// Per folder path: recipient addresses (0x3003) and SHA-256 of attachments
// held by value, each sorted.
struct Exported {
  // Both maps are keyed by the folder path without the root's name, such as "/Top of Outlook data
  // file/Sample1". FromLibrary and FromPffexport must build the same keys, or nothing would match.
  std::map<std::string, std::vector<std::string>> recipients, attachments;
};

Exported FromLibrary(const pst::File& file) {
  Exported e;
  pst::WalkFolders(
      file,
      [&](const pst::FolderPtr& f, int) {
        auto messages = f->GetMessages();
        // A folder that cannot be listed is passed over here; LibraryLines is where that counts as
        // a failure.
        if (!messages.ok()) return;
        // pffexport drops the root's name from its paths.
        std::string key = f->Path().substr(std::string("ROOT_FOLDER").size());
        for (const pst::Message& m : *messages) {
          if (auto rs = m.GetRecipients(); rs.ok()) {
            for (const pst::Recipient& r : *rs) {
              // Takes the address as stored and not the SMTP address, because that is the value
              // compared with pffexport's "Email address:" lines.
              if (auto a = r.GetEmailAddress(); a.ok()) e.recipients[key].push_back(*a);
            }
          }
          auto as = m.GetAttachments();
          if (!as.ok()) continue;
          for (const pst::Attachment& a : *as) {
            // Keeps attachments whose property 0x3705 reads 1, the ones held by value. One without
            // the property is skipped too.
            if (auto method = a.GetInteger(0x3705); !method.ok() || *method != 1) continue;
            auto s = a.GetDataStream();
            ASSERT_TRUE(s.ok()) << s.status().Text();
            auto bytes = pst::ReadAll(*s);
            ASSERT_TRUE(bytes.ok()) << bytes.status().Text();
            e.attachments[key].push_back(Sha256(*bytes));
          }
        }
      },
      [](const pst::WalkProblem&) {});
  // The order matters to the caller: set_difference gives right results only on sorted lists.
  for (auto* m : {&e.recipients, &e.attachments}) {
    for (auto& [k, v] : *m) std::sort(v.begin(), v.end());
  }
  return e;
}

// Rebuilds the same two maps from the directory tree pffexport wrote below `dir`. Directories and
// files are visited in no fixed order, so the lists are sorted at the end.
Exported FromPffexport(const std::string& dir) {
  Exported e;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const fs::path p = entry.path();
    // Name of the directory that holds the entry. It must end in five digits with something before
    // them: "Message00001" passes, "Inbox" does not. The size is tested first, because size() - 5
    // would wrap around on a shorter name.
    const std::string item = p.parent_path().filename().string();
    // Items of a folder: <folder>/<Kind>NNNNN/... (Message, Meeting,
    // Appointment ...); embedded messages sit deeper, under Attachments, and
    // are not folder items.
    if (item.size() < 6 || item.find_first_not_of("0123456789", item.size() - 5) != std::string::npos) {
      continue;
    }
    // For dir + "/Top/Message00001/Recipients.txt" this leaves "/Top", the form FromLibrary uses.
    // `dir` must therefore have no slash at its end, or the leading slash would be lost.
    std::string folder = p.parent_path().parent_path().string().substr(dir.size());
    if (folder.find("/Attachments") != std::string::npos) continue;
    if (p.filename() == "Recipients.txt") {
      std::ifstream in(p);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("Email address:", 0) == 0) {
          // 14 is the length of "Email address:". The value starts after the tabs and blanks that
          // follow; a line with nothing more adds an empty address, so that the entry still
          // counts.
          size_t v = line.find_first_not_of("\t ", 14);
          e.recipients[folder].push_back(v == std::string::npos ? "" : line.substr(v));
        }
      }
    } else if (p.filename() == "Attachments" && entry.is_directory()) {
      // Looks at the files directly in the directory and does not descend, so files of an embedded
      // message are not taken for attachments of this item.
      for (const auto& a : fs::directory_iterator(p)) {
        if (!a.is_regular_file()) continue;
        std::ifstream in(a.path(), std::ios::binary);
        // The parentheses around the first argument keep this from being parsed as a function
        // declaration.
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        e.attachments[folder].push_back(Sha256(data));
      }
    }
  }
  for (auto* m : {&e.recipients, &e.attachments}) {
    for (auto& [k, v] : *m) std::sort(v.begin(), v.end());
  }
  return e;
}

TEST(InspectTest, RecipientsAndAttachmentBytesMatchPffexport) {
  int rc = 0;
  RunCommand("pffexport -V >/dev/null 2>&1", &rc);
  if (rc != 0) GTEST_SKIP() << "pffexport not installed";
  for (const std::string& path : Samples()) {
    SCOPED_TRACE(path);
    auto file = pst::File::OpenFile(path);
    ASSERT_TRUE(file.ok()) << file.status().Text();
    Exported ours = FromLibrary(**file);
    // A fresh directory per sample, so that files from one export cannot be counted for another.
    const std::string tmp = qcm::util::testutil::MakeTempDir();
    std::string target = tmp + "/out";
    RunCommand("pffexport -q -m items -t '" + target + "' '" + path + "' >/dev/null 2>&1", &rc);
    // pffexport adds ".export" to the target name it is given.
    Exported theirs = FromPffexport(target + ".export");
    // Empty lists are absent on one side and present on the other.
    for (auto* m : {&ours.recipients, &ours.attachments, &theirs.recipients, &theirs.attachments}) {
      std::erase_if(*m, [](const auto& kv) { return kv.second.empty(); });
    }
    // Every recipient pffexport lists is ours too, folder by folder
    // (pffexport writes no recipient list for meeting items, which we read).
    for (auto& [folder, list] : theirs.recipients) {
      std::vector<std::string> missing;
      // Counts duplicates: an address listed twice by pffexport and once by us is reported once.
      // For a folder we do not have, operator[] makes an empty list, and all its addresses are
      // missing.
      std::set_difference(list.begin(), list.end(), ours.recipients[folder].begin(),
                          ours.recipients[folder].end(), std::back_inserter(missing));
      EXPECT_TRUE(missing.empty()) << "recipients of " << folder << " we miss: "
                                   << ::testing::PrintToString(missing);
    }
    // Every attachment we hold by value has the bytes of a file pffexport
    // wrote (pffexport files a meeting's attachment under the calendar
    // item only, and also writes OLE objects, which are not by value).
    std::set<std::string> files;
    // Digests of all folders go into one set, so an attachment matches wherever pffexport filed
    // it.
    for (auto& [folder, list] : theirs.attachments) files.insert(list.begin(), list.end());
    size_t compared = 0;
    for (auto& [folder, list] : ours.attachments) {
      for (const std::string& h : list) {
        EXPECT_TRUE(files.count(h)) << "attachment " << h << " of " << folder;
        ++compared;
      }
    }
    // Without a known count the loop above would also pass with no attachment compared at all.
    // This sample has exactly one.
    if (path.find("sample1") != std::string::npos) {
      EXPECT_EQ(compared, 1u);
    }
    fs::remove_all(tmp);
  }
}

TEST(InspectTest, ListsFoldersItemsAndProblems) {
  auto file = pst::File::OpenFile("testdata/pst/pstsdk-sample1-unicode.pst");
  ASSERT_TRUE(file.ok());
  std::ostringstream out;
  EXPECT_EQ(qcm::tools::pstinspect::Inspect(**file, out), 0);
  // The two blanks before the subject are the two bytes of the subject-prefix marker, which
  // Inspect shows as blanks. LibraryLines cuts them off instead.
  EXPECT_NE(out.str().find("F\tROOT_FOLDER/Top of Outlook data file/Sample1\t1\n"
                           "M\tIPM.Note\t  Here is a sample message\t2010-03-15 17:12:05\t"),
            std::string::npos)
      << out.str();
  // Ends within the digest, so only the address, name, size and first eight hex digits are
  // checked.
  EXPECT_NE(out.str().find("\tterrymah@microsoft.com\tleah_thumper.jpg:93142:6cbde515"),
            std::string::npos);
}

}  // namespace

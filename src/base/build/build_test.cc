/*
 * Checks the build-information texts and the reader of the linker's build id. The first two tests
 * install stamps with SetValuesForTest, which replaces process-wide state, and compare ClientInfo,
 * Summary and TimeUnix with literal results. The id tests build tiny ELF files: AppendNote encodes
 * the note bytes, WriteElf puts them between a header and a section table in a temporary file, and
 * LinkerBuildIDFrom reads that file back by path. The last test reads the running binary instead.
 */
#include "base/build/build.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "util/testutil/tempdir.h"

namespace qcm::base::build {
namespace {

using ::testing::HasSubstr;

TEST(BuildTest, DefaultSummaryAndClientInfo) {
  SetValuesForTest({});
  EXPECT_EQ(ClientInfo(), "changelist 0 in a unknown client based on redacted");
  // Timestamp 0 is shown eight hours behind UTC, so the Unix epoch appears as 16:00 on the last
  // day of 1969.
  std::string want = "Built on Dec 31 1969 16:00:00 -0800 (0)\n"
                     " at redacted@redacted:.\n"
                     " as unknown\n"
                     " with " + std::string(CompilerName()) + " " + std::string(CompilerVersion()) +
                     " for darwin/amd64\n"
                     " from changelist 0 in a unknown client based on redacted\n"
                     "Build tool: unknown\n"
                     "Build target: unknown\n"
                     "Build id: unknown\n"
                     "Built with PGO profile: unknown\n";
  EXPECT_EQ(Summary(""), want);
  EXPECT_EQ(TimeUnix(), 0);
  // The match spans a line break, which shows that the prefix is repeated on following lines and
  // not just put once in front.
  EXPECT_THAT(Summary("> "), HasSubstr("> Build tool: unknown\n> Build target"));
}

// A baseline is mentioned only when it differs from the changelist: 5 over 3 shows it, 5 over 5
// does not, and 7 with no baseline gives "baseline 0". The text "x" is no number and counts as 0,
// which equals the absent baseline. Client status "1" reads as mint, "0" as modified and unset as
// unknown.
TEST(BuildTest, ClientInfoTable) {
  struct Case {
    Stamps stamps;
    std::string want;
  } cases[] = {
      {{.changelist = "5", .baseline_changelist = "3"},
       "changelist 5 with baseline 3 in a unknown client based on redacted"},
      {{.changelist = "5", .baseline_changelist = "5"}, "changelist 5 in a unknown client based on redacted"},
      {{.client = "ws", .changelist = "7", .client_status = "1", .depot_path = "//depot", .snapshot = "42"},
       "changelist 7 with baseline 0 in a mint client based on //depot in Wendal workspace ws at snapshot 42"},
      {{.changelist = "x", .client_status = "0"}, "changelist 0 in a modified client based on redacted"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.want);
    SetValuesForTest(c.stamps);
    EXPECT_EQ(ClientInfo(), c.want);
  }
  SetValuesForTest({.build_label = "rel-1", .timestamp = "bogus"});
  EXPECT_EQ(TimeUnix(), 0);
  EXPECT_THAT(Summary(""), HasSubstr("Build label: rel-1\nBuild tool"));
  // Clears the label so that tests run later in this process start from the defaults.
  SetValuesForTest({});
}

// Writes a little-endian ELF64 file with one note section holding `notes`.
std::string WriteElf(const std::vector<unsigned char>& notes) {
  // mkstemp overwrites the six X characters in place, so afterwards `path` holds the real file
  // name.
  std::string path = util::testutil::TestTempDir() + "/elf_XXXXXX";
  int fd = mkstemp(path.data());
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  // The section table follows the notes: with 20 bytes of notes it starts at 64 + 20 = 84.
  eh.e_shoff = sizeof(Elf64_Ehdr) + notes.size();
  eh.e_shentsize = sizeof(Elf64_Shdr);
  // ELF reserves section 0 as a null entry, so the notes are section 1, the index the error texts
  // show.
  eh.e_shnum = 2;
  Elf64_Shdr sh[2]{};
  sh[1].sh_type = SHT_NOTE;
  sh[1].sh_offset = sizeof(Elf64_Ehdr);
  sh[1].sh_size = notes.size();
  EXPECT_EQ(write(fd, &eh, sizeof eh), static_cast<ssize_t>(sizeof eh));
  EXPECT_EQ(write(fd, notes.data(), notes.size()), static_cast<ssize_t>(notes.size()));
  EXPECT_EQ(write(fd, sh, sizeof sh), static_cast<ssize_t>(sizeof sh));
  close(fd);
  return path;
}

// Appends one note: three words (name size, description size, type), then name and description,
// each padded to four bytes. The size words hold the unpadded lengths. A 4-byte name with a 5-byte
// description takes 12 + 4 + 8 = 24 bytes.
void AppendNote(std::vector<unsigned char>* out, uint32_t type, std::string name, std::string desc) {
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  word(static_cast<uint32_t>(name.size()));
  word(static_cast<uint32_t>(desc.size()));
  word(type);
  for (std::string* s : {&name, &desc}) {
    out->insert(out->end(), s->begin(), s->end());
    while (out->size() % 4 != 0) out->push_back(0);
  }
}

TEST(LinkerBuildIDTest, FindsBuildIdAfterOtherNote) {
  std::vector<unsigned char> notes;
  // The explicit length 4 keeps the terminating NUL, which is part of the note's name.
  AppendNote(&notes, 1, std::string("GNU\0", 4), "abcd");  // ABI tag, another type
  AppendNote(&notes, NT_GNU_BUILD_ID, std::string("GNU\0", 4), "\x01\x02\x03\x04\x05");
  std::string path = WriteElf(notes);
  StatusOr<std::string> id = LinkerBuildIDFrom(path);
  ASSERT_TRUE(id.ok()) << id.status().Text();
  EXPECT_EQ(*id, "\x01\x02\x03\x04\x05");
  unlink(path.c_str());
}

TEST(LinkerBuildIDTest, Errors) {
  std::vector<unsigned char> notes;
  AppendNote(&notes, NT_GNU_BUILD_ID, std::string("GNU\0", 4), "0123456789");
  // The whole note takes 12 + 4 + 12 = 28 bytes. Cutting 4 leaves 24 while the header still
  // announces a 10-byte description.
  std::vector<unsigned char> cut(notes.begin(), notes.end() - 4);
  std::string path = WriteElf(cut);
  StatusOr<std::string> id = LinkerBuildIDFrom(path);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.status().Text(), "note section 1 too short for header (24 < 12 + align(4,4) + align(10,4))");
  unlink(path.c_str());

  path = WriteElf({1, 2, 3});
  id = LinkerBuildIDFrom(path);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.status().Text(), "note section 1 too short (3<12)");
  unlink(path.c_str());

  // An empty note section is no error; it gives an empty id with an OK status.
  path = WriteElf({});
  id = LinkerBuildIDFrom(path);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "");
  unlink(path.c_str());

  EXPECT_FALSE(LinkerBuildIDFrom("/nonexistent/exe").ok());
}

// Only the status is checked, because the id depends on how the test binary was linked.
TEST(LinkerBuildIDTest, RunningExecutable) {
  StatusOr<std::string> id = LinkerBuildID();
  ASSERT_TRUE(id.ok()) << id.status().Text();
}

}  // namespace
}  // namespace qcm::base::build

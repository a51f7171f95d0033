/*
 * Mailbox and node files are built in memory with the writer library, read back through the File
 * object view or the lower-level Reader, and compared with what was written. In most tests a
 * MailboxWriter or PstWriter is filled, Finish() yields the bytes, and OpenBytes or Reader::Open
 * reads them; MessagesOf then fetches a folder's items by name. Contexts that must be rejected are
 * assembled byte by byte with HeapBuilder and matched by error text. Messages and folders point
 * into the file they came from, so each test keeps that file alive while it uses them. Code-page
 * notices pass through one process-wide logger into g_notices.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fennick/common/archive/pst/errors.h"
#include "testing/fennick/common/archive/pst/pst.h"
#include "testing/pstwriter/ltp.h"
#include "testing/pstwriter/mailbox.h"

namespace pst = qcm::testing::fennick::common::archive::pst;
namespace io = qcm::testing::fennick::userspacefs::common::ioutils;
namespace pw = qcm::testing::pstwriter;
using ::testing::HasSubstr;

namespace {

// Records a failure without ending the test and returns null, since gtest's ASSERT macros work
// only in functions returning void. Callers therefore check for null before they dereference the
// result.
std::unique_ptr<pst::File> OpenBytes(std::string bytes) {
  auto f = pst::File::Open(std::make_shared<io::BytesReaderAt>(std::move(bytes)));
  EXPECT_TRUE(f.ok()) << f.status().Text();
  return f.ok() ? std::move(*f) : nullptr;
}

// The messages of the first folder below the root with that name.
std::vector<pst::Message> MessagesOf(const pst::File& f, const std::string& name,
                                     std::vector<pst::ItemProblem>* problems = nullptr) {
  // The messages returned hold a raw pointer to `f`, so the caller must keep the file open while
  // it uses them.
  std::vector<pst::Message> out;
  // Any walk problem fails the test, so this helper suits only trees without loops, shared folders
  // or nesting past the depth limit.
  pst::WalkFolders(
      f,
      [&](const pst::FolderPtr& folder, int) {
        // The walk cannot be stopped from the callback, so later folders are passed over once
        // `out` is filled. A matching folder that yields no messages leaves `out` empty, and the
        // next one of that name is then tried.
        if (folder->Name() != name || !out.empty()) return;
        auto ms = folder->GetMessages(problems);
        EXPECT_TRUE(ms.ok()) << ms.status().Text();
        if (ms.ok()) out = std::move(*ms);
      },
      [](const pst::WalkProblem& p) { ADD_FAILURE() << p.error.Text(); });
  return out;
}

// InfoLogger is a plain function pointer and cannot capture a local variable, so the notices are
// gathered in a global.
std::vector<std::string> g_notices;
void Collect(std::string_view text, const pst::SourcePos&) { g_notices.emplace_back(text); }

TEST(StringsTest, CodePagesOfEightBitStrings) {
  struct Case {
    const char* name;
    // With no value, property 0x3FFD is left out of the message, which exercises the fallback for
    // a message that names no code page.
    std::optional<uint32_t> code_page;
    std::string bytes;
    std::string want;
    const char* notice;  // expected INFO notice, or null
  } cases[] = {
      {"1251", 1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет", nullptr},
      {"1252", 1252, "caf\xE9", "café", nullptr},
      {"20127 copies bytes", 20127, "caf\xE9", "caf\xE9", nullptr},
      {"932 is Shift_JIS", 932, "\x93\xFA\x96\x7B", "日本", nullptr},
      {"none: UTF-8", std::nullopt, "caf\xC3\xA9", "café",
       "Failed to find message encoding, defaulting to UTF-8."},
      {"1200 unknown: UTF-8", 1200, "caf\xC3\xA9", "café",
       "Unsupported encoding (1200), defaulting to UTF-8."},
  };
  pst::SetInfoLogger(Collect);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ANSI format is used because the case is about 8-bit strings, which need a code page to
    // become text.
    pw::MailboxWriter mb(pw::Options{pw::Format::kANSI});
    uint32_t folder = mb.AddFolder(pw::MailboxWriter::kRoot, "F");
    pw::MessageSpec m;
    m.props = {pw::String8(0x001A, "IPM.Note"), pw::String8(0x0037, c.bytes)};
    if (c.code_page) m.props.push_back(pw::Int32(0x3FFD, *c.code_page));
    // A recipient's 8-bit strings use the message's code page too.
    m.recipients = {{pw::String8(0x3001, c.bytes), pw::String8(0x3002, "SMTP"),
                     pw::String8(0x3003, "a@example.com")}};
    mb.AddMessage(folder, m);
    auto f = OpenBytes(mb.Finish());
    ASSERT_NE(f, nullptr);
    auto ms = MessagesOf(*f, "F");
    ASSERT_EQ(ms.size(), 1u);
    // Cleared after opening and listing, so only what GetSubject logs is compared. A file logs
    // each distinct notice once, so the expectation below also requires that opening and listing
    // did not raise the same notice earlier.
    g_notices.clear();
    EXPECT_EQ(ms[0].GetSubject(), c.want);
    if (c.notice) {
      // ElementsAre asks for exactly one notice with the full text, not merely for its presence.
      EXPECT_THAT(g_notices, ::testing::ElementsAre(c.notice));
    } else {
      EXPECT_TRUE(g_notices.empty());
    }
    auto rs = ms[0].GetRecipients();
    ASSERT_TRUE(rs.ok()) << rs.status().Text();
    ASSERT_EQ(rs->size(), 1u);
    EXPECT_EQ(*(*rs)[0].GetDisplayname(), c.want);
  }
  // Takes the collector out again so that later tests do not add to g_notices.
  pst::SetInfoLogger(nullptr);
}

// ASCII runs of every length and position around other characters,
// surrogate pairs, lone surrogates and an odd trailing byte.
TEST(StringsTest, DecodeUTF16MixedRuns) {
  // Serialises UTF-16 units low byte first. With `odd` set, one more byte follows that cannot form
  // a unit, and the decoder must turn it into U+FFFD (EF BF BD) instead of dropping it.
  auto le = [](std::u16string_view units, bool odd = false) {
    std::string b;
    for (char16_t u : units) {
      // For example, U+20AC gives the bytes AC 20.
      b += static_cast<char>(u & 0xFF);
      b += static_cast<char>(u >> 8);
    }
    if (odd) b += 'x';
    return b;
  };
  // Adjacent literals are split where a hex escape is followed by a letter from a to f, since the
  // escape would otherwise swallow it: "\xa9" "abc" is not "\xa9abc". U+1F600 is the surrogate
  // pair D83D DE00 and must come out as the four bytes F0 9F 98 80, while a surrogate without its
  // partner becomes U+FFFD.
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {le(u""), ""},
      {le(u"abc"), "abc"},
      {le(u"abcdefghi"), "abcdefghi"},
      {le(u"abcd\u00e9"), "abcd\xc3\xa9"},
      {le(u"\u00e9abcdefg"), "\xc3\xa9" "abcdefg"},
      {le(u"ab\u20acdefgh\u00ffij"), "ab\xe2\x82\xac" "defgh\xc3\xbfij"},
      {le(u"abc\U0001F600defgh"), "abc\xf0\x9f\x98\x80" "defgh"},
      {le(u"abcd\xd800" u"efgh"), "abcd\xef\xbf\xbd" "efgh"},
      {le(u"abcdefgh\xdc00"), "abcdefgh\xef\xbf\xbd"},
      {le(u"abcdefg", true), "abcdefg\xef\xbf\xbd"},
      {le(u"abc\x7f\x80" u"defg"), "abc\x7f\xc2\x80" "defg"},
      {le(u"abc\u0100defg"), "abc\xc4\x80" "defg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(pst::DecodeUTF16(c.bytes), c.want);
  }
}

TEST(StringsTest, UTF16TypesAlwaysDecodeAsUTF16) {
  pw::MailboxWriter mb(pw::Options{pw::Format::kUnicode});
  uint32_t folder = mb.AddFolder(pw::MailboxWriter::kRoot, "Входящие");
  // The message names code page 1252, which has neither Japanese nor Cyrillic letters, so the text
  // would come out garbled if the code page were applied to UTF-16 properties. The single letter
  // "A" is the bytes 41 00, too short for a guess from content to be reliable.
  pw::MessageSpec m;
  // Non-Latin text (second byte not zero) and a one-letter string.
  m.props = {pw::Unicode(0x001A, "IPM.Note"), pw::Unicode(0x0037, "日本語のテスト"),
             pw::Unicode(0x1000, "Привет, мир"), pw::Unicode(0x0E04, "A"),
             pw::Int32(0x3FFD, 1252)};
  m.attachments = {{{pw::Unicode(0x3707, "отчёт.txt")}, "data"}};
  mb.AddMessage(folder, m);
  auto f = OpenBytes(mb.Finish());
  ASSERT_NE(f, nullptr);
  auto ms = MessagesOf(*f, "Входящие");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].GetSubject(), "日本語のテスト");
  EXPECT_EQ(ms[0].GetBody(), "Привет, мир");
  EXPECT_EQ(ms[0].GetEmailInfo().to, "A");
  // The last path element is the message's generated name, here for row 0, and not its subject.
  EXPECT_EQ(ms[0].Path(), "ROOT_FOLDER/Входящие/message000000");
  auto as = ms[0].GetAttachments();
  ASSERT_TRUE(as.ok()) << as.status().Text();
  EXPECT_EQ((*as)[0].Name(), "отчёт.txt");
}

// The same message written as ANSI and as Unicode reads the same.
TEST(StringsTest, AnsiAndUnicodeCopiesDecodeAlike) {
  // One summary line per format, ANSI first. The lines are compared with each other and then with
  // fixed text, so an error that both formats share is caught too.
  std::vector<std::string> seen;
  for (pw::Format format : {pw::Format::kANSI, pw::Format::kUnicode}) {
    pw::SampleContent c;
    // Without fillers the Inbox holds just the one sample message, as the size check below
    // requires.
    c.filler_messages = 0;
    auto f = OpenBytes(pw::SampleMailbox(pw::SampleOptions(format, 1), c));
    ASSERT_NE(f, nullptr);
    auto ms = MessagesOf(*f, "Inbox");
    ASSERT_EQ(ms.size(), 1u);
    // The body is reduced to "1" or "0" for equal or not, which keeps the summary short enough to
    // spell out in the expectation.
    std::string all = ms[0].GetSubject() + "|" + ms[0].GetEmailInfo().submit_time.String() + "|" +
                      ms[0].GetEmailInfo().from + "|" + std::to_string(ms[0].GetBody() == c.body);
    auto recipients = ms[0].GetRecipients();
    ASSERT_TRUE(recipients.ok());
    for (const pst::Recipient& r : *recipients) all += "|" + *r.GetSMTPAddress();
    auto attachments = ms[0].GetAttachments();
    ASSERT_TRUE(attachments.ok());
    for (const pst::Attachment& a : *attachments) {
      all += "|" + a.Name() + "=" + std::to_string(*pst::ReadAll(*a.GetDataStream()) ==
                                                  (a.Name() == "a.txt" ? c.small_data : c.large_data));
    }
    seen.push_back(all);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0],
            "Hello world|2012-12-14 23:06:40|alice@example.com|1|bob@example.com|carol@example.com|"
            "a.txt=1|b.bin=1");

  // The real ANSI and Unicode copies of one message.
  auto u = pst::File::OpenFile("testdata/pst/pstsdk-sample1-unicode.pst");
  // The path is relative, so the test must run from a directory where testdata/ resolves.
  auto a = pst::File::OpenFile("testdata/pst/pstsdk-sample2-ansi.pst");
  ASSERT_TRUE(u.ok() && a.ok());
  // The folder names differ between the two files, so only the message contents are compared and
  // not the paths.
  auto mu = MessagesOf(**u, "Sample1"), ma = MessagesOf(**a, "Sample2");
  ASSERT_EQ(mu.size(), 1u);
  ASSERT_EQ(ma.size(), 1u);
  EXPECT_EQ(mu[0].GetSubject(), ma[0].GetSubject());
  EXPECT_EQ(mu[0].GetEmailInfo().submit_time, ma[0].GetEmailInfo().submit_time);
  auto au = mu[0].GetAttachments(), aa = ma[0].GetAttachments();
  ASSERT_TRUE(au.ok() && aa.ok());
  EXPECT_EQ((*au)[0].Name(), (*aa)[0].Name());
  EXPECT_EQ(*pst::ReadAll(*(*au)[0].GetDataStream()), *pst::ReadAll(*(*aa)[0].GetDataStream()));
}

TEST(TableTest, RowsAcrossBlocksAndRowMatrixInSubnode) {
  for (pw::Format format : {pw::Format::kANSI, pw::Format::kUnicode}) {
    SCOPED_TRACE(format == pw::Format::kANSI ? "ANSI" : "Unicode");
    // A bare PstWriter is enough because the test reads through Reader. File::Open would also want
    // a named-property map and a root folder, which are not written here.
    pw::PstWriter w(pw::Options{format});
    pw::NodeContext node{&w, {}, 0x100};
    // A 100-byte row: row id and version, ten 8-byte cells, two 4-byte
    // cells, one 2-byte cell and a 2-byte bitmap (15 columns).
    std::vector<pw::Column> cols;
    // Ids 0x6000 to 0x6009. No row gives these cells a value, so they only widen the row and test
    // absent cells.
    for (uint16_t i = 0; i < 10; ++i) cols.push_back({static_cast<uint16_t>(0x6000 + i), pw::kPtInt64, 8});
    cols.push_back({0x0037, w.unicode() ? pw::kPtUnicode : pw::kPtString8, 4});
    cols.push_back({0x0E07, pw::kPtInt32, 4});
    cols.push_back({0x6100, pw::kPtInt16, 2});
    std::vector<std::vector<pw::Prop>> rows;
    // 84 rows of 100 bytes make 8400 bytes, more than one block of at most 8 KB can hold. 81 rows
    // take 8100 bytes and leave no room for another, so rows 0 to 80 lie in the first block and
    // row 81 starts the second.
    for (uint32_t i = 0; i < 84; ++i) {
      // The row id is 1000 + i and not i, so that a mix-up between the id and the row's position
      // shows.
      rows.push_back({pw::Int32(0x67F2, 1000 + i), pw::Int32(0x0E07, i),
                      pw::Text(w, 0x0037, "row " + std::to_string(i))});
    }
    uint64_t data = pw::WriteTableContext(node, cols, rows, {.row_matrix_in_subnode = true});
    // The subnode tree is written after the table, when node.subnodes is complete, because the row
    // matrix lives in one of those subnodes.
    w.AddNode(0x10E, data, w.AddSubnodeTree(node.subnodes));
    auto f = pst::Reader::Open(std::make_shared<io::BytesReaderAt>(w.Finish()));
    ASSERT_TRUE(f.ok()) << f.status().Text();
    const pst::NodeEntry* n = (*f)->GetNodeNode(0x10E);
    auto hn = pst::NewHeapOnNodeFromNode(**f, *(*f)->GetBlockNode(n->bid_data));
    ASSERT_TRUE(hn.ok());
    auto subs = (*f)->GetSubnodeEntries(n->bid_sub);
    // The heap holds the column descriptions and the subnode entries lead to the row matrix, so
    // reading this table needs both.
    auto table = pst::GetTableContext(**f, *hn, *subs);
    ASSERT_TRUE(table.ok()) << table.status().Text();
    ASSERT_EQ(table->size(), 84u);
    // The first row, the last row of the first block, the first row of the second block, and the
    // last row of all.
    for (uint32_t i : {0u, 80u, 81u, 83u}) {
      SCOPED_TRACE(i);
      const pst::Row& row = (*table)[i];
      // A four-byte value sits in the cell itself, so value_hnid is the number and not a
      // reference.
      EXPECT_EQ(pst::FindItem(row, 0x67F2)->value_hnid, 1000 + i);
      EXPECT_EQ(pst::FindItem(row, 0x0E07)->value_hnid, i);
      EXPECT_EQ(pst::FindItem(row, 0x6000), nullptr);  // absent cell
    }
    // From the row-id column on only.
    auto tail = pst::GetTableContext(**f, *hn, *subs, 0x67F2);
    ASSERT_TRUE(tail.ok());
    // The start column drops those with lower ids, such as 0x0037, 0x0E07 and the 0x6000 range.
    // Any row would do to show this.
    for (const pst::ContextItem& c : (*tail)[5]) EXPECT_GE(c.property_id, 0x67F2);
  }
}

TEST(TableTest, ContentsTableSpanningSeveralHeapBlocks) {
  pw::MailboxWriter mb(pw::Options{pw::Format::kUnicode});
  uint32_t folder = mb.AddFolder(pw::MailboxWriter::kRoot, "Big");
  // As UTF-16 each subject takes over 3000 bytes, so 30 of them need more than 90,000 bytes and
  // cannot fit in a few 8 KB blocks.
  const std::string long_subject(1500, 'x');
  for (int i = 0; i < 30; ++i) {
    pw::MessageSpec m;
    m.props = {pw::Unicode(0x001A, "IPM.Note"),
               pw::Unicode(0x0037, long_subject + std::to_string(i))};
    mb.AddMessage(folder, m);
  }
  auto f = OpenBytes(mb.Finish());
  ASSERT_NE(f, nullptr);
  auto ms = MessagesOf(*f, "Big");
  ASSERT_EQ(ms.size(), 30u);
  EXPECT_EQ(ms[29].GetSubject(), long_subject + "29");
  // Subjects in the contents table span several heap blocks.
  auto rows = f->Root()->GetSubFolders();
  // "Big" is the root's only subfolder, hence index 0.
  auto table = (*rows)[0]->GetMessageTableContext();
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->size(), 30u);
}

TEST(FolderTest, LoopsSharedFoldersAndDeepNestingAreReportedAndSkipped) {
  pw::MailboxWriter mb(pw::Options{pw::Format::kUnicode});
  uint32_t a = mb.AddFolder(pw::MailboxWriter::kRoot, "A");
  uint32_t b = mb.AddFolder(a, "B");
  mb.AddHierarchyRow(b, a);                          // loop: B lists its parent
  mb.AddHierarchyRow(pw::MailboxWriter::kRoot, b);  // B under two parents
  // The root is at depth 0 and D0 at depth 1, so D63 at depth 64 is the last folder visited. D64
  // is refused, and since its children are never reached, the 16 folders from D64 to D79 cause a
  // single problem.
  uint32_t deep = mb.AddFolder(pw::MailboxWriter::kRoot, "D0");
  for (int i = 1; i < 80; ++i) deep = mb.AddFolder(deep, "D" + std::to_string(i));
  auto f = OpenBytes(mb.Finish());
  ASSERT_NE(f, nullptr);
  // Both lists follow the depth-first walk: root, A, B, where A is met again; then the root's
  // second entry for B; then the D chain. The indexes used on `problems` below depend on this
  // order.
  std::vector<std::string> visited, problems;
  pst::WalkFolders(
      *f, [&](const pst::FolderPtr& folder, int) { visited.push_back(folder->Name()); },
      [&](const pst::WalkProblem& p) { problems.push_back(p.error.Text()); });
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "A"), 1);
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "B"), 1);
  EXPECT_EQ(visited.size(), 1 + 2 + 64u);  // root, A, B, D0..D63 (depths 1 to 64)
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_THAT(problems[0], HasSubstr("(\"A\") is listed again under \"ROOT_FOLDER/A/B\"; skipped"));
  EXPECT_THAT(problems[1], HasSubstr("(\"B\") is listed again under \"ROOT_FOLDER\"; skipped"));
  EXPECT_THAT(problems[2], HasSubstr("nests deeper than 64 levels; skipped"));
}

TEST(FolderTest, UnopenableItemsAreReportedWithTheirRow) {
  pw::MailboxWriter mb(pw::Options{pw::Format::kUnicode});
  uint32_t folder = mb.AddFolder(pw::MailboxWriter::kRoot, "F");
  pw::MessageSpec m;
  m.props = {pw::Unicode(0x001A, "IPM.Note"), pw::Unicode(0x0037, "ok")};
  mb.AddMessage(folder, m);
  // The low five bits of a node id give the node type and the bits above them its index. Type 4 is
  // a normal message, so this row promises an item that cannot be found. The contents table now
  // has a good row 0 and this bad row 1.
  mb.AddContentsRow(folder, (0x7777 << 5) | 4);  // a mail item whose node is missing
  // Row 2 has type 8 and must be skipped without a problem, although its node is missing as well.
  mb.AddContentsRow(folder, (0x7778 << 5) | 8);  // an associated item: not mail
  mb.AddMessage(folder, m);
  auto f = OpenBytes(mb.Finish());
  ASSERT_NE(f, nullptr);
  std::vector<pst::ItemProblem> problems;
  auto ms = MessagesOf(*f, "F", &problems);
  EXPECT_EQ(ms.size(), 2u);
  // The index is the row in the contents table and not the position in the result: the second
  // message returned comes from row 3, after the two rows left out.
  EXPECT_EQ(ms[1].index, 3u);
  // Only the missing mail item is reported; the associated item adds nothing.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].folder_path, "ROOT_FOLDER/F");
  EXPECT_EQ(problems[0].row, 1u);
  EXPECT_TRUE(problems[0].error.Is(pst::ErrNodeNotFound()));
}

TEST(PropertyTest, InlineTypesSmallSubnodeValuesAndDates) {
  pw::PstWriter w(pw::Options{pw::Format::kUnicode});
  pw::NodeContext node{&w, {}, 0x100};
  pw::Prop f32{0x1001, pw::kPtFloat, pw::Le32(0x3FC00000)};   // 1.5f
  pw::Prop err{0x1002, pw::kPtError, pw::Le32(0x8004010F)};
  // A bit is set above the low byte as well, and the value must still read as 1.
  pw::Prop b{0x1003, pw::kPtBool, pw::Le32(0x00000101)};
  // No property record refers to this subnode. Its id is kept so that an item pointing at it can
  // be made by hand further down.
  uint32_t small = node.AddValueSubnode("tiny");  // fewer than 12 bytes
  uint64_t bid = pw::WritePropertyContext(
      node, {f32, err, b, pw::Time(0x0039, 130000000000000000), pw::Time(0x0E06, 0)});
  // A binary value referring to the small subnode, patched in afterwards is
  // not possible, so add it as its own record through a second context.
  pw::NodeContext node2{&w, {}, 0x100};
  // 4000 bytes exceed what one heap allocation takes, so the value goes to a subnode of node2 and
  // the record keeps only a reference.
  uint64_t bid2 = pw::WritePropertyContext(node2, {pw::Binary(0x3701, std::string(4000, 'z'))});
  // The two contexts get separate nodes, each with its own subnode tree, so a reference in one is
  // looked up among that node's entries only.
  w.AddNode(0x10A, bid, w.AddSubnodeTree(node.subnodes));
  w.AddNode(0x12A, bid2, w.AddSubnodeTree(node2.subnodes));
  auto r = pst::Reader::Open(std::make_shared<io::BytesReaderAt>(w.Finish()));
  ASSERT_TRUE(r.ok());
  auto pc = pst::GetPropertyContextFromBlockID(**r, bid);
  ASSERT_TRUE(pc.ok()) << pc.status().Text();
  EXPECT_EQ(pst::FindItem(*pc, 0x1001)->value_hnid, 0x3FC00000u);
  EXPECT_FALSE(pst::FindItem(*pc, 0x1001)->external);
  EXPECT_EQ(pst::FindItem(*pc, 0x1002)->value_hnid, 0x8004010Fu);
  EXPECT_EQ(pst::FindItem(*pc, 0x1003)->value_hnid, 1u);
  EXPECT_EQ(pst::GetDate(*pc, 0x0039).String(), "2012-12-14 23:06:40");
  // A stored zero is a real date, the start of the FILETIME scale in 1601. An absent property
  // gives the zero Time instead, and callers can tell the two apart with IsZero.
  EXPECT_EQ(pst::GetDate(*pc, 0x0E06).String(), "1601-01-01 00:00:00");
  EXPECT_TRUE(pst::GetDate(*pc, 0x7777).IsZero());
  auto subs = (*r)->GetSubnodeEntries((*r)->GetNodeNode(0x10A)->bid_sub);
  // A hand-made binary item marked external, with the subnode's id in place of a value, stands in
  // for a record that refers to "tiny".
  pst::ContextItem tiny{pst::kPropBinary, 0x4000, small, true, ""};
  auto view = pst::GetPropItemReadSeeker(**r, tiny, *subs);
  ASSERT_TRUE(view.ok()) << view.status().Text();
  // The exact length of "tiny", so no block padding or trailer is counted.
  EXPECT_EQ((*view)->Size(), 4);
  // A value larger than a heap allocation comes from its subnode.
  auto pc2 = pst::GetPropertyContextFromBlockID(**r, bid2);
  auto subs2 = (*r)->GetSubnodeEntries((*r)->GetNodeNode(0x12A)->bid_sub);
  EXPECT_TRUE(pst::FindItem(*pc2, 0x3701)->external);
  EXPECT_EQ(*pst::GetPropBytes(**r, *pc2, *subs2, 0x3701), std::string(4000, 'z'));
  // The record is found but no subnode entries are given, so its reference cannot be followed.
  // This must differ from the error for a property that is not there at all, checked next.
  EXPECT_TRUE(pst::GetPropBytes(**r, *pc2, {}, 0x3701).status().Is(pst::ErrSubnodeNotFound()));
  EXPECT_TRUE(pst::GetPropBytes(**r, *pc2, *subs2, 0x9999).status().Is(pst::ErrPropertyNotFound()));
}

TEST(NameMapTest, NumericAndStringNames) {
  auto f = OpenBytes(pw::SampleMailbox(pw::SampleOptions(pw::Format::kUnicode, 0)));
  ASSERT_NE(f, nullptr);
  // A numeric name is looked up by its number together with its property set. Ids run from 0x8000
  // in the order of the map's entries, so the first name has 0x8000 and the string name after it
  // has 0x8001.
  EXPECT_EQ(*f->name_to_id_map().GetPropertyID(0x8083, pst::kPSETIDAddress), 0x8000);
  EXPECT_EQ(f->name_to_id_map().string_to_id.at("x-test"), 0x8001);
  EXPECT_TRUE(f->name_to_id_map().GetPropertyID(0x8084, pst::kPSETIDAddress).status().Is(
      pst::ErrNameNotFound()));
  EXPECT_EQ(f->name_to_id_map().property_sets[0], "00062004-0000-0000-C000-000000000046");
  EXPECT_EQ(*f->GetMessageStoreName(), "Sample store");
}

TEST(AttachmentTest, SmallAndLargeDataReadAlike) {
  pw::SampleContent c;
  c.filler_messages = 0;
  auto f = OpenBytes(pw::SampleMailbox(pw::SampleOptions(pw::Format::kUnicode, 2), c));
  ASSERT_NE(f, nullptr);
  auto ms = MessagesOf(*f, "Inbox");
  ASSERT_EQ(ms.size(), 1u);
  auto as = ms[0].GetAttachments();
  ASSERT_TRUE(as.ok()) << as.status().Text();
  ASSERT_EQ(as->size(), 2u);
  for (const pst::Attachment& a : *as) {
    // The attachment's name decides which sample data to expect, so the order of the attachments
    // does not matter in this loop.
    const std::string& want = a.Name() == "a.txt" ? c.small_data : c.large_data;
    auto v = a.NewReadSeeker();
    ASSERT_TRUE(v.ok());
    // The buffer takes its length from the view, so a wrong Size() shows as a short read or as a
    // mismatch with `want`.
    std::string got(static_cast<size_t>((*v)->Size()), '\0');
    ASSERT_TRUE(io::ReadFullAt(**v, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()), 0).ok());
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.GetObjSize(), static_cast<int64_t>(want.size()));
  }
  EXPECT_EQ((*as)[1].Path(), "ROOT_FOLDER/Top of Personal Folders/Inbox/message000000/b.bin");
  // Positions count from 0, so 2 is the first one out of range for two attachments.
  EXPECT_EQ(ms[0].GetAttachment(2).status().Text(),
            "invalid attachment number, there are only 2 attachments");
}

// Malformed contexts give errors naming what is wrong.
TEST(MalformedContextTest, TablesAndPropertyContexts) {
  // `make` writes the blocks of one bad context and returns their block id, `table` picks the
  // parser to run on them, and `want` is a part of the error text expected.
  struct Case {
    std::string name;
    std::function<uint64_t(pw::PstWriter&)> make;
    bool table;
    std::string want;
  } cases[] = {
      {"TC column descriptors past their allocation",
       [](pw::PstWriter& w) {
         // The pattern shared by the hand-made tables: allocate the rows if there are any, then
         // the header that refers to them, make the header the heap's root, and only then take the
         // blocks.
         pw::HeapBuilder h(0x7C, w.max_block_data());
         // 22 bytes are the fixed part of the header alone. Each column descriptor needs 8 more,
         // so the 40 columns claimed would take another 320.
         std::string info(22, '\0');
         info[0] = 0x7C;
         info[1] = 40;  // 40 columns, none present
         h.set_root(h.Allocate(info));
         return w.AddDataBlocks(h.Blocks());
       },
       true, "40 column descriptors run past its 22-byte header"},
      {"TC cell outside the row",
       [](pw::PstWriter& w) {
         pw::HeapBuilder h(0x7C, w.max_block_data());
         // Filling the row with FF sets its bitmap byte too, so the cell counts as present.
         uint32_t rows = h.Allocate(std::string(9, '\xFF'));
         // The 22-byte fixed part and one 8-byte column descriptor.
         std::string info(30, '\0');
         info[0] = 0x7C;
         info[1] = 1;
         info[8] = 9;  // row size
         // Stores the row matrix's heap reference at bytes 14 to 17, low byte first.
         for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>(rows >> (8 * i));
         info[22] = 0x03;  // int32
         info[24] = 0x01;  // id 0x0001
         info[26] = 6;     // offset 6 + 4 > 8
         info[28] = 4;
         h.set_root(h.Allocate(info));
         return w.AddDataBlocks(h.Blocks());
       },
       true, "cell at 6+4 lies outside the 9-byte row"},
      {"TC bitmap index beyond the bitmap",
       [](pw::PstWriter& w) {
         pw::HeapBuilder h(0x7C, w.max_block_data());
         // One row: a 4-byte cell and a 1-byte bitmap.
         uint32_t rows = h.Allocate(std::string(5, '\xFF'));
         std::string info(30, '\0');
         info[0] = 0x7C;
         info[1] = 1;
         info[8] = 5;
         for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>(rows >> (8 * i));
         info[22] = 0x03;
         info[28] = 4;
         info[29] = 9;  // bit 9 of a 1-byte bitmap
         h.set_root(h.Allocate(info));
         return w.AddDataBlocks(h.Blocks());
       },
       true, "existence bit 9 beyond its 1-byte bitmap"},
      {"TC row size 0",
       [](pw::PstWriter& w) {
         pw::HeapBuilder h(0x7C, w.max_block_data());
         // There is row data, but the row size in the header stays 0. A row count worked out by
         // dividing by that size would be undefined, so the size must be rejected first.
         uint32_t rows = h.Allocate("abcd");
         std::string info(22, '\0');
         info[0] = 0x7C;
         for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>(rows >> (8 * i));
         h.set_root(h.Allocate(info));
         return w.AddDataBlocks(h.Blocks());
       },
       true, "rows of 0 bytes"},
      {"TC cells that overlap",
       [](pw::PstWriter& w) {
         pw::HeapBuilder h(0x7C, w.max_block_data());
         uint32_t rows = h.Allocate(std::string(9, '\xFF'));
         // The 22-byte fixed part and two 8-byte column descriptors.
         std::string info(38, '\0');
         info[0] = 0x7C;
         info[1] = 2;
         info[8] = 9;
         for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>(rows >> (8 * i));
         for (int c = 0; c < 2; ++c) {
           info[22 + 8 * c] = 0x03;
           // The cells cover bytes 0 to 3 and 2 to 5. Both end before the bitmap at byte 8 and
           // have bitmap bits of their own, so the overlap is the only error left to find.
           info[26 + 8 * c] = static_cast<char>(2 * c);  // offsets 0 and 2, 4 bytes each
           info[28 + 8 * c] = 4;
           info[29 + 8 * c] = static_cast<char>(c);
         }
         h.set_root(h.Allocate(info));
         return w.AddDataBlocks(h.Blocks());
       },
       true, "cells at 0 and 2 overlap"},
      {"TC cells that all name one large allocation",
       [](pw::PstWriter& w) {
         pw::HeapBuilder h(0x7C, w.max_block_data());
         uint32_t big = h.Allocate(std::string(3500, 'x'));
         std::string matrix;
         // Each 5-byte row is the same reference followed by a bitmap with its top bit set, which
         // is the bit for column 0. The matrix takes 3000 bytes, yet copying the value for each
         // row would give 600 * 3500 = 2,100,000 bytes, far more than the file holds.
         for (int i = 0; i < 600; ++i) matrix += pw::Le32(big) + "\x80";
         uint32_t rows = h.Allocate(matrix);
         std::string info(30, '\0');
         info[0] = 0x7C;
         info[1] = 1;
         info[8] = 5;
         for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>(rows >> (8 * i));
         info[22] = 0x1F;  // string
         info[28] = 4;
         h.set_root(h.Allocate(info));
         return w.AddDataBlocks(h.Blocks());
       },
       true, "table context decodes to more bytes than the file's"},
      {"PC with zero-sized records",
       [](pw::PstWriter& w) {
         pw::HeapBuilder h(0xBC, w.max_block_data());
         uint32_t recs = h.Allocate("abcdefgh");
         // The explicit length keeps the zero bytes, at which a plain C string would end. Key size
         // and entry size are both 0, so records have 0 bytes, and stepping through the 8 bytes of
         // data would make no progress.
         std::string bth = std::string("\xB5\0\0\0", 4) + pw::Le32(recs);
         h.set_root(h.Allocate(bth));
         return w.AddDataBlocks(h.Blocks());
       },
       false, "records of 0 bytes are shorter than 8"},
      {"PC read as TC", [](pw::PstWriter& w) { pw::NodeContext n{&w, {}, 0x100}; return pw::WritePropertyContext(n, {}); },
       true, "invalid table type, must be table context"},
      {"TC read as PC",
       [](pw::PstWriter& w) { pw::NodeContext n{&w, {}, 0x100}; return pw::WriteTableContext(n, {}, {}); },
       false, "invalid table type for property context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pw::PstWriter w(pw::Options{pw::Format::kUnicode});
    uint64_t bid = c.make(w);
    w.AddNode(0x10E, bid);
    auto r = pst::Reader::Open(std::make_shared<io::BytesReaderAt>(w.Finish()));
    ASSERT_TRUE(r.ok());
    auto hn = pst::NewHeapOnNodeFromNode(**r, *(*r)->GetBlockNode(bid));
    // The heap itself must open in each case, so that the error comes from the context parser
    // under test.
    ASSERT_TRUE(hn.ok());
    qcm::Status s = c.table ? pst::GetTableContext(**r, *hn, {}).status()
                            : pst::GetPropertyContext(**r, *hn).status();
    EXPECT_THAT(s.Text(), HasSubstr(c.want));
  }
}

TEST(TimeTest, FiletimeAndCivilDates) {
  EXPECT_EQ(pst::Time::FromFiletime(0).String(), "1601-01-01 00:00:00");
  EXPECT_EQ(pst::Time::FromFiletime(130000000000000000).String(), "2012-12-14 23:06:40");
  // One tick is 100 nanoseconds, and the fraction is printed only when it is not zero.
  EXPECT_EQ(pst::Time::FromFiletime(130000000000000001).String(), "2012-12-14 23:06:40.000000100");
  // Ticks before 1601 must round down: -1 is one tick before midnight, so it belongs to the last
  // second of 1600 and not to 1601.
  EXPECT_EQ(pst::Time::FromFiletime(-1).String(), "1600-12-31 23:59:59.999999900");
  EXPECT_EQ(pst::Time().String(), "0001-01-01 00:00:00");
  // Days since 1970-01-01: 10957 up to the start of 2000, then 31 for January and 29 for February,
  // as 2000 is a leap year.
  EXPECT_EQ(pst::DaysFromCivil(2000, 3, 1), 11017);
  // A slash within a name is not escaped, so it reads as one more path level.
  EXPECT_EQ(pst::JoinPath("ROOT_FOLDER/Inbox", "a/b"), "ROOT_FOLDER/Inbox/a/b");
  // The doubled slash collapses, ".." cancels "x", and "." disappears.
  EXPECT_EQ(pst::JoinPath("ROOT_FOLDER//x/..", "./y"), "ROOT_FOLDER/y");
}

}  // namespace

namespace {

TEST(SummariesTest, ContactFieldsAndAbsentNamedProperties) {
  pw::MailboxWriter mb(pw::Options{pw::Format::kUnicode});
  uint32_t folder = mb.AddFolder(pw::MailboxWriter::kRoot, "Contacts");
  pw::MessageSpec m;
  // These properties have fixed ids and need no named-property map, unlike the e-mail address
  // checked below.
  m.props = {pw::Unicode(0x001A, "IPM.Contact"), pw::Unicode(0x3001, "Ada Lovelace"),
             pw::Unicode(0x3A06, "Ada"), pw::Unicode(0x3A11, "Lovelace"),
             pw::Unicode(0x3A16, "Engines Ltd"), pw::Unicode(0x0070, "Meeting")};
  mb.AddMessage(folder, m);
  auto f = OpenBytes(mb.Finish());
  ASSERT_NE(f, nullptr);
  auto ms = MessagesOf(*f, "Contacts");
  ASSERT_EQ(ms.size(), 1u);
  pst::ContactInfo c = ms[0].GetContactInfo();
  EXPECT_EQ(c.display_name, "Ada Lovelace");
  EXPECT_EQ(c.first_name, "Ada");
  EXPECT_EQ(c.last_name, "Lovelace");
  EXPECT_EQ(c.company, "Engines Ltd");
  EXPECT_EQ(c.email1, "");  // a named property the map does not know: empty
  // The summary is asked of a contact item on purpose: it fills what it finds, here the topic from
  // 0x0070, and leaves the rest empty or zero.
  pst::AppointmentInfo a = ms[0].GetAppointmentInfo();
  EXPECT_EQ(a.topic, "Meeting");
  EXPECT_TRUE(a.start_time.IsZero());
}

}  // namespace

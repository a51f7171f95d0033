/*
 * Exercises the PST reader in three ways: on sample files, on files built in memory by the
 * pstwriter library, and on built files with one deliberate defect. The built files make exact
 * expectations possible, since the writer can be asked for the entries, offsets and BIDs it laid
 * out. Defects in the header or page trees must surface when the file is opened. Defects inside
 * blocks leave the open successful and must surface when the data, subnode or heap call reaches
 * them. The malformed-tree cases also carry a time limit, so a walk that loops or multiplies its
 * work fails the test.
 */
#include "testing/fennick/common/archive/pst/reader.h"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <tuple>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fennick/common/archive/pst/errors.h"
#include "testing/pstwriter/ltp.h"
#include "testing/pstwriter/mailbox.h"
#include "testing/pstwriter/pstwriter.h"

namespace pst = qcm::testing::fennick::common::archive::pst;
namespace io = qcm::testing::fennick::userspacefs::common::ioutils;
namespace pw = qcm::testing::pstwriter;
using ::testing::HasSubstr;

namespace {

// Opens a file held in memory, so tests need no temporary files. The bytes are moved into the
// reader's source, which the Reader then shares.
qcm::StatusOr<std::unique_ptr<pst::Reader>> OpenBytes(std::string file) {
  return pst::Reader::Open(std::make_shared<io::BytesReaderAt>(std::move(file)));
}

// The directory of the large shared samples, or empty when absent. Tests
// run from the repository root; a worktree sits one level deeper.
std::string SharedSamples() {
  for (const char* dir : {"../shared/fixtures/pst", "../../shared/fixtures/pst"}) {
    // One sample stands for the whole directory: if it is absent, the tests that use this path
    // skip themselves.
    if (std::filesystem::exists(std::string(dir) + "/pstextractor-enron-lokay.pst")) return dir;
  }
  return "";
}

TEST(SampleFilesTest, FormatAndEncodingAsIndependentReaderReports) {
  struct Case {
    const char* file;
    pst::FormatType format;
    uint8_t crypt;
  } cases[] = {
      {"pstsdk-sample1-unicode.pst", pst::kFormatUnicode, 1},
      {"pstsdk-sample2-ansi.pst", pst::kFormatANSI, 1},
      {"pstsdk-submessage.pst", pst::kFormatUnicode, 1},
      {"pstsdk-test-ansi-ipmpost.pst", pst::kFormatANSI, 1},
      {"pstextractor-contacts97-2002-ansi-cp932.pst", pst::kFormatANSI, 1},
      {"aspose-outlook.pst", pst::kFormatUnicode, 1},
      {"aspose-sample.ost", pst::kFormatUnicode, 1},
  };
  for (const Case& c : cases) {
    // Names the sample in failure messages, since the same assertions run for each file.
    SCOPED_TRACE(c.file);
    auto r = pst::Reader::OpenFile(std::string("testdata/pst/") + c.file);
    ASSERT_TRUE(r.ok()) << r.status().Text();
    EXPECT_EQ((*r)->format_type(), c.format);
    EXPECT_EQ((*r)->GetEncMethod(), c.crypt);
    EXPECT_NE((*r)->GetNodeNode(pst::kNIDRootFolder), nullptr);
    // A nonzero count shows that the check really read data and did not succeed on an empty list
    // of nodes.
    uint64_t bytes = 0;
    EXPECT_TRUE(pst::CheckAllNodes(**r, &bytes).ok());
    EXPECT_GT(bytes, 0u);
  }
  // Checksums are not verified, but this header's B-tree roots are garbage.
  auto bad = pst::Reader::OpenFile("testdata/pst/aspose-bad-header-crc.pst");
  // The file is 271,360 bytes long, so the last offset at which a 512-byte page can start is
  // 270,848; the root offset in this header lies beyond it.
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().Text(), HasSubstr("lies outside the file of 271360 bytes"));
}

// Every property and table context of a real permute-encoded file decodes
// to a heap header with signature 0xEC and a known client signature, which
// only a correct decoding table gives.
TEST(SampleFilesTest, LargeUnicodeSampleDecodesEveryHeap) {
  std::string dir = SharedSamples();
  if (dir.empty()) GTEST_SKIP() << "shared samples not present";
  auto r = pst::Reader::OpenFile(dir + "/pstextractor-enron-lokay.pst");
  ASSERT_TRUE(r.ok()) << r.status().Text();
  EXPECT_EQ((*r)->format_type(), pst::kFormatUnicode);
  EXPECT_EQ((*r)->GetEncMethod(), pst::kEncryptPermute);
  std::map<uint64_t, int> heaps_by_type;
  // A failed ASSERT inside this lambda returns from the lambda alone, so the loop goes on to the
  // next node. The heap is counted in the last line, so one that could not be read does not add to
  // the totals.
  auto check_heap = [&](uint64_t bid, uint64_t nid) {
    const pst::BlockEntry* b = (*r)->GetBlockNode(bid);
    ASSERT_NE(b, nullptr) << std::hex << nid;
    auto s = (*r)->NewDataStream(*b);
    ASSERT_TRUE(s.ok()) << s.status().Text();
    auto v = pst::NewReadSeeker(*s);
    ASSERT_TRUE(v.ok());
    // The two signatures checked below are bytes 2 and 3 of the heap's first block, so four bytes
    // are enough.
    uint8_t hdr[4];
    ASSERT_TRUE(io::ReadFullAt(**v, hdr, 0).ok());
    EXPECT_EQ(hdr[2], 0xEC) << "node " << std::hex << nid;
    EXPECT_TRUE(hdr[3] == 0xBC || hdr[3] == 0x7C) << "node " << std::hex << nid;
    ++heaps_by_type[pst::NIDType(nid)];
  };
  for (const pst::NodeEntry& n : (*r)->nodes().entries()) {
    uint64_t type = pst::NIDType(n.nid);
    // Folders, search folders, messages, and hierarchy, contents and
    // associated-contents tables.
    if (type == 2 || type == 3 || type == 4 || type == 13 || type == 14 || type == 15) {
      check_heap(n.bid_data, n.nid);
    }
    // Attachments are not in the node tree; they are found through the message's subnode tree. A
    // message without one has bid_sub 0 and yields an empty list.
    if (type == 4) {
      auto subs = (*r)->GetSubnodeEntries(n.bid_sub);
      ASSERT_TRUE(subs.ok()) << subs.status().Text();
      for (const pst::SLEntry& e : *subs) {
        if (pst::NIDType(e.nid) == 5) check_heap(e.bid_data, e.nid);  // attachments
      }
    }
  }
  // These minimums keep the test from passing because few heaps were visited. operator[] gives 0
  // for a type that was not seen, which fails the comparison.
  EXPECT_GT(heaps_by_type[4], 70);
  EXPECT_GT(heaps_by_type[14], 4);
  EXPECT_GT(heaps_by_type[5], 0);
  EXPECT_TRUE(pst::CheckAllNodes(**r).ok());
}

TEST(SampleFilesTest, Version36IsRefusedAsUnsupported) {
  std::string dir = SharedSamples();
  if (dir.empty()) GTEST_SKIP() << "shared samples not present";
  auto r = pst::Reader::OpenFile(dir + "/pstextractor-4k-nocrypt.ost");
  ASSERT_FALSE(r.ok());
  // Compares with the error itself, so a failure of another kind, such as a missing file, does not
  // pass.
  EXPECT_TRUE(r.status().Is(pst::ErrUnsupportedFormatType()));
}

// The node and block entries a writer built, with duplicate NIDs, come back
// entry for entry through multi-level trees.
TEST(BTreeTest, ReadsBackWhatTheWriterBuiltWithDuplicates) {
  for (pw::Format format : {pw::Format::kANSI, pw::Format::kUnicode}) {
    SCOPED_TRACE(format == pw::Format::kANSI ? "ANSI" : "Unicode");
    pw::Options o;
    o.format = format;
    // With three entries a page, the 62 nodes and 62 blocks need at least 21 leaves per tree,
    // which forces intermediate pages.
    o.max_page_entries = 3;
    pw::PstWriter w(o);
    uint64_t first = w.AddDataBlock("first");
    uint64_t second = w.AddDataBlock("second");
    // Steps of 32 leave the low five bits of the NID unchanged, so all 60 nodes share one type and
    // differ in index.
    for (uint32_t i = 0; i < 60; ++i) w.AddNode(0x1000 + 32 * i, w.AddDataBlock(std::to_string(i)), 0, 0x122);
    // Two nodes share NID 0x42 but have different data, so the lookups below can tell which
    // duplicate they returned.
    w.AddNode(0x42, first);
    w.AddNode(0x42, second);
    std::string file = w.Finish();
    EXPECT_GE(w.layout().nbt_levels, 2);
    EXPECT_GE(w.layout().bbt_levels, 2);
    auto r = OpenBytes(file);
    ASSERT_TRUE(r.ok()) << r.status().Text();

    auto nodes = (*r)->nodes().entries();
    ASSERT_EQ(nodes.size(), w.nodes().size());
    // Comparing by position checks the depth-first order as well as the contents; an equal set in
    // another order would fail.
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].nid, w.nodes()[i].nid);
      EXPECT_EQ(nodes[i].bid_data, w.nodes()[i].bid_data);
      EXPECT_EQ(nodes[i].bid_sub, w.nodes()[i].bid_sub);
      EXPECT_EQ(nodes[i].nid_parent, w.nodes()[i].parent);
    }
    auto blocks = (*r)->blocks().entries();
    std::vector<pw::PstWriter::Block> want = w.blocks();
    ASSERT_EQ(blocks.size(), want.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].bid, want[i].bid);
      EXPECT_EQ(blocks[i].offset, want[i].offset);
      EXPECT_EQ(blocks[i].size, want[i].size);
    }
    // The map lookup takes the entry read last, the tree search the first.
    EXPECT_EQ((*r)->GetNodeNode(0x42)->bid_data, second);
    EXPECT_EQ((*r)->GetDataNode(0x42)->bid, first);
    // Searches in the other direction, from data block to node: the first 0x42 entry has other
    // data, so the second one is the match.
    EXPECT_EQ((*r)->GetSubNode(second)->nid, 0x42u);
    // 0x43 falls between 0x42 and 0x1000, so the search lands beside a real entry and has to
    // reject it by its key.
    EXPECT_EQ((*r)->GetNodeNode(0x43), nullptr);
  }
}

// One combination of record width and block encoding; Name gives a trace label such as
// "ANSI/crypt1".
struct Variant {
  pw::Format format;
  uint8_t crypt;
  std::string Name() const {
    return std::string(format == pw::Format::kANSI ? "ANSI" : "Unicode") + "/crypt" +
           std::to_string(crypt);
  }
};

const Variant kVariants[] = {{pw::Format::kANSI, 0},    {pw::Format::kANSI, 1},
                             {pw::Format::kANSI, 2},    {pw::Format::kUnicode, 0},
                             {pw::Format::kUnicode, 1}, {pw::Format::kUnicode, 2}};

// Makes test data whose bytes reveal misplaced blocks. i * 7 repeats every 256 bytes, and i >> 8
// shifts each such run by one, so with seed 1 byte 0 is 13 and byte 256 is 14. Without that term,
// data moved by a multiple of 256 would look right. The seed tells separate patterns apart.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
  return s;
}

// One block, an XBLOCK tree and an XXBLOCK tree decode to the same bytes in
// both formats and all three encodings.
TEST(DataTreeTest, EveryFormatAndEncodingDecodesTheSameBytes) {
  // Cut into pieces of 4,000 bytes, the 70,000-byte pattern gives 17 full blocks and a last one of
  // 2,000, so a short final block is covered too.
  const std::string one = Pattern(3000, 1), x = Pattern(40000, 2), xx = Pattern(70000, 3);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.Name());
    pw::Options o;
    o.format = v.format;
    o.crypt = v.crypt;
    o.xblock_entries = 4;
    pw::PstWriter w(o);
    w.AddNode(0x101, w.AddData(one));
    w.AddNode(0x201, w.AddData(x, 8000));   // 5 blocks under one XBLOCK
    w.AddNode(0x301, w.AddData(xx, 4000));  // 18 blocks: XXBLOCK over 5 XBLOCKs
    auto r = OpenBytes(w.Finish());
    ASSERT_TRUE(r.ok()) << r.status().Text();
    EXPECT_EQ((*r)->GetEncMethod(), v.crypt);
    // Reads each node by NID through the whole path: node entry, block entry, expanded tree,
    // decoded bytes.
    for (auto [nid, want] : {std::pair{0x101, one}, std::pair{0x201, x}, std::pair{0x301, xx}}) {
      auto s = (*r)->NewNodeDataStream(nid);
      ASSERT_TRUE(s.ok()) << s.status().Text();
      auto got = pst::ReadAll(*s);
      ASSERT_TRUE(got.ok()) << got.status().Text();
      // EXPECT_TRUE on the comparison keeps a mismatch from printing tens of thousands of bytes.
      EXPECT_TRUE(*got == want) << "node " << nid;
    }
    auto xxs = (*r)->NewNodeDataStream(0x301);
    // Confirms that the stream lists the data blocks themselves and not the internal blocks above
    // them.
    EXPECT_EQ(xxs->blocks->size(), 18u);
  }
}

TEST(DataTreeTest, WindowInTheMiddleOfABlockEqualsCutFromWholeBlock) {
  for (uint8_t crypt : {1, 2}) {
    SCOPED_TRACE(crypt);
    pw::Options o;
    o.crypt = crypt;
    pw::PstWriter w(o);
    w.AddNode(0x101, w.AddData(Pattern(5000, 4)));
    auto r = OpenBytes(w.Finish());
    ASSERT_TRUE(r.ok());
    auto s = (*r)->NewNodeDataStream(0x101);
    auto whole = pst::ReadAll(*s);
    ASSERT_TRUE(whole.ok());
    // A stream is a plain description of a range, so a copy with a new start and size is a window
    // on the same block; the original stays usable for the view below.
    pst::HeapOnNodeDataStream window = *s;
    window.start_offset = 2501;
    window.size = 3;
    auto cut = pst::ReadAll(window);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(*cut, whole->substr(2501, 3));
    // The second route to the same bytes: a view of the whole block, read at position 2501 instead
    // of from a narrowed stream.
    auto view = pst::NewReadSeeker(*s);
    uint8_t three[3];
    ASSERT_TRUE(io::ReadFullAt(**view, three, 2501).ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(three), 3), whole->substr(2501, 3));
  }
}

TEST(SubnodeTreeTest, SIBlockOverSLBlocksListsEveryEntryInOrder) {
  for (pw::Format format : {pw::Format::kANSI, pw::Format::kUnicode}) {
    pw::Options o;
    o.format = format;
    // Ten entries at three a block need at least four SLBLOCKs, so an SIBLOCK has to sit above
    // them.
    o.max_subnode_entries = 3;
    pw::PstWriter w(o);
    std::vector<pw::SubnodeEntry> entries;
    // The NIDs rise from 0x201F to 0x213F in steps of 32, with the low five bits set throughout.
    for (uint64_t i = 0; i < 10; ++i) entries.push_back({(0x100 + i) << 5 | 0x1F, w.AddData(Pattern(10, 5)), 0});
    uint64_t tree = w.AddSubnodeTree(entries);
    EXPECT_TRUE(pst::BIDInternal(tree));
    w.AddNode(0x101, w.AddData("x"), tree);
    auto r = OpenBytes(w.Finish());
    ASSERT_TRUE(r.ok());
    auto got = (*r)->GetSubnodeEntries(tree);
    ASSERT_TRUE(got.ok()) << got.status().Text();
    ASSERT_EQ(got->size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ((*got)[i].nid, entries[i].nid);
      EXPECT_EQ((*got)[i].bid_data, entries[i].bid_data);
    }
    // BID 0 means no subnode tree and is not an error, whereas a nonzero BID absent from the block
    // tree is.
    EXPECT_TRUE((*r)->GetSubnodeEntries(0)->empty());
    EXPECT_TRUE((*r)->GetSubnodeEntries(0x999994).status().Is(pst::ErrNodeNotFound()));
  }
}

// A heap of three blocks, the first holding about 8,000 bytes.
struct ThreeBlockHeap {
  std::unique_ptr<pst::Reader> reader;
  pst::HeapOnNodeDataStream heap;
  uint32_t second_block_hid = 0;
};

// Builds a heap of five 3,000-byte allocations. Two fit in a block of about 8,000 bytes, so they
// spread 2, 2, 1 over three blocks, and allocation i holds Pattern(3000, i).
ThreeBlockHeap MakeHeap(uint8_t crypt) {
  pw::Options o;
  o.crypt = crypt;
  pw::PstWriter w(o);
  pw::HeapBuilder h(0xBC, w.max_block_data());
  uint32_t hid = 0;
  for (int i = 0; i < 5; ++i) hid = h.Allocate(Pattern(3000, i));
  h.set_root(hid);
  w.AddNode(0x101, w.AddDataBlocks(h.Blocks()));
  ThreeBlockHeap t;
  t.reader = std::move(*OpenBytes(w.Finish()));
  t.heap = *t.reader->NewNodeDataStream(0x101);
  // The upper 16 bits give block index 1, and 0x40 >> 5 gives allocation 2, counted from 1 within
  // its block. That is the fourth allocation made, the one with seed 3.
  t.second_block_hid = 0x00010040;
  return t;
}

TEST(HeapIdTest, ResolvesAllocationsAcrossBlocks) {
  ThreeBlockHeap t = MakeHeap(2);
  ASSERT_EQ(t.heap.blocks->size(), 3u);
  auto s = t.reader->ResolveHID(t.heap, t.second_block_hid);  // block 1, allocation 2
  ASSERT_TRUE(s.ok()) << s.status().Text();
  // The offset runs over the concatenated blocks: all of block 0, then block 1's 2-byte page map
  // offset, then its first 3,000-byte allocation.
  EXPECT_EQ(s->start_offset, (*t.heap.blocks)[0].size + 2 + 3000);
  EXPECT_EQ(*pst::ReadAll(*s), Pattern(3000, 3));

  pw::PstWriter w1{pw::Options{}};
  pw::HeapBuilder h(0xBC, w1.max_block_data());
  h.set_root(h.Allocate("abc"));
  w1.AddNode(0x101, w1.AddDataBlocks(h.Blocks()));
  auto r = OpenBytes(w1.Finish());
  auto one = (*r)->NewNodeDataStream(0x101);
  // The same id asks for block index 1, which a one-block heap does not have, while 0x20 names
  // allocation 1 of block 0.
  EXPECT_EQ((*r)->ResolveHID(*one, 0x00010040).status().Text(), "block doesn't exist");
  EXPECT_EQ(*pst::ReadAll(*(*r)->ResolveHID(*one, 0x20)), "abc");
}

TEST(MalformedTest, EachGivesItsErrorInBoundedTime) {
  // Small pages make the 40 nodes fill at least 14 leaves, so the root is an intermediate page
  // whose child offsets can be patched.
  const pw::Options multi = [] {
    pw::Options o;
    o.max_page_entries = 3;
    return o;
  }();
  auto populated = [](pw::PstWriter& w) {
    for (uint32_t i = 0; i < 40; ++i) w.AddNode(0x1000 + 32 * i, w.AddDataBlock(std::to_string(i)));
  };
  // Builds a fresh valid file on each call, so a case can damage its own copy. The layout tells
  // the case where roots and leaves lie.
  auto base = [&]() {
    pw::PstWriter w(multi);
    populated(w);
    return std::pair<std::string, pw::PstWriter::Layout>(w.Finish(), w.layout());
  };
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string want;  // error text, or a part of it
  };
  // A cut at 10 bytes falls inside the 24-byte base header; one at 300 falls inside the extension,
  // which spans bytes 24 to 563. Byte 10 holds the version and byte 224 the node root's offset. In
  // a page, byte 488 is the entry count and byte 491 the level. A count of 200 would need 200 * 32
  // = 6,400 bytes, but the entry area has 488.
  std::vector<Case> open_cases = {
      {"bad magic", [&] { auto f = base().first; pw::Patch(f, 0, "!BDX"); return f; },
       "format invalid: invalid header magic"},
      {"empty file", [&] { return std::string(); }, "EOF"},
      {"truncated in base header", [&] { return base().first.substr(0, 10); }, "unexpected EOF"},
      {"truncated in extension", [&] { return base().first.substr(0, 300); }, "unexpected EOF"},
      {"truncated before B-trees",
       [&] { auto b = base(); return b.first.substr(0, b.second.bbt_pages[0]); },
       "lies outside the file"},
      {"version 22", [&] { auto f = base().first; pw::Patch(f, 10, pw::Le16(22)); return f; },
       "unsupported format type"},
      {"version 36", [&] { auto f = base().first; pw::Patch(f, 10, pw::Le16(36)); return f; },
       "unsupported format type"},
      {"root outside file",
       [&] { auto f = base().first; pw::Patch(f, 224, pw::Le64(1ull << 40)); return f; },
       "B-tree page at offset 1099511627776 lies outside the file"},
      {"child points back at its root (cycle)",
       [&] {
         auto b = base();
         // An entry is key, BID and child offset, 8 bytes each, so entry 0's child offset is at
         // +16. The repeated offset is noticed before the page's level is compared, which is why
         // this error is expected and not a level mismatch.
         pw::Patch(b.first, b.second.nbt_root + 16, pw::Le64(b.second.nbt_root));
         return b.first;
       },
       "is reached twice"},
      {"leaf with the wrong level",
       [&] { auto b = base(); b.first[b.second.nbt_pages[0] + 491] = 1; return b.first; },
       "has level 1 where its parent expects 0"},
      {"two entries share one child page",
       [&] {
         auto b = base();
         // Point entry 1 at entry 0's child.
         std::string child = b.first.substr(b.second.nbt_root + 16, 8);
         // Entry 1 starts 24 bytes into the page, and its child offset is 16 bytes further on.
         pw::Patch(b.first, b.second.nbt_root + 24 + 16, child);
         return b.first;
       },
       "is reached twice"},
      {"root level 200",
       [&] { auto b = base(); b.first[b.second.nbt_root + 491] = static_cast<char>(200); return b.first; },
       "deeper than any valid file"},
      {"leaf count beyond page capacity",
       [&] { auto b = base(); b.first[b.second.nbt_pages[0] + 488] = static_cast<char>(200); return b.first; },
       "holds 200 entries, more than the 15 that fit"},
  };
  for (const Case& c : open_cases) {
    SCOPED_TRACE(c.name);
    // The clock covers building the file as well as opening it, so the limit is generous and meant
    // to catch runaway walks, not slowness.
    auto start = std::chrono::steady_clock::now();
    auto r = OpenBytes(c.make());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().Text(), HasSubstr(c.want));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(MalformedTest, TreesAndHeapIdsGiveTheirErrors) {
  struct Case {
    std::string name;
    std::function<uint64_t(pw::PstWriter&)> make;  // returns the node's data BID
    std::string want;
  };
  // Repeated blocks meet two different limits. An internal block may appear once in a tree, so the
  // shared XBLOCK is refused at its second use. A data block may repeat, but the running total is
  // bounded by the file's size: 1,000 references to one 8,000-byte block claim 8,000,000 bytes in
  // a far smaller file.
  std::vector<Case> cases = {
      {"self-referencing XXBLOCK",
       [](pw::PstWriter& w) { uint64_t self = w.PeekInternalBID(); return w.AddXXBlock({self}, 1); },
       "is reached twice"},
      {"fan-out bomb: one XBLOCK under every XXBLOCK entry",
       [](pw::PstWriter& w) {
         uint64_t leaf = w.AddData(Pattern(8000, 1));
         uint64_t x = w.AddXBlock(std::vector<uint64_t>(2, leaf), 16000);
         return w.AddXXBlock(std::vector<uint64_t>(1000, x), 0);
       },
       "is reached twice"},
      {"fan-out bomb: one big block under every XBLOCK entry",
       [](pw::PstWriter& w) {
         uint64_t leaf = w.AddData(Pattern(8000, 1));
         return w.AddXBlock(std::vector<uint64_t>(1000, leaf), 8000000);
       },
       "totals more than the file's"},
      {"XBLOCK count beyond its bytes",
       [](pw::PstWriter& w) {
         uint64_t leaf = w.AddData("abc");
         // Must be called before the block is added: it returns the BID that the next internal
         // block will get.
         uint64_t x = w.PeekInternalBID();
         // Bytes 2 and 3 are the count, 0x1388 = 5,000, while the block has an 8-byte header and
         // room for one 8-byte entry. The explicit length keeps the zero bytes, at which a plain
         // literal would end.
         w.AddInternalBlock(std::string("\x01\x01\x88\x13\0\0\0\0", 8) + pw::Le64(leaf));
         return x;
       },
       "holds 5000 entries, more than its 16 bytes fit"},
      {"missing child", [](pw::PstWriter& w) { return w.AddXBlock({0x7777770}, 3); },
       "blockBTreeNode not found"},
      {"invalid block type",
       [](pw::PstWriter& w) { return w.AddInternalBlock(std::string("\x07\x01\0\0", 4)); },
       "tree contains invalid block type"},
      {"data tree level 3",
       [](pw::PstWriter& w) { return w.AddInternalBlock(std::string("\x01\x03\0\0\0\0\0\0", 8)); },
       "unsupported format type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pw::PstWriter w{pw::Options{}};
    w.AddNode(0x101, c.make(w));
    auto r = OpenBytes(w.Finish());
    // The page trees are sound in these files, so opening succeeds and the defect shows when the
    // data tree is expanded.
    ASSERT_TRUE(r.ok()) << r.status().Text();
    auto start = std::chrono::steady_clock::now();
    auto s = (*r)->NewNodeDataStream(0x101);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.status().Text(), HasSubstr(c.want));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The full check has to report the same damage instead of passing over the node.
    EXPECT_FALSE(pst::CheckAllNodes(**r).ok());
  }

  // Subnode trees.
  pw::PstWriter w{pw::Options{}};
  // The block lists its own BID as its child. No node is added, because GetSubnodeEntries starts
  // from a BID.
  uint64_t self = w.PeekInternalBID();
  w.AddSIBlock({{0x1F, self}});
  // A valid internal block of the wrong kind: an XBLOCK where an SLBLOCK or SIBLOCK belongs.
  uint64_t wrong = w.AddXBlock({}, 0);
  auto r = OpenBytes(w.Finish());
  EXPECT_THAT((*r)->GetSubnodeEntries(self).status().Text(), HasSubstr("is reached twice"));
  EXPECT_TRUE((*r)->GetSubnodeEntries(wrong).status().Is(pst::ErrInvalidSubnodeSignature()));

  // Heap ids.
  ThreeBlockHeap t = MakeHeap(0);
  // Allocation 9 is beyond the two in block 0. The next ids name allocation 0, although numbering
  // starts at 1, and block 5 of a three-block heap.
  EXPECT_THAT(t.reader->ResolveHID(t.heap, 0x00000000 | (9 << 5)).status().Text(),
              HasSubstr("names allocation 9, but heap block 0 holds"));
  EXPECT_THAT(t.reader->ResolveHID(t.heap, 0).status().Text(), HasSubstr("names allocation 0"));
  EXPECT_EQ(t.reader->ResolveHID(t.heap, 0x00050020).status().Text(), "block doesn't exist");
}

TEST(MalformedTest, HeapPageMapAndAllocationOutsideBlock) {
  // The first case moves the page map to 0xFFF0 = 65,520, past the end of the block; the second
  // leaves the map in place and ends allocation 1 at 0x7000 = 28,672, also past the end.
  for (auto [patch_at, value, want] :
       {std::tuple{0, 0xFFF0, "page map at 65520 lies outside"},
        std::tuple{-2, 0x7000, "allocation"}}) {
    SCOPED_TRACE(want);
    pw::PstWriter w{pw::Options{}};
    pw::HeapBuilder h(0xBC, w.max_block_data());
    h.set_root(h.Allocate("abcdef"));
    std::string block = h.Blocks()[0];
    // patch_at 0: the page map offset; -2: the end offset of allocation 1.
    size_t at = patch_at == 0 ? 0 : block.size() + patch_at;
    // Writes the value low byte first, so 0xFFF0 is stored as F0 FF. The block is changed before
    // the writer receives it, so the file is built around the altered bytes.
    block[at] = static_cast<char>(value & 0xFF);
    block[at + 1] = static_cast<char>(value >> 8);
    w.AddNode(0x101, w.AddDataBlock(block));
    auto r = OpenBytes(w.Finish());
    auto s = (*r)->NewNodeDataStream(0x101);
    EXPECT_THAT((*r)->ResolveHID(*s, 0x20).status().Text(), HasSubstr(want));
  }
}

}  // namespace

/*
 * Builds a PST image in memory in two phases. The Add calls assign BIDs, encode data and queue
 * blocks in pending_; no offsets exist yet, so blocks and nodes refer to one another by BID.
 * Finish then lays out the blocks, writes the node tree and the block tree through the same
 * WriteTree, and fills in the header last, because it holds the tree roots, the file size and the
 * next free BIDs.
 */
#include "testing/pstwriter/pstwriter.h"

#include <algorithm>
#include <cstring>

#include "testing/fennick/common/archive/pst/crypt.h"

namespace qcm::testing::pstwriter {
namespace {

namespace pst = ::qcm::testing::fennick::common::archive::pst;

constexpr uint64_t kFirstBlockOffset = 0x4600;  // after the header area and the first map page
constexpr size_t kPage = 512;

// Folds offset xor BID to 16 bits, which ties a block or page to its place: one moved without a
// new signature no longer matches. Offset 0x4800 with BID 0x100000 gives 0x104800, then 0x10 ^
// 0x4800 = 0x4810.
uint16_t Sig(uint64_t ib, uint64_t bid) {
  ib ^= bid;
  return static_cast<uint16_t>((ib >> 16) ^ ib);
}

// Keeps the low `width` bytes of `v`, little-endian, and grows the string with zeros when needed,
// so the block builders need no size up front.
void Put(std::string& s, size_t at, uint64_t v, int width) {
  if (s.size() < at + width) s.resize(at + width, '\0');
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

// The table is built on the first call and kept for the life of the process. Leading zero bytes
// leave the CRC at 0 and empty data gives 0, unlike zlib's crc32.
uint32_t Crc32(std::string_view data) {
  static const auto* table = [] {
    auto* t = new uint32_t[256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::string Le16(uint16_t v) { std::string s; Put(s, 0, v, 2); return s; }
std::string Le32(uint32_t v) { std::string s; Put(s, 0, v, 4); return s; }
std::string Le64(uint64_t v) { std::string s; Put(s, 0, v, 8); return s; }

// `bytes` must not point into `file`, as growing the string may move its storage.
void Patch(std::string& file, uint64_t offset, std::string_view bytes) {
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), '\0');
  std::memcpy(file.data() + offset, bytes.data(), bytes.size());
}

// The CRC stops short of the page trailer, so type, signature and BID are not covered. In Unicode
// it sits before the 8-byte BID, in ANSI after the 4-byte one. The signature is left alone.
void ResealPage(std::string& file, uint64_t offset, bool unicode) {
  size_t crc_len = unicode ? 496 : 500;
  size_t crc_at = unicode ? offset + 500 : offset + 508;
  Put(file, crc_at, Crc32(std::string_view(file).substr(offset, crc_len)), 4);
}

PstWriter::PstWriter(Options o) : opt_(o) {
  if (opt_.version == 0) opt_.version = unicode() ? 23 : 14;
}

uint64_t PstWriter::Store(std::string data, bool internal) {
  // The counter steps by 4 from 4, which leaves the low two bits free; bit 1 marks an internal
  // block. A data block, an internal one and another data block get 4, 10 and 12.
  uint64_t bid = internal ? (next_bid_ | 2) : next_bid_;
  next_bid_ += 4;
  // Data is encoded in place and its BID is an input, so the BID must be settled first; internal
  // blocks stay plain.
  if (!internal) {
    pst::EncodeBlock(opt_.crypt, bid, 0,
                     std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  }
  pending_.push_back({bid, std::move(data)});
  return bid;
}

uint64_t PstWriter::AddDataBlock(std::string_view data) { return Store(std::string(data), false); }
uint64_t PstWriter::AddInternalBlock(std::string bytes) { return Store(std::move(bytes), true); }

uint64_t PstWriter::AddDataBlocks(const std::vector<std::string>& blocks) {
  if (blocks.size() == 1) return AddDataBlock(blocks[0]);
  std::vector<uint64_t> bids;
  uint32_t total = 0;
  for (const std::string& b : blocks) {
    bids.push_back(AddDataBlock(b));
    total += static_cast<uint32_t>(b.size());
  }
  // An 8-byte header, then one BID per child: (8176 - 8) / 8 = 1021 in Unicode, (8180 - 8) / 4 =
  // 2043 in ANSI.
  size_t per_x = (max_block_data() - 8) / (unicode() ? 8 : 4);
  if (opt_.xblock_entries > 0) per_x = std::min(per_x, opt_.xblock_entries);
  if (bids.size() <= per_x) return AddXBlock(bids, total);
  std::vector<uint64_t> xs;
  // With per_x 2, five blocks give XBLOCKs of 2, 2 and 1 children. Each records the byte count of
  // its own part, while the XXBLOCK gets the count of all.
  for (size_t i = 0; i < bids.size(); i += per_x) {
    std::vector<uint64_t> part(bids.begin() + i, bids.begin() + std::min(bids.size(), i + per_x));
    uint32_t part_total = 0;
    for (size_t k = i; k < i + part.size(); ++k) part_total += static_cast<uint32_t>(blocks[k].size());
    xs.push_back(AddXBlock(part, part_total));
  }
  return AddXXBlock(xs, total);
}

uint64_t PstWriter::AddData(std::string_view data, size_t block_size) {
  // The argument wins over the option, and a size too large for one block falls back to the
  // maximum. Ten bytes at size 4 become blocks of 4, 4 and 2; empty data still yields one empty
  // block.
  if (block_size == 0) block_size = opt_.data_block_size;
  if (block_size == 0 || block_size > max_block_data()) block_size = max_block_data();
  if (data.size() <= block_size) return AddDataBlock(data);
  std::vector<std::string> blocks;
  for (size_t i = 0; i < data.size(); i += block_size) {
    blocks.emplace_back(data.substr(i, block_size));
  }
  return AddDataBlocks(blocks);
}

uint64_t PstWriter::AddXBlock(const std::vector<uint64_t>& children, uint32_t total) {
  std::string b;
  Put(b, 0, 1, 1);
  Put(b, 1, 1, 1);
  Put(b, 2, children.size(), 2);
  Put(b, 4, total, 4);
  const int w = unicode() ? 8 : 4;
  for (size_t i = 0; i < children.size(); ++i) Put(b, 8 + i * w, children[i], w);
  return AddInternalBlock(std::move(b));
}

uint64_t PstWriter::AddXXBlock(const std::vector<uint64_t>& children, uint32_t total) {
  uint64_t bid = AddXBlock(children, total);
  // Both levels share one layout, so the level byte is changed in the block just queued. This
  // works because internal blocks are not encoded and their CRC is computed in Finish.
  pending_.back().data[1] = 2;
  return bid;
}

uint64_t PstWriter::AddSLBlock(const std::vector<SubnodeEntry>& entries) {
  std::string b;
  Put(b, 0, 2, 1);
  Put(b, 1, 0, 1);
  Put(b, 2, entries.size(), 2);
  const int w = unicode() ? 8 : 4;
  size_t at = unicode() ? 8 : 4;
  // Pads the 4-byte header to 8 in Unicode, also when no entries follow.
  b.resize(at, '\0');
  for (const SubnodeEntry& e : entries) {
    Put(b, at, e.nid, w);
    Put(b, at + w, e.bid_data, w);
    Put(b, at + 2 * w, e.bid_sub, w);
    at += 3 * w;
  }
  return AddInternalBlock(std::move(b));
}

uint64_t PstWriter::AddSIBlock(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
  std::string b;
  Put(b, 0, 2, 1);
  Put(b, 1, 1, 1);
  Put(b, 2, entries.size(), 2);
  const int w = unicode() ? 8 : 4;
  size_t at = unicode() ? 8 : 4;
  b.resize(at, '\0');
  for (const auto& [nid, bid] : entries) {
    Put(b, at, nid, w);
    Put(b, at + w, bid, w);
    at += 2 * w;
  }
  return AddInternalBlock(std::move(b));
}

uint64_t PstWriter::AddSubnodeTree(std::vector<SubnodeEntry> entries) {
  if (entries.empty()) return 0;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SubnodeEntry& a, const SubnodeEntry& b) { return a.nid < b.nid; });
  // Unicode fits (8176 - 8) / 24 = 340 entries, ANSI (8180 - 4) / 12 = 681.
  size_t cap = (max_block_data() - (unicode() ? 8 : 4)) / (unicode() ? 24 : 12);
  if (opt_.max_subnode_entries > 0) cap = std::min<size_t>(cap, opt_.max_subnode_entries);
  if (entries.size() <= cap) return AddSLBlock(entries);
  std::vector<std::pair<uint64_t, uint64_t>> si;
  for (size_t i = 0; i < entries.size(); i += cap) {
    std::vector<SubnodeEntry> part(entries.begin() + i,
                                   entries.begin() + std::min(entries.size(), i + cap));
    // After the sort the first NID of a part is its lowest, as the SIBLOCK key needs. With cap 2,
    // NIDs 5, 1, 3 become {1, 3} and {5} under keys 1 and 5.
    si.emplace_back(part.front().nid, AddSLBlock(part));
  }
  return AddSIBlock(si);
}

void PstWriter::AddNode(uint64_t nid, uint64_t bid_data, uint64_t bid_sub, uint32_t parent) {
  nodes_.push_back({nid, bid_data, bid_sub, parent});
}

// The entry goes to the block tree alone: no bytes are stored and layout().block_offset does not
// learn of it.
void PstWriter::AddBlockEntry(uint64_t bid, uint64_t offset, uint16_t size) {
  extra_blocks_.push_back({bid, offset, size});
}

std::vector<PstWriter::Block> PstWriter::blocks() const {
  std::vector<Block> all = written_blocks_;
  all.insert(all.end(), extra_blocks_.begin(), extra_blocks_.end());
  // Stable, so a second entry for a BID follows the one for the block really written. Before
  // Finish there are just the extra entries.
  std::stable_sort(all.begin(), all.end(), [](const Block& a, const Block& b) { return a.bid < b.bid; });
  return all;
}

// Writes the leaf pages of one tree, then intermediate levels up to a single
// root; returns the offsets of the root page (one element).
std::vector<uint64_t> PstWriter::WriteTree(std::string& file, bool node_tree, int& levels,
                                           std::vector<uint64_t>& pages) {
  const bool u = unicode();
  const int w = u ? 8 : 4;
  const size_t area = u ? 488 : 496;
  struct Ref {
    uint64_t key, bid, offset;
  };
  // Serialised leaf entries with their keys.
  std::vector<std::pair<uint64_t, std::string>> entries;
  size_t entry_size;
  if (node_tree) {
    entry_size = u ? 32 : 16;
    std::vector<Node> sorted = nodes_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Node& a, const Node& b) { return a.nid < b.nid; });
    nodes_ = sorted;
    for (const Node& n : sorted) {
      std::string e;
      Put(e, 0, n.nid, w);
      Put(e, w, n.bid_data, w);
      Put(e, 2 * w, n.bid_sub, w);
      Put(e, 3 * w, n.parent, 4);
      e.resize(entry_size, '\0');
      entries.emplace_back(n.nid, e);
    }
  } else {
    entry_size = u ? 24 : 12;
    for (const Block& b : blocks()) {
      std::string e;
      Put(e, 0, b.bid, w);
      Put(e, w, b.offset, w);
      Put(e, 2 * w, b.size, 2);
      Put(e, 2 * w + 2, 2, 2);  // reference count
      e.resize(entry_size, '\0');
      entries.emplace_back(b.bid, e);
    }
  }
  auto write_page = [&](const std::vector<std::pair<uint64_t, std::string>>& es, size_t esize,
                        int level, size_t cap) -> Ref {
    std::string page(kPage, '\0');
    for (size_t i = 0; i < es.size(); ++i) std::memcpy(page.data() + i * esize, es[i].second.data(), esize);
    size_t f = area;
    page[f] = static_cast<char>(es.size());
    page[f + 1] = static_cast<char>(cap);
    page[f + 2] = static_cast<char>(esize);
    page[f + 3] = static_cast<char>(level);
    // Next page boundary: 17984 rounds up to 18432, and Patch fills the gap with zeros.
    uint64_t offset = (file.size() + kPage - 1) / kPage * kPage;
    uint64_t bid = next_page_bid_;
    next_page_bid_ += 4;
    size_t t = u ? 496 : 500;
    page[t] = page[t + 1] = static_cast<char>(node_tree ? 0x81 : 0x80);
    Put(page, t + 2, Sig(offset, bid), 2);
    if (u) {
      Put(page, t + 8, bid, 8);
    } else {
      Put(page, t + 4, bid, 4);
    }
    Patch(file, offset, page);
    ResealPage(file, offset, u);
    pages.push_back(offset);
    return {es.empty() ? 0 : es.front().first, bid, offset};
  };
  size_t leaf_cap = area / entry_size;
  size_t cap = leaf_cap;
  if (opt_.max_page_entries > 0) cap = std::min<size_t>(cap, opt_.max_page_entries);
  std::vector<Ref> level_refs;
  // An empty tree still gets one empty leaf with key 0, so there is a root to return.
  for (size_t i = 0; i < entries.size() || (i == 0 && entries.empty()); i += cap) {
    std::vector<std::pair<uint64_t, std::string>> part(
        entries.begin() + std::min(i, entries.size()), entries.begin() + std::min(entries.size(), i + cap));
    level_refs.push_back(write_page(part, entry_size, 0, leaf_cap));
    if (entries.empty()) break;
  }
  levels = 0;
  const size_t branch_size = 3 * w;
  const size_t branch_cap_max = area / branch_size;
  size_t branch_cap = branch_cap_max;
  if (opt_.max_page_entries > 0) branch_cap = std::min<size_t>(branch_cap, opt_.max_page_entries);
  // With one reference per page a level would never get shorter and the loop below would not end.
  if (branch_cap < 2) branch_cap = 2;
  // Each round writes parents over the previous level until one page is left. With a limit of 2,
  // five entries make 3 leaves, 2 pages at level 1 and the root at level 2; a lone leaf is itself
  // the root.
  while (level_refs.size() > 1) {
    ++levels;
    std::vector<Ref> next;
    for (size_t i = 0; i < level_refs.size(); i += branch_cap) {
      std::vector<std::pair<uint64_t, std::string>> part;
      for (size_t k = i; k < std::min(level_refs.size(), i + branch_cap); ++k) {
        std::string e;
        Put(e, 0, level_refs[k].key, w);
        Put(e, w, level_refs[k].bid, w);
        Put(e, 2 * w, level_refs[k].offset, w);
        part.emplace_back(level_refs[k].key, e);
      }
      next.push_back(write_page(part, branch_size, levels, branch_cap_max));
    }
    level_refs = next;
  }
  // The root's file offset, then its page BID; the header needs both.
  return {level_refs[0].offset, level_refs[0].bid};
}

std::string PstWriter::Finish() {
  const bool u = unicode();
  const size_t trailer = u ? 16 : 12;
  std::string file(kFirstBlockOffset, '\0');
  written_blocks_.clear();
  for (const PendingBlock& b : pending_) {
    uint64_t offset = file.size();
    // Data plus trailer, rounded up to 64 bytes, with the trailer at the very end. 100 bytes in
    // Unicode take 128, trailer at 112; a full block of 8176 + 16 or 8180 + 12 takes exactly 8192.
    size_t total = (b.data.size() + trailer + 63) / 64 * 64;
    std::string raw(total, '\0');
    std::memcpy(raw.data(), b.data.data(), b.data.size());
    size_t t = total - trailer;
    Put(raw, t, b.data.size(), 2);
    Put(raw, t + 2, Sig(offset, b.bid), 2);
    // Over the stored, already encoded bytes, without padding.
    uint32_t crc = Crc32(b.data);
    if (u) {
      Put(raw, t + 4, crc, 4);
      Put(raw, t + 8, b.bid, 8);
    } else {
      Put(raw, t + 4, b.bid, 4);
      Put(raw, t + 8, crc, 4);
    }
    file += raw;
    layout_.block_offset[b.bid] = offset;
    written_blocks_.push_back({b.bid, offset, static_cast<uint16_t>(b.data.size())});
  }
  std::vector<uint64_t> nbt = WriteTree(file, true, layout_.nbt_levels, layout_.nbt_pages);
  std::vector<uint64_t> bbt = WriteTree(file, false, layout_.bbt_levels, layout_.bbt_pages);
  layout_.nbt_root = nbt[0];
  layout_.bbt_root = bbt[0];
  file.resize((file.size() + kPage - 1) / kPage * kPage, '\0');

  // Header.
  std::string h(u ? 564 : 512, '\0');
  Put(h, 0, 0x4E444221, 4);  // "!BDN"
  Put(h, 8, 0x4D53, 2);      // "SM"
  Put(h, 10, opt_.version, 2);
  Put(h, 12, 19, 2);
  h[14] = h[15] = 1;
  if (u) {
    // Read after both trees are written, so it lies past the BIDs their pages took.
    Put(h, 32, next_page_bid_, 8);
    Put(h, 40, 1, 4);
    for (int i = 0; i < 32; ++i) Put(h, 44 + 4 * i, 0x400, 4);
    Put(h, 184, file.size(), 8);
    Put(h, 192, kFirstBlockOffset - 0x200, 8);
    Put(h, 216, nbt[1], 8);
    Put(h, 224, nbt[0], 8);
    Put(h, 232, bbt[1], 8);
    Put(h, 240, bbt[0], 8);
    h[512] = static_cast<char>(0x80);
    h[513] = static_cast<char>(opt_.crypt);
    Put(h, 516, next_bid_, 8);
    // CRCs come after the fields they cover. This one spans bytes 8 to 478, the next 8 to 523,
    // which takes in the encoding byte and the next BID.
    Put(h, 4, Crc32(std::string_view(h).substr(8, 471)), 4);
    Put(h, 524, Crc32(std::string_view(h).substr(8, 516)), 4);
  } else {
    Put(h, 24, next_bid_, 4);
    Put(h, 28, next_page_bid_, 4);
    Put(h, 32, 1, 4);
    for (int i = 0; i < 32; ++i) Put(h, 36 + 4 * i, 0x400, 4);
    Put(h, 168, file.size(), 4);
    Put(h, 172, kFirstBlockOffset - 0x200, 4);
    Put(h, 184, nbt[1], 4);
    Put(h, 188, nbt[0], 4);
    Put(h, 192, bbt[1], 4);
    Put(h, 196, bbt[0], 4);
    h[460] = static_cast<char>(0x80);
    h[461] = static_cast<char>(opt_.crypt);
    Put(h, 4, Crc32(std::string_view(h).substr(8, 471)), 4);
  }
  Patch(file, 0, h);
  return file;
}

}  // namespace qcm::testing::pstwriter

/*
 * Turns the bytes of a PST file into two in-memory tables, one of nodes and one of blocks, and
 * answers lookups by id from them. Opening parses the header first, because its version sets the
 * field widths and its root offsets say where the page trees start. Both trees are then walked
 * depth-first into the tables, and sorting comes last, so lookups need a finished open. A failure
 * at one of these steps ends the open with its status, and the caller gets no reader.
 */
#include "testing/fennick/common/archive/pst/reader.h"

#include <algorithm>
#include <unordered_set>

#include "testing/fennick/common/archive/pst/errors.h"
#include "util/gofmt/format.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

constexpr uint32_t kMagic = 0x4E444221;  // "!BDN"
// Signed, so that subtracting it from the size of a file shorter than one page gives a negative
// limit instead of wrapping.
constexpr int64_t kPageSize = 512;
// Deeper than any file of a plausible size needs (20 entries a page at
// level 8 index more blocks than a 2^64-byte file holds).
constexpr int kMaxBTreeLevel = 8;
constexpr uint8_t kPageTypeBBT = 0x80;
constexpr uint8_t kPageTypeNBT = 0x81;

}  // namespace

std::string NIDString(uint64_t nid) {
  return fmt::Sprintf("%b Type: %x, Value: %d", nid, NIDType(nid), NIDValue(nid));
}
std::string BIDString(uint64_t bid) {
  return fmt::Sprintf("Internal: %x, Value: %d", BIDInternal(bid) ? 1 : 0, BIDValue(bid));
}
std::string HIDString(uint32_t hid) {
  return fmt::Sprintf("%b Type: %x, Index: %d, BlockIndex: %d", hid, HIDType(hid), HIDIndex(hid),
                      HIDBlockIndex(hid));
}

// An unlisted version such as 22 maps to kFormatUnknown; ReadHeader refuses that value and
// kFormat4K alike.
FormatType FormatTypeOf(uint16_t version) {
  switch (version) {
    case 14:
    case 15:
      return kFormatANSI;
    case 21:
    case 23:
      return kFormatUnicode;
    case 36:
      return kFormat4K;
    default:
      return kFormatUnknown;
  }
}

template <>
uint64_t LeafTable<NodeEntry>::Key(const NodeEntry& e) { return e.nid; }
template <>
uint64_t LeafTable<BlockEntry>::Key(const BlockEntry& e) { return e.bid; }

// Sorts positions rather than entries, so entries_ keeps page order. std::sort is not stable, so
// equal keys are ordered by position, which First and Last depend on. Ids {5, 3, 5} give sorted_
// {1, 0, 2}, where First(5) is entry 0 and Last(5) is entry 2.
template <typename T>
void LeafTable<T>::Index() {
  sorted_.resize(entries_.size());
  for (size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = static_cast<uint32_t>(i);
  std::sort(sorted_.begin(), sorted_.end(), [this](uint32_t a, uint32_t b) {
    uint64_t ka = Key(entries_[a]), kb = Key(entries_[b]);
    return ka != kb ? ka < kb : a < b;
  });
}

template <typename T>
const T* LeafTable<T>::First(uint64_t id) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                             [this](uint32_t p, uint64_t v) { return Key(entries_[p]) < v; });
  if (it == sorted_.end() || Key(entries_[*it]) != id) return nullptr;
  return &entries_[*it];
}

template <typename T>
const T* LeafTable<T>::Last(uint64_t id) const {
  // upper_bound stops just past the run of equal keys, so a match sits one step back; begin()
  // means the table is empty or its smallest key is already larger.
  auto it = std::upper_bound(sorted_.begin(), sorted_.end(), id,
                             [this](uint64_t v, uint32_t p) { return v < Key(entries_[p]); });
  if (it == sorted_.begin() || Key(entries_[*(it - 1)]) != id) return nullptr;
  return &entries_[*(it - 1)];
}

// The header only declares the lookups, so these instantiations provide them to other source
// files.
template class LeafTable<NodeEntry>;
template class LeafTable<BlockEntry>;

StatusOr<std::unique_ptr<Reader>> Reader::Open(std::shared_ptr<ioutils::SizedReaderAt> file) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Reader> r(new Reader(std::move(file)));
  RETURN_IF_ERROR(r->ReadHeader());
  RETURN_IF_ERROR(r->ReadBTrees());
  return r;
}

StatusOr<std::unique_ptr<Reader>> Reader::OpenFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto f, ioutils::FileReaderAt::Open(path));
  return Open(std::shared_ptr<ioutils::SizedReaderAt>(std::move(f)));
}

uint8_t Reader::GetEncMethod() const {
  return format_ == kFormatUnknown ? 0 : hdr_.crypt_method;
}

Status Reader::ReadHeader() {
  uint8_t base[24];
  RETURN_IF_ERROR(ioutils::ReadFullAt(*file_, base, 0));
  ioutils::LittleEndian le(base);
  hdr_.magic = le.U32();
  le.Skip(4 + 2);  // CRCPartial, MagicClient
  hdr_.version = le.U16();
  hdr_.version_client = le.U16();
  if (hdr_.magic != kMagic) return ErrInvalidHeaderMagic();
  format_ = FormatTypeOf(hdr_.version);
  // Version 36 files use 4096-byte B-tree pages and compressed blocks; read
  // with 512-byte pages they would fail later with a misleading "node not
  // found", so they are refused here.
  if (format_ == kFormatUnknown || format_ == kFormat4K) {
    format_ = kFormatUnknown;
    return ErrUnsupportedFormatType();
  }
  if (format_ == kFormatANSI) {
    uint8_t ext[488];
    RETURN_IF_ERROR(ioutils::ReadFullAt(*file_, ext, 24));
    // Fields are read in file order from byte 24, so the skips must add up: 4 + 4 + 136 bytes put
    // file_eof at byte 168, and nbt_offset lands at 188.
    ioutils::LittleEndian e(ext);
    hdr_.next_bid = e.U32();
    hdr_.next_page = e.U32();
    e.Skip(4 + 128 + 4);  // DWUnique, RGNID, root Reserved
    hdr_.file_eof = e.U32();
    e.Skip(4 + 4 + 4);  // AMapLastOffset, AMapFreeSize, PMapFreeSize
    hdr_.nbt_bid = e.U32();
    hdr_.nbt_offset = e.U32();
    hdr_.bbt_bid = e.U32();
    hdr_.bbt_offset = e.U32();
    hdr_.crypt_method = ext[461 - 24];
  } else {
    uint8_t ext[540];
    RETURN_IF_ERROR(ioutils::ReadFullAt(*file_, ext, 24));
    // With 8-byte fields next_page is at byte 32, file_eof at 184 and nbt_offset at 224. next_bid
    // comes much later, at byte 516, hence the second cursor below.
    ioutils::LittleEndian e(ext);
    e.Skip(8);
    hdr_.next_page = e.U64();
    e.Skip(4 + 128 + 8 + 4);  // DWUnique, RGNID, Unused2, root COrphans
    hdr_.file_eof = e.U64();
    e.Skip(8 + 8 + 8);
    hdr_.nbt_bid = e.U64();
    hdr_.nbt_offset = e.U64();
    hdr_.bbt_bid = e.U64();
    hdr_.bbt_offset = e.U64();
    hdr_.crypt_method = ext[513 - 24];
    ioutils::LittleEndian nb(std::span<const uint8_t>(ext + (516 - 24), 8));
    hdr_.next_bid = nb.U64();
  }
  return Status();
}

Status Reader::ReadBTrees() {
  if (format_ == kFormatUnknown) return ErrUnsupportedFormatType();
  // One set serves both walks, so a page reached from both roots is refused as well.
  std::unordered_set<uint64_t> visited;
  RETURN_IF_ERROR(ReadPage(hdr_.nbt_offset, -1, visited));
  RETURN_IF_ERROR(ReadPage(hdr_.bbt_offset, -1, visited));
  nodes_.Index();
  blocks_.Index();
  return Status();
}

// Reads the page at `offset` and, for an intermediate page, its children,
// appending leaf entries in depth-first order. `expected_level` is -1 for a
// root. `visited` holds the offsets of every page read so far, so
// a page reached twice (a cycle, or a shared child that would multiply the
// work) ends the read.
Status Reader::ReadPage(uint64_t offset, int expected_level, std::unordered_set<uint64_t>& visited) {
  const int64_t size = file_->Size();
  // The unsigned test comes first so that the cast cannot turn a huge offset negative. In a
  // 1,024-byte file offset 512 passes and 513 fails; in a 300-byte file the limit is -212 and even
  // offset 0 fails.
  if (offset > static_cast<uint64_t>(size) || static_cast<int64_t>(offset) > size - kPageSize) {
    return fmt::Errorf("B-tree page at offset %d lies outside the file of %d bytes", offset, size);
  }
  if (!visited.insert(offset).second) {
    return fmt::Errorf("B-tree page at offset %d is reached twice (cycle or shared page)", offset);
  }
  ++pages_read_;

  uint8_t page[kPageSize];
  RETURN_IF_ERROR(ioutils::ReadFullAt(*file_, page, static_cast<int64_t>(offset)));
  const bool wide = unicode();
  // Entry area and footer fill the page: 488 + 24 bytes when wide, 496 + 16 otherwise.
  const uint8_t* footer = page + (wide ? 488 : 496);
  const int count = footer[0];
  const int level = footer[3];
  const uint8_t type = footer[wide ? 8 : 4];
  // Children are held to their parent's level minus one, so limiting the root to level 8 limits
  // the recursion to nine pages deep.
  if (expected_level < 0 && level > kMaxBTreeLevel) {
    return fmt::Errorf("B-tree page at offset %d has level %d, deeper than any valid file", offset,
                       level);
  }
  if (expected_level >= 0 && level != expected_level) {
    return fmt::Errorf("B-tree page at offset %d has level %d where its parent expects %d", offset,
                       level, expected_level);
  }
  const int area = wide ? 488 : 496;
  int entry_size;
  if (level != 0) {
    entry_size = wide ? 24 : 12;
  } else if (type == kPageTypeBBT) {
    entry_size = wide ? 24 : 12;
  } else if (type == kPageTypeNBT) {
    entry_size = wide ? 32 : 16;
  } else {
    return Status();  // a leaf of another type holds nothing we read
  }
  // Without this bound a count byte of up to 255 would carry the parse past the entry area. A wide
  // node leaf fits 488 / 32 = 15 entries, a narrow one 496 / 16 = 31.
  if (count * entry_size > area) {
    return fmt::Errorf("B-tree page at offset %d holds %d entries, more than the %d that fit",
                       offset, count, area / entry_size);
  }
  ioutils::LittleEndian le(std::span<const uint8_t>(page, area));
  if (level != 0) {
    for (int i = 0; i < count; ++i) {
      le.Word(wide);  // key
      le.Word(wide);  // child BID
      uint64_t child = le.Word(wide);
      RETURN_IF_ERROR(ReadPage(child, level - 1, visited));
    }
  } else if (type == kPageTypeBBT) {
    for (int i = 0; i < count; ++i) {
      BlockEntry b;
      b.bid = le.Word(wide);
      b.offset = le.Word(wide);
      b.size = le.U16();
      b.ref_count = le.U16();
      // Completes the 24-byte stride: 8 + 8 + 2 + 2 + 4.
      if (wide) le.Skip(4);
      blocks_.entries_.push_back(b);
    }
  } else {
    for (int i = 0; i < count; ++i) {
      NodeEntry n;
      n.nid = le.Word(wide);
      n.bid_data = le.Word(wide);
      n.bid_sub = le.Word(wide);
      n.nid_parent = le.U32();
      if (wide) le.Skip(4);
      nodes_.entries_.push_back(n);
    }
  }
  // Index stores positions as uint32_t, so the total must stay within that range.
  if (nodes_.entries_.size() + blocks_.entries_.size() > UINT32_MAX) {
    return Status::New("B-trees hold more entries than this reader indexes");
  }
  return Status();
}

const BlockEntry* Reader::GetDataNode(uint64_t nid) const {
  const NodeEntry* n = nodes_.First(nid);
  return n == nullptr ? nullptr : blocks_.First(n->bid_data);
}

const NodeEntry* Reader::GetSubNode(uint64_t bid) const {
  // sorted_ is ordered by nid, so a search by data block has to scan the entries in page order.
  for (const NodeEntry& n : nodes_.entries()) {
    if (n.bid_data == bid) return &n;
  }
  return nullptr;
}

}  // namespace qcm::testing::fennick::common::archive::pst

// Data trees, subnode trees, decoded views of node data and heap ids.
#include <algorithm>
#include <unordered_set>

#include "testing/fennick/common/archive/pst/errors.h"
#include "testing/fennick/common/archive/pst/reader.h"
#include "util/gofmt/format.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

// A data tree is at most an XXBLOCK over XBLOCKs; a subnode tree an SIBLOCK
// over SLBLOCKs. One spare level each keeps odd but finite files readable.
constexpr int kMaxDataTreeDepth = 3;
constexpr int kMaxSubnodeTreeDepth = 4;

// A window of one data block, read from the file and decoded on demand: the
// window's first byte is byte `start` of its block, which keys the decoding
// of position-dependent encodings.
class BlockWindow final : public ioutils::View {
 public:
  // `check_size`, when not 0, is the data size of the whole block, whose
  // checksum is verified on the first read.
  BlockWindow(std::shared_ptr<ioutils::ReaderAt> file, uint64_t offset,
              int64_t size, uint64_t bid, uint8_t method, uint64_t start,
              uint32_t check_size = 0)
      : file_(std::move(file)),
        offset_(offset),
        size_(size),
        bid_(bid),
        method_(method),
        start_(start),
        check_size_(check_size) {}

  // The first read checks the checksum of the whole block, even if the window covers just a part,
  // and clears check_size_ so that later reads skip the work. After a failed check the field stays
  // set, so a retry checks again.
  ioutils::ReadResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off < 0) return {0, Status::New("negative offset")};
    if (check_size_ != 0) {
      auto* sized = dynamic_cast<ioutils::SizedReaderAt*>(file_.get());
      // offset_ already includes start_, so the subtraction gives the block's first byte, where
      // the checksummed range begins. If the file can't tell its size, INT64_MAX leaves the bounds
      // to the read itself.
      Status s =
          VerifyBlock(*file_, sized != nullptr ? sized->Size() : INT64_MAX,
                      bid_, offset_ - start_, check_size_);
      if (!s.ok()) return {0, s};
      check_size_ = 0;
    }
    if (off >= size_) return {0, buf.empty() ? Status() : ioutils::EndOfData()};
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - off));
    ioutils::ReadResult r = file_->ReadAt(buf.first(n), static_cast<int64_t>(offset_) + off);
    // Decoding needs the position in the block, not in the window: byte 10 of a window that starts
    // at 200 is decoded as byte 210. A short read decodes just the r.n bytes that arrived.
    DecodeBlock(method_, bid_, start_ + static_cast<uint64_t>(off), buf.first(r.n));
    if (r.err.ok() && n < buf.size()) r.err = ioutils::EndOfData();
    return r;
  }
  int64_t Size() const override { return size_; }

 private:
  std::shared_ptr<ioutils::ReaderAt> file_;
  uint64_t offset_;
  int64_t size_;
  uint64_t bid_;
  uint8_t method_;
  uint64_t start_;
  uint32_t check_size_;
};

constexpr uint64_t kUnicodeTrailer = 16;

// Space a block takes with padding and its 16-byte trailer, rounded up to 64 bytes. 100 data bytes
// give (100 + 16 + 63) / 64 * 64 = 128, which puts the trailer at byte 112.
uint64_t AlignedBlockSize(uint64_t size) {
  return (size + kUnicodeTrailer + 63) / 64 * 64;
}

// Compares by subtraction, since offset plus size could overflow, and tests the unsigned offset
// first so that a huge one can't turn negative in the cast. For a 100-byte block in a 1000-byte
// file, offset 900 passes and 901 fails.
Status CheckInFile(const BlockEntry& b, int64_t file_size) {
  if (b.offset > static_cast<uint64_t>(file_size) ||
      static_cast<int64_t>(b.offset) > file_size - b.size) {
    return fmt::Errorf("block %#x of %d bytes at offset %d lies outside the file of %d bytes", b.bid,
                       b.size, b.offset, file_size);
  }
  return Status();
}

// `count` comes from the block itself, so a table is measured before its entries are read. Three
// 8-byte entries after an 8-byte header need 32 bytes.
Status CheckFits(const BlockEntry& b, size_t header, size_t count, size_t width) {
  if (header + count * width > b.size) {
    return fmt::Errorf("internal block %#x holds %d entries, more than its %d bytes fit", b.bid,
                       count, b.size);
  }
  return Status();
}

}  // namespace

namespace {

// Reads the `size` data bytes of block `bid` at `offset` into `out`. With
// `verify` the block is read with its trailer in one read and its checksum
// checked before the bytes are kept.
template <typename Bytes>
Status ReadBlockBytes(ioutils::ReaderAt& file, int64_t file_size, uint64_t bid,
                      uint64_t offset, uint32_t size, bool verify,
                      Bytes& out) {
  if (!verify) {
    out.resize(size);
    return ioutils::ReadFullAt(
        file,
        std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()),
        static_cast<int64_t>(offset));
  }
  const uint64_t total = AlignedBlockSize(size);
  if (offset > static_cast<uint64_t>(file_size) ||
      total > static_cast<uint64_t>(file_size) - offset) {
    return fmt::Errorf(
        "block %#x at offset %d: its trailer lies outside the file of %d bytes",
        bid, offset, file_size);
  }
  out.resize(total);
  const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(out.data()),
                                 out.size());
  RETURN_IF_ERROR(
      ioutils::ReadFullAt(file, bytes, static_cast<int64_t>(offset)));
  // The checksum sits 4 bytes into the trailer and covers the data bytes as stored, so it must be
  // compared before any decoding. For 100 data bytes it is read at 128 - 16 + 4 = 116.
  const uint32_t stored = ioutils::Le32(&bytes[total - kUnicodeTrailer + 4]);
  const uint32_t computed = Crc32(bytes.first(size));
  if (stored != computed) {
    return fmt::Errorf(
        "block %#x at offset %d: checksum mismatch (stored %#08x, computed "
        "%#08x)",
        bid, offset, stored, computed);
  }
  // Cuts off padding and trailer. On the error paths above, `out` may still hold unchecked bytes,
  // so callers must not use it after a failure.
  out.resize(size);
  return Status();
}

}  // namespace

Status VerifyBlock(ioutils::ReaderAt& file, int64_t file_size, uint64_t bid,
                   uint64_t offset, uint32_t size) {
  std::vector<uint8_t> bytes;
  return ReadBlockBytes(file, file_size, bid, offset, size, true, bytes);
}

// State shared by one recursive walk. `visited` holds tree blocks, not the data blocks they list,
// so a data block may appear twice in `out` while a tree block reached twice is an error.
// ExpandSubnodes uses `visited` alone and collects its entries elsewhere.
struct Reader::TreeWalk {
  std::unordered_set<uint64_t> visited;
  uint64_t total = 0;
  std::vector<BlockEntry> out;
};

// Tree blocks are used as stored, with no DecodeBlock call. At least 4 bytes are promised because
// callers read the type, the level and a two-byte count without checking again.
StatusOr<std::vector<uint8_t>> Reader::ReadInternalBlock(const BlockEntry& b) const {
  RETURN_IF_ERROR(CheckInFile(b, file_->Size()));
  std::vector<uint8_t> bytes;
  RETURN_IF_ERROR(ReadBlockBytes(*file_, file_->Size(), b.bid, b.offset,
                                 b.size, unicode(), bytes));
  if (bytes.size() < 4) {
    return fmt::Errorf("internal block %#x holds only %d bytes", b.bid, bytes.size());
  }
  return bytes;
}

// Appends the data blocks below `b` depth first, in entry order. That is also the order of their
// bytes in the joined stream, and offsets computed from block sizes rely on it. The root has depth
// 0.
Status Reader::ExpandTree(const BlockEntry& b, int depth, TreeWalk& walk) const {
  if (depth > kMaxDataTreeDepth) {
    return fmt::Errorf("tree at block %#x nests deeper than any valid file", b.bid);
  }
  if (!walk.visited.insert(b.bid).second) {
    return fmt::Errorf("tree block %#x is reached twice (cycle or shared block)", b.bid);
  }
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, ReadInternalBlock(b));
  const bool wide = unicode();
  const uint8_t type = bytes[0], level = bytes[1];
  const size_t count = ioutils::Le16(&bytes[2]);
  auto append = [&](const BlockEntry* e) -> Status {
    if (e == nullptr) return ErrBlockNotFound();
    RETURN_IF_ERROR(CheckInFile(*e, file_->Size()));
    // The running total stops a small tree that names the same large block thousands of times from
    // expanding into far more data than the file holds.
    walk.total += e->size;
    if (walk.total > static_cast<uint64_t>(file_->Size())) {
      return fmt::Errorf("tree under block %#x totals more than the file's %d bytes", b.bid,
                         file_->Size());
    }
    walk.out.push_back(*e);
    return Status();
  };
  if (type == 1) {
    const size_t w = wide ? 8 : 4;
    RETURN_IF_ERROR(CheckFits(b, 8, count, w));
    if (level != 1 && level != 2) return ErrUnsupportedFormatType();
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = &bytes[8 + i * w];
      uint64_t bid = wide ? ioutils::Le64(p) : ioutils::Le32(p);
      if (level == 1) {
        RETURN_IF_ERROR(append(GetBlockNode(bid & ~uint64_t{1})));
      } else {
        const BlockEntry* child = GetBlockNode(bid);
        if (child == nullptr) return ErrBlockNotFound();
        RETURN_IF_ERROR(ExpandTree(*child, depth + 1, walk));
      }
    }
    return Status();
  }
  if (type == 2) {
    const size_t header = wide ? 8 : 4;
    if (level == 0) {
      const size_t w = wide ? 24 : 12;
      RETURN_IF_ERROR(CheckFits(b, header, count, w));
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &bytes[header + i * w] + (wide ? 8 : 4);
        RETURN_IF_ERROR(append(GetBlockNode(wide ? ioutils::Le64(p) : ioutils::Le32(p))));
      }
      return Status();
    }
    if (level == 1) {
      const size_t w = wide ? 16 : 8;
      RETURN_IF_ERROR(CheckFits(b, header, count, w));
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &bytes[header + i * w] + (wide ? 8 : 4);
        const BlockEntry* child = GetBlockNode(wide ? ioutils::Le64(p) : ioutils::Le32(p));
        if (child == nullptr) return ErrBlockNotFound();
        RETURN_IF_ERROR(ExpandTree(*child, depth + 1, walk));
      }
      return Status();
    }
    return ErrUnsupportedFormatType();
  }
  return ErrInvalidBlockType();
}

StatusOr<std::vector<BlockEntry>> Reader::GetBlocks(const BlockEntry& internal) const {
  TreeWalk walk;
  RETURN_IF_ERROR(ExpandTree(internal, 0, walk));
  // The explicit move matters: walk.out is a member of a local variable, which a plain return
  // would copy.
  return std::move(walk.out);
}

// Collects leaf entries from left to right, following child blocks down to level 0. An entry's
// bid_sub is recorded but not descended into, so a nested subnode tree takes another
// GetSubnodeEntries call.
Status Reader::ExpandSubnodes(uint64_t bid, int depth, TreeWalk& walk,
                              std::vector<SLEntry>& out) const {
  const BlockEntry* b = GetBlockNode(bid);
  if (b == nullptr) return ErrNodeNotFound();
  if (depth > kMaxSubnodeTreeDepth) {
    return fmt::Errorf("subnode tree at block %#x nests deeper than any valid file", bid);
  }
  if (!walk.visited.insert(bid).second) {
    return fmt::Errorf("subnode tree block %#x is reached twice (cycle or shared block)", bid);
  }
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, ReadInternalBlock(*b));
  if (bytes[0] != 2) return ErrInvalidSubnodeSignature();
  const bool wide = unicode();
  const size_t header = wide ? 8 : 4;
  const size_t count = ioutils::Le16(&bytes[2]);
  if (bytes[1] == 0) {
    const size_t w = wide ? 24 : 12;
    RETURN_IF_ERROR(CheckFits(*b, header, count, w));
    ioutils::LittleEndian le(std::span<const uint8_t>(bytes).subspan(header));
    for (size_t i = 0; i < count; ++i) {
      SLEntry e;
      e.nid = le.Word(wide);
      e.bid_data = le.Word(wide);
      e.bid_sub = le.Word(wide);
      out.push_back(e);
    }
    return Status();
  }
  const size_t w = wide ? 16 : 8;
  RETURN_IF_ERROR(CheckFits(*b, header, count, w));
  ioutils::LittleEndian le(std::span<const uint8_t>(bytes).subspan(header));
  for (size_t i = 0; i < count; ++i) {
    le.Word(wide);  // NID of the first subnode below
    RETURN_IF_ERROR(ExpandSubnodes(le.Word(wide), depth + 1, walk, out));
  }
  return Status();
}

StatusOr<std::vector<SLEntry>> Reader::GetSubnodeEntries(uint64_t bid) const {
  std::vector<SLEntry> out;
  // A bid of 0 stands for no subnodes, which gives an empty list instead of a failed lookup.
  if (bid == 0) return out;
  TreeWalk walk;
  RETURN_IF_ERROR(ExpandSubnodes(bid, 0, walk, out));
  return out;
}

// Describes the data without reading it. For an internal block the tree blocks are read and the
// data blocks are checked against the file bounds, but a bad data checksum shows up on a later
// read.
StatusOr<HeapOnNodeDataStream> Reader::NewDataStream(const BlockEntry& block) const {
  HeapOnNodeDataStream s;
  s.encryption = GetEncMethod();
  s.rat = file_;
  if (block.internal()) {
    ASSIGN_OR_RETURN(std::vector<BlockEntry> blocks, GetBlocks(block));
    uint64_t total = 0;
    for (const BlockEntry& b : blocks) total += b.size;
    s.size = total;
    s.blocks = std::make_shared<const std::vector<BlockEntry>>(std::move(blocks));
    s.verify = unicode();
    return s;
  }
  RETURN_IF_ERROR(CheckInFile(block, file_->Size()));
  s.verify = unicode();
  s.block_size = block.size;
  s.file_offset = block.offset;
  // NewReadSeeker and ReadStreamCached turn this value back into a bid by shifting it left by 2.
  s.identifier_value = BIDValue(block.bid);
  s.size = block.size;
  return s;
}

StatusOr<HeapOnNodeDataStream> Reader::NewNodeDataStream(uint64_t nid) const {
  const NodeEntry* n = GetNodeNode(nid);
  if (n == nullptr) return ErrNodeNotFound();
  const BlockEntry* b = GetBlockNode(n->bid_data);
  if (b == nullptr) return ErrBlockNotFound();
  return NewDataStream(*b);
}

StatusOr<std::unique_ptr<ioutils::View>> NewReadSeeker(const HeapOnNodeDataStream& s) {
  // A single block needs no joining. The window starts start_offset bytes into it, and the same
  // offset is passed again to key the decoding. The check size is block_size, not s.size, because
  // ResolveHID may have narrowed the stream while the checksum still covers the whole block.
  if (!s.multi_block()) {
    return std::unique_ptr<ioutils::View>(std::make_unique<BlockWindow>(
        s.rat, s.file_offset + static_cast<uint64_t>(s.start_offset),
        static_cast<int64_t>(s.size), s.identifier_value << 2, s.encryption,
        static_cast<uint64_t>(s.start_offset), s.verify ? s.block_size : 0));
  }
  auto joined = std::make_shared<ioutils::MultiSectionReader>();
  for (const BlockEntry& b : *s.blocks) {
    std::shared_ptr<ioutils::SizedReaderAt> window =
        std::make_shared<BlockWindow>(s.rat, b.offset, b.size, b.bid,
                                      s.encryption, 0, s.verify ? b.size : 0);
    RETURN_IF_ERROR(joined->Extend(std::shared_ptr<ioutils::ReaderAt>(window), b.size));
  }
  if (s.start_offset < 0 || static_cast<uint64_t>(s.start_offset) + s.size >
                                static_cast<uint64_t>(joined->Size())) {
    return fmt::Errorf("stream range %d+%d lies beyond its %d bytes of data", s.start_offset, s.size,
                       joined->Size());
  }
  return std::unique_ptr<ioutils::View>(std::make_unique<ioutils::SectionReader>(
      std::move(joined), s.start_offset, static_cast<int64_t>(s.size)));
}

StatusOr<std::string> ReadAll(const HeapOnNodeDataStream& s) {
  ASSIGN_OR_RETURN(std::unique_ptr<ioutils::View> v, NewReadSeeker(s));
  std::string out(static_cast<size_t>(v->Size()), '\0');
  RETURN_IF_ERROR(ioutils::ReadFullAt(
      *v, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), 0));
  return out;
}

// Narrows `heap` to one allocation, keeping its file and block list. A heap block starts with the
// two-byte offset of its page map, which holds a count, two bytes not used here, and a table of
// two-byte offsets. Allocation n runs from table entry n to entry n + 1, counting from 1.
StatusOr<HeapOnNodeDataStream> Reader::ResolveHID(const HeapOnNodeDataStream& heap,
                                                  uint32_t hid) const {
  const uint32_t k = HIDBlockIndex(hid), index = HIDIndex(hid);
  uint64_t base = 0, block_len = heap.size;
  if (heap.multi_block()) {
    if (k >= heap.blocks->size()) return Status::New("block doesn't exist");
    // Offsets inside a heap block are relative to that block, so the sizes of the blocks before it
    // are added. With k = 1 and a first block of 8000 bytes, base is 8000.
    for (uint32_t i = 0; i < k; ++i) base += (*heap.blocks)[i].size;
    block_len = (*heap.blocks)[k].size;
  } else if (k != 0) {
    return Status::New("block doesn't exist");
  }
  ASSIGN_OR_RETURN(std::unique_ptr<ioutils::View> view, NewReadSeeker(heap));
  auto u16 = [&](uint64_t at) -> StatusOr<uint16_t> {
    uint8_t b[2];
    RETURN_IF_ERROR(ioutils::ReadFullAt(*view, b, static_cast<int64_t>(base + at)));
    return ioutils::Le16(b);
  };
  if (block_len < 2) {
    return fmt::Errorf("heap id %#x: heap block %d of %d bytes has no page map", hid, k, block_len);
  }
  ASSIGN_OR_RETURN(uint16_t page_map, u16(0));
  if (page_map + 4u > block_len) {
    return fmt::Errorf("heap id %#x: page map at %d lies outside its %d-byte heap block %d", hid,
                       page_map, block_len, k);
  }
  ASSIGN_OR_RETURN(uint16_t allocations, u16(page_map));
  // With a page map at 200 and index 3, the start is read at 208 and the end at 210, so the block
  // must hold at least 200 + 6 + 6 = 212 bytes.
  if (index == 0 || index > allocations || page_map + 6u + 2u * index > block_len) {
    return fmt::Errorf("heap id %#x names allocation %d, but heap block %d holds %d", hid, index,
                       k, allocations);
  }
  ASSIGN_OR_RETURN(uint16_t start, u16(page_map + 2u + 2u * index));
  ASSIGN_OR_RETURN(uint16_t end, u16(page_map + 4u + 2u * index));
  if (start > end || end > block_len) {
    return fmt::Errorf("heap id %#x: allocation %d..%d lies outside its %d-byte heap block %d", hid,
                       start, end, block_len, k);
  }
  HeapOnNodeDataStream out = heap;
  // The view opened above already begins at the heap's own start, so base and start are relative
  // to it and that start is added back here.
  out.start_offset = heap.start_offset + static_cast<int64_t>(base + start);
  out.size = end - start;
  return out;
}

}  // namespace qcm::testing::fennick::common::archive::pst

namespace qcm::testing::fennick::common::archive::pst {

// Reads the data of each node and of the subnodes listed under it, which also tests checksums
// where the stream asks for verification. Subnode trees one level further down are listed, but
// their data is not read. The walk ends at the first error and then leaves `bytes_read` unchanged.
Status CheckAllNodes(const Reader& r, uint64_t* bytes_read) {
  uint64_t total = 0;
  auto read_data = [&](uint64_t bid) -> Status {
    if (bid == 0) return Status();  // a node without data
    const BlockEntry* b = r.GetBlockNode(bid);
    if (b == nullptr) return ErrBlockNotFound();
    ASSIGN_OR_RETURN(HeapOnNodeDataStream s, r.NewDataStream(*b));
    ASSIGN_OR_RETURN(std::string data, ReadAll(s));
    total += data.size();
    return Status();
  };
  for (const NodeEntry& n : r.nodes().entries()) {
    Status s = read_data(n.bid_data);
    StatusOr<std::vector<SLEntry>> subs = r.GetSubnodeEntries(n.bid_sub);
    if (s.ok()) s = subs.status();
    if (s.ok()) {
      for (const SLEntry& e : *subs) {
        s = read_data(e.bid_data);
        if (s.ok()) s = r.GetSubnodeEntries(e.bid_sub).status();
        if (!s.ok()) break;
      }
    }
    if (!s.ok()) return fmt::Errorf("node %#x: %w", n.nid, s);
  }
  if (bytes_read != nullptr) *bytes_read = total;
  return Status();
}

}  // namespace qcm::testing::fennick::common::archive::pst

namespace qcm::testing::fennick::common::archive::pst {

// Keeps whole decoded blocks with the most recently used in front, so the one dropped at the limit
// has gone unused the longest. Callers share ownership, so a block they hold stays valid after its
// eviction.
StatusOr<std::shared_ptr<const std::string>> Reader::DecodedBlock(const BlockEntry& b) const {
  std::vector<CachedBlock>& cache = cache_.Get();
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].bid == b.bid && cache[i].data->size() == b.size) {
      // Moves the hit to the front and shifts those before it back by one: A, B, C with a hit on C
      // becomes C, A, B.
      std::rotate(cache.begin(), cache.begin() + static_cast<ptrdiff_t>(i),
                  cache.begin() + static_cast<ptrdiff_t>(i) + 1);
      return cache.front().data;
    }
  }
  RETURN_IF_ERROR(CheckInFile(b, file_->Size()));
  std::string data;
  RETURN_IF_ERROR(ReadBlockBytes(*file_, file_->Size(), b.bid, b.offset,
                                 b.size, unicode(), data));
  if (!b.internal()) {
    DecodeBlock(GetEncMethod(), b.bid, 0,
                std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  }
  auto shared = std::make_shared<const std::string>(std::move(data));
  cache.insert(cache.begin(), CachedBlock{b.bid, shared});
  if (cache.size() > kBlockCacheSize) cache.pop_back();
  return shared;
}

StatusOr<std::string> Reader::ReadStreamCached(const HeapOnNodeDataStream& s) const {
  std::vector<BlockEntry> single;
  const std::vector<BlockEntry>* blocks = s.multi_block() ? s.blocks.get() : nullptr;
  if (blocks == nullptr) {
    // A single block named by its offset and index; find its entry for the
    // cache key, else read it directly.
    const BlockEntry* e = GetBlockNode(s.identifier_value << 2);
    // An entry at another offset is not the block this stream describes, so the stream is read
    // directly and bypasses the cache.
    if (e == nullptr || e->offset != s.file_offset) return ReadAll(s);
    single.push_back(*e);
    blocks = &single;
  }
  uint64_t total = 0;
  for (const BlockEntry& b : *blocks) total += b.size;
  if (s.start_offset < 0 || static_cast<uint64_t>(s.start_offset) + s.size > total) {
    return fmt::Errorf("stream range %d+%d lies beyond its %d bytes of data", s.start_offset, s.size,
                       total);
  }
  std::string out;
  out.reserve(s.size);
  uint64_t begin = static_cast<uint64_t>(s.start_offset), end = begin + s.size, at = 0;
  for (const BlockEntry& b : *blocks) {
    uint64_t next = at + b.size;
    // Blocks lie end to end, and those outside the range are not decoded. For three 100-byte
    // blocks and the range 150..250, the first is skipped, the second gives its bytes 50..100 and
    // the third its bytes 0..50.
    if (next > begin && at < end) {
      ASSIGN_OR_RETURN(std::shared_ptr<const std::string> data, DecodedBlock(b));
      uint64_t from = std::max(begin, at) - at, to = std::min(end, next) - at;
      out.append(*data, from, to - from);
    }
    at = next;
    if (at >= end) break;
  }
  return out;
}

}  // namespace qcm::testing::fennick::common::archive::pst

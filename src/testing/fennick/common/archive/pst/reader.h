// Reader: an open PST file's node database. It reads and checks the header,
// loads the node and block B-trees into compact sorted arrays, expands data
// trees (XBLOCK, XXBLOCK) and subnode trees (SLBLOCK, SIBLOCK), and gives
// decoded views of node data.
//
// Every structure read from the file is checked before it is trusted: pages
// and blocks must lie inside the file, entry counts must fit their page or
// block, B-tree levels must descend by one, trees may not revisit a page or
// block, and a stream may not total more bytes than the file holds. A
// malformed file gives an error naming what is wrong, never a crash, a hang
// or an unbounded allocation.
//
// A Reader does not change after Open except for a small cache of decoded
// blocks, which has its own lock, so it may be shared for reading; its views
// read the file positionally and share the file through a shared pointer.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_READER_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_READER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "testing/fennick/common/archive/pst/crypt.h"
#include "testing/fennick/common/archive/pst/ids.h"
#include "testing/fennick/userspacefs/common/ioutils/ioutils.h"
#include "util/sync/per_thread.h"
#include "util/task/status/status.h"

namespace qcm::testing::fennick::common::archive::pst {

namespace ioutils = ::qcm::testing::fennick::userspacefs::common::ioutils;

// The record widths a file uses, chosen by its header version.
enum FormatType : int {
  kFormatUnknown = 0,  // refused: "unsupported format type"
  kFormatANSI = 1,     // versions 14, 15: 32-bit ids and offsets
  kFormatUnicode = 2,  // versions 21, 23: 64-bit ids and offsets
  kFormat4K = 3,       // version 36: 4096-byte pages, refused (see Open)
};

// The format type of a header version.
FormatType FormatTypeOf(uint16_t version);

// The parts of the header the reader uses, widened to 64 bits.
struct Header {
  uint32_t magic = 0;
  uint16_t version = 0;
  uint16_t version_client = 0;
  uint8_t crypt_method = 0;
  uint64_t next_bid = 0;
  uint64_t next_page = 0;
  uint64_t file_eof = 0;
  uint64_t nbt_bid = 0;
  uint64_t nbt_offset = 0;
  uint64_t bbt_bid = 0;
  uint64_t bbt_offset = 0;
};

// A node B-tree leaf entry.
struct NodeEntry {
  uint64_t nid = 0;
  uint64_t bid_data = 0;
  uint64_t bid_sub = 0;  // 0: no subnode tree
  uint32_t nid_parent = 0;
};

// A block B-tree leaf entry: `size` data bytes at `offset`.
struct BlockEntry {
  uint64_t bid = 0;  // as stored, bit 0 included
  uint64_t offset = 0;
  uint16_t size = 0;
  uint16_t ref_count = 0;
  bool internal() const { return BIDInternal(bid); }
};

// A subnode descriptor (an SLBLOCK entry, widened).
struct SLEntry {
  uint64_t nid = 0;
  uint64_t bid_data = 0;
  uint64_t bid_sub = 0;
};

// Leaf entries of one B-tree in page order, with a sorted index for lookups.
template <typename T>
class LeafTable {
 public:
  // All entries in depth-first page order.
  std::span<const T> entries() const { return entries_; }
  // The entry read last with this id (a later duplicate replaces an earlier
  // one), or null.
  const T* Last(uint64_t id) const;
  // The first entry with this id in depth-first page order, or null.
  const T* First(uint64_t id) const;

 private:
  friend class Reader;
  static uint64_t Key(const T& e);
  void Index();
  std::vector<T> entries_;
  std::vector<uint32_t> sorted_;  // positions in entries_, by (key, position)
};

// A readable byte range of node data: one data block, or a window of the
// concatenation of a data tree's blocks.
struct HeapOnNodeDataStream {
  uint8_t encryption = 0;
  std::shared_ptr<ioutils::ReaderAt> rat;
  uint64_t file_offset = 0;  // single-block streams
  int64_t start_offset = 0;
  uint64_t size = 0;
  uint64_t identifier_value = 0;  // BID >> 2 of the single block
  // The data blocks of a data tree, in order; null or empty for one block.
  std::shared_ptr<const std::vector<BlockEntry>> blocks;
  // Unicode files: each block's trailer checksum is verified before its
  // bytes are served. `block_size` is the whole single block's data size.
  bool verify = false;
  uint32_t block_size = 0;

  bool multi_block() const { return blocks != nullptr && !blocks->empty(); }
};

class Reader {
 public:
  // Reads the header and both B-trees of `file`. Errors: the read errors of
  // the file ("EOF", "unexpected EOF"), "format invalid: invalid header
  // magic", "unsupported format type" (also for version 36, whose 4096-byte
  // pages and compressed blocks this reader does not read), and errors naming
  // a malformed B-tree page.
  static StatusOr<std::unique_ptr<Reader>> Open(std::shared_ptr<ioutils::SizedReaderAt> file);
  static StatusOr<std::unique_ptr<Reader>> OpenFile(const std::string& path);

  const Header& header() const { return hdr_; }
  FormatType format_type() const { return format_; }
  bool unicode() const { return format_ != kFormatANSI; }
  // The file's block encoding.
  uint8_t GetEncMethod() const;
  int64_t file_size() const { return file_->Size(); }
  const std::shared_ptr<ioutils::SizedReaderAt>& file() const { return file_; }

  const LeafTable<NodeEntry>& nodes() const { return nodes_; }
  const LeafTable<BlockEntry>& blocks() const { return blocks_; }
  // Number of B-tree pages read (both trees).
  size_t page_count() const { return pages_read_; }

  // Lookups return null when there is no such entry.
  // The node entry read last with this NID.
  const NodeEntry* GetNodeNode(uint64_t nid) const { return nodes_.Last(nid); }
  // The block entry read last with this BID (as stored).
  const BlockEntry* GetBlockNode(uint64_t bid) const { return blocks_.Last(bid); }
  // The block of the first node entry with this NID in depth-first order,
  // itself the first block entry with that BID in depth-first order.
  const BlockEntry* GetDataNode(uint64_t nid) const;
  // The first node entry in depth-first order whose data is `bid`.
  const NodeEntry* GetSubNode(uint64_t bid) const;

  // The data blocks under an internal block (XBLOCK/XXBLOCK, or for a
  // subnode tree the top data block of each subnode), in order. Errors:
  // "blockBTreeNode not found", "tree contains invalid block type",
  // "unsupported format type" (a level this format does not have), and
  // errors naming an oversized count, a repeated block, too deep a tree or a
  // total beyond the file's size.
  StatusOr<std::vector<BlockEntry>> GetBlocks(const BlockEntry& internal) const;

  // All SLBLOCK entries of the subnode tree `bid`, depth-first; empty for 0.
  // Errors: "node not found", "invalid subnode block signature", and errors
  // naming malformed blocks.
  StatusOr<std::vector<SLEntry>> GetSubnodeEntries(uint64_t bid) const;

  // The stream of a node's data block or data tree.
  StatusOr<HeapOnNodeDataStream> NewDataStream(const BlockEntry& block) const;
  // The stream of a node's data, by NID ("node not found",
  // "blockBTreeNode not found").
  StatusOr<HeapOnNodeDataStream> NewNodeDataStream(uint64_t nid) const;

  // The stream of heap allocation `hid` of the heap whose data is `heap`.
  // Errors: "block doesn't exist" (a block index beyond the heap's blocks)
  // and errors naming a page map or allocation outside its block.
  StatusOr<HeapOnNodeDataStream> ResolveHID(const HeapOnNodeDataStream& heap, uint32_t hid) const;

  // The decoded bytes of `stream`, read through a small cache of decoded
  // blocks (heaps are read block by block, often several times in a row).
  StatusOr<std::string> ReadStreamCached(const HeapOnNodeDataStream& stream) const;

 private:
  explicit Reader(std::shared_ptr<ioutils::SizedReaderAt> file) : file_(std::move(file)) {}
  Status ReadHeader();
  Status ReadBTrees();
  Status ReadPage(uint64_t offset, int expected_level, std::unordered_set<uint64_t>& visited);
  StatusOr<std::vector<uint8_t>> ReadInternalBlock(const BlockEntry& b) const;
  struct TreeWalk;
  Status ExpandTree(const BlockEntry& b, int depth, TreeWalk& walk) const;
  Status ExpandSubnodes(uint64_t bid, int depth, TreeWalk& walk, std::vector<SLEntry>& out) const;

  std::shared_ptr<ioutils::SizedReaderAt> file_;
  Header hdr_;
  FormatType format_ = kFormatUnknown;
  LeafTable<NodeEntry> nodes_;
  LeafTable<BlockEntry> blocks_;
  size_t pages_read_ = 0;

  // The last few decoded data blocks, by BID (least recently used last),
  // each thread its own: threads reading different items never wait for
  // each other.
  struct CachedBlock {
    uint64_t bid;
    std::shared_ptr<const std::string> data;
  };
  static constexpr size_t kBlockCacheSize = 16;
  StatusOr<std::shared_ptr<const std::string>> DecodedBlock(const BlockEntry& b) const;
  PerThread<std::vector<CachedBlock>> cache_;
};

// Checks the trailer checksum of the Unicode block `bid` of `size` data
// bytes at `offset`: one read of the block with its trailer. Errors name the
// block: a trailer outside the file, or a checksum mismatch.
Status VerifyBlock(ioutils::ReaderAt& file, int64_t file_size, uint64_t bid,
                   uint64_t offset, uint32_t size);

// A decoded view of `stream`: positions relative to the range's start; the
// bytes are read and decoded on demand, each block checked first when the
// stream asks for it. Errors: a range beyond its blocks, checksum errors.
StatusOr<std::unique_ptr<ioutils::View>> NewReadSeeker(const HeapOnNodeDataStream& stream);

// The whole decoded content of `stream`.
StatusOr<std::string> ReadAll(const HeapOnNodeDataStream& stream);

// Reads every node's data and subnode tree and every subnode's data, for
// checking a file end to end; returns the first error, naming the node.
// `bytes_read`, when given, receives the number of data bytes read.
Status CheckAllNodes(const Reader& r, uint64_t* bytes_read = nullptr);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_READER_H_

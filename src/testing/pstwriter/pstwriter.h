// A writer of small PST files for tests: ANSI and Unicode headers with a
// chosen version and block encoding, data blocks with XBLOCK/XXBLOCK trees,
// SLBLOCK/SIBLOCK subnode trees, and multi-level node and block B-trees with
// correct CRCs and signatures. Structures can be corrupted afterwards with
// Patch and the offsets in Layout.
//
// The writer knows the format independently of the reader in package pst
// (only the substitution tables of the block encodings are shared), and its
// output is cross-checked against independent readers in its tests.
//
// Not thread-safe; one writer makes one file.
#ifndef QCM_TESTING_PSTWRITER_PSTWRITER_H_
#define QCM_TESTING_PSTWRITER_PSTWRITER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qcm::testing::pstwriter {

enum class Format { kANSI, kUnicode };

struct Options {
  Format format = Format::kUnicode;
  uint16_t version = 0;  // 0: 14 for ANSI, 23 for Unicode
  uint8_t crypt = 0;     // 0 none, 1 permute, 2 cyclic
  // Entries per B-tree page; 0 means as many as fit. Small values force
  // multi-level trees.
  int max_page_entries = 0;
  // Entries per SLBLOCK; 0 means as many as fit. Small values force SIBLOCKs.
  int max_subnode_entries = 0;
  // Bytes per data block that AddData uses; 0 means as many as fit.
  size_t data_block_size = 0;
  // Entries per XBLOCK; 0 means as many as fit. With small blocks, small
  // values force XXBLOCKs.
  size_t xblock_entries = 0;
};

struct SubnodeEntry {
  uint64_t nid = 0;
  uint64_t bid_data = 0;
  uint64_t bid_sub = 0;
};

// The MS-PST CRC-32 (reflected 0xEDB88320, initial value 0, no final xor).
uint32_t Crc32(std::string_view data);

class PstWriter {
 public:
  explicit PstWriter(Options o);

  bool unicode() const { return opt_.format == Format::kUnicode; }
  const Options& options() const { return opt_; }
  // The most data bytes one block holds (8176 Unicode, 8180 ANSI).
  size_t max_block_data() const { return unicode() ? 8176 : 8180; }

  // Adds one data block holding `data` (encoded with the file's method) and
  // returns its BID.
  uint64_t AddDataBlock(std::string_view data);
  // Adds `data` as one block when it fits, else as an XBLOCK (or XXBLOCK)
  // tree of blocks of at most `block_size` bytes (0: as large as possible);
  // returns the top BID.
  uint64_t AddData(std::string_view data, size_t block_size = 0);
  // Adds the given blocks (each at most max_block_data()) under one XBLOCK,
  // or XXBLOCK when they do not fit one; a single block is returned as is.
  uint64_t AddDataBlocks(const std::vector<std::string>& blocks);
  // Internal blocks over the given children; `total` is the byte count of
  // all data below (stored, not checked by readers).
  uint64_t AddXBlock(const std::vector<uint64_t>& children, uint32_t total);
  uint64_t AddXXBlock(const std::vector<uint64_t>& children, uint32_t total);
  uint64_t AddSLBlock(const std::vector<SubnodeEntry>& entries);
  // SIBLOCK entries: (NID of the first subnode below, BID of an SLBLOCK).
  uint64_t AddSIBlock(const std::vector<std::pair<uint64_t, uint64_t>>& entries);
  // A subnode tree over `entries` (sorted by NID here): one SLBLOCK, or an
  // SIBLOCK over several. Returns 0 for no entries.
  uint64_t AddSubnodeTree(std::vector<SubnodeEntry> entries);
  // Any bytes as an internal block (for malformed trees).
  uint64_t AddInternalBlock(std::string bytes);
  // Reserves the BID the next AddInternalBlock/AddXBlock/... will get.
  uint64_t PeekInternalBID() const { return next_bid_ | 2; }

  // A node B-tree leaf entry. Duplicates are kept, in the order added.
  void AddNode(uint64_t nid, uint64_t bid_data, uint64_t bid_sub = 0, uint32_t parent = 0);
  // A block B-tree entry for a block that is not in the file (or a second
  // entry for one that is).
  void AddBlockEntry(uint64_t bid, uint64_t offset, uint16_t size);

  // Lays out blocks and B-tree pages, writes the header and returns the file.
  std::string Finish();

  // Where Finish put things (valid after Finish).
  struct Layout {
    uint64_t nbt_root = 0, bbt_root = 0;
    std::vector<uint64_t> nbt_pages, bbt_pages;  // offsets, leaves first
    std::map<uint64_t, uint64_t> block_offset;   // BID -> file offset
    int nbt_levels = 0, bbt_levels = 0;
  };
  const Layout& layout() const { return layout_; }

  // The node and block entries as they will be (or were) written: nodes in
  // NID order (duplicates in the order added), blocks in BID order.
  struct Node {
    uint64_t nid, bid_data, bid_sub;
    uint32_t parent;
  };
  struct Block {
    uint64_t bid;
    uint64_t offset;
    uint16_t size;
  };
  const std::vector<Node>& nodes() const { return nodes_; }
  std::vector<Block> blocks() const;

 private:
  struct PendingBlock {
    uint64_t bid;
    std::string data;  // as stored (already encoded)
  };
  uint64_t Store(std::string data, bool internal);
  std::vector<uint64_t> WriteTree(std::string& file, bool node_tree, int& levels,
                                  std::vector<uint64_t>& pages);

  Options opt_;
  uint64_t next_bid_ = 4;
  uint64_t next_page_bid_ = 0x100000;
  std::vector<PendingBlock> pending_;
  std::vector<Node> nodes_;
  std::vector<Block> extra_blocks_;
  std::vector<Block> written_blocks_;
  Layout layout_;
};

// Overwrites `bytes` at `offset` of `file` (growing it when needed).
void Patch(std::string& file, uint64_t offset, std::string_view bytes);
// Little-endian encodings for patches.
std::string Le16(uint16_t v);
std::string Le32(uint32_t v);
std::string Le64(uint64_t v);
// Recomputes the CRC of the B-tree page at `offset` after a patch.
void ResealPage(std::string& file, uint64_t offset, bool unicode);

}  // namespace qcm::testing::pstwriter

#endif  // QCM_TESTING_PSTWRITER_PSTWRITER_H_

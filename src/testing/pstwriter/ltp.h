// Heap-on-node, property-context and table-context writers for test PST
// files, on top of PstWriter.
#ifndef QCM_TESTING_PSTWRITER_LTP_H_
#define QCM_TESTING_PSTWRITER_LTP_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/pstwriter/pstwriter.h"

namespace qcm::testing::pstwriter {

// Property types.
inline constexpr uint16_t kPtInt16 = 0x0002, kPtInt32 = 0x0003, kPtFloat = 0x0004,
                          kPtError = 0x000A, kPtBool = 0x000B, kPtInt64 = 0x0014,
                          kPtString8 = 0x001E, kPtUnicode = 0x001F, kPtTime = 0x0040,
                          kPtBinary = 0x0102;

// One property: id, type and its stored bytes (little-endian numbers,
// UTF-16LE for kPtUnicode).
struct Prop {
  uint16_t id = 0;
  uint16_t type = 0;
  std::string value;
};

std::string Utf16(std::string_view utf8);
Prop Unicode(uint16_t id, std::string_view utf8);
Prop String8(uint16_t id, std::string bytes);
// kPtUnicode for Unicode files, kPtString8 (bytes as given) for ANSI ones.
Prop Text(const PstWriter& w, uint16_t id, std::string_view utf8);
Prop Int32(uint16_t id, uint32_t v);
Prop Bool(uint16_t id, bool v);
Prop Time(uint16_t id, int64_t filetime);
Prop Binary(uint16_t id, std::string bytes);

// `rtf` as a compressed-RTF value (an "LZFu" stream of literals with its
// end marker and CRC), as stored in property 0x1009.
std::string CompressRTF(std::string_view rtf);

// The most bytes one heap allocation holds; larger values go to subnodes.
inline constexpr size_t kMaxHeapAllocation = 3580;

// A heap-on-node being built: allocations packed into blocks, each with its
// page map.
class HeapBuilder {
 public:
  HeapBuilder(uint8_t client_signature, size_t block_data);
  // Returns the HID of a new allocation holding `bytes`.
  uint32_t Allocate(std::string_view bytes);
  void set_root(uint32_t hid) { root_ = hid; }
  // The heap's blocks, ready for PstWriter::AddDataBlocks.
  std::vector<std::string> Blocks() const;

 private:
  struct Block {
    std::vector<std::string> allocations;
    size_t used = 0;
  };
  size_t HeaderSize(size_t index) const;
  uint8_t sig_;
  size_t block_data_;
  uint32_t root_ = 0;
  std::vector<Block> blocks_;
};

// The node being written: its subnodes and the next free subnode index.
struct NodeContext {
  PstWriter* w;
  std::vector<SubnodeEntry> subnodes;
  uint32_t next_index = 0x100;
  // Property id -> the HNID written for it instead of its value (a value
  // already stored, such as a shared data tree).
  std::map<uint16_t, uint32_t> preset_values = {};
  // Stores `data` as a subnode of type 0x1F and returns its NID.
  uint32_t AddValueSubnode(std::string_view data);
};

// Writes a property context holding `props` (sorted by id here); values
// larger than a heap allocation go to subnodes of `node`. Returns the BID
// of the context's data.
uint64_t WritePropertyContext(NodeContext& node, std::vector<Prop> props);

struct Column {
  uint16_t id = 0;
  uint16_t type = 0;
  uint8_t size = 4;  // 1, 2, 4 or 8 bytes in the row
};

struct TableOptions {
  // Put the row matrix in a subnode even when it fits a heap allocation.
  bool row_matrix_in_subnode = false;
};

// Writes a table context with `columns` (0x67F2 and 0x67F3 are added when
// missing) and `rows`, each a list of the row's present cells; a row's
// 0x67F2 cell is its row id. Returns the BID of the table's data.
uint64_t WriteTableContext(NodeContext& node, std::vector<Column> columns,
                           const std::vector<std::vector<Prop>>& rows, TableOptions o = {});

}  // namespace qcm::testing::pstwriter

#endif  // QCM_TESTING_PSTWRITER_LTP_H_

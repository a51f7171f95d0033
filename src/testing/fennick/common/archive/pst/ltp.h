// Heap-on-node, property contexts and table contexts: the lists of property
// values (ContextItem) that every PST object and table is made of.
//
// A context read loads its heap's decoded bytes once and resolves every heap
// id in memory; every count, size and offset read from the file is checked
// against the allocation or row it must lie in. Values kept in subnodes are
// left for GetPropBytes / GetPropItemReadSeeker.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_LTP_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_LTP_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fennick/common/archive/pst/reader.h"
#include "testing/fennick/common/archive/pst/timeutil.h"

namespace qcm::testing::fennick::common::archive::pst {

// Property type codes.
using PropertyType = uint16_t;
inline constexpr PropertyType kPropNull = 0x0001, kPropInt16 = 0x0002, kPropInt32 = 0x0003,
                              kPropFloat32 = 0x0004, kPropFloat64 = 0x0005,
                              kPropCurrency = 0x0006, kPropFloatTime = 0x0007,
                              kPropErrorCode = 0x000A, kPropBool = 0x000B, kPropObject = 0x000D,
                              kPropInt64 = 0x0014, kPropString8 = 0x001E, kPropString = 0x001F,
                              kPropTime = 0x0040, kPropGUID = 0x0048, kPropBinary = 0x0102;
// The type's name ("string", "int32" ...), "UNKNOWN" for codes without one.
std::string PropertyTypeString(PropertyType t);

// One property value of a property context, or one cell of a table row.
struct ContextItem {
  PropertyType property_type = 0;
  uint16_t property_id = 0;
  // The value itself for small fixed-size types, else its heap id or
  // subnode NID.
  uint32_t value_hnid = 0;
  // The value lives in a subnode (or a heap reference that failed to
  // resolve): fetch it through GetPropBytes with the owner's subnodes.
  bool external = false;
  std::string data;
};
using Row = std::vector<ContextItem>;

struct HeapOnNodeHeader {
  uint16_t page_map_offset = 0;
  uint8_t block_signature = 0;
  uint8_t client_signature = 0;  // 0xBC property context, 0x7C table context
  uint32_t hid_root = 0;
  uint32_t fill_level = 0;
};

// A heap-on-node: its header and the stream of its data.
struct HeapOnNode {
  HeapOnNodeHeader header;
  BlockEntry block;
  HeapOnNodeDataStream stream;
};

// The heap of a node's data block (or data tree).
StatusOr<HeapOnNode> NewHeapOnNodeFromNode(const Reader& r, const BlockEntry& block);
// The heap of a subnode: its data block, else the data of the top-level node
// with the subnode's NID; "node not found" when neither exists.
StatusOr<HeapOnNode> NewHeapOnNodeFromSubnode(const Reader& r, const SLEntry& subnode);

// The stream an HNID names in heap `hn`: empty for 0; a subnode of
// `subnodes` with that NID; for NID type 0x1F the node's own subnode data;
// otherwise a heap allocation.
StatusOr<HeapOnNodeDataStream> NewHeapOnNodeDataStreamFromHNID(const Reader& r, uint32_t hnid,
                                                               const HeapOnNode& hn,
                                                               std::span<const SLEntry> subnodes);

// The items of a property context in record order. Errors: "invalid table
// type for property context", malformed record arrays, read errors.
StatusOr<std::vector<ContextItem>> GetPropertyContext(const Reader& r, const HeapOnNode& hn);
StatusOr<std::vector<ContextItem>> GetPropertyContextFromBlockID(const Reader& r, uint64_t bid);

// The rows of a table context; each row holds the present cells from the
// last column whose id is `first_property` (0xFFFF: every column) onwards.
// Errors: "invalid table type, must be table context", "unsupported column
// data size", malformed descriptors, rows or cells, read errors.
StatusOr<std::vector<Row>> GetTableContext(const Reader& r, const HeapOnNode& hn,
                                           std::span<const SLEntry> subnodes,
                                           uint16_t first_property = 0xFFFF);
// The table context held in subnode `nid` of `subnodes` ("failed to find
// subnode leaf block entry" when absent), read with its own subnodes.
StatusOr<std::vector<Row>> GetTableContextFromSubnodeID(const Reader& r,
                                                        std::span<const SLEntry> subnodes,
                                                        uint64_t nid);

// The first item with `id`, or null.
const ContextItem* FindItem(std::span<const ContextItem> items, uint16_t id);
// The bytes of the first item with `id` ("could not find property entry");
// an external value is read from its subnode ("failed to find subnode leaf
// block entry").
StatusOr<std::string> GetPropBytes(const Reader& r, std::span<const ContextItem> items,
                                   std::span<const SLEntry> subnodes, uint16_t id);
// Reads the external value of `item` into its `data` (no longer external),
// so that later reads need not touch the file; true when it did. A value
// larger than `max_bytes`, or one that cannot be read, is left as it is:
// reading it later meets the same error.
bool LoadExternalValue(const Reader& r, ContextItem& item, std::span<const SLEntry> subnodes,
                       uint64_t max_bytes);
// A readable view of an item's value.
StatusOr<std::unique_ptr<ioutils::View>> GetPropItemReadSeeker(const Reader& r,
                                                               const ContextItem& item,
                                                               std::span<const SLEntry> subnodes);
// The FILETIME of the first item with `id`; the zero time when absent or
// shorter than 8 bytes.
Time GetDate(std::span<const ContextItem> items, uint16_t id);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_LTP_H_

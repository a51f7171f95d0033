/*
 * Reads the PST layer above raw blocks: opens the heap held in a node or subnode, finds
 * allocations in it by id, and decodes property and table contexts into lists of items. Opening a
 * heap reads only its 12-byte header; a context read then loads the whole heap once and resolves
 * ids against that copy. An item's value ends up in value_hnid, in data, or is marked external, to
 * be fetched later through the subnode entries. The heap values copied for one context may not
 * together exceed the file's size.
 */
#include "testing/fennick/common/archive/pst/ltp.h"

#include <algorithm>
#include <cstring>

#include "testing/fennick/common/archive/pst/errors.h"
#include "util/gofmt/format.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

// A heap's decoded bytes, loaded once per context read, with the extent of
// each heap block.
struct LoadedHeap {
  // The heap blocks back to back. Views returned by Alloc point into this string and are valid
  // only while it lives unchanged.
  std::string data;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // start, length

  // The bytes of allocation `hid`, checked against the page map and block.
  StatusOr<std::string_view> Alloc(uint32_t hid) const {
    // For example, hid 0x10040 names allocation 2 (0x40 >> 5) of heap block 1. The type bits are
    // not checked here.
    const uint32_t k = HIDBlockIndex(hid), index = HIDIndex(hid);
    if (k >= blocks.size()) return Status::New("block doesn't exist");
    const auto [base, len] = blocks[k];
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + base;
    if (len < 2) {
      return fmt::Errorf("heap id %#x: heap block %d of %d bytes has no page map", hid, k, len);
    }
    // A heap block's first two bytes give the offset of its page map, which opens with 4 bytes,
    // the allocation count being the first two.
    const uint16_t page_map = ioutils::Le16(p);
    if (page_map + 4u > len) {
      return fmt::Errorf("heap id %#x: page map at %d lies outside its %d-byte heap block %d", hid,
                         page_map, len, k);
    }
    const uint16_t allocations = ioutils::Le16(p + page_map);
    // Indexes are 1-based, and the end offset of allocation `index` finishes at page_map + 6 + 2 *
    // index. With the map at 100, allocation 1 has its start at 104 and its end at 106, so the
    // block must reach 108.
    if (index == 0 || index > allocations || page_map + 6u + 2u * index > len) {
      return fmt::Errorf("heap id %#x names allocation %d, but heap block %d holds %d", hid, index,
                         k, allocations);
    }
    // Neighbouring allocations share an offset: the end of one is the start of the next. Equal
    // offsets give an empty value, not an error.
    const uint16_t start = ioutils::Le16(p + page_map + 2 + 2 * index);
    const uint16_t end = ioutils::Le16(p + page_map + 4 + 2 * index);
    if (start > end || end > len) {
      return fmt::Errorf("heap id %#x: allocation %d..%d lies outside its %d-byte heap block %d",
                         hid, start, end, len, k);
    }
    return std::string_view(data).substr(base + start, end - start);
  }
};

StatusOr<LoadedHeap> Load(const Reader& r, const HeapOnNode& hn) {
  LoadedHeap h;
  ASSIGN_OR_RETURN(h.data, r.ReadStreamCached(hn.stream));
  // A heap id's block index counts through this list, and offsets in a page map are relative to
  // their own block. Blocks of 8176 and 500 bytes start at 0 and 8176.
  if (hn.stream.multi_block()) {
    uint64_t at = 0;
    for (const BlockEntry& b : *hn.stream.blocks) {
      h.blocks.emplace_back(at, b.size);
      at += b.size;
    }
  } else {
    h.blocks.emplace_back(0, h.data.size());
  }
  return h;
}

const SLEntry* FindSubnode(std::span<const SLEntry> subnodes, uint64_t nid) {
  for (const SLEntry& e : subnodes) {
    // References stored in a heap are 32 bits wide while entry ids are 64, so only the low halves
    // are compared. The first match wins, and the result points into the caller's span.
    if (static_cast<uint32_t>(e.nid) == static_cast<uint32_t>(nid)) return &e;
  }
  return nullptr;
}

StatusOr<HeapOnNodeDataStream> SubnodeStream(const Reader& r, const SLEntry& e) {
  const BlockEntry* b = r.GetBlockNode(e.bid_data);
  if (b == nullptr) b = r.GetDataNode(e.nid);
  if (b == nullptr) return ErrNodeNotFound();
  return r.NewDataStream(*b);
}

// The value an HNID names, read whole: a subnode of `subnodes`, the node's
// own subnode data (type 0x1F), or a heap allocation.
StatusOr<std::string> ResolveValue(const Reader& r, uint32_t hnid, const HeapOnNode& hn,
                                   const LoadedHeap& heap, std::span<const SLEntry> subnodes) {
  // A zero reference means no value and reads as empty; it must not reach Alloc, which rejects
  // index 0.
  if (hnid == 0) return std::string();
  // Subnodes are tried before the type bits are looked at, so an entry with a matching id wins
  // over a heap allocation.
  if (const SLEntry* e = FindSubnode(subnodes, hnid)) {
    ASSIGN_OR_RETURN(HeapOnNodeDataStream s, SubnodeStream(r, *e));
    return r.ReadStreamCached(s);
  }
  // If the heap's own block has no such node either, the id falls through to the heap lookup,
  // which then decides between value and error.
  if ((hnid & 0x1F) == 0x1F) {
    if (const NodeEntry* n = r.GetSubNode(hn.block.bid)) {
      const BlockEntry* b = r.GetBlockNode(n->bid_sub);
      if (b == nullptr) {
        return fmt::Errorf("heap reference %#x: node %#x has no subnode block", hnid, n->nid);
      }
      ASSIGN_OR_RETURN(HeapOnNodeDataStream s, r.NewDataStream(*b));
      return r.ReadStreamCached(s);
    }
  }
  ASSIGN_OR_RETURN(std::string_view v, heap.Alloc(hnid));
  return std::string(v);
}

// Types whose 4-byte value sits in place of a heap reference.
bool InlineFourByte(PropertyType t) {
  // Without this test an int32 cell holding 64 would be taken for heap id 0x40 and replaced by the
  // bytes of allocation 2.
  return t == kPropInt32 || t == kPropFloat32 || t == kPropErrorCode;
}

}  // namespace

// Codes with 0x1000 set are the multi-valued forms, such as 0x1003 over int32 0x0003. A code not
// listed gives "UNKNOWN".
std::string PropertyTypeString(PropertyType t) {
  switch (t) {
    case 0x0001: return "null";
    case 0x001F: return "string";
    case 0x0002: return "int16";
    case 0x0003: return "int32";
    case 0x0014: return "int64";
    case 0x0004: return "float32";
    case 0x0005: return "float64";
    case 0x0006: return "currency";
    case 0x0040: return "time";
    case 0x0007: return "floatingtime";
    case 0x0048: return "GUID";
    case 0x000A: return "error code";
    case 0x000B: return "bool";
    case 0x00FB: return "server id";
    case 0x000D: return "object";
    case 0x0102: return "binary";
    case 0x00FD: return "restriction";
    case 0x00FE: return "rule action";
    case 0x101F: return "multi string";
    case 0x1002: return "multi int16";
    case 0x1003: return "multi int32";
    case 0x1004: return "multi float32";
    case 0x1005: return "multi float64";
    case 0x1006: return "multi currency";
    case 0x1007: return "multi floattime";
    case 0x1014: return "multi int64";
    case 0x101E: return "multi string8";
    case 0x1040: return "multi time";
    case 0x1048: return "multi GUID";
    case 0x1102: return "multi binary";
    default: return "UNKNOWN";
  }
}

StatusOr<HeapOnNode> NewHeapOnNodeFromNode(const Reader& r, const BlockEntry& block) {
  HeapOnNode hn;
  hn.block = block;
  ASSIGN_OR_RETURN(hn.stream, r.NewDataStream(block));
  uint8_t h[12];
  if (hn.stream.size >= sizeof h) {
    // Through the block cache: the context read that follows finds the
    // block there instead of reading it again.
    HeapOnNodeDataStream head = hn.stream;
    // Only the copy is cut to 12 bytes; hn.stream keeps its full size for the later load.
    head.size = sizeof h;
    ASSIGN_OR_RETURN(std::string bytes, r.ReadStreamCached(head));
    std::memcpy(h, bytes.data(), sizeof h);
  } else {
    // A stream shorter than the header goes to ReadFullAt, and an error from it becomes the
    // result.
    ASSIGN_OR_RETURN(std::unique_ptr<ioutils::View> v,
                     NewReadSeeker(hn.stream));
    RETURN_IF_ERROR(ioutils::ReadFullAt(*v, h, 0));
  }
  // The reads consume 2 + 1 + 1 + 4 + 4 = 12 bytes in sequence, so their order is the file layout.
  ioutils::LittleEndian le(h);
  hn.header.page_map_offset = le.U16();
  hn.header.block_signature = le.U8();
  hn.header.client_signature = le.U8();
  hn.header.hid_root = le.U32();
  hn.header.fill_level = le.U32();
  return hn;
}

StatusOr<HeapOnNode> NewHeapOnNodeFromSubnode(const Reader& r, const SLEntry& subnode) {
  const BlockEntry* b = r.GetBlockNode(subnode.bid_data);
  if (b == nullptr) b = r.GetDataNode(subnode.nid);
  if (b == nullptr) return ErrNodeNotFound();
  return NewHeapOnNodeFromNode(r, *b);
}

// The stream counterpart of ResolveValue: it tries the same sources in the same order but reads no
// value, and it leaves heap ids to the reader, since no loaded heap is at hand. A change to the
// lookup order belongs in both.
StatusOr<HeapOnNodeDataStream> NewHeapOnNodeDataStreamFromHNID(const Reader& r, uint32_t hnid,
                                                               const HeapOnNode& hn,
                                                               std::span<const SLEntry> subnodes) {
  if (hnid == 0) {
    HeapOnNodeDataStream empty = hn.stream;
    empty.size = 0;
    empty.start_offset = 0;
    return empty;
  }
  if (const SLEntry* e = FindSubnode(subnodes, hnid)) return SubnodeStream(r, *e);
  if ((hnid & 0x1F) == 0x1F) {
    if (const NodeEntry* n = r.GetSubNode(hn.block.bid)) {
      const BlockEntry* b = r.GetBlockNode(n->bid_sub);
      if (b == nullptr) {
        return fmt::Errorf("heap reference %#x: node %#x has no subnode block", hnid, n->nid);
      }
      return r.NewDataStream(*b);
    }
  }
  return r.ResolveHID(hn.stream, hnid);
}

StatusOr<std::vector<ContextItem>> GetPropertyContext(const Reader& r, const HeapOnNode& hn) {
  if (hn.header.client_signature != 0xBC) return ErrInvalidPCType();
  ASSIGN_OR_RETURN(LoadedHeap heap, Load(r, hn));
  // The root allocation is a small header: byte 1 is the key size, byte 2 the data size, and bytes
  // 4-7 the heap id of the records.
  ASSIGN_OR_RETURN(std::string_view bth, heap.Alloc(hn.header.hid_root));
  if (bth.size() < 8) {
    return fmt::Errorf("property context: BTH header of %d bytes is shorter than 8", bth.size());
  }
  const uint8_t* bp = reinterpret_cast<const uint8_t*>(bth.data());
  const size_t record_size = size_t{bp[1]} + bp[2];
  const uint32_t records_hid = ioutils::Le32(bp + 4);
  std::vector<ContextItem> items;
  // Checked before the record size, so an empty context is accepted whatever sizes its header
  // gives.
  if (records_hid == 0) return items;
  // Each record is read up to its eighth byte: id, type, then the 4-byte value or reference.
  // Longer records are accepted and their extra bytes skipped.
  if (record_size < 8) {
    return fmt::Errorf("property context: records of %d bytes are shorter than 8", record_size);
  }
  ASSIGN_OR_RETURN(std::string_view records, heap.Alloc(records_hid));
  // A trailing partial record is dropped by the division.
  const size_t count = records.size() / record_size;
  items.reserve(count);
  // Values of a valid context are distinct allocations, so together they
  // never exceed the file; records that all name one large allocation must
  // not multiply it.
  uint64_t budget = static_cast<uint64_t>(r.file_size());
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(records.data()) + i * record_size;
    ContextItem item;
    item.property_id = ioutils::Le16(p);
    item.property_type = ioutils::Le16(p + 2);
    item.value_hnid = ioutils::Le32(p + 4);
    switch (item.property_type) {
      case kPropNull:
      case kPropInt32:
      case kPropFloat32:
      case kPropErrorCode:
        break;
      case kPropInt16:
        // Only the low two bytes belong to the value, so the rest of the field is cleared; a bool
        // below keeps one byte.
        item.value_hnid &= 0xFFFF;
        break;
      case kPropBool:
        item.value_hnid &= 0xFF;
        break;
      default:
        if (item.value_hnid == 0) break;
        // This function is not given the subnode entries, so it can only mark such a value for a
        // later fetch.
        if ((item.value_hnid & 0x1F) == 0x1F) {
          item.external = true;
          break;
        }
        // A reference that fails in the heap does not fail the context. The item becomes external,
        // and any error surfaces only when that value is fetched.
        if (StatusOr<std::string_view> v = heap.Alloc(item.value_hnid); v.ok()) {
          // In a file of 1,000,000 bytes, 125 records naming one 8000-byte allocation use up the
          // budget and the 126th fails.
          if (v->size() > budget) {
            return fmt::Errorf("property context decodes to more bytes than the file's %d",
                               r.file_size());
          }
          budget -= v->size();
          item.data = std::string(*v);
        } else {
          item.external = true;
        }
    }
    items.push_back(std::move(item));
  }
  return items;
}

StatusOr<std::vector<ContextItem>> GetPropertyContextFromBlockID(const Reader& r, uint64_t bid) {
  const BlockEntry* b = r.GetBlockNode(bid);
  if (b == nullptr) return ErrNodeNotFound();
  ASSIGN_OR_RETURN(HeapOnNode hn, NewHeapOnNodeFromNode(r, *b));
  return GetPropertyContext(r, hn);
}

namespace {

// One column as the header describes it. `offset` and `size` place its cell in the row, and `bit`
// is its position in the bitmap at the row's end.
struct ColumnDescriptor {
  PropertyType type;
  uint16_t id;
  uint16_t offset;
  uint8_t size;
  uint8_t bit;
};

}  // namespace

// Columns listed before the one whose id is `first_property` are left out of the rows. If no
// column has that id, the rows start at the first column; if several have it, the last of them
// counts.
StatusOr<std::vector<Row>> GetTableContext(const Reader& r, const HeapOnNode& hn,
                                           std::span<const SLEntry> subnodes,
                                           uint16_t first_property) {
  if (hn.header.client_signature != 0x7C) return ErrInvalidTCType();
  ASSIGN_OR_RETURN(LoadedHeap heap, Load(r, hn));
  StatusOr<std::string> info_or = ResolveValue(r, hn.header.hid_root, hn, heap, subnodes);
  if (!info_or.ok()) return info_or.status();
  const std::string& info = *info_or;
  if (info.size() < 22) {
    return fmt::Errorf("table context: header of %d bytes is shorter than 22", info.size());
  }
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(info.data());
  const size_t column_count = ip[1];
  const size_t row_size = ioutils::Le16(ip + 8);
  const uint32_t rows_hnid = ioutils::Le32(ip + 14);
  // The fixed part takes 22 bytes and each column 8, so 3 columns need 46.
  if (22 + 8 * column_count > info.size()) {
    return fmt::Errorf("table context: %d column descriptors run past its %d-byte header",
                       column_count, info.size());
  }
  const size_t bitmap_len = (column_count + 7) / 8;
  std::vector<ColumnDescriptor> columns(column_count);
  size_t first = 0;
  for (size_t i = 0; i < column_count; ++i) {
    const uint8_t* p = ip + 22 + 8 * i;
    columns[i] = {ioutils::Le16(p), ioutils::Le16(p + 2), ioutils::Le16(p + 4), p[6], p[7]};
    if (columns[i].id == first_property) first = i;
  }
  ASSIGN_OR_RETURN(std::string matrix, ResolveValue(r, rows_hnid, hn, heap, subnodes));
  std::vector<Row> rows;
  // A table without rows returns here, before its row size is judged.
  if (matrix.empty()) return rows;
  // This guards the division by row_size and the unsigned subtraction row_size - bitmap_len
  // further down.
  if (row_size < bitmap_len || row_size == 0) {
    return fmt::Errorf("table context: rows of %d bytes cannot hold a %d-byte cell bitmap", row_size,
                       bitmap_len);
  }
  // Checked once for the columns before any row is read, since the row loop indexes cells and
  // bitmap bytes without testing again. A cell must end before the bitmap begins.
  for (const ColumnDescriptor& c : columns) {
    if (c.bit / 8u >= bitmap_len) {
      return fmt::Errorf("table context: column %#x has existence bit %d beyond its %d-byte bitmap",
                         c.id, c.bit, bitmap_len);
    }
    if (size_t{c.offset} + c.size > row_size - bitmap_len) {
      return fmt::Errorf("table context: column %#x cell at %d+%d lies outside the %d-byte row",
                         c.id, c.offset, c.size, row_size);
    }
  }
  // Cells of a valid row never overlap; overlapping ones would let a small
  // row yield many items.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const ColumnDescriptor& c : columns) spans.emplace_back(c.offset, size_t{c.offset} + c.size);
  // Once sorted by start, comparing neighbours is enough to find an overlap. Cells that merely
  // touch, such as 0-4 and 4-8, pass.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) {
      return fmt::Errorf("table context: cells at %d and %d overlap", spans[i - 1].first,
                         spans[i].first);
    }
  }
  const size_t block_space = r.format_type() == kFormatANSI ? 8180
                             : r.format_type() == kFormat4K ? 65520
                                                            : 8176;
  // Rows do not straddle blocks. With 100-byte rows and 8176 usable bytes, a block holds 81 rows
  // and its last 76 bytes are unused.
  const size_t per_block = block_space / row_size;
  if (per_block == 0) {
    return fmt::Errorf("table context: rows of %d bytes do not fit a block", row_size);
  }
  const size_t m = matrix.size();
  // Full blocks plus the rows of the last, partial one: at 100 bytes a row, a 10176-byte matrix
  // has 81 + 20 = 101 rows.
  const size_t row_count = per_block * (m / block_space) + (m % block_space) / row_size;
  rows.reserve(row_count);
  // As for property contexts: cell values together never exceed the file.
  uint64_t budget = static_cast<uint64_t>(r.file_size());
  for (size_t j = 0; j < row_count; ++j) {
    // Skips the unused tail of each block, so row 81 of that example starts at 8176 and not at
    // 8100.
    const size_t at = (j / per_block) * block_space + (j % per_block) * row_size;
    const uint8_t* row = reinterpret_cast<const uint8_t*>(matrix.data()) + at;
    const uint8_t* bitmap = row + row_size - bitmap_len;
    Row out;
    for (size_t c = first; c < column_count; ++c) {
      const ColumnDescriptor& col = columns[c];
      // Bits count from the top of each byte: bit 0 is 0x80 of byte 0 and bit 9 is 0x40 of byte 1.
      // Absent cells give no item, so rows can differ in length and must be searched by id.
      if ((bitmap[col.bit / 8] & (0x80 >> (col.bit % 8))) == 0) continue;
      ContextItem item;
      item.property_id = col.id;
      item.property_type = col.type;
      const uint8_t* cell = row + col.offset;
      // The column's size, not its type, decides how a cell is read; the type matters only for
      // 4-byte cells.
      switch (col.size) {
        case 1:
          item.value_hnid = cell[0];
          break;
        case 2:
          item.value_hnid = ioutils::Le16(cell);
          break;
        case 4: {
          item.value_hnid = ioutils::Le32(cell);
          if (InlineFourByte(col.type) || item.value_hnid == 0) break;
          // Left unread even though ResolveValue could fetch it, so a large subnode value costs
          // nothing until a caller asks for it.
          if ((item.value_hnid & 0x1F) == 0x1F) {
            item.external = true;
            break;
          }
          // Unlike in a property context, a reference that cannot be resolved fails the whole
          // table.
          ASSIGN_OR_RETURN(item.data, ResolveValue(r, item.value_hnid, hn, heap, subnodes));
          if (item.data.size() > budget) {
            return fmt::Errorf("table context decodes to more bytes than the file's %d",
                               r.file_size());
          }
          budget -= item.data.size();
          break;
        }
        case 8:
          // Kept as raw bytes in data, which is where GetDate looks for them.
          item.data.assign(reinterpret_cast<const char*>(cell), 8);
          break;
        default:
          // Reached only when a row actually has the cell, so a column of odd size that stays
          // empty does no harm.
          return ErrUnsupportedColumnSize();
      }
      out.push_back(std::move(item));
    }
    // A row without cells is still added, so positions in the result match those in the matrix.
    rows.push_back(std::move(out));
  }
  return rows;
}

StatusOr<std::vector<Row>> GetTableContextFromSubnodeID(const Reader& r,
                                                        std::span<const SLEntry> subnodes,
                                                        uint64_t nid) {
  const SLEntry* e = FindSubnode(subnodes, nid);
  if (e == nullptr) return ErrSubnodeNotFound();
  ASSIGN_OR_RETURN(HeapOnNode hn, NewHeapOnNodeFromSubnode(r, *e));
  // The table's references are looked up among its own subnodes, not in the list the table itself
  // was found in.
  ASSIGN_OR_RETURN(std::vector<SLEntry> own, r.GetSubnodeEntries(e->bid_sub));
  return GetTableContext(r, hn, own, 0xFFFF);
}

const ContextItem* FindItem(std::span<const ContextItem> items, uint16_t id) {
  for (const ContextItem& i : items) {
    if (i.property_id == id) return &i;
  }
  return nullptr;
}

namespace {

// The stream of an external value: its subnode's data as is. It is not a
// heap, so a value of fewer than 12 bytes reads like any other.
StatusOr<HeapOnNodeDataStream> ExternalStream(const Reader& r, const ContextItem& item,
                                              std::span<const SLEntry> subnodes) {
  // Only the subnode entries are consulted, so an item marked external after a failed heap lookup
  // ends in ErrSubnodeNotFound unless an entry has its id.
  const SLEntry* e = FindSubnode(subnodes, item.value_hnid);
  if (e == nullptr) return ErrSubnodeNotFound();
  return SubnodeStream(r, *e);
}

}  // namespace

StatusOr<std::unique_ptr<ioutils::View>> GetPropItemReadSeeker(const Reader& r,
                                                               const ContextItem& item,
                                                               std::span<const SLEntry> subnodes) {
  if (!item.external) {
    return std::unique_ptr<ioutils::View>(std::make_unique<ioutils::BytesReaderAt>(item.data));
  }
  ASSIGN_OR_RETURN(HeapOnNodeDataStream s, ExternalStream(r, item, subnodes));
  return NewReadSeeker(s);
}

StatusOr<std::string> GetPropBytes(const Reader& r, std::span<const ContextItem> items,
                                   std::span<const SLEntry> subnodes, uint16_t id) {
  const ContextItem* item = FindItem(items, id);
  if (item == nullptr) return ErrPropertyNotFound();
  // A value held in value_hnid, such as an int32, has empty data, so it comes back as an empty
  // string and not as an error.
  if (!item->external) return item->data;
  ASSIGN_OR_RETURN(HeapOnNodeDataStream s, ExternalStream(r, *item, subnodes));
  return r.ReadStreamCached(s);
}

bool LoadExternalValue(const Reader& r, ContextItem& item, std::span<const SLEntry> subnodes,
                       uint64_t max_bytes) {
  // False covers an item that was not external as well as one that could not be found, was larger
  // than `max_bytes` or failed to read.
  if (!item.external) return false;
  StatusOr<HeapOnNodeDataStream> s = ExternalStream(r, item, subnodes);
  if (!s.ok() || s->size > max_bytes) return false;
  StatusOr<std::string> bytes = r.ReadStreamCached(*s);
  if (!bytes.ok()) return false;
  // The item changes only after a successful read, so a failed call leaves it external and it can
  // still be fetched another way.
  item.data = std::move(*bytes);
  item.external = false;
  return true;
}

Time GetDate(std::span<const ContextItem> items, uint16_t id) {
  const ContextItem* item = FindItem(items, id);
  // An external item has no data yet, so it gives the default Time just as a missing property
  // does.
  if (item == nullptr || item->data.size() < 8) return Time();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(item->data.data());
  return Time::FromFiletime(static_cast<int64_t>(ioutils::Le64(p)));
}

}  // namespace qcm::testing::fennick::common::archive::pst

/*
 * Builds the heap, property-context and table-context blocks of a test PST in memory and hands
 * them to PstWriter as finished data blocks. Values start as Prop byte strings; the context
 * writers copy a value into its record or cell, allocate it in a HeapBuilder, or store it as a
 * subnode of the NodeContext and write the resulting id instead. A structure is allocated after
 * the ones it points to, and the heap root is set before Blocks() is called. Callers write
 * node.subnodes after the context call, which may have added to them.
 */
#include "testing/pstwriter/ltp.h"

#include <algorithm>

namespace qcm::testing::pstwriter {
namespace {

// Writes the low `width` bytes of `v`, lowest first, growing the string with zeros when the field
// ends past it. Put(s, 4, 0x1234, 2) on an empty string gives four zeros, then 34 12. `width` may
// be at most 8.
void Put(std::string& s, size_t at, uint64_t v, int width) {
  if (s.size() < at + width) s.resize(at + width, '\0');
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Types whose value sits in the record's own 4-byte value field. Others, 8-byte times included,
// are reached through an HID or NID.
bool InlineInPC(uint16_t type) {
  return type == kPtInt16 || type == kPtInt32 || type == kPtFloat || type == kPtError ||
         type == kPtBool;
}

// A 4-byte cell can hold either a number or a heap or subnode id, so the type decides. Cells of
// other sizes hold the value itself, such as an 8-byte kPtTime.
bool InlineInRow(uint16_t type, uint8_t size) {
  return size != 4 || type == kPtInt32 || type == kPtFloat || type == kPtError;
}

}  // namespace

// Decodes by the lead byte alone and adds no terminator. Malformed input is not rejected: a
// sequence cut off by the end of the string yields the bits gathered so far.
std::string Utf16(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Keeps the lead byte's payload bits. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    if (extra) c &= 0x3F >> extra;
    for (int k = 1; k <= extra && i + k < s.size(); ++k) c = c << 6 | (s[i + k] & 0x3F);
    i += 1 + extra;
    auto unit = [&](uint32_t u) {
      out += static_cast<char>(u);
      out += static_cast<char>(u >> 8);
    };
    // Code points past 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving D83D
    // and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 | (c >> 10));
      unit(0xDC00 | (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

Prop Unicode(uint16_t id, std::string_view utf8) { return {id, kPtUnicode, Utf16(utf8)}; }
Prop String8(uint16_t id, std::string bytes) { return {id, kPtString8, std::move(bytes)}; }
Prop Text(const PstWriter& w, uint16_t id, std::string_view utf8) {
  return w.unicode() ? Unicode(id, utf8) : String8(id, std::string(utf8));
}
Prop Int32(uint16_t id, uint32_t v) {
  Prop p{id, kPtInt32, {}};
  Put(p.value, 0, v, 4);
  return p;
}
Prop Bool(uint16_t id, bool v) {
  Prop p{id, kPtBool, {}};
  Put(p.value, 0, v ? 1 : 0, 4);
  return p;
}
Prop Time(uint16_t id, int64_t filetime) {
  Prop p{id, kPtTime, {}};
  Put(p.value, 0, static_cast<uint64_t>(filetime), 8);
  return p;
}
Prop Binary(uint16_t id, std::string bytes) { return {id, kPtBinary, std::move(bytes)}; }

HeapBuilder::HeapBuilder(uint8_t client_signature, size_t block_data)
    : sig_(client_signature), block_data_(block_data) {
  blocks_.emplace_back();
}

// Bytes before a block's first allocation; blocks 8, 136, 264 and so on have the longer header.
// Allocate and Blocks both rely on it, or the fit test would not match the bytes laid out.
size_t HeapBuilder::HeaderSize(size_t index) const {
  if (index == 0) return 12;
  return (index >= 8 && (index - 8) % 128 == 0) ? 66 : 2;
}

// Tries just the last block, so earlier ones are not filled up later. The HID has the block number
// in its high 16 bits and the 1-based allocation number from bit 5: the first allocation of block
// 0 is 0x20, that of block 1 is 0x10020. Empty input still takes a number.
uint32_t HeapBuilder::Allocate(std::string_view bytes) {
  auto fits = [&](size_t index) {
    const Block& b = blocks_[index];
    size_t n = b.allocations.size() + 1;
    size_t data_end = HeaderSize(index) + b.used + bytes.size();
    // Counts the pad byte before the page map, the map's 4-byte head and n + 1 offsets. A first
    // allocation of 101 bytes in block 0 needs 113 + 1 + 4 + 4 = 122 bytes.
    return data_end + (data_end & 1) + 4 + 2 * (n + 1) <= block_data_;
  };
  if (!fits(blocks_.size() - 1)) blocks_.emplace_back();
  Block& b = blocks_.back();
  b.allocations.emplace_back(bytes);
  b.used += bytes.size();
  uint32_t index = static_cast<uint32_t>(b.allocations.size());
  return static_cast<uint32_t>((blocks_.size() - 1) << 16) | (index << 5);
}

std::vector<std::string> HeapBuilder::Blocks() const {
  std::vector<std::string> out;
  for (size_t k = 0; k < blocks_.size(); ++k) {
    const Block& b = blocks_[k];
    std::string d(HeaderSize(k), '\0');
    if (k == 0) {
      d[2] = static_cast<char>(0xEC);
      d[3] = static_cast<char>(sig_);
      Put(d, 4, root_, 4);
    }
    std::vector<size_t> offsets;
    for (const std::string& a : b.allocations) {
      offsets.push_back(d.size());
      d += a;
    }
    // The extra offset marks where the last allocation ends. It is taken before the padding, which
    // would otherwise count as part of that allocation.
    offsets.push_back(d.size());
    if (d.size() & 1) d += '\0';
    Put(d, 0, d.size(), 2);  // ibHnpm
    size_t pm = d.size();
    Put(d, pm, b.allocations.size(), 2);
    Put(d, pm + 2, 0, 2);
    for (size_t i = 0; i < offsets.size(); ++i) Put(d, pm + 4 + 2 * i, offsets[i], 2);
    out.push_back(std::move(d));
  }
  return out;
}

std::string CompressRTF(std::string_view rtf) {
  // Literals only: a control byte of 0 before every 8 bytes. The end marker
  // is a reference to the current write position of the 4096-byte
  // dictionary, which starts after its 207 preloaded bytes.
  std::string body;
  size_t i = 0;
  for (; i + 8 <= rtf.size(); i += 8) {
    body += '\0';
    body.append(rtf.substr(i, 8));
  }
  const size_t rest = rtf.size() - i;
  // The set bit comes after the `rest` literals and marks the next item as a reference. Of 10
  // input bytes 8 are already out, so rest is 2 and the byte is 0x04.
  body += static_cast<char>(1u << rest);
  body.append(rtf.substr(i));
  // The position goes in the high 12 bits and is stored high byte first: 10 input bytes give 217
  // << 4 = 0x0D90.
  const uint16_t end = static_cast<uint16_t>(((207 + rtf.size()) % 4096) << 4);
  body += static_cast<char>(end >> 8);
  body += static_cast<char>(end & 0xFF);
  // The first field counts the bytes after itself, 12 of header and the body. The CRC covers the
  // body alone.
  std::string out = Le32(static_cast<uint32_t>(body.size() + 12)) +
                    Le32(static_cast<uint32_t>(rtf.size())) + Le32(0x75465A4C) +
                    Le32(Crc32(body));
  return out + body;
}

uint32_t NodeContext::AddValueSubnode(std::string_view data) {
  // The index starts at bit 5, so a fresh context gives 0x201F first. NIDs are unique within one
  // context only.
  uint32_t nid = (next_index++ << 5) | 0x1F;
  subnodes.push_back({nid, w->AddData(data), 0});
  return nid;
}

uint64_t WritePropertyContext(NodeContext& node, std::vector<Prop> props) {
  std::stable_sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return a.id < b.id; });
  HeapBuilder heap(0xBC, node.w->max_block_data());
  std::string records;
  for (const Prop& p : props) {
    uint32_t value = 0;
    // A preset is checked first, so the property's own bytes are not stored. The property must
    // still be in `props` to get a record.
    if (auto preset = node.preset_values.find(p.id);
        preset != node.preset_values.end()) {
      value = preset->second;
    } else if (InlineInPC(p.type)) {
      for (size_t i = 0; i < std::min<size_t>(4, p.value.size()); ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(p.value[i])) << (8 * i);
      }
    } else if (p.value.size() > kMaxHeapAllocation) {
      value = node.AddValueSubnode(p.value);
    } else {
      value = heap.Allocate(p.value);
    }
    size_t at = records.size();
    Put(records, at, p.id, 2);
    Put(records, at + 2, p.type, 2);
    Put(records, at + 4, value, 4);
  }
  // Records follow the values because they hold their HIDs. An empty list gets no allocation and a
  // root of 0.
  uint32_t records_hid = records.empty() ? 0 : heap.Allocate(records);
  std::string bth;
  // BTH header: 2-byte keys (the id), 6 bytes of data (type and value), and no index levels above
  // the records.
  Put(bth, 0, 0xB5, 1);
  Put(bth, 1, 2, 1);
  Put(bth, 2, 6, 1);
  Put(bth, 3, 0, 1);
  Put(bth, 4, records_hid, 4);
  heap.set_root(heap.Allocate(bth));
  return node.w->AddDataBlocks(heap.Blocks());
}

uint64_t WriteTableContext(NodeContext& node, std::vector<Column> columns,
                           const std::vector<std::vector<Prop>>& rows, TableOptions o) {
  PstWriter& w = *node.w;
  auto has = [&](uint16_t id) {
    return std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return c.id == id; });
  };
  if (!has(0x67F2)) columns.push_back({0x67F2, kPtInt32, 4});
  if (!has(0x67F3)) columns.push_back({0x67F3, kPtInt32, 4});
  // Row layout: row id, row version, then 8-, 4-, 2- and 1-byte cells, then
  // the cell-existence bitmap.
  std::vector<size_t> order(columns.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](const Column& c) {
    if (c.id == 0x67F2) return 0;
    if (c.id == 0x67F3) return 1;
    return c.size == 8 ? 2 : c.size == 4 ? 3 : c.size == 2 ? 4 : 5;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(columns[a]) < rank(columns[b]); });
  std::vector<uint16_t> offset(columns.size());
  std::vector<uint8_t> bit(columns.size());
  size_t at = 0, end4 = 0, end2 = 0, end1 = 0;
  // Widths fall along the layout, so each end marker stops after the last column at least that
  // wide. With columns of 4, 4, 4 and 1 bytes plus the two row columns, end4 and end2 are 20, end1
  // is 21 and row_size, with one bitmap byte, is 22.
  for (size_t k = 0; k < order.size(); ++k) {
    const Column& c = columns[order[k]];
    offset[order[k]] = static_cast<uint16_t>(at);
    bit[order[k]] = static_cast<uint8_t>(k);
    at += c.size;
    if (c.size >= 4) end4 = at;
    if (c.size >= 2) end2 = at;
    end1 = at;
  }
  const size_t bitmap = (columns.size() + 7) / 8;
  const size_t row_size = end1 + bitmap;

  HeapBuilder heap(0x7C, w.max_block_data());
  std::vector<std::string> matrix_rows;
  std::vector<std::pair<uint32_t, uint32_t>> row_ids;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string row(row_size, '\0');
    // A cell without a matching column is dropped. A column without a cell stays zero with its bit
    // clear, which tells absent from 0.
    for (const Prop& p : rows[r]) {
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].id != p.id) continue;
        uint64_t value = 0;
        if (InlineInRow(columns[c].type, columns[c].size)) {
          for (size_t i = 0; i < std::min<size_t>(8, p.value.size()); ++i) {
            value |= static_cast<uint64_t>(static_cast<unsigned char>(p.value[i])) << (8 * i);
          }
        } else if (p.value.size() > kMaxHeapAllocation) {
          value = node.AddValueSubnode(p.value);
        } else {
          value = heap.Allocate(p.value);
        }
        Put(row, offset[c], value, columns[c].size);
        // Bits count from the top of a byte: bit 9 is 0x40 in the second bitmap byte.
        row[end1 + bit[c] / 8] = static_cast<char>(row[end1 + bit[c] / 8] | (0x80 >> (bit[c] % 8)));
        if (p.id == 0x67F2) row_ids.emplace_back(static_cast<uint32_t>(value), static_cast<uint32_t>(r));
      }
    }
    matrix_rows.push_back(std::move(row));
  }
  // The row matrix: in the heap when small, else in a subnode whose blocks
  // hold whole rows, every block but the last padded to full size.
  uint32_t rows_hnid = 0;
  size_t total = row_size * rows.size();
  if (!rows.empty()) {
    if (total <= kMaxHeapAllocation && !o.row_matrix_in_subnode) {
      std::string all;
      for (const std::string& r : matrix_rows) all += r;
      rows_hnid = heap.Allocate(all);
    } else {
      // Padding lets row r be found by arithmetic, in block r / per_block. With 1000 data bytes
      // and 29-byte rows, 34 rows take 986 bytes. A row must fit in a block, as a per_block of 0
      // would not advance the loop.
      const size_t per_block = w.max_block_data() / row_size;
      std::vector<std::string> blocks;
      for (size_t i = 0; i < matrix_rows.size(); i += per_block) {
        std::string b;
        for (size_t k = i; k < std::min(matrix_rows.size(), i + per_block); ++k) b += matrix_rows[k];
        blocks.push_back(std::move(b));
      }
      for (size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i].resize(w.max_block_data(), '\0');
      rows_hnid = (node.next_index++ << 5) | 0x1F;
      node.subnodes.push_back({rows_hnid, w.AddDataBlocks(blocks), 0});
    }
  }
  // Row index: a BTH from row id to row number.
  std::sort(row_ids.begin(), row_ids.end());
  std::string index_records;
  const int ent = w.unicode() ? 4 : 2;
  for (const auto& [id, r] : row_ids) {
    size_t p = index_records.size();
    Put(index_records, p, id, 4);
    Put(index_records, p + 4, r, ent);
  }
  uint32_t index_hid = index_records.empty() ? 0 : heap.Allocate(index_records);
  std::string bth;
  Put(bth, 0, 0xB5, 1);
  Put(bth, 1, 4, 1);
  Put(bth, 2, ent, 1);
  Put(bth, 3, 0, 1);
  Put(bth, 4, index_hid, 4);
  uint32_t bth_hid = heap.Allocate(bth);

  // Descriptors go by tag (id, then type), not by layout order, so offset and bit are looked up by
  // column number.
  std::vector<size_t> by_tag(columns.size());
  for (size_t i = 0; i < by_tag.size(); ++i) by_tag[i] = i;
  std::stable_sort(by_tag.begin(), by_tag.end(), [&](size_t a, size_t b) {
    return (uint32_t{columns[a].id} << 16 | columns[a].type) <
           (uint32_t{columns[b].id} << 16 | columns[b].type);
  });
  std::string info;
  Put(info, 0, 0x7C, 1);
  Put(info, 1, columns.size(), 1);
  Put(info, 2, end4, 2);
  Put(info, 4, end2, 2);
  Put(info, 6, end1, 2);
  Put(info, 8, row_size, 2);
  Put(info, 10, bth_hid, 4);
  Put(info, 14, rows_hnid, 4);
  Put(info, 18, 0, 4);
  for (size_t k = 0; k < by_tag.size(); ++k) {
    const Column& c = columns[by_tag[k]];
    size_t p = 22 + 8 * k;
    Put(info, p, uint32_t{c.id} << 16 | c.type, 4);
    Put(info, p + 4, offset[by_tag[k]], 2);
    Put(info, p + 6, c.size, 1);
    Put(info, p + 7, bit[by_tag[k]], 1);
  }
  heap.set_root(heap.Allocate(info));
  return w.AddDataBlocks(heap.Blocks());
}

}  // namespace qcm::testing::pstwriter

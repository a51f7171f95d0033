/*
 * Builds the lookup maps between a file's private property ids and their names from three streams
 * of one property context. ReadNameToIDMap first matches the GUID stream against the known sets,
 * then walks the entry stream, where each entry points either into the string stream or at one of
 * those sets. GetPropertyID packs set and name into the same 64-bit key that the builder stored,
 * so both key expressions must change together.
 */
#include "testing/fennick/common/archive/pst/name_map.h"

#include <strings.h>

#include "testing/fennick/common/archive/pst/errors.h"
#include "testing/fennick/common/archive/pst/ltp.h"
#include "testing/fennick/common/archive/pst/strings.h"
#include "util/gofmt/format.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

// A position in this list is a set index: the kPS constants of the header, such as kPSMAPI = 12,
// count from its start. Append new sets at the end, since a changed order would silently redirect
// lookups.
const char* const kKnownSets[] = {
    "00020329-0000-0000-C000-000000000046", "00062008-0000-0000-C000-000000000046",
    "00062004-0000-0000-C000-000000000046", "00020386-0000-0000-C000-000000000046",
    "00062002-0000-0000-C000-000000000046", "6ED8DA90-450B-101B-98DA-00AA003F1305",
    "0006200A-0000-0000-C000-000000000046", "41F28F13-83F4-4114-A584-EEDB5A6B0BFF",
    "0006200E-0000-0000-C000-000000000046", "00062041-0000-0000-C000-000000000046",
    "00062003-0000-0000-C000-000000000046", "4442858E-A9E3-4E80-B900-317A210CC15B",
    "00020328-0000-0000-C000-000000000046", "71035549-0739-4DCB-9163-00F0580DBBDF",
    "00062040-0000-0000-C000-000000000046", "23239608-685D-4732-9C55-4C95CB4E8E33",
    "96357F7F-59E1-47D0-99A7-46515C183B54",
};

}  // namespace

// The last six bytes fold into one 48-bit number, first byte highest. The bytes C0 00 00 00 00 00
// 00 46 print as "c000-000000000046".
std::string GUID::String() const {
  uint64_t tail = 0;
  for (int i = 2; i < 8; ++i) tail = tail << 8 | data4[i];
  return fmt::Sprintf("%08x-%04x-%04x-%04x-%012x", data1, data2, data3,
                      static_cast<unsigned>(data4[0] << 8 | data4[1]), tail);
}

StatusOr<uint16_t> NameToIDMap::GetPropertyID(int64_t name, int set_index) const {
  // Set 2 with name 0x8083 makes the key 0x0000000200008083. The mask keeps the upper bits of a
  // wide or negative name out of the set half.
  int64_t key = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(set_index)) << 32) |
                (name & 0xFFFFFFFF);
  auto it = name_to_id.find(key);
  if (it == name_to_id.end()) return ErrNameNotFound();
  return it->second;
}

StatusOr<NameToIDMap> ReadNameToIDMap(const Reader& r) {
  const NodeEntry* node = r.GetNodeNode(kNIDNameToIDMap);
  if (node == nullptr) return ErrNodeNotFound();
  ASSIGN_OR_RETURN(std::vector<ContextItem> pc, GetPropertyContextFromBlockID(r, node->bid_data));
  // Tested before the subnodes are read, so a missing GUID stream is reported as such even when
  // the subnodes are unreadable too.
  if (FindItem(pc, 0x0002) == nullptr) return ErrPropertyNotFound();
  ASSIGN_OR_RETURN(std::vector<SLEntry> subs, r.GetSubnodeEntries(node->bid_sub));
  ASSIGN_OR_RETURN(std::string guids, GetPropBytes(r, pc, subs, 0x0002));
  ASSIGN_OR_RETURN(std::string strings, GetPropBytes(r, pc, subs, 0x0004));
  if (FindItem(pc, 0x0003) == nullptr) return ErrPropertyNotFound();
  ASSIGN_OR_RETURN(std::string entries, GetPropBytes(r, pc, subs, 0x0003));

  NameToIDMap m;
  std::vector<int> set_index;
  for (size_t i = 0; i + 16 <= guids.size(); i += 16) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(guids.data()) + i;
    GUID g;
    g.data1 = ioutils::Le32(p);
    g.data2 = ioutils::Le16(p + 4);
    g.data3 = ioutils::Le16(p + 6);
    std::copy(p + 8, p + 16, g.data4);
    std::string text = g.String();
    int found = -1;
    for (int k = 0; k < static_cast<int>(std::size(kKnownSets)); ++k) {
      if (strcasecmp(text.c_str(), kKnownSets[k]) == 0) {
        found = k;
        break;
      }
    }
    // An unknown GUID still takes a slot, as -1, because entries refer to GUIDs by position.
    set_index.push_back(found);
    m.property_sets.push_back(found < 0 ? "" : kKnownSets[found]);
  }
  for (size_t i = 0; i + 8 <= entries.size(); i += 8) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(entries.data()) + i;
    const uint32_t name = ioutils::Le32(p);
    const uint16_t guid_and_type = ioutils::Le16(p + 4);
    const uint16_t id = static_cast<uint16_t>(0x8000 + ioutils::Le16(p + 6));
    // The low bit marks a string name, and `name` is then a byte offset into the string stream.
    // The set is not kept for these.
    if (guid_and_type & 1) {
      // The 4-byte length and the text must lie wholly inside the stream.
      if (uint64_t{name} + 4 > strings.size()) continue;
      const uint32_t len = ioutils::Le32(reinterpret_cast<const uint8_t*>(strings.data()) + name);
      if (len == 0 || len >= strings.size() || uint64_t{name} + 4 + len > strings.size()) continue;
      std::string text = DecodeUTF16(std::string_view(strings).substr(name + 4, len));
      m.string_to_id[text] = id;
      m.id_to_string[id] = text;
      continue;
    }
    // Without the type bit, 0x0008 gives 4, the second GUID of the stream. Indexes 1 and 2 stand
    // for sets that have no GUID there, which is why the stream starts at 3.
    const uint16_t guid_index = guid_and_type >> 1;
    int set;
    if (guid_index == 1) {
      set = kPSMAPI;
    } else if (guid_index == 2) {
      set = kPSPublicStrings;
    } else if (guid_index >= 3 && guid_index - 3u < set_index.size()) {
      set = set_index[guid_index - 3];
    } else {
      continue;
    }
    const int64_t key =
        static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(set)) << 32) | name;
    m.name_to_id[key] = id;
    m.id_to_name[id] = name;
  }
  return m;
}

}  // namespace qcm::testing::fennick::common::archive::pst

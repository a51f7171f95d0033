// The named-property map of a PST file (node 0x61): which property set and
// numeric or string name each private property id (0x8000 up) stands for.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_NAME_MAP_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_NAME_MAP_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::testing::fennick::common::archive::pst {

class Reader;

// Indexes of the known property sets.
inline constexpr int kPSPublicStrings = 0, kPSETIDCommon = 1, kPSETIDAddress = 2,
                     kPSInternetHeaders = 3, kPSETIDAppointment = 4, kPSMAPI = 12;

// A GUID in its on-disk layout, printed "%08x-%04x-%04x-%04x-%012x".
struct GUID {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};
  std::string String() const;
};

// The map; immutable once built.
struct NameToIDMap {
  std::vector<std::string> property_sets;  // per GUID of the file: known GUID text or ""
  std::map<uint16_t, uint32_t> id_to_name;
  std::map<uint16_t, std::string> id_to_string;
  std::map<int64_t, uint16_t> name_to_id;  // (set index << 32) | numeric name
  std::map<std::string, uint16_t> string_to_id;

  // The file's property id of numeric name `name` in set `set_index`, or
  // "failed to find key in Name-To-ID Map".
  StatusOr<uint16_t> GetPropertyID(int64_t name, int set_index) const;
};

// Builds the map from node 0x61. Errors: "node not found", "could not find
// property entry", "failed to find subnode leaf block entry", read errors.
StatusOr<NameToIDMap> ReadNameToIDMap(const Reader& r);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_NAME_MAP_H_

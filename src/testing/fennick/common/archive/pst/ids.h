// Identifier layouts of PST files: node ids (NID), block ids (BID) and heap
// ids (HID). All are plain unsigned integers; these helpers name their bits.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_IDS_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_IDS_H_

#include <cstdint>
#include <string>

namespace qcm::testing::fennick::common::archive::pst {

// NID: type in bits 0-4, index above.
inline uint64_t NIDType(uint64_t nid) { return nid & 0x1F; }
inline uint64_t NIDValue(uint64_t nid) { return nid >> 5; }
// BID: bit 1 marks an internal block (XBLOCK, XXBLOCK, SLBLOCK, SIBLOCK);
// bit 0 is reserved; the index is the value >> 2.
inline bool BIDInternal(uint64_t bid) { return (bid & 2) != 0; }
inline uint64_t BIDValue(uint64_t bid) { return bid >> 2; }
// HID: type in bits 0-4, 1-based allocation index in bits 5-15, heap block
// index in bits 16-31.
inline uint32_t HIDType(uint32_t hid) { return hid & 0x1F; }
inline uint32_t HIDIndex(uint32_t hid) { return (hid & 0xFFFF) >> 5; }
inline uint32_t HIDBlockIndex(uint32_t hid) { return hid >> 16; }

// Diagnostic text forms.
std::string NIDString(uint64_t nid);  // "%b Type: %x, Value: %d"
std::string BIDString(uint64_t bid);  // "Internal: %x, Value: %d"
std::string HIDString(uint32_t hid);  // "%b Type: %x, Index: %d, BlockIndex: %d"

// Well-known node ids.
inline constexpr uint64_t kNIDMessageStore = 0x21;
inline constexpr uint64_t kNIDNameToIDMap = 0x61;
inline constexpr uint64_t kNIDRootFolder = 0x122;
inline constexpr uint64_t kNIDAttachmentTable = 0x671;
inline constexpr uint64_t kNIDRecipientTable = 0x692;

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_IDS_H_

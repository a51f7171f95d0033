// Block encodings of PST data blocks: permute ("compressible") and cyclic
// ("high"), as the published PST format defines them.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_CRYPT_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_CRYPT_H_

#include <cstdint>
#include <span>

namespace qcm::testing::fennick::common::archive::pst {

// The file's block encoding (the header's crypt method byte). Other values
// mean the data is read as stored.
enum EncryptionMethod : uint8_t {
  kEncryptNone = 0,
  kEncryptPermute = 1,
  kEncryptCyclic = 2,
};

// Decodes in place a window of a data block: `data` holds the block's bytes
// from offset `start` on. Cyclic decoding is keyed with the low 32 bits of
// `bid`. A window decodes to the same bytes as decoding the whole block and
// cutting the window out.
void DecodeBlock(uint8_t method, uint64_t bid, uint64_t start, std::span<uint8_t> data);

// The inverse of DecodeBlock (for writers of test files).
void EncodeBlock(uint8_t method, uint64_t bid, uint64_t start, std::span<uint8_t> data);

// The CRC-32 of block trailers and compressed RTF: reflected polynomial
// 0xEDB88320, initial value 0, no final xor. `crc` continues a running value.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_CRYPT_H_

// The process's zstd-decompressing reader hook. RegisterZstdReg installs a
// reader built on libzstd's streaming decoder; the RPC layer calls
// ZstdReaderHook() for payloads marked as zstd-compressed.
#ifndef QCM_FILE_BASE_ZSTDREG_ZSTDREG_H_
#define QCM_FILE_BASE_ZSTDREG_ZSTDREG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/task/status/status.h"

namespace qcm::file::base::zstdreg {

// A byte stream. Read fills the front of `buf` and returns the count; 0
// means the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual StatusOr<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A stream that holds resources until closed.
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// Makes a reader of the decompressed form of `src` (which must outlive it).
using ReaderFunc =
    std::function<StatusOr<std::unique_ptr<ReadCloser>>(Reader* src)>;

// A reader of the zstd-compressed stream `src` (one or more frames).
// Errors: decoder creation failures; reads report corrupt data as
// "zstd: <reason>" and a stream that ends inside a frame as
// "zstd: unexpected end of stream".
StatusOr<std::unique_ptr<ReadCloser>> NewZstdReader(Reader* src);

// The installed hook; empty until RegisterZstdReg has run.
ReaderFunc ZstdReaderHook();

// Installs NewZstdReader as the hook. Idempotent.
void RegisterZstdReg();

}  // namespace qcm::file::base::zstdreg

#endif  // QCM_FILE_BASE_ZSTDREG_ZSTDREG_H_

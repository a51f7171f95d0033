/*
 * Decompresses a zstd byte stream on demand. NewZstdReader creates a libzstd decoder and hands it
 * to a ZstdReader, which pulls compressed bytes from the source into its own buffer and decodes
 * them straight into the caller's. RegisterZstdReg stores that factory in the process-wide hook
 * and ZstdReaderHook returns a copy of it, so registration has to come before the hook is called.
 */
#include "file/base/zstdreg/zstdreg.h"

#include <zstd.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/nodestructor/no_destructor.h"

namespace qcm::file::base::zstdreg {
namespace {

class ZstdReader final : public ReadCloser {
 public:
  ZstdReader(Reader* src, ZSTD_DStream* ds) : src_(src), ds_(ds), in_(ZSTD_DStreamInSize()) {}
  ~ZstdReader() override { ZSTD_freeDStream(ds_); }

  StatusOr<size_t> Read(std::span<uint8_t> buf) override {
    if (ds_ == nullptr) return Status::New("zstd: read after close");
    if (buf.empty()) return size_t{0};
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    // Returning 0 would signal the end, so the loop goes on while the decoder takes input without
    // yielding output, as with an empty frame.
    while (out.pos == 0) {
      if (pos_ == len_ && !eof_) {
        StatusOr<size_t> n = src_->Read(in_);
        if (!n.ok()) return n.status();
        pos_ = 0;
        len_ = *n;
        if (len_ == 0) eof_ = true;
      }
      if (pos_ == len_ && eof_) {
        // The source ended while the decoder still expected input; ending between frames, or
        // before the first, is a normal end.
        if (in_frame_) return Status::New("zstd: unexpected end of stream");
        return size_t{0};
      }
      ZSTD_inBuffer in{in_.data(), len_, pos_};
      const size_t r = ZSTD_decompressStream(ds_, &out, &in);
      pos_ = in.pos;
      if (ZSTD_isError(r)) return Status::New(std::string("zstd: ") + ZSTD_getErrorName(r));
      // r == 0: a frame is complete and fully flushed.
      in_frame_ = r != 0;
    }
    return out.pos;
  }

  Status Close() override {
    // libzstd accepts null here, so a second Close, or the destructor after Close, frees nothing
    // twice.
    ZSTD_freeDStream(ds_);
    ds_ = nullptr;
    return Status();
  }

 private:
  Reader* src_;
  ZSTD_DStream* ds_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  bool in_frame_ = false;
};

ReaderFunc& Hook() {
  // Never destroyed: readers may be made until the very end of the process.
  // Written only during registration, before other tasks run.
  static util::nodestructor::NoDestructor<ReaderFunc> hook;
  return *hook;
}

}  // namespace

StatusOr<std::unique_ptr<ReadCloser>> NewZstdReader(Reader* src) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) return Status::New("zstd: cannot create decoder");
  const size_t r = ZSTD_initDStream(ds);
  if (ZSTD_isError(r)) {
    ZSTD_freeDStream(ds);
    return Status::New(std::string("zstd: ") + ZSTD_getErrorName(r));
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<ZstdReader>(src, ds));
}

ReaderFunc ZstdReaderHook() { return Hook(); }

void RegisterZstdReg() {
  static std::once_flag once;
  std::call_once(once, [] { Hook() = NewZstdReader; });
}

}  // namespace qcm::file::base::zstdreg

// Positional reading helpers: positional readers over files and memory, a
// reader that joins several byte ranges into one (MultiSectionReader), an
// adapter that gives a seekable stream positional reads (ReaderAtWrapper),
// exact and minimum-length positional reads, and a little-endian field
// decoder for packed on-disk records.
//
// A positional reader returns an error whenever it returns fewer bytes than
// asked; at the end of its data that error is EndOfData(). Positional reads
// share no state and may run concurrently unless a class says otherwise;
// Read and Seek move a position owned by one task.
#ifndef QCM_TESTING_FENNICK_USERSPACEFS_COMMON_IOUTILS_IOUTILS_H_
#define QCM_TESTING_FENNICK_USERSPACEFS_COMMON_IOUTILS_IOUTILS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/sync/per_thread.h"
#include "util/task/status/status.h"

namespace qcm::testing::fennick::userspacefs::common::ioutils {

// The shared end-of-data ("EOF"), short-read ("unexpected EOF"),
// short-buffer ("short buffer") and no-progress ("multiple Read calls return
// no data or error") errors, compared by identity.
const Status& EndOfData();
const Status& UnexpectedEndOfData();
const Status& ShortBuffer();
const Status& NoProgress();

// A count of bytes and the error that came with it.
struct ReadResult {
  size_t n = 0;
  Status err;
};

// Reads at a given offset without a shared position.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
};

// A positional reader that knows its total size.
class SizedReaderAt : public ReaderAt {
 public:
  virtual int64_t Size() const = 0;
};

// A sequential stream with a position.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
  // whence 0: from the start, 1: from the position, 2: from the end; any
  // other value sets position 0. A negative result is an error and leaves
  // the position unchanged.
  virtual StatusOr<int64_t> Seek(int64_t offset, int whence) = 0;
};

// A sized positional reader that also reads sequentially and seeks; the
// position is relative to the start of its range and belongs to one task.
class View : public SizedReaderAt, public ReadSeeker {
 public:
  ReadResult Read(std::span<uint8_t> buf) override;
  StatusOr<int64_t> Seek(int64_t offset, int whence) override;
  int64_t Pos() const { return pos_; }

 private:
  int64_t pos_ = 0;
};

// A file read with pread against the size taken at open, so a file that
// shrinks while being read gives an error instead of a fault. Owns the
// descriptor.
class FileReaderAt final : public View {
 public:
  static StatusOr<std::unique_ptr<FileReaderAt>> Open(const std::string& path);
  ~FileReaderAt() override;
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;

  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  int64_t Size() const override { return size_; }

 private:
  FileReaderAt(int fd, int64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  int64_t size_;
  std::string path_;
};

// Bytes held in memory (shared, so views can outlive their maker).
class BytesReaderAt final : public View {
 public:
  explicit BytesReaderAt(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  explicit BytesReaderAt(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  int64_t Size() const override { return static_cast<int64_t>(bytes_->size()); }
  const std::string& bytes() const { return *bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// A window [offset, offset + size) of another positional reader, which must
// outlive it (or be shared through `keep`).
class SectionReader final : public View {
 public:
  SectionReader(std::shared_ptr<ReaderAt> source, int64_t offset, int64_t size)
      : source_(std::move(source)), offset_(offset), size_(size) {}
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  int64_t Size() const override { return size_; }

 private:
  std::shared_ptr<ReaderAt> source_;
  int64_t offset_;
  int64_t size_;
};

// Positional reads of another sized reader through a few cached chunks of
// `chunk_size` aligned bytes, least recently used dropped first: many small
// reads near each other cost one read of the source. Reads of a chunk or
// more go to the source directly, and so does any read whose chunk cannot
// be loaded whole, so errors are the source's own. The source must not
// change while cached. Thread-safe without a lock: each thread reads
// through chunks of its own, so threads reading different parts of the
// source never wait for each other (and a thread's chunks stay with it until
// it ends or reads through another cache).
class ChunkCachedReaderAt final : public SizedReaderAt {
 public:
  // An archive's item lies within a few KiB; larger chunks copy more than
  // a walk that skips between items uses.
  static constexpr size_t kDefaultChunkSize = size_t{16} << 10;
  static constexpr size_t kDefaultChunks = 8;

  explicit ChunkCachedReaderAt(std::shared_ptr<SizedReaderAt> source,
                               size_t chunk_size = kDefaultChunkSize,
                               size_t chunks = kDefaultChunks);
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  int64_t Size() const override { return size_; }
  // Reads the source has served (tests and benchmarks).
  uint64_t source_reads() const;

 private:
  struct Chunk {
    int64_t start = -1;
    uint64_t used = 0;  // the tick of its last use
    std::vector<uint8_t> bytes;
  };
  // One thread's chunks.
  struct Chunks {
    std::vector<Chunk> chunks;
    uint64_t tick = 0;
  };
  // The loaded chunk starting at `start` among `mine`, or null when it
  // cannot be read.
  const Chunk* Load(Chunks& mine, int64_t start);

  std::shared_ptr<SizedReaderAt> source_;
  const int64_t size_;
  const size_t chunk_size_;
  const size_t chunk_count_;
  PerThread<Chunks> chunks_;
  std::atomic<uint64_t> source_reads_{0};
};

// Positional reads through a seekable stream: seek, read, seek back, all
// under one lock. `stream` must outlive the wrapper and be used by no one
// else meanwhile.
class ReaderAtWrapper final : public ReaderAt {
 public:
  explicit ReaderAtWrapper(ReadSeeker* stream) : stream_(stream) {}
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;

 private:
  std::mutex mu_;
  ReadSeeker* stream_;
};

// The length of a seekable stream, learned by seeking to its end; the stream
// is left at position 0.
StatusOr<int64_t> ReadSeekerLength(ReadSeeker& stream);

// Several positional readers joined into one range. Not thread-safe for
// Extend; positional reads share no state.
class MultiSectionReader final : public View {
 public:
  MultiSectionReader() : offsets_{0} {}
  // Appends `section`; a `length` of 0 or less means the section's Size().
  Status Extend(std::shared_ptr<SizedReaderAt> section, int64_t length = 0);
  // Appends a positional reader of a known length.
  Status Extend(std::shared_ptr<ReaderAt> section, int64_t length);
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  int64_t Size() const override { return offsets_.back(); }
  size_t sections() const { return sections_.size(); }

 private:
  std::vector<std::shared_ptr<ReaderAt>> sections_;
  std::vector<int64_t> offsets_;
};

// A MultiSectionReader over `sections`, each at its own size; a failure names
// the 0-based index: "NewMultiSectionReader: Error adding reader No: %d. %v".
StatusOr<std::unique_ptr<MultiSectionReader>> NewMultiSectionReader(
    std::vector<std::shared_ptr<SizedReaderAt>> sections);

// Reads at `offset`, `offset` + n, ... until at least `min` bytes are in
// `buf`. A buffer shorter than `min` gives ShortBuffer(); an end of data
// after some but too few bytes gives UnexpectedEndOfData(); once `min` bytes
// have arrived errors are dropped.
ReadResult ReadAtLeastAt(ReaderAt& r, std::span<uint8_t> buf, int64_t offset, size_t min);

// Fills `buf` exactly from `offset`; EndOfData() when nothing could be read,
// UnexpectedEndOfData() when part could.
Status ReadFullAt(ReaderAt& r, std::span<uint8_t> buf, int64_t offset);

// Decodes packed little-endian fields in declaration order. Reading past the
// end yields zeros and marks the decoder as overrun (callers size their
// buffers from the record's fixed size, so this only guards mistakes).
class LittleEndian {
 public:
  explicit LittleEndian(std::span<const uint8_t> bytes) : b_(bytes) {}
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  // A 32- or 64-bit unsigned value by `wide`.
  uint64_t Word(bool wide) { return wide ? U64() : U32(); }
  void Skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }
  bool overrun() const { return pos_ > b_.size(); }

 private:
  uint64_t Take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos_ + i < b_.size()) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    }
    pos_ += n;
    return v;
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Little-endian loads from a byte pointer the caller has bounds-checked.
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

}  // namespace qcm::testing::fennick::userspacefs::common::ioutils

#endif  // QCM_TESTING_FENNICK_USERSPACEFS_COMMON_IOUTILS_IOUTILS_H_

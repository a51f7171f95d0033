// Record files: a stream of variable-length records cut into self-checking
// chunks, so that a reader can find record boundaries and detect damage.
//
// Every chunk is a 12-byte header (payload length * 4 + type, a check of
// that word, a hash of the payload; all 32-bit little-endian) followed by
// its payload. Type 0 holds one record; types 1 and 2 pack small records
// with their length bytes; type 3 is a compressed block. Records hold at
// most 2^30 - 1 bytes. This package only writes.
//
// A Writer is not safe for concurrent use; its caller serialises calls.
#ifndef QCM_FILE_BASE_RECORDIO_RECORDIO_H_
#define QCM_FILE_BASE_RECORDIO_RECORDIO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::file::base::recordio {

// The largest record: 2^30 - 1 bytes.
inline constexpr size_t kMaxRecordSize = 1073741823;

// The bytes taken by an operation and its error.
struct WriteResult {
  size_t n = 0;
  Status err;
};

// The output of a writer. Write returns the bytes it took; taking fewer than
// offered without an error is treated by the writer as a short write error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual WriteResult Write(std::span<const uint8_t> data) = 0;
};

// An output into an open file descriptor (not owned), retrying
// interrupted writes; a failure is the PathError of "write" on `name`.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  WriteResult Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
  std::string name_;
};

// The compressor of type-3 chunks.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // The compressed form of `data`; `scratch` may be used as working space.
  virtual StatusOr<std::vector<uint8_t>> Compress(
      std::vector<uint8_t>* scratch, std::span<const uint8_t> data) = 0;
  // The tag that names this compressor in a chunk.
  virtual uint64_t TypeTag() const = 0;
  // Appends the compressor's own block header to `chunk`.
  virtual void WriteCompressedRecordHeader(std::vector<uint8_t>* chunk,
                                           size_t uncompressed_len,
                                           size_t compressed_len) = 0;
};

// A failed write may leave the output ending inside a chunk, where a reader
// would lose its place, and bytes held by the writer. The output's owner
// then cuts the output back to WholeSize() bytes past where the writer
// began and starts a new writer there: the HeldRecords() records were
// taken but are not in the output.
class Writer {
 public:
  virtual ~Writer() = default;
  // Bytes handed to the output plus bytes still held.
  virtual int64_t ApproximateSize() const = 0;
  // Bytes handed to the output up to the end of its last whole chunk.
  virtual int64_t WholeSize() const = 0;
  // Records taken (WriteRecord succeeded) that are not within WholeSize().
  virtual int64_t HeldRecords() const = 0;
  // Writes everything held to the output; returns the output's error. Bytes
  // the output did not take stay held.
  virtual Status Flush() = 0;
  // Appends one record. The count is the record's length on success and 0
  // on failure. Errors: ErrRecordTooLarge (nothing changes), the output's
  // errors and short writes.
  virtual WriteResult WriteRecord(std::span<const uint8_t> record) = 0;
  WriteResult WriteRecord(std::string_view record) {
    return WriteRecord(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(record.data()), record.size()));
  }
};

// "recordio: record too large (max record size is 1073741823)".
const Status& ErrRecordTooLarge();

// Options of NewWriter. Without a compressor the writer packs records
// uncompressed; with one it writes a type-3 chunk whenever at least
// `min_size` uncompressed bytes are pending (a negative min_size stops the
// process). The compressor must outlive the writer.
struct Options {
  int64_t min_size = 0;
  Compressor* compressor = nullptr;
};

// A writer to `out`, which must outlive it.
std::unique_ptr<Writer> NewWriter(ByteSink* out, Options options = {});

// Records appended to an open file that stays readable as a record file:
// after a failed write or flush the file is cut back to its last whole
// record (see Writer) and the records lost with the cut are counted. The
// first record written here (the file's header) is written again before
// the next record should a cut have taken it. When the file cannot be cut,
// every later write fails with that error. Not safe for concurrent use.
class FileWriter {
 public:
  // Appends to `fd` (not owned; it must outlive the writer), at its current
  // offset, `size`, and names the file `name` in errors.
  FileWriter(int fd, std::string name, int64_t size);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends one record; errors as Writer's, the file cut back.
  Status WriteRecord(std::string_view record);
  // Writes everything held to the file; errors as Writer's, the file cut
  // back.
  Status Flush();
  // The file's size once everything held is written.
  int64_t ApproximateSize() const;
  // The records whose WriteRecord succeeded that a cut has lost since the
  // last call, the first record not counted.
  int64_t TakeDropped();

 private:
  Status Take(std::string_view record);
  Status Cut(Status err);

  int fd_;
  std::string name_;
  FdSink sink_;
  std::unique_ptr<Writer> w_;  // null after a cut, until the next record
  int64_t base_;               // the file's size where w_ began
  Status broken_;              // the file could not be cut back
  int64_t taken_ = 0;          // records w_ took
  std::string first_;          // the first record written here
  bool has_first_ = false;
  bool first_held_ = false;  // first_ is w_'s first record
  bool first_lost_ = false;  // a cut took first_: it goes again first
  int64_t dropped_ = 0;
};

}  // namespace qcm::file::base::recordio

#endif  // QCM_FILE_BASE_RECORDIO_RECORDIO_H_

/*
 * Turns records into checksummed chunks and keeps the output recoverable when a write fails.
 * NewWriter picks one of two writers: one packs small records and buffers chunks, the other
 * gathers records into compressed blocks. Both keep the bytes the sink refused and track where the
 * last whole chunk ended. FileWriter builds on this: after an error it reads those figures from
 * its writer, discards the writer, cuts the file back to the last whole chunk and starts a new
 * writer on the next record.
 */
#include "file/base/recordio/recordio.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "base/exit/exit.h"
#include "util/gofmt/format.h"
#include "util/hash/hash/hash.h"
#include "util/oserror/oserror.h"

namespace qcm::file::base::recordio {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxBufLen = 524288;
// A packed chunk (header room included) stays within this many bytes.
constexpr size_t kMaxPackedChunk = 1011;
constexpr uint32_t kPayloadSeed = 314159265;

// Stores byte by byte, so the result is little-endian on any host and `p` needs no alignment.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void AppendLE32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  PutLE32(b, v);
  out->insert(out->end(), b, b + 4);
}

// Writes a chunk header for `payload` of `type` into `dst` (12 bytes).
void FillHeader(uint8_t* dst, uint32_t type, std::span<const uint8_t> payload) {
  // The low two bits carry the type: 31 payload bytes of type 1 give 31 * 4 + 1 = 125. A payload
  // of 2^30 - 1 bytes is the largest whose word still fits 32 bits.
  const uint32_t word = static_cast<uint32_t>(payload.size()) * 4 + type;
  uint32_t payload_hash =
      util::hash::hash::Hash32BytesWithSeed(payload, kPayloadSeed);
  // All ones is never stored as a payload hash; a reader must make the same substitution before
  // comparing.
  if (payload_hash == 0xFFFFFFFFu) payload_hash = 0xFFFFFFFEu;
  PutLE32(dst, word);
  PutLE32(dst + 4, util::hash::hash::HashUInt32To32(word));
  PutLE32(dst + 8, payload_hash);
}

// Writes `data` to `out`; a count short of the data without an error of the
// sink's own becomes a short write error.
WriteResult WriteOut(ByteSink* out, std::span<const uint8_t> data) {
  WriteResult r = out->Write(data);
  // Callers erase or skip `n` bytes of their data, so a sink's count must not exceed what it was
  // offered.
  if (r.n > data.size()) r.n = data.size();
  if (r.err.ok() && r.n < data.size()) {
    r.err =
        fmt::Errorf("recordio: short write (%d of %d bytes)", r.n, data.size());
  }
  return r;
}

// Small records collect in records_ and sizes_ as an open group; finished chunks wait in buf_. The
// group has to be closed before a larger record is added, or records would come out of order.
class PlainWriter final : public Writer {
 public:
  explicit PlainWriter(ByteSink* out) : out_(out) {
    records_.reserve(kHeaderSize + 2 * 1011);
    // The first 12 bytes are room for the group's header, so an empty group has size 12, not 0.
    records_.resize(kHeaderSize);
    sizes_.reserve(1011);
    buf_.reserve(kMaxBufLen);
  }

  int64_t ApproximateSize() const override {
    int64_t size = nr_ + static_cast<int64_t>(buf_.size());
    // Counts one length byte, as in a type 1 chunk: a single 10-byte record gives 12 + 10 + 1 =
    // 23. A type 2 chunk has a length byte for each record and comes out larger.
    if (!sizes_.empty()) size += static_cast<int64_t>(records_.size()) + 1;
    return size;
  }

  int64_t WholeSize() const override { return whole_; }

  int64_t HeldRecords() const override {
    return held_ + static_cast<int64_t>(sizes_.size());
  }

  Status Flush() override {
    if (!sizes_.empty()) RETURN_IF_ERROR(FinishGroup());
    if (buf_.empty()) return Status();
    return WriteBuffer();
  }

  WriteResult WriteRecord(std::span<const uint8_t> rec) override {
    if (rec.size() > kMaxRecordSize) return {0, ErrRecordTooLarge()};
    if (IsSmall(rec.size())) return Pack(rec);
    if (!sizes_.empty()) {
      if (Status err = FinishGroup(); !err.ok()) return {0, err};
      // A record under 256 bytes that did not fit the old group fits the new one, since 12 + 255
      // is within 1011. Past this point the record has at least 256 bytes.
      if (IsSmall(rec.size())) return Pack(rec);
    }
    if (FreeRoom() < kHeaderSize) {
      if (Status err = WriteBuffer(); !err.ok()) return {0, err};
    }
    uint8_t header[kHeaderSize];
    FillHeader(header, 0, rec);
    // Must precede the inserts: the chunk's end is computed from the buffer's size before the
    // chunk is in it.
    AddChunk(static_cast<int64_t>(kHeaderSize + rec.size()), 1);
    buf_.insert(buf_.end(), header, header + kHeaderSize);

    std::span<const uint8_t> rest = rec;
    // With an empty buffer, a 600000-byte record puts 524276 bytes after its header, the buffer is
    // written, and the other 75724 bytes wait in it.
    if (rest.size() > FreeRoom()) {
      const size_t fit = FreeRoom();
      buf_.insert(buf_.end(), rest.begin(),
                  rest.begin() + static_cast<ptrdiff_t>(fit));
      rest = rest.subspan(fit);
      Status err = WriteBuffer();
      // A rest larger than the whole buffer goes straight to the output; copying it would gain
      // nothing.
      if (err.ok() && rest.size() > kMaxBufLen) {
        WriteResult r = WriteOut(out_, rest);
        nr_ += static_cast<int64_t>(r.n);
        rest = rest.subspan(r.n);
        err = r.err;
        Settle();
      }
      // True only after a failed write that left too little room. If the rest does fit, the record
      // counts as taken and its bytes wait for the next write.
      if (rest.size() > FreeRoom()) {
        // The record was not taken, but its torn chunk (the last one noted)
        // stays in the way of WholeSize().
        chunks_.back().records = 0;
        // Paired with zeroing the chunk's count, so Settle will not subtract this record a second
        // time.
        --held_;
        return {0, err};
      }
    }
    buf_.insert(buf_.end(), rest.begin(), rest.end());
    return {rec.size(), Status()};
  }

 private:
  bool IsSmall(size_t len) const {
    // records_ includes the header room, so a group holds up to 999 record bytes, as in 255 * 3 +
    // 234. The bound of 256 lets a length fit one byte.
    return len < 256 && records_.size() + len <= kMaxPackedChunk;
  }

  size_t FreeRoom() const {
    return buf_.size() >= kMaxBufLen ? 0 : kMaxBufLen - buf_.size();
  }

  WriteResult Pack(std::span<const uint8_t> rec) {
    records_.insert(records_.end(), rec.begin(), rec.end());
    sizes_.push_back(static_cast<uint8_t>(rec.size()));
    return {rec.size(), Status()};
  }

  // Writes the whole buffer; bytes the output did not take stay in it.
  Status WriteBuffer() {
    WriteResult r = WriteOut(out_, buf_);
    // nr_ has to advance before Settle, which compares chunk ends with it.
    nr_ += static_cast<int64_t>(r.n);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(r.n));
    Settle();
    return r.err;
  }

  // Notes a chunk of `size` bytes holding `records` records that is about
  // to be appended to the buffer.
  void AddChunk(int64_t size, int64_t records) {
    chunks_.push_back(
        {nr_ + static_cast<int64_t>(buf_.size()) + size, records});
    held_ += records;
  }

  // Forgets the chunks the output has taken whole.
  void Settle() {
    // With chunks ending at 23 and 46 and 30 bytes taken, the first is dropped and whole_ becomes
    // 23; the second stays, its records still held.
    while (!chunks_.empty() && chunks_.front().end <= nr_) {
      whole_ = chunks_.front().end;
      held_ -= chunks_.front().records;
      chunks_.pop_front();
    }
  }

  Status FinishGroup() {
    // Asks for the larger type 2 size and runs before records_ changes, so a failed write leaves
    // the group open and intact for another try.
    if (FreeRoom() < sizes_.size() + records_.size())
      RETURN_IF_ERROR(WriteBuffer());
    // A shared length of zero could not tell a reader how many records there are, so a group of
    // empty records takes type 2 with one zero byte for each.
    bool same = sizes_[0] != 0;
    for (uint8_t s : sizes_) same = same && s == sizes_[0];
    uint32_t type;
    if (same) {
      records_.push_back(sizes_[0]);
      type = 1;
    } else {
      records_.insert(records_.end(), sizes_.begin(), sizes_.end());
      type = 2;
    }
    FillHeader(records_.data(), type,
               std::span<const uint8_t>(records_).subspan(kHeaderSize));
    AddChunk(static_cast<int64_t>(records_.size()),
             static_cast<int64_t>(sizes_.size()));
    buf_.insert(buf_.end(), records_.begin(), records_.end());
    records_.resize(kHeaderSize);
    sizes_.clear();
    return Status();
  }

  // A chunk in the buffer, or partly handed to the output.
  struct Chunk {
    int64_t end;      // where it ends in the output
    int64_t records;  // the records it holds
  };

  ByteSink* out_;
  std::vector<uint8_t> records_;
  std::vector<uint8_t> sizes_;
  std::vector<uint8_t> buf_;
  int64_t nr_ = 0;
  std::deque<Chunk> chunks_;  // in output order
  int64_t whole_ = 0;
  int64_t held_ = 0;  // the records of chunks_
};

// Records gather uncompressed in pending_ and lengths_; Flush turns them into one chunk in held_.
// That chunk must be gone before another is made, so both Flush and WriteRecord offer it to the
// output first.
class CompressedWriter final : public Writer {
 public:
  CompressedWriter(ByteSink* out, Compressor* c, int64_t min_size)
      : out_(out), c_(c), min_size_(static_cast<size_t>(min_size)) {}

  int64_t ApproximateSize() const override {
    // Pending records are left out, as their compressed size is not known yet.
    return written_ + static_cast<int64_t>(held_.size());
  }

  int64_t WholeSize() const override { return whole_; }

  int64_t HeldRecords() const override {
    return held_records_ + static_cast<int64_t>(lengths_.size());
  }

  Status Flush() override {
    if (!compress_err_.ok()) return compress_err_;
    RETURN_IF_ERROR(WriteHeld());
    if (lengths_.empty()) return Status();
    const size_t count = lengths_.size();
    StatusOr<std::vector<uint8_t>> compressed =
        c_->Compress(&scratch_, pending_);
    if (!compressed.ok()) {
      // Kept for good: later calls return it too. The pending records stay, so HeldRecords still
      // counts them.
      compress_err_ = compressed.status();
      return compress_err_;
    }
    std::vector<uint8_t> chunk(kHeaderSize);
    // Base-128 varint, low seven bits first: tag 300 becomes 0xac 0x02.
    for (uint64_t tag = c_->TypeTag();; tag >>= 7) {
      if (tag < 0x80) {
        chunk.push_back(static_cast<uint8_t>(tag));
        break;
      }
      chunk.push_back(static_cast<uint8_t>(tag | 0x80));
    }
    for (uint32_t len : lengths_) AppendLE32(&chunk, len);
    AppendLE32(&chunk, static_cast<uint32_t>(count));
    c_->WriteCompressedRecordHeader(&chunk, pending_.size(),
                                    compressed->size());
    chunk.insert(chunk.end(), compressed->begin(), compressed->end());
    while (chunk.size() - kHeaderSize < count) {
      const size_t run =
          std::min<size_t>(1024, count - (chunk.size() - kHeaderSize));
      chunk.insert(chunk.end(), run, 'p');
    }
    // The header comes last because its length and hash cover the finished payload.
    FillHeader(chunk.data(), 3,
               std::span<const uint8_t>(chunk).subspan(kHeaderSize));
    // The chunk now carries these records; leaving them pending would write them twice after a
    // failed write.
    pending_.clear();
    lengths_.clear();
    held_ = std::move(chunk);
    held_records_ = static_cast<int64_t>(count);
    return WriteHeld();
  }

  WriteResult WriteRecord(std::span<const uint8_t> rec) override {
    if (rec.size() > kMaxRecordSize) return {0, ErrRecordTooLarge()};
    if (!compress_err_.ok()) return {0, compress_err_};
    if (Status err = WriteHeld(); !err.ok()) return {0, err};
    // The block is cut before the new record joins it: with min_size 5, "abc" and "de" form one
    // block and "f" starts the next. The second test keeps the joined records within
    // kMaxRecordSize.
    if (!lengths_.empty() && (pending_.size() >= min_size_ ||
                              pending_.size() + rec.size() > kMaxRecordSize)) {
      if (Status err = Flush(); !err.ok()) return {0, err};
    }
    lengths_.push_back(static_cast<uint32_t>(rec.size()));
    pending_.insert(pending_.end(), rec.begin(), rec.end());
    return {rec.size(), Status()};
  }

 private:
  // Offers the held chunk to the output; keeps what it did not take.
  Status WriteHeld() {
    if (held_.empty()) return Status();
    WriteResult r = WriteOut(out_, held_);
    written_ += static_cast<int64_t>(r.n);
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(r.n));
    // held_ is a single chunk, so the whole size moves only when its last byte is out; until then
    // all its records count as held.
    if (held_.empty()) {
      whole_ = written_;
      held_records_ = 0;
    }
    return r.err;
  }

  ByteSink* out_;
  Compressor* c_;
  size_t min_size_;
  std::vector<uint8_t> pending_;
  std::vector<uint32_t> lengths_;
  std::vector<uint8_t> held_;  // one chunk, or what the output left of it
  int64_t held_records_ = 0;   // the records of held_
  std::vector<uint8_t> scratch_;
  int64_t written_ = 0;
  int64_t whole_ = 0;
  Status compress_err_;
};

}  // namespace

const Status& ErrRecordTooLarge() {
  static const Status err = fmt::Errorf(
      "recordio: record too large (max record size is %d)", kMaxRecordSize);
  return err;
}

std::unique_ptr<Writer> NewWriter(ByteSink* out, Options options) {
  if (options.compressor == nullptr) return std::make_unique<PlainWriter>(out);
  // The cast to size_t in CompressedWriter would turn a negative value into a huge threshold.
  if (options.min_size < 0) {
    ::qcm::base::exit::Panic("negative minSize");
  }
  return std::make_unique<CompressedWriter>(out, options.compressor,
                                            options.min_size);
}

// sink_ copies name_, not the moved-from parameter; this relies on name_ being declared before
// sink_.
FileWriter::FileWriter(int fd, std::string name, int64_t size)
    : fd_(fd), name_(std::move(name)), sink_(fd_, name_), base_(size) {}

FileWriter::~FileWriter() = default;

Status FileWriter::WriteRecord(std::string_view record) {
  RETURN_IF_ERROR(broken_);
  if (w_ == nullptr) {
    w_ = NewWriter(&sink_);
    taken_ = 0;
    first_held_ = false;
    if (first_lost_) {
      // The flags change only after this succeeds, so if it fails first_lost_ stays set and the
      // next call tries again.
      RETURN_IF_ERROR(Take(first_));
      first_lost_ = false;
      first_held_ = true;
    }
  }
  const bool first = !has_first_;
  RETURN_IF_ERROR(Take(record));
  // Remembered only once taken: if the very first record fails, the next one that succeeds becomes
  // the first.
  if (first) {
    first_ = std::string(record);
    has_first_ = true;
    first_held_ = true;
  }
  return Status();
}

Status FileWriter::Take(std::string_view record) {
  if (Status err = w_->WriteRecord(record).err; !err.ok()) return Cut(err);
  ++taken_;
  return Status();
}

Status FileWriter::Flush() {
  // Without a writer nothing is held, so the result is OK unless an earlier cut failed.
  if (w_ == nullptr) return broken_;
  if (Status err = w_->Flush(); !err.ok()) return Cut(err);
  return Status();
}

// Reads the writer's counts before discarding it. With three records taken and three held, the
// first is among them: it is marked for rewriting and two count as dropped. With two held, the
// first is in the file and both count.
Status FileWriter::Cut(Status err) {
  int64_t lost = w_->HeldRecords();
  // Records come out in order: the first is held only if all are.
  if (first_held_ && lost == taken_) {
    --lost;
    first_lost_ = true;
  }
  dropped_ += lost;
  const off_t keep = static_cast<off_t>(base_ + w_->WholeSize());
  w_.reset();
  // Truncating does not move the file offset; without the seek the next write would leave a gap of
  // zeros.
  if (::ftruncate(fd_, keep) != 0) {
    broken_ = util::oserror::PathError("truncate", name_, errno);
  } else if (::lseek(fd_, keep, SEEK_SET) != keep) {
    broken_ = util::oserror::PathError("seek", name_, errno);
  }
  base_ = keep;
  return err;
}

int64_t FileWriter::ApproximateSize() const {
  return base_ + (w_ == nullptr ? 0 : w_->ApproximateSize());
}

int64_t FileWriter::TakeDropped() { return std::exchange(dropped_, 0); }

WriteResult FdSink::Write(std::span<const uint8_t> data) {
  // On an error `done` still reports the bytes that went out, so the writer drops exactly those
  // and keeps the rest.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ::qcm::util::oserror::PathError("write", name_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, Status()};
}

}  // namespace qcm::file::base::recordio

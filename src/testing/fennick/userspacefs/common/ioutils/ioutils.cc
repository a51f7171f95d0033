/*
 * Implements positional readers that share one convention: a read clipped by the end of data
 * returns the bytes it got together with an end-of-data error. View builds sequential Read and
 * Seek on top of each subclass's ReadAt and Size, so the position lives in one place. The
 * composite readers clip a request to their own range, pass it to a source and translate the
 * offset or the error on the way back. Callers tell end of data from real failures with SameAs,
 * which is why the error objects are shared.
 */
#include "testing/fennick/userspacefs/common/ioutils/ioutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "util/gofmt/format.h"

namespace qcm::testing::fennick::userspacefs::common::ioutils {

// Built once on first use and deliberately never deleted, so the reference stays usable during
// program exit. Callers compare by identity, so another status with the text "EOF" is no
// substitute.
const Status& EndOfData() {
  static const Status* s = new Status(Status::New("EOF"));
  return *s;
}
const Status& UnexpectedEndOfData() {
  static const Status* s = new Status(Status::New("unexpected EOF"));
  return *s;
}
const Status& ShortBuffer() {
  static const Status* s = new Status(Status::New("short buffer"));
  return *s;
}
const Status& NoProgress() {
  static const Status* s = new Status(Status::New("multiple Read calls return no data or error"));
  return *s;
}

ReadResult View::Read(std::span<uint8_t> buf) {
  ReadResult r = ReadAt(buf, pos_);
  // Advances by the bytes delivered even when an error came with them, so a short read at the end
  // leaves the position just after the last byte.
  pos_ += static_cast<int64_t>(r.n);
  return r;
}

StatusOr<int64_t> View::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == 0) {
    base = 0;
  } else if (whence == 1) {
    base = pos_;
  } else if (whence == 2) {
    base = Size();
  } else {
    pos_ = 0;
    return pos_;
  }
  // Only the lower bound is checked. A position past the end is accepted, and a later non-empty
  // read there reports end of data.
  int64_t next = base + offset;
  if (next < 0) return Status::New("Seeker.Seek: offset before beginning of file");
  pos_ = next;
  return pos_;
}

StatusOr<std::unique_ptr<FileReaderAt>> FileReaderAt::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is saved first.
    int e = errno;
    ::close(fd);
    return fmt::Errorf("stat %s: %s", path, std::strerror(e));
  }
  return std::unique_ptr<FileReaderAt>(new FileReaderAt(fd, st.st_size, path));
}

FileReaderAt::~FileReaderAt() { ::close(fd_); }

ReadResult FileReaderAt::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, Status::New("negative offset")};
  if (offset >= size_) return {0, buf.empty() ? Status() : EndOfData()};
  // Clips the request to the size taken at open: with size 100, offset 90 and a 20-byte buffer,
  // want is 10 and the final return adds EndOfData().
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset));
  size_t got = 0;
  while (got < want) {
    // pread takes an explicit offset and leaves the descriptor's own position alone, so concurrent
    // reads do not disturb each other.
    ssize_t n = ::pread(fd_, buf.data() + got, want - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {got, fmt::Errorf("read %s at offset %d: %s", path_, offset + static_cast<int64_t>(got),
                               std::strerror(errno))};
    }
    // want never reaches past the recorded size, so zero bytes here means the file is now shorter.
    // Reporting this as end of data would hide the truncation.
    if (n == 0) {
      return {got, fmt::Errorf("read %s: file shrank below %d bytes while being read", path_, size_)};
    }
    got += static_cast<size_t>(n);
  }
  return {got, got < buf.size() ? EndOfData() : Status()};
}

// size_ is read through source_, which works because source_ is declared first in the class.
// Raising both limits to at least 1 keeps the modulo in ReadAt and the first slot in Load valid.
ChunkCachedReaderAt::ChunkCachedReaderAt(std::shared_ptr<SizedReaderAt> source,
                                         size_t chunk_size, size_t chunks)
    : source_(std::move(source)),
      size_(source_->Size()),
      chunk_size_(std::max<size_t>(chunk_size, 1)),
      chunk_count_(std::max<size_t>(chunks, 1)) {}

uint64_t ChunkCachedReaderAt::source_reads() const {
  return source_reads_.load(std::memory_order_relaxed);
}

const ChunkCachedReaderAt::Chunk* ChunkCachedReaderAt::Load(Chunks& mine,
                                                            int64_t start) {
  if (mine.chunks.empty()) mine.chunks.resize(chunk_count_);
  // Finds a hit or the least recently used slot in one pass. Ticks start at 1 and unused slots
  // hold 0, so empty slots are filled before a loaded chunk is evicted.
  Chunk* victim = &mine.chunks[0];
  for (Chunk& c : mine.chunks) {
    if (c.start == start) {
      c.used = ++mine.tick;
      return &c;
    }
    if (c.used < victim->used) victim = &c;
  }
  // The last chunk may be short: with size 1000 and 64-byte chunks, the one starting at 960 holds
  // 40 bytes.
  const size_t n = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(chunk_size_), size_ - start));
  // Invalidated before the bytes are overwritten, so a failed load cannot leave a slot that later
  // matches its old start.
  victim->start = -1;
  victim->bytes.resize(n);
  source_reads_.fetch_add(1, std::memory_order_relaxed);
  if (!ReadFullAt(*source_, victim->bytes, start).ok()) return nullptr;
  victim->start = start;
  victim->used = ++mine.tick;
  return victim;
}

ReadResult ChunkCachedReaderAt::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  // Out-of-range offsets go to the source so that it produces its own result, and large reads gain
  // nothing from an extra copy.
  if (offset < 0 || offset >= size_ || buf.size() >= chunk_size_) {
    source_reads_.fetch_add(1, std::memory_order_relaxed);
    return source_->ReadAt(buf, offset);
  }
  const size_t want = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset));
  const int64_t chunk = static_cast<int64_t>(chunk_size_);
  Chunks& mine = chunks_.Get();
  size_t got = 0;
  while (got < want) {
    const int64_t at = offset + static_cast<int64_t>(got);
    // Rounds down to a chunk edge. With 64-byte chunks, 10 bytes at offset 60 take 4 from the
    // chunk at 0, then 6 from the chunk at 64.
    const int64_t start = at - at % chunk;
    const Chunk* c = Load(mine, start);
    // Restarts the whole request at the source, overwriting anything already copied, so count and
    // error both come from that single read.
    if (c == nullptr) {
      source_reads_.fetch_add(1, std::memory_order_relaxed);
      return source_->ReadAt(buf, offset);
    }
    const size_t from = static_cast<size_t>(at - start);
    const size_t n = std::min(want - got, c->bytes.size() - from);
    std::memcpy(buf.data() + got, c->bytes.data() + from, n);
    got += n;
  }
  return {got, got < buf.size() ? EndOfData() : Status()};
}

ReadResult BytesReaderAt::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, Status::New("negative offset")};
  int64_t size = Size();
  if (offset >= size) return {0, buf.empty() ? Status() : EndOfData()};
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - offset));
  // An empty span has no storage: memcpy would be handed a null pointer.
  std::copy_n(bytes_->data() + offset, n, buf.data());
  return {n, n < buf.size() ? EndOfData() : Status()};
}

ReadResult SectionReader::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, Status::New("negative offset")};
  if (offset >= size_) return {0, buf.empty() ? Status() : EndOfData()};
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset));
  ReadResult r = source_->ReadAt(buf.first(n), offset_ + offset);
  // The source saw only the clipped buffer and may have filled it without error, so the end of the
  // window has to be reported here.
  if (r.err.ok() && n < buf.size()) r.err = EndOfData();
  return r;
}

ReadResult ReaderAtWrapper::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  // The seek, the reads and the seek back form one unit; another call in between would move the
  // stream under this one.
  std::lock_guard<std::mutex> lock(mu_);
  StatusOr<int64_t> here = stream_->Seek(0, 1);
  if (!here.ok()) return {0, here.status()};
  StatusOr<int64_t> at = stream_->Seek(offset, 0);
  if (!at.ok()) {
    // The caller gets the error of the failed seek, so the outcome of restoring the position is
    // dropped.
    stream_->Seek(*here, 0).status().IgnoreError();
    return {0, at.status()};
  }
  ReadResult out;
  while (out.n < buf.size()) {
    ReadResult r = stream_->Read(buf.subspan(out.n));
    out.n += r.n;
    if (!r.err.ok()) {
      out.err = r.err;
      break;
    }
    if (r.n == 0) break;
  }
  // A stream that stops without an error counts as ended. Nothing read gives EndOfData(), a
  // partial read gives UnexpectedEndOfData(), and other errors pass through unchanged.
  if (out.n < buf.size() && (out.err.ok() || out.err.SameAs(EndOfData()))) {
    out.err = out.n == 0 ? EndOfData() : UnexpectedEndOfData();
  }
  StatusOr<int64_t> back = stream_->Seek(*here, 0);
  // A failed seek back is reported only when the read itself had no error to report.
  if (!back.ok() && out.err.ok()) out.err = back.status();
  return out;
}

StatusOr<int64_t> ReadSeekerLength(ReadSeeker& stream) {
  ASSIGN_OR_RETURN(int64_t end, stream.Seek(0, 2));
  RETURN_IF_ERROR(stream.Seek(0, 0));
  return end;
}

Status MultiSectionReader::Extend(std::shared_ptr<SizedReaderAt> section, int64_t length) {
  if (length <= 0) length = section->Size();
  // The conversion to ReaderAt selects the other overload; without it this call would recurse into
  // itself. The length is settled beforehand because section is moved from here.
  return Extend(std::shared_ptr<ReaderAt>(std::move(section)), length);
}

Status MultiSectionReader::Extend(std::shared_ptr<ReaderAt> section, int64_t length) {
  if (length < 0) return Status::New("MultiSectionReader.Extend: negative length");
  sections_.push_back(std::move(section));
  // offsets_ starts with 0 and keeps one more entry than sections_, so section i covers
  // offsets_[i] up to but not including offsets_[i + 1].
  offsets_.push_back(offsets_.back() + length);
  return Status();
}

ReadResult MultiSectionReader::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, Status::New("MultiSectionReader.ReadAt: offset before beginning of file")};
  if (buf.empty()) return {};
  // The section holding `offset`: the last one whose start is <= offset.
  size_t index = sections_.size();
  if (offset < Size()) {
    // With sections of 10 and 5 bytes offsets_ is {0, 10, 15}; offset 12 gives index 1 and
    // position 2 within it. Where empty sections repeat a start, upper_bound lands after them all.
    index = static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), offset) -
                                offsets_.begin()) - 1;
  }
  if (index >= sections_.size()) return {0, EndOfData()};
  int64_t in_section = offset - offsets_[index];
  ReadResult out;
  int empty_reads = 0;
  while (out.n < buf.size()) {
    int64_t section_len = offsets_[index + 1] - offsets_[index];
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size() - out.n), section_len - in_section));
    ReadResult r;
    // A zero-length section is treated as already ended, so the loop steps over it without calling
    // its reader.
    if (want == 0) {
      r.err = EndOfData();
    } else {
      r = sections_[index]->ReadAt(buf.subspan(out.n, want), in_section);
      if (r.err.ok() && r.n == want) {
        // A section serves no more than its declared length.
        if (in_section + static_cast<int64_t>(want) >= section_len) r.err = EndOfData();
      }
    }
    if (r.n == 0 && r.err.ok()) {
      // The fifth empty read in a row gives up, after four sleeps totalling about 400 ms. A read
      // that delivers bytes or an error resets the count.
      if (++empty_reads >= 5) return {0, NoProgress()};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    empty_reads = 0;
    out.n += r.n;
    in_section += static_cast<int64_t>(r.n);
    if (r.err.SameAs(EndOfData())) {
      // A full buffer is a success even when it stops exactly at the end of a section or of all
      // the data.
      if (out.n == buf.size()) break;
      if (++index >= sections_.size()) return {out.n, EndOfData()};
      in_section = 0;
      continue;
    }
    if (!r.err.ok()) return {out.n, r.err};
  }
  return out;
}

StatusOr<std::unique_ptr<MultiSectionReader>> NewMultiSectionReader(
    std::vector<std::shared_ptr<SizedReaderAt>> sections) {
  auto m = std::make_unique<MultiSectionReader>();
  for (size_t i = 0; i < sections.size(); ++i) {
    Status s = m->Extend(sections[i], 0);
    if (!s.ok()) {
      return Status::New(fmt::Sprintf("NewMultiSectionReader: Error adding reader No: %d. %v", i, s));
    }
  }
  return m;
}

ReadResult ReadAtLeastAt(ReaderAt& r, std::span<uint8_t> buf, int64_t offset, size_t min) {
  if (buf.size() < min) return {0, ShortBuffer()};
  ReadResult out;
  while (out.n < min && out.err.ok()) {
    // Offers all the remaining buffer, not just what min still lacks, so more than min bytes may
    // arrive.
    ReadResult step = r.ReadAt(buf.subspan(out.n), offset + static_cast<int64_t>(out.n));
    out.n += step.n;
    out.err = step.err;
    if (step.n == 0 && step.err.ok()) break;  // a reader that neither reads nor fails
  }
  if (out.n >= min) {
    out.err = Status();
  } else if (out.n > 0 && out.err.SameAs(EndOfData())) {
    out.err = UnexpectedEndOfData();
  } else if (out.err.ok()) {
    out.err = UnexpectedEndOfData();
  }
  return out;
}

Status ReadFullAt(ReaderAt& r, std::span<uint8_t> buf, int64_t offset) {
  // With an empty buffer the minimum is 0, so this succeeds without calling the reader, whatever
  // the offset.
  return ReadAtLeastAt(r, buf, offset, buf.size()).err;
}

}  // namespace qcm::testing::fennick::userspacefs::common::ioutils

/*
 * Exercises the readers on small in-memory strings, plus one real file that is truncated while
 * open. Errors that callers tell apart by identity are checked with SameAs, others by their text.
 * Two fakes stand in for bad sources: one that never makes progress and one that fails beyond a
 * given offset. The cache tests compare results with the uncached source and use source_reads() to
 * show when it was consulted.
 */
#include "testing/fennick/userspacefs/common/ioutils/ioutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "util/testutil/tempdir.h"

namespace io = qcm::testing::fennick::userspacefs::common::ioutils;

namespace {

std::shared_ptr<io::BytesReaderAt> Bytes(std::string s) {
  return std::make_shared<io::BytesReaderAt>(std::move(s));
}

std::string Str(std::span<const uint8_t> b, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// A section that never makes progress.
class Stuck : public io::SizedReaderAt {
 public:
  // No bytes and no error, the one outcome that makes MultiSectionReader retry. Size() is 4 so
  // that the section has bytes to ask for.
  io::ReadResult ReadAt(std::span<uint8_t>, int64_t) override { return {}; }
  int64_t Size() const override { return 4; }
};

TEST(MultiSectionReaderTest, JoinedReadsCrossSectionsAndEndWithEOF) {
  io::MultiSectionReader m;
  ASSERT_TRUE(m.Extend(Bytes("0123456789")).ok());
  ASSERT_TRUE(m.Extend(Bytes("abcde")).ok());
  EXPECT_EQ(m.Size(), 15);
  uint8_t buf[20];
  // Offsets 6 to 13 take four bytes from each section, and the join must not surface as an
  // end-of-data error.
  io::ReadResult r = m.ReadAt(std::span(buf, 8), 6);
  EXPECT_EQ(Str(buf, r.n), "6789abcd");
  EXPECT_TRUE(r.err.ok());
  r = m.ReadAt(buf, 0);
  EXPECT_EQ(Str(buf, r.n), "0123456789abcde");
  EXPECT_TRUE(r.err.SameAs(io::EndOfData()));
  r = m.ReadAt(buf, 15);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.SameAs(io::EndOfData()));
  r = m.ReadAt(buf, -1);
  EXPECT_EQ(r.err.Text(), "MultiSectionReader.ReadAt: offset before beginning of file");
}

TEST(MultiSectionReaderTest, SeekOriginsAndNegativeResult) {
  io::MultiSectionReader m;
  ASSERT_TRUE(m.Extend(Bytes("0123456789")).ok());
  EXPECT_EQ(*m.Seek(3, 0), 3);
  EXPECT_EQ(*m.Seek(2, 1), 5);
  EXPECT_EQ(*m.Seek(-1, 2), 9);
  // An unknown whence ignores the offset and resets the position to 0. The failing seek that
  // follows must leave it there.
  EXPECT_EQ(*m.Seek(5, 7), 0);
  EXPECT_EQ(m.Seek(-1, 0).status().Text(), "Seeker.Seek: offset before beginning of file");
  EXPECT_EQ(m.Pos(), 0);
  uint8_t buf[4];
  // Only two bytes remain after position 8, so the 4-byte read is short and the position stops at
  // 10.
  m.Seek(8, 0).status().IgnoreError();
  io::ReadResult r = m.Read(buf);
  EXPECT_EQ(Str(buf, r.n), "89");
  EXPECT_EQ(m.Pos(), 10);
}

TEST(MultiSectionReaderTest, StuckSectionFailsWithNoProgress) {
  io::MultiSectionReader m;
  ASSERT_TRUE(m.Extend(std::make_shared<Stuck>()).ok());
  uint8_t buf[4];
  auto start = std::chrono::steady_clock::now();
  io::ReadResult r = m.ReadAt(buf, 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.SameAs(io::NoProgress()));
  // Four sleeps of 100 ms come before the fifth empty read, so about 400 ms pass; the bound leaves
  // some slack below that.
  EXPECT_GE(took, std::chrono::milliseconds(350));
}

TEST(ReadAtLeastAtTest, ShortBufferAndShortRead) {
  auto b = Bytes("abcdef");
  uint8_t buf[8];
  EXPECT_TRUE(io::ReadAtLeastAt(*b, std::span(buf, 4), 0, 8).err.SameAs(io::ShortBuffer()));
  // Four bytes remain after offset 2. That is short of a minimum of 8, but satisfies the minimum
  // of 3 below, where the end-of-data error is dropped.
  io::ReadResult r = io::ReadAtLeastAt(*b, buf, 2, 8);
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.SameAs(io::UnexpectedEndOfData()));
  r = io::ReadAtLeastAt(*b, buf, 2, 3);
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.ok());
  // Offset 6 is exactly the end, so nothing is read and the error stays EndOfData() instead of the
  // unexpected kind.
  EXPECT_TRUE(io::ReadFullAt(*b, std::span(buf, 2), 6).SameAs(io::EndOfData()));
}

TEST(LittleEndianTest, PackedFieldsInOrder) {
  const uint8_t raw[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  io::LittleEndian le(raw);
  EXPECT_EQ(le.U8(), 0x01);
  // The low byte comes first: 0x02 then 0x03 gives 0x0302.
  EXPECT_EQ(le.U16(), 0x0302);
  EXPECT_EQ(le.U32(), 0x07060504u);
  // The three fields use 1 + 2 + 4 bytes, exactly the input. Standing at the end is not an
  // overrun; the next byte taken is.
  EXPECT_FALSE(le.overrun());
  le.U8();
  EXPECT_TRUE(le.overrun());
}

TEST(ReaderAtWrapperTest, ReadsAtOffsetAndRestoresPosition) {
  io::BytesReaderAt stream("hello world");
  // A starting position other than 0 shows that the wrapper really restores it and does not merely
  // rewind.
  stream.Seek(2, 0).status().IgnoreError();
  io::ReaderAtWrapper w(&stream);
  uint8_t buf[5];
  io::ReadResult r = w.ReadAt(buf, 6);
  EXPECT_EQ(Str(buf, r.n), "world");
  EXPECT_EQ(stream.Pos(), 2);
  // Only 3 of the 5 bytes exist from offset 8, and the wrapper reports a partial read as
  // UnexpectedEndOfData(), unlike BytesReaderAt itself.
  r = w.ReadAt(buf, 8);
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.err.SameAs(io::UnexpectedEndOfData()));
  EXPECT_EQ(*io::ReadSeekerLength(stream), 11);
}

// An empty read inside the data (a span without storage) reads nothing and
// succeeds; the byte reader once handed memcpy its null pointer.
TEST(ReadAtTest, EmptyReadWithoutStorageReadsNothing) {
  io::MultiSectionReader joined;
  ASSERT_TRUE(joined.Extend(Bytes("0123")).ok());
  io::SectionReader section(Bytes("0123456789"), 2, 4);
  struct Case {
    const char* name;
    io::ReaderAt* reader;
  };
  auto bytes = Bytes("0123");
  for (const Case& c : {Case{"bytes", bytes.get()}, Case{"section", &section},
                        Case{"multi-section", &joined}}) {
    SCOPED_TRACE(c.name);
    // Both offsets lie inside all three readers, each of which is 4 bytes long.
    for (int64_t offset : {0, 3}) {
      io::ReadResult r = c.reader->ReadAt(std::span<uint8_t>(), offset);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err.ok()) << r.err.Text();
    }
  }
}

TEST(FileReaderAtTest, TruncatedWhileOpenGivesErrorNotFault) {
  std::string path = qcm::util::testutil::TestTempDir() + "/file_XXXXXX";
  // mkstemp replaces the X characters in place, so it needs the string's writable buffer, and path
  // then holds the real name.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  std::string data(8192, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto f = io::FileReaderAt::Open(path);
  ASSERT_TRUE(f.ok());
  // The reader recorded 8192 bytes at open. Offset 4096 therefore passes its range check, and the
  // missing bytes are noticed only when pread returns 0.
  ASSERT_EQ(ftruncate(fd, 100), 0);
  uint8_t buf[512];
  io::ReadResult r = (*f)->ReadAt(buf, 4096);
  EXPECT_FALSE(r.err.ok());
  EXPECT_NE(r.err.Text().find("shrank"), std::string::npos) << r.err.Text();
  close(fd);
  unlink(path.c_str());
}

}  // namespace

namespace {

// Bytes whose reads fail from `fail_from` on, as a file that shrank would.
class FailingFrom : public io::SizedReaderAt {
 public:
  FailingFrom(std::string bytes, int64_t fail_from)
      : bytes_(std::move(bytes)), fail_from_(fail_from) {}
  io::ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    // A read that touches any byte at or past fail_from_ fails as a whole and delivers nothing,
    // even if its first bytes lie below the limit.
    if (offset + static_cast<int64_t>(buf.size()) > fail_from_)
      return {0, qcm::Status::New("disk gone")};
    return io::BytesReaderAt(bytes_).ReadAt(buf, offset);
  }
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string bytes_;
  int64_t fail_from_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // 7 and 26 share no factor, so the letters repeat only every 26 bytes. A copy from a wrong
  // offset shows up unless it is off by a multiple of 26.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Every read through the cache returns what the source returns: bytes,
// count and end-of-data, across chunk edges, at the end and beyond it.
TEST(ChunkCachedReaderAtTest, ReadsMatchTheSource) {
  const std::string data = Pattern(1000);
  auto source = Bytes(data);
  // With 64-byte chunks, {60, 10} and {10, 63} cross a chunk edge inside the cache, while {64, 64}
  // and {100, 200} are large enough to bypass it. The last chunk starts at 960 and holds 40 bytes,
  // so {995, 10} ends short.
  io::ChunkCachedReaderAt cached(source, 64, 3);
  EXPECT_EQ(cached.Size(), 1000);
  struct Case {
    int64_t offset;
    size_t len;
  } cases[] = {{0, 10},    {60, 10},  {63, 1},   {64, 64},  {10, 63},
               {100, 200}, {990, 10}, {995, 10}, {1000, 4}, {1000, 0},
               {2000, 3},  {-1, 2},   {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
    std::vector<uint8_t> want(c.len), got(c.len);
    io::ReadResult w = source->ReadAt(want, c.offset);
    io::ReadResult g = cached.ReadAt(got, c.offset);
    EXPECT_EQ(g.n, w.n);
    EXPECT_EQ(Str(got, g.n), Str(want, w.n));
    EXPECT_EQ(g.err.ok(), w.err.ok());
    if (!w.err.ok() && w.err.SameAs(io::EndOfData())) {
      EXPECT_TRUE(g.err.SameAs(io::EndOfData()));
    }
  }
}

// Small reads near each other are served by one read of the source.
TEST(ChunkCachedReaderAtTest, NearbySmallReadsShareOneSourceRead) {
  io::ChunkCachedReaderAt cached(Bytes(Pattern(1 << 16)), 4096, 2);
  uint8_t buf[16];
  // 256 reads of 16 bytes all fall in the chunk at 0, so only the first one reaches the source.
  for (int64_t at = 0; at < 4096; at += 16)
    ASSERT_TRUE(cached.ReadAt(buf, at).err.ok());
  EXPECT_EQ(cached.source_reads(), 1u);
  ASSERT_TRUE(cached.ReadAt(buf, 8192).err.ok());
  ASSERT_TRUE(cached.ReadAt(buf, 0).err.ok());  // still cached: two chunks kept
  EXPECT_EQ(cached.source_reads(), 2u);
}

// A chunk that cannot be loaded whole leaves the read to the source, whose
// error the caller sees.
TEST(ChunkCachedReaderAtTest, UnloadableChunkGivesTheSourceError) {
  auto source = std::make_shared<FailingFrom>(Pattern(1000), 900);
  // Chunks of 256 bytes put offset 10 in a chunk that loads, but 800 and 950 in the one covering
  // 768 to 999, which crosses the limit of 900. The direct read at 800 ends at 808 and succeeds;
  // the one at 950 fails.
  io::ChunkCachedReaderAt cached(source, 256, 2);
  uint8_t buf[8];
  io::ReadResult r = cached.ReadAt(buf, 10);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(Str(buf, r.n), Pattern(18).substr(10));
  r = cached.ReadAt(buf, 950);
  EXPECT_EQ(r.err.Text(), "disk gone");
  r = cached.ReadAt(buf, 800);  // its chunk reaches into the failing range
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(Str(buf, r.n), Pattern(808).substr(800));
}

}  // namespace

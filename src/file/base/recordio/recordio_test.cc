#include "file/base/recordio/recordio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "file/base/recordio/read_for_test.h"
#include "util/hash/hash/hash.h"
#include "util/testutil/file_size_limit.h"
#include "util/testutil/tempdir.h"

namespace qcm::file::base::recordio {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects what the writer writes. It can take only part of each write
// (with or without an error) and fail outright.
class FakeSink final : public ByteSink {
 public:
  WriteResult Write(std::span<const uint8_t> data) override {
    writes.push_back(data.size());
    size_t n = data.size();
    if (take_at_most >= 0 && n > static_cast<size_t>(take_at_most))
      n = take_at_most;
    Status full;
    if (space >= 0 && n > static_cast<size_t>(space)) {
      n = space;
      full = Status::New("no space left on device");
    }
    if (space >= 0) space -= static_cast<long>(n);
    if (keep)
      out.insert(out.end(), data.begin(),
                 data.begin() + static_cast<ptrdiff_t>(n));
    total += n;
    return {n, err.ok() ? full : err};
  }
  Bytes out;
  std::vector<size_t> writes;
  size_t total = 0;
  bool keep = true;
  long take_at_most = -1;
  long space = -1;  // bytes left on a filling disk; -1: no limit
  Status err;
};

void AppendLE32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The chunk the format prescribes for `payload` of `type`.
Bytes Chunk(uint32_t type, const Bytes& payload) {
  Bytes b;
  const uint32_t word = static_cast<uint32_t>(payload.size()) * 4 + type;
  AppendLE32(&b, word);
  AppendLE32(&b, util::hash::hash::HashUInt32To32(word));
  uint32_t h = util::hash::hash::Hash32BytesWithSeed(payload, 314159265);
  AppendLE32(&b, h == 0xFFFFFFFFu ? 0xFFFFFFFEu : h);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Rec(size_t n, uint8_t fill) { return Bytes(n, fill); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes WriteAll(const std::vector<Bytes>& records) {
  FakeSink sink;
  auto w = NewWriter(&sink);
  for (const Bytes& r : records) {
    WriteResult res = w->WriteRecord(r);
    EXPECT_TRUE(res.err.ok()) << res.err.Text();
    EXPECT_EQ(res.n, r.size());
  }
  EXPECT_TRUE(w->Flush().ok());
  EXPECT_EQ(w->ApproximateSize(), static_cast<int64_t>(sink.out.size()));
  return sink.out;
}

TEST(RecordioTest, ChunksByteForByte) {
  const Bytes a = Rec(10, 'a'), b = Rec(10, 'b'), c = Rec(10, 'c'),
              d = Rec(20, 'd');
  const Bytes r255 = Rec(255, 'x'), r256 = Rec(256, 'y'), r234 = Rec(234, 'z');
  struct Case {
    std::string name;
    std::vector<Bytes> records;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"same lengths: type 1", {a, b, c}, Chunk(1, Cat({a, b, c, {10}}))},
      {"differing lengths: type 2", {a, d}, Chunk(2, Cat({a, d, {10, 20}}))},
      {"only empty records: type 2", {{}, {}, {}}, Chunk(2, {0, 0, 0})},
      {"empty among others", {a, {}}, Chunk(2, Cat({a, {10, 0}}))},
      {"255 bytes packs", {r255}, Chunk(1, Cat({r255, {255}}))},
      {"256 bytes after the pending group",
       {a, r256, b},
       Cat({Chunk(1, Cat({a, {10}})), Chunk(0, r256),
            Chunk(1, Cat({b, {10}}))})},
      {"999 pending bytes, then one more",
       {r255, r255, r255, r234, {'q'}},
       Cat({Chunk(2, Cat({r255, r255, r255, r234, {255, 255, 255, 234}})),
            Chunk(1, {'q', 1})})},
      {"999 pending bytes, then an empty record",
       {r255, r255, r255, r234, {}},
       Chunk(2, Cat({r255, r255, r255, r234, {255, 255, 255, 234, 0}}))},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(WriteAll(t.records), t.want);
  }
  // The header word of a type-1 chunk with a 31-byte payload and its check.
  const Bytes chunk = Chunk(1, Cat({a, b, c, {10}}));
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 8),
            (Bytes{125, 0, 0, 0, 0xc3, 0x44, 0xd5, 0xc1}));
}

TEST(RecordioTest, LargeRecordsGoThroughBufferOrDirectly) {
  Bytes mid(600000);  // fills the buffer, the rest follows in it
  Bytes big(3 * 524288 + 7);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 131);
  for (size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<uint8_t>(i * 7);
  const Bytes small = Rec(3, 's');
  FakeSink sink;
  auto w = NewWriter(&sink);
  for (const Bytes* r : std::vector<const Bytes*>{&small, &mid, &big, &small}) {
    WriteResult res = w->WriteRecord(*r);
    ASSERT_TRUE(res.err.ok());
  }
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(sink.out, Cat({Chunk(1, Cat({small, {3}})), Chunk(0, mid),
                           Chunk(0, big), Chunk(1, Cat({small, {3}}))}));
  // Buffer writes are at most 512 KiB; only the rest of a big record goes
  // out directly in one write.
  int direct = 0;
  for (size_t n : sink.writes) {
    if (n > 524288) ++direct;
  }
  EXPECT_EQ(direct, 1);
}

TEST(RecordioTest, ApproximateSize) {
  FakeSink sink;
  auto w = NewWriter(&sink);
  EXPECT_EQ(w->ApproximateSize(), 0);
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_TRUE(sink.writes.empty());  // nothing held: no write
  ASSERT_TRUE(w->WriteRecord(Rec(10, 'a')).err.ok());
  EXPECT_EQ(w->ApproximateSize(), 23);
}

TEST(RecordioTest, ShortWriteIsAnErrorAndLosesNothing) {
  const Bytes a = Rec(10, 'a');
  FakeSink sink;
  sink.take_at_most = 5;  // takes 5 bytes and reports no error
  auto w = NewWriter(&sink);
  ASSERT_TRUE(w->WriteRecord(a).err.ok());
  Status err = w->Flush();
  EXPECT_EQ(err.Text(), "recordio: short write (5 of 23 bytes)");
  EXPECT_EQ(w->ApproximateSize(), 23);
  sink.take_at_most = -1;
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(sink.out, Chunk(1, Cat({a, {10}})));

  // A failing output's error reaches the caller; held bytes stay.
  FakeSink failing;
  failing.take_at_most = 0;
  failing.err = Status::New("disk full");
  auto w2 = NewWriter(&failing);
  ASSERT_TRUE(w2->WriteRecord(a).err.ok());
  EXPECT_EQ(w2->Flush().Text(), "disk full");
  Bytes big(2 * 524288);
  WriteResult res = w2->WriteRecord(big);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err.Text(), "disk full");
}

// A disk that fills up at any byte: the output's first WholeSize() bytes
// read back whole, holding every record taken but the HeldRecords() last.
TEST(RecordioTest, FailedWriteLeavesAWholePrefixAndCountsTheRest) {
  std::vector<std::string> records;
  for (int i = 0; i < 40; ++i)
    records.push_back(std::string(1 + i * 7, 'a' + i % 26));
  records.push_back(std::string(600000, 'm'));
  records.push_back(std::string(20, 's'));
  records.push_back(std::string(3 * 524288 + 7, 'b'));
  records.push_back(std::string(300, 'p'));
  for (long space : {0L, 11L, 12L, 500L, 6000L, 524288L, 600100L, 1200000L,
                     2170000L, 2178700L}) {
    SCOPED_TRACE(space);
    FakeSink sink;
    sink.space = space;
    auto w = NewWriter(&sink);
    size_t taken = 0;
    Status err;
    for (; taken < records.size(); ++taken) {
      err = w->WriteRecord(records[taken]).err;
      if (!err.ok()) break;
    }
    if (err.ok()) err = w->Flush();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), "no space left on device");
    ASSERT_LE(w->WholeSize(), static_cast<int64_t>(sink.out.size()));
    ASSERT_LE(w->HeldRecords(), static_cast<int64_t>(taken));
    const std::string_view out(reinterpret_cast<const char*>(sink.out.data()),
                               static_cast<size_t>(w->WholeSize()));
    ReadBack back = ReadRecordsForTest(out);
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(
        back.records,
        std::vector<std::string>(
            records.begin(), records.begin() + static_cast<ptrdiff_t>(taken) -
                                 w->HeldRecords()));
  }
  // Without a failure everything is whole.
  FakeSink sink;
  auto w = NewWriter(&sink);
  for (const std::string& r : records) ASSERT_TRUE(w->WriteRecord(r).err.ok());
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(w->WholeSize(), static_cast<int64_t>(sink.out.size()));
  EXPECT_EQ(w->HeldRecords(), 0);
}

// Records written to a file across a full disk: the file reads back whole,
// starting with its first record, and every record written without an
// error is in it unless it was counted as dropped.
TEST(FileWriterTest, FullDiskLeavesAWholeFileAndCountsTheDropped) {
  struct Case {
    int64_t space;     // bytes the disk takes past the first record
    bool flush_first;  // the first record is on disk before it fills
  } cases[] = {{0, true},    {0, false},     {700, false},
               {5000, true}, {300000, true}, {600000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.space << " " << c.flush_first);
    std::string path = util::testutil::TestTempDir() + "/filewriter_XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    FileWriter file(fd, path, 0);
    ASSERT_TRUE(file.WriteRecord("FIRST").ok());
    if (c.flush_first) {
      ASSERT_TRUE(file.Flush().ok());
    }
    const int64_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<int> ok;
    int64_t dropped = 0;
    for (int id = 1; id <= 30; ++id) {
      std::string r = std::to_string(id) + ":";
      r.resize(id % 7 == 0 ? 300000 : 40 * id, 'p');
      {
        std::optional<util::testutil::ScopedFileSizeLimit> full;
        if (id <= 20) full.emplace(size + c.space);
        if (file.WriteRecord(r).ok()) ok.push_back(id);
        if (id % 5 == 0) file.Flush().IgnoreError();
      }
      dropped += file.TakeDropped();
    }
    ASSERT_TRUE(file.Flush().ok());
    EXPECT_GT(dropped, 0);
    std::string data(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    ASSERT_EQ(::pread(fd, data.data(), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
    ::unlink(path.c_str());
    ReadBack back = ReadRecordsForTest(data);
    EXPECT_EQ(back.error, "");
    ASSERT_FALSE(back.records.empty());
    EXPECT_EQ(back.records[0], "FIRST");
    std::vector<int> in_file;
    for (size_t i = 1; i < back.records.size(); ++i) {
      in_file.push_back(std::stoi(back.records[i]));
    }
    // In order, each one written without an error, and none missing but
    // the ones counted.
    EXPECT_TRUE(
        std::includes(ok.begin(), ok.end(), in_file.begin(), in_file.end()));
    EXPECT_EQ(static_cast<int64_t>(ok.size() - in_file.size()), dropped);
    EXPECT_EQ(in_file.back(), 30);
  }
}

// Identity "compression" with tag 300 and an 8-byte block header.
class FakeCompressor final : public Compressor {
 public:
  StatusOr<std::vector<uint8_t>> Compress(
      std::vector<uint8_t>*, std::span<const uint8_t> data) override {
    if (fail) return Status::New("compress failed");
    return std::vector<uint8_t>(data.begin(), data.end());
  }
  uint64_t TypeTag() const override { return 300; }
  void WriteCompressedRecordHeader(std::vector<uint8_t>* chunk, size_t u,
                                   size_t c) override {
    AppendLE32(chunk, static_cast<uint32_t>(u));
    AppendLE32(chunk, static_cast<uint32_t>(c));
  }
  bool fail = false;
};

TEST(RecordioTest, CompressedBlocks) {
  FakeCompressor comp;
  FakeSink sink;
  auto w = NewWriter(&sink, {.min_size = 5, .compressor = &comp});
  ASSERT_TRUE(w->WriteRecord("abc").err.ok());
  ASSERT_TRUE(w->WriteRecord("de").err.ok());
  EXPECT_EQ(w->ApproximateSize(), 0);  // pending records are not counted
  ASSERT_TRUE(
      w->WriteRecord("f").err.ok());  // 5 bytes pending: block cut first
  ASSERT_TRUE(w->Flush().ok());
  Bytes block1 = {0xac, 0x02};  // varint 300
  AppendLE32(&block1, 3);
  AppendLE32(&block1, 2);
  AppendLE32(&block1, 2);  // record count
  AppendLE32(&block1, 5);
  AppendLE32(&block1, 5);
  block1.insert(block1.end(), {'a', 'b', 'c', 'd', 'e'});
  Bytes block2 = {0xac, 0x02};
  AppendLE32(&block2, 1);
  AppendLE32(&block2, 1);
  AppendLE32(&block2, 1);
  AppendLE32(&block2, 1);
  block2.push_back('f');
  EXPECT_EQ(sink.out, Cat({Chunk(3, block1), Chunk(3, block2)}));
  EXPECT_EQ(w->ApproximateSize(), static_cast<int64_t>(sink.out.size()));

  comp.fail = true;
  ASSERT_TRUE(w->WriteRecord("g").err.ok());
  EXPECT_EQ(w->Flush().Text(), "compress failed");
  EXPECT_EQ(w->WriteRecord("h").err.Text(), "compress failed");  // kept
  EXPECT_EQ(w->WholeSize(), static_cast<int64_t>(sink.out.size()));
  EXPECT_EQ(w->HeldRecords(), 1);
}

TEST(RecordioDeathTest, NegativeMinSize) {
  FakeCompressor comp;
  FakeSink sink;
  EXPECT_DEATH(NewWriter(&sink, {.min_size = -1, .compressor = &comp}),
               "negative minSize");
}

// Records written through a file descriptor reach the file; a failed
// write names the file.
TEST(FdSinkTest, WritesToTheFileAndNamesItOnError) {
  std::string path = util::testutil::TestTempDir() + "/fdsink_XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  FdSink sink(fd, path);
  const Bytes data = Rec(3000, 'f');
  WriteResult r = sink.Write(data);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, data.size());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3000);
  ::close(fd);
  ::unlink(path.c_str());
  r = sink.Write(data);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(),
            std::string("write ") + path + ": bad file descriptor");
}

}  // namespace
}  // namespace qcm::file::base::recordio

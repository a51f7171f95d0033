// The size limit checked with a real gigabyte-sized record (labelled slow).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "file/base/recordio/recordio.h"

namespace qcm::file::base::recordio {
namespace {

// Counts what the writer writes.
class CountingSink final : public ByteSink {
 public:
  WriteResult Write(std::span<const uint8_t> data) override {
    total += data.size();
    return {data.size(), Status()};
  }
  size_t total = 0;
};

// The record at the size limit is accepted and the next size refused. The
// record is a sparse anonymous mapping, and the sink only counts bytes.
TEST(RecordioTest, LargestRecordAcceptedNextRefused) {
  const size_t len = kMaxRecordSize + 1;
  void* p = mmap(nullptr, len, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const auto* data = static_cast<const uint8_t*>(p);
  CountingSink sink;
  auto w = NewWriter(&sink);
  WriteResult refused = w->WriteRecord(std::span<const uint8_t>(data, len));
  EXPECT_EQ(refused.n, 0u);
  EXPECT_EQ(refused.err.Text(),
            "recordio: record too large (max record size is 1073741823)");
  EXPECT_EQ(w->ApproximateSize(), 0);
  WriteResult ok =
      w->WriteRecord(std::span<const uint8_t>(data, kMaxRecordSize));
  EXPECT_TRUE(ok.err.ok());
  EXPECT_EQ(ok.n, kMaxRecordSize);
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(sink.total, kMaxRecordSize + 12);
  munmap(p, len);
}

}  // namespace
}  // namespace qcm::file::base::recordio

/*
 * Pins the contents of the built-in tag table and the way its decoder fails. The first test
 * decodes the table, tallies its entries and looks up a few keys; the second reads the gzip header
 * bytes directly; the third damages copies of the bytes so that different checks in the decoder
 * have to catch them.
 */
#include "stats/tallix/builtindata/builtindata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qcm::stats::tallix::builtindata {
namespace {

using Entry = ::stats_tallix::TagMetadata;
using ::stats_tallix::TagPropagation;

// True even when other channels are listed too, which is why the queue-only tally below also
// requires a list of size 1.
bool Allows(const Entry& e, TagPropagation::AllowVia via) {
  return std::find(e.allow_propagation_via().begin(),
                   e.allow_propagation_via().end(),
                   via) != e.allow_propagation_via().end();
}

TEST(BuiltinDataTest, TableHoldsTheExpectedShape) {
  StatusOr<::stats_tallix::TagMetadataCollection> c = TagMetadata();
  ASSERT_TRUE(c.ok()) << c.status().Text();
  ASSERT_EQ(c->tag_metadata_size(), 1263);
  std::set<std::string> keys;
  int rpc = 0, queue_only = 0, none = 0, layer_local = 0, layer_local_rpc = 0;
  int pii = 0, critical = 0, excluded = 0, to_d = 0, tracked = 0;
  for (const Entry& e : c->tag_metadata()) {
    SCOPED_TRACE(e.key());
    EXPECT_TRUE(e.has_key());
    EXPECT_TRUE(e.has_contains_pii());
    EXPECT_FALSE(e.has_owner());
    EXPECT_FALSE(e.has_description());
    EXPECT_LE(e.key().size(), 50u);
    // The cast matters: isalnum is undefined for negative char values other than EOF.
    EXPECT_TRUE(std::all_of(e.key().begin(), e.key().end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' ||
             ch == '_' || ch == '*';
    }));
    keys.insert(e.key());
    bool has_rpc = Allows(e, TagPropagation::RPC);
    rpc += has_rpc;
    queue_only += e.allow_propagation_via_size() == 1 &&
                  Allows(e, TagPropagation::QUEUE);
    none += e.allow_propagation_via_size() == 0;
    layer_local += e.is_layer_local();
    layer_local_rpc += e.is_layer_local() && has_rpc;
    pii += e.contains_pii();
    critical += e.critical();
    excluded += e.exclude_from_stats();
    to_d += e.propagate_to_d();
    tracked += e.track_tag_loss();
  }
  // As many distinct keys as entries means no key occurs twice. The next three tallies split the
  // table completely: 890 + 6 + 367 = 1263, so an entry without RPC allows either the queue alone
  // or nothing.
  EXPECT_EQ(keys.size(), 1263u);
  EXPECT_EQ(rpc, 890);
  EXPECT_EQ(queue_only, 6);
  EXPECT_EQ(none, 367);
  EXPECT_EQ(layer_local, 161);
  // No layer-local tag may cross an RPC.
  EXPECT_EQ(layer_local_rpc, 0);
  EXPECT_EQ(pii, 8);
  EXPECT_EQ(critical, 6);
  EXPECT_EQ(excluded, 63);
  EXPECT_EQ(to_d, 234);
  EXPECT_EQ(tracked, 15);

  // Holds pointers into c, which must outlive it. Keys are checked with count first, because
  // operator[] would insert a null pointer for a missing one.
  std::map<std::string, const Entry*> index;
  for (const Entry& e : c->tag_metadata()) index[e.key()] = &e;
  for (const char* k : {"cidc", "cid"}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(index.count(k));
    EXPECT_TRUE(index[k]->critical());
    EXPECT_TRUE(Allows(*index[k], TagPropagation::RPC));
  }
  ASSERT_TRUE(index.count("originator"));
  EXPECT_TRUE(Allows(*index["originator"], TagPropagation::RPC));
  EXPECT_TRUE(Allows(*index["originator"], TagPropagation::QUEUE));
  for (const char* k : {"caller", "method"}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(index.count(k));
    EXPECT_EQ(index[k]->allow_propagation_via_size(), 0);
  }
  ASSERT_TRUE(index.count("privacy_context_product_id"));
  EXPECT_TRUE(
      Allows(*index["privacy_context_product_id"], TagPropagation::RPC));
  EXPECT_TRUE(index["privacy_context_product_id"]->exclude_from_stats());
  EXPECT_FALSE(index.count("TallixInternal"));
}

TEST(BuiltinDataTest, EmbeddedBytesAreGzipWithoutNameOrTime) {
  std::span<const uint8_t> gz = internal::CompressedTagMetadata();
  // A gzip member has at least a 10-byte header and an 8-byte trailer.
  ASSERT_GT(gz.size(), 18u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  EXPECT_EQ(gz[3] & 0x08, 0);  // no file name
  // The OR is 0 only if all four bytes are.
  EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0);  // modification time 0
}

TEST(BuiltinDataTest, DamagedTableIsAnError) {
  std::span<const uint8_t> good = internal::CompressedTagMetadata();
  std::vector<uint8_t> bad_header(good.begin(), good.end());
  bad_header[0] = 0;
  // Nine bytes are the 8-byte trailer and one more, so the compressed data itself is cut short.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 9);
  std::vector<uint8_t> bad_crc(good.begin(), good.end());
  // The trailer is four CRC bytes, then four length bytes, low byte first; size - 6 falls in the
  // CRC.
  bad_crc[bad_crc.size() - 6] ^= 0xff;
  std::vector<uint8_t> bad_length(good.begin(), good.end());
  // The third length byte, so the stated length is off by 65536 while the data and CRC still
  // agree.
  bad_length[bad_length.size() - 2] ^= 0x01;
  // A gzip member of bytes that are no collection: 0xff 0xff is a bad tag.
  const std::vector<uint8_t> not_a_proto = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xfb,
      0xff, 0x1f, 0x00, 0x00, 0x00, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
  } cases[] = {{"bad header", &bad_header},
               {"truncated", &truncated},
               {"checksum", &bad_crc},
               {"length", &bad_length},
               {"not a collection", &not_a_proto}};
  // The checksum and length cases inflate in full before the trailer check fails, so output
  // already produced must not be returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeTagMetadata(*c.bytes).ok());
  }
}

}  // namespace
}  // namespace qcm::stats::tallix::builtindata

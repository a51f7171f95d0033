// The sibling decrypter's schemas are registered in every binary that links
// the schemas library (the tool links it whole).
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "apps/security/cse/proto/korcse.pb.h"

namespace qcm::apps::security::cse {
namespace {

using google::protobuf::DescriptorPool;

TEST(SiblingSchemasTest, FoundByFullName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* name :
       {"apps.security.cse.KeyMetadata", "apps.security.cse.CseBrenlowExportFileHeader",
        "apps.security.cse.CseBrenlowExportPayloadHeader", "apps.security.cse.DecryptionMetadata",
        "apps.security.cse.MelkiroAes256GcmConstantChunkSize"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr);
  }
  for (const char* name :
       {"apps.security.cse.KeyFormat", "apps.security.cse.CseBrenlowExportFileHeader.Service",
        "apps.security.cse.SectionPass", "apps.security.cse.BufferSizeConfig"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr);
  }
}

TEST(SiblingSchemasTest, PostPassesArePacked) {
  ::apps::security::cse::CseBrenlowExportPayloadHeader h;
  h.add_post_pass(::apps::security::cse::SECTION_PASS_ICS_ESCAPE);
  h.add_post_pass(::apps::security::cse::SECTION_PASS_UNSPECIFIED);
  // Field 4, wire type 2 (one length-delimited list), two one-byte values.
  EXPECT_EQ(h.SerializeAsString(), std::string("\x22\x02\x01\x00", 4));
}

}  // namespace
}  // namespace qcm::apps::security::cse

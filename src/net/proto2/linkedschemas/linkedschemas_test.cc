/*
 * Runs the schema check on a list that is fully linked and on one with a gap.
 */
#include "net/proto2/linkedschemas/linkedschemas.h"

#include <gtest/gtest.h>

namespace qcm::net::proto2::linkedschemas {
namespace {

TEST(RequireLinkedTest, LinkedFilesPass) {
  const char* const files[] = {"net/proto2/bridge/proto/message_set.proto",
                               "google/protobuf/descriptor.proto"};
  RequireLinked("owner", files);
}

TEST(RequireLinkedTest, MissingFileEndsTheStartNamingIt) {
  // The missing file sits between two present ones, so the check must get past the first and name
  // the second.
  const char* const files[] = {"net/proto2/bridge/proto/message_set.proto",
                               "no/such/schema.proto",
                               "google/protobuf/descriptor.proto"};
  // The exit runs in a child process, whose stderr is matched against the text.
  EXPECT_EXIT(RequireLinked("some/package", files),
              ::testing::ExitedWithCode(2),
              "panic: some/package: schema not linked: no/such/schema.proto");
}

}  // namespace
}  // namespace qcm::net::proto2::linkedschemas

/*
 * Builds the descriptors of the two request-log schemas in one call, the histogram file first
 * because statsrequest.proto imports it.
 */
#include "stats/request/proto/schemas.h"

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::stats::request::proto {

void RegisterRequestLogSchemas() {
  static constexpr const char* kFiles[] = {
      "stats/histogram/proto/legacy_histogram.proto",
      "stats/request/statsrequest.proto",
  };
  ::qcm::net::proto2::protodeps::MustBuildFiles("stats/request/proto", kFiles);
}

}  // namespace qcm::stats::request::proto

/*
 * Builds the descriptor of one proto file by handing its path, with the package's directory, to
 * the shared schema builder.
 */
#include "webutil/html/types/proto/schemas.h"

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::webutil::html::types::proto {

void RegisterHtmlTypesSchemas() {
  static constexpr const char* kFiles[] = {
      "webutil/html/types/proto/html.proto"};
  ::qcm::net::proto2::protodeps::MustBuildFiles("webutil/html/types/proto",
                                                kFiles);
}

}  // namespace qcm::webutil::html::types::proto

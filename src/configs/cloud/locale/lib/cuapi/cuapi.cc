/*
 * Looks up a row by decoding the whole table and scanning it in order.
 */
#include "configs/cloud/locale/lib/cuapi/cuapi.h"

#include "net/proto2/protodeps/protodeps.h"
#include "util/gofmt/format.h"

namespace qcm::configs::cloud::locale::lib::cuapi {

using ::configs::cloud::universe::CloudUniverses;

StatusOr<::configs::cloud::universe::CloudUniverse> CloudUniverse(
    std::string_view id) {
  return internal::Find(internal::CloudUniversesData(), id);
}

namespace internal {

StatusOr<::configs::cloud::universe::CloudUniverse> Find(std::string_view data,
                                                         std::string_view id) {
  CloudUniverses all;
  // Decoding comes first, so a malformed table fails even for an id in its readable part.
  RETURN_IF_ERROR(net::proto2::protodeps::Unmarshal(data, &all));
  for (auto& row : *all.mutable_cloud_universe()) {
    // The row belongs to the local table, which is about to be destroyed, so it can be moved out
    // instead of copied.
    if (row.cloud_universe_id() == id) return std::move(row);
  }
  return fmt::Errorf("Cloud Universe %v doesn't exist", id);
}

}  // namespace internal

}  // namespace qcm::configs::cloud::locale::lib::cuapi

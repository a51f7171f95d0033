// Cloud universes: the table built into the program, decoded afresh on each
// lookup (the package keeps no state).
//
// Thread-safe: calls share nothing.
#ifndef QCM_CONFIGS_CLOUD_LOCALE_LIB_CUAPI_CUAPI_H_
#define QCM_CONFIGS_CLOUD_LOCALE_LIB_CUAPI_CUAPI_H_

#include <string_view>

#include "configs/cloud/locale/proto/cloud_universe.pb.h"
#include "util/task/status/status.h"

namespace qcm::configs::cloud::locale::lib::cuapi {

// The first row whose cloud_universe_id equals `id` exactly, as the caller's
// own copy. Errors: the table's decoding error unchanged, else "Cloud
// Universe %v doesn't exist".
StatusOr<::configs::cloud::universe::CloudUniverse> CloudUniverse(
    std::string_view id);

namespace internal {

// CloudUniverse over the encoded table `data`.
StatusOr<::configs::cloud::universe::CloudUniverse> Find(std::string_view data,
                                                         std::string_view id);
// The encoded built-in table (generated from cloud_universes.textproto).
std::string_view CloudUniversesData();

}  // namespace internal

}  // namespace qcm::configs::cloud::locale::lib::cuapi

#endif  // QCM_CONFIGS_CLOUD_LOCALE_LIB_CUAPI_CUAPI_H_

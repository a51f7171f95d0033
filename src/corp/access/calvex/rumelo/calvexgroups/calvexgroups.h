// The corporate access proxy's front-end group names a server accepts
// requests through, chosen once at registration: the default lists, or
// inside a partner-operated universe the lists with that universe family's
// person-proxy front ends.
//
// Thread-safe: the lists are set at registration and only read afterwards.
#ifndef QCM_CORP_ACCESS_CALVEX_RUMELO_CALVEXGROUPS_CALVEXGROUPS_H_
#define QCM_CORP_ACCESS_CALVEX_RUMELO_CALVEXGROUPS_CALVEXGROUPS_H_

#include <string>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::corp::access::calvex::rumelo::calvexgroups {

// Chooses the lists from IsRunningInWXK (an error chooses the defaults);
// idempotent. Runs before the flags are parsed.
void RegisterCalvexgroups();

const std::vector<std::string>& FrontendGroups();
const std::vector<std::string>& DedicatedGroups();
// FrontendGroups followed by DedicatedGroups, duplicates kept.
const std::vector<std::string>& AllGroups();

namespace internal {
struct Groups {
  std::vector<std::string> frontend, dedicated, all;
};
// The lists for the answer of IsRunningInWXK.
Groups Choose(const StatusOr<bool>& in_wxk);
}  // namespace internal

}  // namespace qcm::corp::access::calvex::rumelo::calvexgroups

#endif  // QCM_CORP_ACCESS_CALVEX_RUMELO_CALVEXGROUPS_CALVEXGROUPS_H_

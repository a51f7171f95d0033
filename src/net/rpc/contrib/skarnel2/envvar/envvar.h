// Boolean settings read from the process environment.
//
// Thread-safety: reads the environment, which nothing may change meanwhile;
// in practice called during registration on the main task.
#ifndef QCM_NET_RPC_CONTRIB_SKARNEL2_ENVVAR_ENVVAR_H_
#define QCM_NET_RPC_CONTRIB_SKARNEL2_ENVVAR_ENVVAR_H_

#include <string_view>

#include "util/task/status/status.h"

namespace qcm::net::rpc::contrib::skarnel2::envvar {

// The boolean value of the environment variable `name` (matched exactly,
// case-sensitive; the first entry of that name counts). An entry found is
// logged at INFO as "environment Variable being set: NAME=value" with the
// value lower-cased, and then parsed: 1, t, true, 0, f, false in any mix of
// case. Any other value, the empty one included, is the boolean parser's
// syntax error naming the lower-cased value. No entry: `def`, nothing
// logged. An entry without "=" has no value and is passed over.
StatusOr<bool> BoolFromEnv(std::string_view name, bool def);

}  // namespace qcm::net::rpc::contrib::skarnel2::envvar

#endif  // QCM_NET_RPC_CONTRIB_SKARNEL2_ENVVAR_ENVVAR_H_

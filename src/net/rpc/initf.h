// Verbosity-3 log lines of initialisation steps that may run before the
// start-up routine: such lines are deferred to a start-up hook and written
// after flag parsing, when the verbosity is known.
#ifndef QCM_NET_RPC_INITF_H_
#define QCM_NET_RPC_INITF_H_

#include <functional>
#include <string>

namespace qcm::net::rpc {

// Logs the text `line` builds at INFO, verbosity 3: at once when start-up
// has begun, else from a start-up hook registered now. The text is built
// when the line is written, so it shows the values of that moment.
void Initf(std::function<std::string()> line);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_INITF_H_

// The file-operation and dial checks: two process-wide slots, each holding at
// most one checker, consulted by the system's own wrappers before a process
// is started, a file is opened, removed or linked, or a connection is
// dialled. No code of this program registers a checker, so every operation
// is allowed.
//
// Thread-safe: the slots are read and written atomically.
#ifndef QCM_BASE_SECURITYHOOK_SECURITYHOOK_H_
#define QCM_BASE_SECURITYHOOK_SECURITYHOOK_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::base::securityhook {

// Operation code, path, a number (flags or mode) and extra texts (the
// arguments of a process to be started).
using FileCheckHook = Status (*)(int op, std::string_view path, int64_t number,
                                 std::span<const std::string> extra);
using DialHook = Status (*)(std::string_view network, std::string_view address);

// Fill the slots; nullptr empties one.
void SetFileCheckHook(FileCheckHook hook);
void SetDialHook(DialHook hook);

// The verdict of the registered checker; OK when none is registered.
Status CheckFileOperation(int op, std::string_view path, int64_t number,
                          std::span<const std::string> extra);
Status CheckNetConnection(std::string_view network, std::string_view address);

}  // namespace qcm::base::securityhook

#endif  // QCM_BASE_SECURITYHOOK_SECURITYHOOK_H_

// Retired flags: names that the command line may still carry but that do
// nothing. A retired flag is accepted as -n, -n=anything and -non, never
// consumes a following argument, is hidden from every listing, and draws a
// WARNING entry of the leveled log after start-up when it was given (the
// program registers the logging package; without it the warning goes
// nowhere).
//
// Thread-safe: the set of given retired flags has its own mutex.
#ifndef QCM_BASE_RETIREDFLAG_RETIREDFLAG_H_
#define QCM_BASE_RETIREDFLAG_RETIREDFLAG_H_

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qcm::base::retiredflag {

// Registers the start-up hook that warns about every retired flag given;
// idempotent.
void RegisterRetiredflag();

// Declares `name` on the process flag set as a retired boolean flag with the
// usage "retired flag"; the declaring package is the caller's.
void NewBool(std::string_view name,
             std::source_location where = std::source_location::current());

// The retired flags given on the command line so far, in name order.
std::vector<std::string> Given();

}  // namespace qcm::base::retiredflag

#endif  // QCM_BASE_RETIREDFLAG_RETIREDFLAG_H_

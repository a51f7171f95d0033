// Process-wide named timers: the accumulated wall-clock time of each kind of
// mail service call ("users.messages.insert"), read by the log dumps. A timer
// exists from its first Increase on. Thread-safe: one mutex guards the
// registry.
#ifndef QCM_APPS_SECURITY_CSE_DECRYPTER_TIMERS_TIMERS_H_
#define QCM_APPS_SECURITY_CSE_DECRYPTER_TIMERS_TIMERS_H_

#include <chrono>
#include <string>
#include <string_view>

namespace qcm::apps::security::cse::decrypter::timers {

// Adds `d` to the named timer, creating it at 0 first.
void Increase(std::string_view name, std::chrono::nanoseconds d);

// One "name: ms\n" line per timer (the total in whole milliseconds,
// truncated), in ascending byte order of the whole line; "" when empty.
std::string Sorted();

}  // namespace qcm::apps::security::cse::decrypter::timers

#endif  // QCM_APPS_SECURITY_CSE_DECRYPTER_TIMERS_TIMERS_H_

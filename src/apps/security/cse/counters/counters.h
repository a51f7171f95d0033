// Process-wide named event counters ("migrator.Attempts",
// "pstreader.ParsedFiles"), read by the progress line, the final report and
// the periodic log dumps. A counter exists from its first Up on and is never
// removed. Thread-safe: one mutex guards the registry.
#ifndef QCM_APPS_SECURITY_CSE_COUNTERS_COUNTERS_H_
#define QCM_APPS_SECURITY_CSE_COUNTERS_COUNTERS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qcm::apps::security::cse::counters {

// Adds 1 to the named counter, creating it at 0 first.
void Up(std::string_view name);

// The named counter's value; 0 for a name never counted (creates nothing).
uint64_t Value(std::string_view name);

// One "name: value\n" line per counter, in ascending byte order of the whole
// line, joined; "" when nothing was counted.
std::string Sorted();

}  // namespace qcm::apps::security::cse::counters

#endif  // QCM_APPS_SECURITY_CSE_COUNTERS_COUNTERS_H_

// Code-coverage counters by source file, written at exit as line-coverage
// records ("SF:file", "DA:line,count") into the file named by the
// environment variable KORVANE_COVERAGE_FILE.
//
// Thread-safe: reports are serialised by a mutex; counters are read and
// reset atomically, so increments during a report count in the next one.
// Concurrent processes reporting into one file take turns through an
// exclusive advisory lock on it.
#ifndef QCM_BASE_COVERDATA_COVERDATA_H_
#define QCM_BASE_COVERDATA_COVERDATA_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qcm::base::coverdata {

// The environment variable naming the report file.
inline constexpr const char* kCoverageFileEnv = "KORVANE_COVERAGE_FILE";

// One counted block of source lines.
struct Block {
  uint32_t line0 = 0;
  uint32_t line1 = 0;
  uint16_t col0 = 0;
  uint16_t col1 = 0;
  uint16_t stmts = 0;
};

// The counters of one source file, one per block, in block order. The
// counters are incremented by instrumented code (std::atomic_ref).
struct FileInfo {
  std::vector<uint32_t> counters;
  std::vector<Block> blocks;
};

using Registry = std::map<std::string, FileInfo>;

// Registers (or replaces) the counters of a source file. Nothing in this
// program registers any.
void RegisterFile(const std::string& name, FileInfo info);

// Writes the report: under the report mutex, calls the report function
// with the registry. With an empty registry nothing is opened or created.
// A failure to open, lock, unlock or close the file ends the process with
// status 1 after a message on standard error.
void CoverReport();

// Replaces the report function (the default writes the file above).
void SetReportFunction(std::function<void(Registry&)> fn);

// Forgets the registered files and the first-report state (tests).
void ResetForTest();

}  // namespace qcm::base::coverdata

#endif  // QCM_BASE_COVERDATA_COVERDATA_H_

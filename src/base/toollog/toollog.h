// The start-up usage record: one record of each program run, sent to the
// local usage daemon on corporate hosts, otherwise (or when the daemon
// fails) one system-log line at most once a day per build target and user,
// guarded by a marker file in a private per-user directory under /tmp.
//
// Sending runs on a background task that nothing waits for; every failure
// is silent. The record is written to the sockets directly in its own line
// format (not through syslog(3)).
#ifndef QCM_BASE_TOOLLOG_TOOLLOG_H_
#define QCM_BASE_TOOLLOG_TOOLLOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::base::toollog {

struct MetaDataEntry {
  std::string key;
  std::string value;
};

// The usage record.
struct Log {
  std::string host_name;  // empty when unknown
  std::string language;
  std::vector<std::string> argv;
  int64_t log_timestamp = 0;  // Unix seconds
  int32_t uid = 0;
  std::string username;  // not filled in this program
  std::string log_path;  // the build target
  int64_t build_timestamp = 0;
  std::string version;  // the changelist, "0" when not stamped
  std::string os = "MAC_OS";
  std::string tool_type = "cmdline";
  std::string term_program;
  std::vector<MetaDataEntry> meta_data;

  void AddMetaData(std::string key, std::string value) {
    meta_data.push_back({std::move(key), std::move(value)});
  }
};

// Where records go; injectable for tests.
struct Options {
  // The local usage daemon's stream socket. A leading "@" names a Linux
  // abstract socket.
  std::string daemon_socket = "@korvane-toollogger-plimm";
  // System-log sockets, tried in order for each socket type.
  std::vector<std::string> syslog_paths = {"/dev/log", "/var/run/syslog"};
  // The directory holding the per-user marker directory.
  std::string base_dir = "/tmp";
};

// Declares syslog_on_start and installs the usage-record start-up step into
// korvane (its second start-up hook); idempotent.
void RegisterToollog();

// The start-up step: unless syslog_on_start is false, builds the record
// from the process's arguments and sends it on a background task.
void Init();

// The record of this run with the given arguments.
Log Entry(std::vector<std::string> args);
// The record's text form (field: value pairs); with_args appends the
// arguments.
std::string Message(const Log& rec, bool with_args);
// The system-log line.
std::string SyslogMessage(const Log& rec);
// Sends the record (daemon on corporate hosts, else the daily system-log
// line). Never fails visibly.
void SyslogOnStart(const Log& rec, const Options& opts);
// Sends the record's text to the usage daemon.
Status LogWithPlimm(const Log& rec, const std::string& socket_name);
// Whether the daily marker allows a system-log record; the marker's path
// when it does.
std::optional<std::string> ShouldLog(const std::string& build_target, const std::string& base_dir);

// Replaces the options used by Init (tests).
void SetOptionsForTest(Options opts);

}  // namespace qcm::base::toollog

#endif  // QCM_BASE_TOOLLOG_TOOLLOG_H_

/*
 * Turns binary log events into protobuf entries and stores them as records, on disk or in batches
 * sent to a remote sink. TryNew picks a recordWriter from the flags and environment, and
 * Log::Write builds a header entry and an event entry for it. The disk and batch writers use the
 * header only when they start a new file or batch. RegisterBinarylog fills the shared Values that
 * the flag accessors and MakeHeader read, so it has to run before a Log is made for the flags and
 * build data to take effect.
 */
#include "file/logging/binarylog/binarylog.h"

#include <fcntl.h>
#include <google/protobuf/any.pb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/flag/value.h"
#include "base/log/files.h"
#include "base/log/log.h"
#include "file/base/recordio/recordio.h"
#include "file/logging/blog_records.pb.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/util/localip/localip.h"
#include "platform/filelock/file_lock.h"
#include "rezadudiz/tracing/processinfo/processinfo.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::file::logging::binarylog {

namespace {

namespace flag = ::qcm::base::flag;
namespace log = ::qcm::base::log;
namespace recordio = ::qcm::file::base::recordio;
using ::qcm::platform::filelock::UniqueFd;

// The package values fixed by RegisterBinarylog.
struct Values {
  flag::BoolValue* toBrascot = nullptr;
  flag::StringValue* blogDir = nullptr;
  std::string commandLine;
  std::string buildTimestamp;
  std::string buildInfo;
  std::string hostname = "unknown host";
};
Values& Vals() {
  static ::qcm::util::nodestructor::NoDestructor<Values> v;
  return *v;
}

// Encodes `entry` into `scratch`.
Status encodeEntry(const BinaryLogEntry& entry, std::string* scratch) {
  if (!entry.IsInitialized()) {
    return fmt::Errorf("missing required fields: %s",
                       entry.InitializationErrorString());
  }
  // AppendToString adds to what is there, so bytes of the previous entry would otherwise be
  // repeated in this record.
  scratch->clear();
  if (!entry.AppendToString(scratch)) {
    return Status::New("encoding failed");
  }
  return Status();
}

// Encodes `entry` and writes it as one record.
Status writeEntry(recordio::Writer& w, const BinaryLogEntry& entry,
                  std::string* scratch) {
  RETURN_IF_ERROR(encodeEntry(entry, scratch));
  return w.WriteRecord(*scratch).err;
}

// The output of a record writer into memory.
class StringSink final : public recordio::ByteSink {
 public:
  recordio::WriteResult Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), Status()};
  }
  std::string out;
};

// Writes to disk. A failed write or flush cuts the file back to its last
// whole record, so that a reader never loses its place in it, and counts
// the records lost with it (recordio::FileWriter); a cut that takes the
// header record has it written again first.
class recordIOWriter final : public recordWriter {
 public:
  explicit recordIOWriter(int severity) : severity_(severity) {}

  Status Flush() override {
    if (w_ == nullptr) return Status();
    return w_->Flush();
  }

  Status WriteRecord(const BinaryLogEntry& header, const BinaryLogEntry& entry,
                     Time t) override {
    if (w_ == nullptr) {
      // Binary logs hold request headers and payload bytes: owner-only.
      StatusOr<log::CreatedFile> f =
          log::Create(SeverityTag(severity_), t, BlogDir(), 0600);
      if (!f.ok()) return f.status();
      f_ = UniqueFd(f->fd);
      filename_ = f->path;
      w_ = std::make_unique<recordio::FileWriter>(f_.get(), filename_, 0);
      header_written_ = false;
    }
    // The mark is set only after the header write succeeds, so a failed one is tried again before
    // the next entry in the same file.
    if (!header_written_) {
      if (Status err = write(header); !err.ok()) {
        return fmt::Errorf("binarylog: can't marshal record header: %v", err);
      }
      header_written_ = true;
    }
    if (Status err = write(entry); !err.ok()) {
      return fmt::Errorf("binarylog: can't marshal record: %v", err);
    }
    // The check follows the write, so a file can pass the limit by its last record.
    if (static_cast<uint64_t>(w_->ApproximateSize()) >= log::MaxSize()) {
      // Rotate: the next record opens a new file with a new header.
      (void)w_->Flush();
      // Taken after the flush, which can itself lose records, and before the writer and its count
      // go away.
      dropped_ += w_->TakeDropped();
      // The writer was given the raw descriptor, so it goes before the file is synced and closed.
      // A null w_ makes the next WriteRecord open a new file.
      w_.reset();
      (void)::fsync(f_.get());
      (void)f_.Close();
    }
    return Status();
  }

  // Adds the open file's losses to those kept from rotated files, returns the sum and leaves
  // dropped_ at 0: 2 kept and 3 from the open file give 5.
  int64_t TakeDropped() override {
    if (w_ != nullptr) dropped_ += w_->TakeDropped();
    return std::exchange(dropped_, 0);
  }

  const std::string& filename() const { return filename_; }

 private:
  Status write(const BinaryLogEntry& e) {
    RETURN_IF_ERROR(encodeEntry(e, &scratch_));
    return w_->WriteRecord(scratch_);
  }

  int severity_;
  std::string filename_;
  // Declared before w_, which was given this descriptor: members are destroyed in reverse order,
  // so the writer goes while the file is still open.
  UniqueFd f_;
  std::unique_ptr<recordio::FileWriter> w_;  // null between files
  bool header_written_ = false;
  int64_t dropped_ = 0;  // taken from files rotated away
  std::string scratch_;
};

// Collects records in memory and sends them as one message per batch. A batch opens with the
// header entry and goes out when Flush is called or when its approximate size passes
// kMaxBatchBytes, so entries wait in memory until then.
class brascotWriter final : public recordWriter {
 public:
  brascotWriter(std::unique_ptr<EnvSink> sink, int severity)
      : sink_(std::move(sink)), severity_(severity) {}

  Status WriteRecord(const BinaryLogEntry& header, const BinaryLogEntry& entry,
                     Time) override {
    if (w_ == nullptr) {
      b_ = std::make_unique<StringSink>();
      w_ = recordio::NewWriter(b_.get());
      if (Status err = writeEntry(*w_, header, &scratch_); !err.ok()) {
        return fmt::Errorf("binarylog: can't marshal record header: %v", err);
      }
    }
    if (Status err = writeEntry(*w_, entry, &scratch_); !err.ok()) {
      return fmt::Errorf("binarylog: can't marshal record: %v", err);
    }
    if (w_->ApproximateSize() > kMaxBatchBytes) return Flush();
    return Status();
  }

  Status Flush() override {
    if (w_ == nullptr) return Status();
    if (Status err = w_->Flush(); !err.ok()) {
      return fmt::Errorf("binarylog: can't flush recordio buffer: %v", err);
    }
    // The batch is detached before it is packed and sent, so the next record starts a new one with
    // its own header even if Put fails, and a batch that fails is not sent again. The local b
    // outlives the writer, which was given a pointer to it.
    std::unique_ptr<StringSink> b = std::move(b_);
    w_.reset();
    ::file::logging::BinaryLogRecords records;
    records.set_log_severity(severity_);
    records.set_records(std::move(b->out));
    google::protobuf::Any any;
    if (!any.PackFrom(records)) {
      return fmt::Errorf("binarylog: can't marshal binlog records: %v",
                         Status::New("encoding failed"));
    }
    // The batch is stamped with the time of sending; the entries inside keep their own timestamps.
    return sink_->Put(any, std::chrono::system_clock::now()).status();
  }

 private:
  std::unique_ptr<EnvSink> sink_;
  int severity_;
  std::unique_ptr<StringSink> b_;
  std::unique_ptr<recordio::Writer> w_;
  std::string scratch_;
};

class nullWriter final : public recordWriter {
 public:
  Status Flush() override { return Status(); }
  Status WriteRecord(const BinaryLogEntry&, const BinaryLogEntry&,
                     Time) override {
    return Status();
  }
};

// The agent writer of `severity`, through the two hooks.
StatusOr<std::unique_ptr<recordWriter>> newBrascotWriterFromHooks(
    int severity) {
  if (!agentEnabledHook()()) {
    return Status::New("binarylog: can't enable diskless mode");
  }
  ::qcm::rezadudiz::tracing::processinfo::Result info =
      ::qcm::rezadudiz::tracing::processinfo::New();
  StatusOr<std::unique_ptr<EnvSink>> sink =
      agentSinkHook()("/binary_info", info.info);
  if (!sink.ok()) return sink.status();
  return internal::newBrascotWriter(std::move(*sink), severity);
}

}  // namespace

std::string_view SeverityTag(int severity) {
  switch (severity) {
    case kInfo:
      return "BINARY_INFO";
    case kWarning:
      return "BINARY_WARNING";
    case kError:
      return "BINARY_ERROR";
    case kFatal:
      return "BINARY_FATAL";
    default:
      return "";
  }
}

// Returns a reference so that another hook can be assigned in place. The default says yes when the
// flag is set; otherwise it consults the environment variable only if envaddr is enabled, and a
// value that does not parse ends the process in envBool.
AgentEnabledHook& agentEnabledHook() {
  static ::qcm::util::nodestructor::NoDestructor<AgentEnabledHook> hook([] {
    if (ToBrascot()) return true;
    if (::qcm::tech::env::client::envaddr::Enabled()) {
      return envBool("KORVANE_DISKLESS_MODE", false);
    }
    return false;
  });
  return *hook;
}

// Until a real sink hook is assigned, this default fails and TryNew ends up with a writer that
// discards.
AgentSinkHook& agentSinkHook() {
  static ::qcm::util::nodestructor::NoDestructor<AgentSinkHook> hook(
      [](std::string_view, const ::rezadudiz::tracing::ProcessInfo&)
          -> StatusOr<std::unique_ptr<EnvSink>> {
        return Status::New("brascot binary logs hooks are not installed");
      });
  return *hook;
}

Log::Log(std::unique_ptr<recordWriter> w,
         std::optional<BinaryLogEntry::Header> header)
    : w_(std::move(w)), header_(std::move(header)) {}

Status Log::Write(uint64_t threadID, uint64_t transactionID,
                  uint64_t parentRPCID,
                  std::optional<std::string_view> embedded,
                  std::string_view embeddedType, Time t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  // Whole seconds and the remainder are converted apart: 1500000000 ns gives 1 + 0.5 = 1.5. For
  // present-day times a double resolves about a quarter of a microsecond, so the last nanosecond
  // digits are lost.
  const double ts = static_cast<double>(ns / 1000000000) +
                    static_cast<double>(ns % 1000000000) / 1e9;
  BinaryLogEntry header;
  header.set_timestamp(ts);
  if (header_) *header.mutable_header() = *header_;
  BinaryLogEntry entry;
  entry.set_timestamp(ts);
  entry.set_threadid(threadID);
  entry.set_transactionid(transactionID);
  entry.set_parentrpcid(parentRPCID);
  entry.set_embeddedtype(std::string(embeddedType));
  if (embedded) entry.set_embeddedmessage(std::string(*embedded));
  return w_->WriteRecord(header, entry, t);
}

Status Log::Flush() { return w_->Flush(); }

int64_t Log::TakeDropped() { return w_->TakeDropped(); }

std::string Log::Filename() const {
  // Only the disk writer has a file. It opens one at the first record, so the name is empty before
  // that, and after a rotation it stays that of the finished file until the next record.
  if (auto* d = dynamic_cast<const recordIOWriter*>(w_.get())) {
    return d->filename();
  }
  return "";
}

namespace {

constexpr char kDisklessMode[] = "KORVANE_DISKLESS_MODE";

// std::string cannot be built from null, so callers pass only a variable whose parsing just
// failed, which means it was set and not empty.
[[noreturn]] void exitOnBadVariable(const char* name, const Status& err) {
  log::Exitf("trace: error parsing %s=%q: %v", name,
             std::string(std::getenv(name)), err);
}

// diskAvailable's answer, or the diskless variable's parse error.
StatusOr<bool> diskAvailableOrError() {
  // The variable is parsed whether or not there is a task handle, so a bad value is an error
  // either way. Disk is refused only when diskless mode is on and the handle is non-empty: mode on
  // with no handle still gives true.
  ASSIGN_OR_RETURN(const bool diskless, ParseEnvBool(kDisklessMode, false));
  const char* task = std::getenv("DRAVIK_TASK_HANDLE");
  return !(diskless && task != nullptr && *task != '\0');
}

}  // namespace

StatusOr<std::unique_ptr<Log>> TryNew(int severity) {
  std::unique_ptr<recordWriter> w;
  if (ToBrascot()) {
    StatusOr<std::unique_ptr<recordWriter>> bw =
        newBrascotWriterFromHooks(severity);
    // A failure here does not fall back to disk: w stays null and the Log made below discards its
    // entries.
    if (!bw.ok()) {
      log::Warningf("Can't create brascot-backed binary log writer: %v",
                    bw.status());
    } else {
      w = std::move(*bw);
      log::V(1).Info("Starting brascot-based binary logging");
    }
  } else {
    ASSIGN_OR_RETURN(const bool disk, diskAvailableOrError());
    if (disk) {
      w = internal::newRecordIOWriter(severity);
      log::V(1).Info("Starting disk-based binary logging");
    }
  }
  if (w != nullptr) {
    return std::make_unique<Log>(std::move(w), internal::MakeHeader());
  }
  log::V(1).Info("Disabled binary logging.");
  return std::make_unique<Log>(std::make_unique<nullWriter>(), std::nullopt);
}

std::unique_ptr<Log> New(int severity) {
  StatusOr<std::unique_ptr<Log>> l = TryNew(severity);
  // The only error TryNew returns is the parse failure of this variable; another error added there
  // would be reported under the wrong name.
  if (!l.ok()) exitOnBadVariable(kDisklessMode, l.status());
  return std::move(*l);
}

StatusOr<bool> ParseEnvBool(const char* name, bool def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  flag::ParsedBool b = flag::ParseBool(v);
  if (!b.error.ok()) return b.error;
  return b.value;
}

bool envBool(const char* name, bool def) {
  StatusOr<bool> b = ParseEnvBool(name, def);
  if (!b.ok()) exitOnBadVariable(name, b.status());
  return *b;
}

bool diskAvailable() {
  StatusOr<bool> disk = diskAvailableOrError();
  if (!disk.ok()) exitOnBadVariable(kDisklessMode, disk.status());
  return *disk;
}

void RegisterBinarylog() {
  static std::once_flag once;
  std::call_once(once, [] {
    Values& v = Vals();
    v.toBrascot = flag::Bool(
        "binarylog_to_brascot", envBool("DEFAULT_BINARYINFO_TO_BRASCOT", false),
        "Should we create a logger to send binary logs to remote logging "
        "service in brascot.  The default is false unless the environment "
        "variable DEFAULT_BINARYINFO_TO_BRASCOT is set to true.  Tests run "
        "by the test harness leave it off.");
    v.blogDir = flag::String(
        "blog_dir", "",
        "If specified, binary log files are written into this directory "
        "instead of the default logging directory.  BINARY_TRACE files are "
        "not affected by this flag.");
    // Arguments are joined by single spaces without quoting, so the two arguments "a" and "b c"
    // become "a b c".
    std::string cmd;
    for (const std::string& a : flag::OSArgs()) {
      if (!cmd.empty()) cmd += " ";
      cmd += a;
    }
    v.commandLine = std::move(cmd);
    v.buildTimestamp = ::qcm::base::build::TimePST();
    v.buildInfo = ::qcm::base::build::Values().build_location;
    // Second step: the host name, kept at "unknown host" when the system
    // does not answer.
    char host[256] = {};
    // The buffer starts zeroed and its last byte is kept out of the call, so the name is
    // terminated even if it is cut at 255 characters.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
      v.hostname = host;
    }
  });
}

bool ToBrascot() {
  const flag::BoolValue* f = Vals().toBrascot;
  return f != nullptr && f->value();
}

std::string BlogDir() {
  const flag::StringValue* f = Vals().blogDir;
  return f == nullptr ? "" : f->value();
}

namespace internal {

std::unique_ptr<recordWriter> newRecordIOWriter(int severity) {
  return std::make_unique<recordIOWriter>(severity);
}

std::unique_ptr<recordWriter> newBrascotWriter(std::unique_ptr<EnvSink> sink,
                                               int severity) {
  return std::make_unique<brascotWriter>(std::move(sink), severity);
}

// TryNew calls this once per Log, so all files and batches of that Log carry the values of that
// moment. Without a local address that converts to 32 bits, hostip stays unset.
BinaryLogEntry::Header MakeHeader() {
  const Values& v = Vals();
  BinaryLogEntry::Header h;
  h.set_commandline(v.commandLine);
  h.set_buildtimestamp(v.buildTimestamp);
  h.set_buildinfo(v.buildInfo);
  h.set_hostname(v.hostname);
  if (std::optional<::qcm::net::util::localip::IP> ip =
          ::qcm::net::util::localip::LocalIP()) {
    StatusOr<uint32_t> n = ::qcm::net::base::ipaddress::ToUint32(*ip);
    if (n.ok()) h.set_hostip(*n);
  }
  return h;
}

}  // namespace internal

}  // namespace qcm::file::logging::binarylog

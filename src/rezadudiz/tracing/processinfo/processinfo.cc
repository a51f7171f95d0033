/*
 * Builds one protobuf record describing the running process from the build stamps, the arguments,
 * the environment, the host name and the local addresses. RegisterProcessinfo has to run before
 * New, which copies the start time it stored. New fills the general fields first and adds cluster
 * data only when a task handle is present in the environment. Text is parsed tolerantly: a bad
 * number becomes 0, and a bad handle becomes a warning in the result.
 */
#include "rezadudiz/tracing/processinfo/processinfo.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "dravik/common/app_class.pb.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "net/base/ipaddress/ipaddress.h"
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"
#include "production/machine_locality/lib/prodhostname/prodhostname.h"
#include "rezadudiz/tracing/globalpid/globalpid.h"
#include "util/time/clock/clock.h"

namespace qcm::rezadudiz::tracing::processinfo {
namespace {

namespace rt = ::rezadudiz::tracing;
namespace build = ::qcm::base::build;
namespace dl = ::qcm::dravik::dravikletlib;
using BuildInfo = ::devtools::api::buildinfo::BuildInfo;

// Written once under start_once but read without a lock, so registration has to finish before
// other threads call StartTime or New.
std::chrono::system_clock::time_point start_time;
std::once_flag start_once;

// The environment variable's value; empty when unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// `text` as a whole signed decimal, or 0 when it is not one.
int64_t DecimalOrZero(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so a leading plus is dropped by hand: "+12" gives
  // 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must reach the end of the text: "12x" stops after the 2 and yields 0, as does a
  // value too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return 0;
  }
  return v;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a byte of 0x80 or more could otherwise be negative and index outside
  // kDigits. The byte 0xAF gives "af".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

BuildInfo NewBuildInfo() {
  const build::Stamps& s = build::Values();
  BuildInfo bi;
  bi.set_build_target(s.build_target);
  bi.set_build_timestamp(build::TimeUnix());
  bi.set_build_changelist(DecimalOrZero(s.changelist));
  bi.set_build_dir(s.build_directory);
  bi.set_build_depot_path(s.depot_path);
  bi.set_build_client(s.client);
  // The stamp is compared as text, so anything but exactly "0" or "1", an empty stamp included, is
  // recorded as unspecified.
  if (s.client_status == "0") {
    bi.set_build_client_status(BuildInfo::MODIFIED);
  } else if (s.client_status == "1") {
    bi.set_build_client_status(BuildInfo::MINT);
  } else {
    bi.set_build_client_status(BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED);
  }
  // "unknown" is not a number either.
  bi.set_wendal_snapshot(DecimalOrZero(s.snapshot));
  bi.set_build_id(s.build_id);
  StatusOr<std::string> linker_id = build::LinkerBuildID();
  bi.set_linker_build_id(linker_id.ok() ? LowerHex(*linker_id) : "");
  bi.set_build_label(s.build_label);
  bi.set_baseline_changelist(DecimalOrZero(s.baseline_changelist));
  return bi;
}

// Arguments are joined with single spaces and no quoting: "prog" and "a b" give "prog a b". With
// no arguments the line is empty and the executable name stays unset.
void FillCommandLine(rt::ProcessInfo* info) {
  const std::vector<std::string>& args = ::qcm::base::flag::OSArgs();
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  info->set_command_line(line);
  if (!args.empty()) info->set_executable_name(args.front());
}

// The cluster task's data; a malformed task handle's error goes to
// `warnings`, every other failing lookup leaves its field unset.
void FillDravikData(const std::string& handle, rt::ProcessInfo* info,
                    std::vector<std::string>* warnings) {
  auto* d = info->mutable_dravikdata();
  // Env turns a missing variable into an empty string, so both cell fields are assigned either
  // way.
  d->set_dravik_cell(Env("DRAVIK_CELL"));
  d->set_hobrel_cell(Env("LOCKSERVICE_LOCALITY"));
  ::dravik::AppClass::Type app_class;
  // Type_Parse accepts only the names of enum values; for an unset or unknown class it fails and
  // app_class is not read.
  if (::dravik::AppClass::Type_Parse(Env("DRAVIK_APPCLASS"), &app_class)) {
    d->set_app_class(app_class);
  }
  // The priorities and the job uid below are looked up independently of the handle, so they can be
  // present even when it is malformed.
  if (StatusOr<int32_t> p = dl::JobPriorityWhenScheduled(); p.ok()) {
    d->set_job_priority_when_scheduled(*p);
  }
  if (StatusOr<int32_t> p = dl::AllocPriorityWhenScheduled(); p.ok()) {
    d->set_alloc_priority_when_scheduled(*p);
  }
  // All or nothing: user, job, index, uid and the handle itself are set only when the whole handle
  // parses.
  if (StatusOr<dl::TaskHandleParts> parts = dl::ParseTaskHandle(handle);
      parts.ok()) {
    d->set_dravikuser(parts->user);
    d->set_jobname(parts->job);
    d->set_taskid(static_cast<int32_t>(parts->index));
    d->set_taskuid(parts->uid);
    d->set_task_handle(handle);
  } else {
    warnings->push_back(parts.status().Text());
  }
  if (StatusOr<int64_t> uid = dl::JobUID(); uid.ok()) d->set_jobuid(*uid);
}

}  // namespace

void RegisterProcessinfo() {
  // A repeated registration must not move the start time, so only the first call reads the clock.
  std::call_once(start_once, [] {
    start_time = ::qcm::util::time::clock::RealClock().Now();
  });
}

std::chrono::system_clock::time_point StartTime() { return start_time; }

Result New() {
  Result r;
  rt::ProcessInfo& info = r.info;
  // Get stops the process when start-up has not begun, which makes that a precondition of New.
  info.set_process_id(globalpid::Get());
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      start_time.time_since_epoch());
  // Nanoseconds become fractional seconds: 1700000000500000000 gives 1700000000.5. A double of
  // this size has steps of about 0.24 microseconds, so finer digits are lost.
  info.set_process_start_time(static_cast<double>(since_epoch.count()) / 1e9);
  info.set_hostname(internal::NormalizedHostname(
      ::qcm::production::machine_locality::lib::hostnameinit::Hostname()));
  info.set_user(Env("USER"));
  // The effective user id comes from the system while the name above comes from the environment,
  // so the two can disagree.
  info.set_prod_uid(static_cast<uint32_t>(geteuid()));
  info.set_programming_language(kProgrammingLanguage);
  *info.mutable_build_info() = NewBuildInfo();
  FillCommandLine(&info);
  internal::AddAddresses(*::qcm::net::util::localip::LocalIPs(), &info);
  const std::string handle = Env("DRAVIK_TASK_HANDLE");
  // Without a handle FillDravikData is not called, so the record has no cluster part at all.
  if (!handle.empty()) FillDravikData(handle, &info, &r.warnings);
  return r;
}

namespace internal {

std::string NormalizedHostname(std::string_view host) {
  using ::qcm::production::machine_locality::lib::prodhostname::ProdHostname;
  StatusOr<std::string> base = ProdHostname::NewProdHostname(host).Basename();
  // A name that is not a production host name is an expected case here, so the error is dropped
  // and the name kept.
  return base.ok() ? *base : std::string(host);
}

void AddAddresses(const ::qcm::net::util::localip::IPList& ips,
                  rt::ProcessInfo* info) {
  for (const auto& ip : ips) {
    // This list gets every address, the numeric one only those that convert. One IPv6 and one IPv4
    // address give two entries here and one there, so the lists cannot be paired by index.
    info->add_ip46_address(std::string(ip.begin(), ip.end()));
    if (StatusOr<uint32_t> v = ::qcm::net::base::ipaddress::ToUint32(ip);
        v.ok()) {
      info->add_ip_address(*v);
    }
  }
}

}  // namespace internal

}  // namespace qcm::rezadudiz::tracing::processinfo

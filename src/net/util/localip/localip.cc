/*
 * Finds this machine's addresses and caches them for a while. LocalIPs serves the cached list
 * until it expires, and otherwise asks resolveLocalIPs, which takes the hostname, collects the
 * hosts-file lines that name it, and turns to the network interfaces only when those give nothing.
 * File data passes through LineSplitter, which cuts it into lines for LineAddress. The test
 * setters replace the clock and the sources; while a list is cached, a new source shows only after
 * ResetCacheForTest or expiry.
 */
#include "net/util/localip/localip.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/oserror/oserror.h"

namespace qcm::net::util::localip {
namespace {

namespace ipaddress = ::qcm::net::base::ipaddress;
namespace netif = ::qcm::platform::netif;
using ::qcm::util::time::clock::Clock;
using ::qcm::util::time::clock::Time;

// The cache and the test seams. `mu` is held across a whole LocalIPs call,
// the resolution included; the seams have their own leaf lock, taken by the
// resolution.
struct Cache {
  std::mutex mu;
  // Readers share this immutable list; a refresh swaps the pointer, so lists already handed out
  // stay as they were.
  std::shared_ptr<const IPList> list;  // guarded by mu; null: nothing kept
  Time expiry;                         // guarded by mu
  std::atomic<Clock*> clock{nullptr};  // null: the real clock

  std::mutex seams_mu;
  std::string hosts_path = kHostsFile;              // guarded by seams_mu
  std::function<StatusOr<std::string>()> hostname;  // guarded by seams_mu
  std::function<StatusOr<std::vector<netif::InterfaceAddress>>()>
      interfaces;  // guarded by seams_mu
};

Cache& TheCache() {
  static ::qcm::util::nodestructor::NoDestructor<Cache> c;
  return *c;
}

const std::shared_ptr<const IPList>& EmptyList() {
  static ::qcm::util::nodestructor::NoDestructor<std::shared_ptr<const IPList>>
      empty(std::make_shared<const IPList>());
  return *empty;
}

StatusOr<std::string> OSHostname() {
  // Zero-filled, with one byte withheld from gethostname, so the text ends in a null even if the
  // name was cut short.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return ::qcm::util::oserror::PathError("gethostname", "", errno);
  }
  return std::string(buf);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The address one hosts-file line gives for `hostname`, if any.
std::optional<IP> LineAddress(std::string_view line,
                              std::string_view hostname) {
  if (size_t hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  std::string_view first;
  bool named = false;
  for (size_t i = 0, field = 0; i < line.size(); ++field) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    std::string_view f = line.substr(i, j - i);
    if (field == 0) {
      first = f;
    } else if (f == hostname) {
      named = true;
      break;
    }
    i = j;
  }
  if (!named) return std::nullopt;
  std::optional<IP> ip = ipaddress::ParseIP(first);
  if (!ip || ipaddress::IsLoopback(*ip)) return std::nullopt;
  return ip;
}

// Feeds the lines of a stream given in chunks to `line_fn`; stops for good
// at a line longer than kMaxHostsLine.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> line_fn)
      : line_fn_(std::move(line_fn)) {}

  // Returns false once reading must stop.
  bool Feed(std::string_view chunk) {
    if (stopped_) return false;
    // A line may be split between chunks; the unfinished tail waits here for the next one.
    pending_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      if (nl - start > kMaxHostsLine) return Stop();
      // The view points into pending_, which is erased below, so line_fn must not keep it.
      line_fn_(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
    // Limits what a file without newlines can pile up: the tail is checked even before its newline
    // arrives.
    if (pending_.size() > kMaxHostsLine) return Stop();
    return true;
  }
  // The last line, when it had no newline.
  void Finish() {
    if (!stopped_ && !pending_.empty()) line_fn_(pending_);
    pending_.clear();
  }

 private:
  bool Stop() {
    // Stopping is final, but lines already passed to line_fn keep their effect.
    stopped_ = true;
    pending_.clear();
    return false;
  }
  std::function<void(std::string_view)> line_fn_;
  std::string pending_;
  bool stopped_ = false;
};

StatusOr<IPList> ReadHostsFile(std::FILE* f, std::string_view hostname) {
  IPList out;
  LineSplitter split([&](std::string_view line) {
    if (std::optional<IP> ip = LineAddress(line, hostname))
      out.push_back(std::move(*ip));
  });
  char buf[16 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
    if (!split.Feed(std::string_view(buf, n))) return out;
  }
  // A read error ends the reading; the lines before it count.
  if (!std::ferror(f)) split.Finish();
  return out;
}

}  // namespace

IPList HostsFileAddresses(std::string_view data, std::string_view hostname) {
  IPList out;
  LineSplitter split([&](std::string_view line) {
    if (std::optional<IP> ip = LineAddress(line, hostname))
      out.push_back(std::move(*ip));
  });
  if (split.Feed(data)) split.Finish();
  return out;
}

IPList InterfaceIPv4s(const std::vector<netif::InterfaceAddress>& addrs) {
  IPList out;
  for (const netif::InterfaceAddress& a : addrs) {
    // Entries without a mask are skipped, and To4 then leaves out whatever has no IPv4 form.
    if (a.mask.empty() || !ipaddress::IsGlobalUnicast(a.address)) continue;
    if (std::optional<IP> v4 = ipaddress::To4(a.address))
      out.push_back(std::move(*v4));
  }
  return out;
}

StatusOr<IPList> resolveLocalIPs() {
  Cache& c = TheCache();
  std::string hosts_path;
  std::function<StatusOr<std::string>()> hostname_fn;
  std::function<StatusOr<std::vector<netif::InterfaceAddress>>()> interfaces_fn;
  {
    // Copied under the lock and called outside it, so a replaced hostname or interface function
    // may be slow or call the setters itself.
    std::lock_guard lock(c.seams_mu);
    hosts_path = c.hosts_path;
    hostname_fn = c.hostname;
    interfaces_fn = c.interfaces;
  }
  StatusOr<std::string> hostname = hostname_fn ? hostname_fn() : OSHostname();
  if (!hostname.ok())
    return fmt::Errorf("error resolving local hostname: %v", hostname.status());

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(
      std::fopen(hosts_path.c_str(), "re"), std::fclose);
  if (f == nullptr) {
    return fmt::Errorf(
        "error opening hosts file: %v",
        ::qcm::util::oserror::PathError("open", hosts_path, errno));
  }
  ASSIGN_OR_RETURN(IPList from_hosts, ReadHostsFile(f.get(), *hostname));
  if (!from_hosts.empty()) return from_hosts;

  StatusOr<std::vector<netif::InterfaceAddress>> addrs =
      interfaces_fn ? interfaces_fn() : netif::InterfaceAddresses();
  if (!addrs.ok()) {
    return fmt::Errorf("error resolving network interface addresses: %v",
                       addrs.status());
  }
  return InterfaceIPv4s(*addrs);
}

std::shared_ptr<const IPList> LocalIPs() {
  Cache& c = TheCache();
  // Held through the resolution, so callers arriving during a lookup wait and can use its result.
  // A test hostname or interface function must therefore not call LocalIPs.
  std::lock_guard lock(c.mu);
  Clock* clock = c.clock.load();
  // The list is still served at the exact expiry instant; only a later time causes a new lookup.
  if (clock == nullptr) clock = &::qcm::util::time::clock::RealClock();
  // An empty list is never kept, so only a non-empty one is served.
  if (c.list != nullptr && !c.list->empty() && !(clock->Now() > c.expiry))
    return c.list;
  StatusOr<IPList> fresh = resolveLocalIPs();
  if (!fresh.ok()) {
    std::fprintf(stderr, "error resolving local IPs: %s\n",
                 fresh.status().Text().c_str());
    // Failures are not cached, so the next call tries again.
    return EmptyList();
  }
  c.list = std::make_shared<const IPList>(std::move(*fresh));
  // The clock is read again after the lookup, so a slow one does not shorten the lifetime.
  c.expiry = clock->Now() + kCacheLifetime;
  return c.list;
}

std::optional<IP> LocalIP() {
  std::shared_ptr<const IPList> list = LocalIPs();
  if (list->empty()) return std::nullopt;
  return list->front();
}

namespace internal {

// Null brings back the real clock; the clock is not owned and must outlive its use.
void SetClockForTest(Clock* clock) { TheCache().clock.store(clock); }

void SetHostsPathForTest(std::string path) {
  std::lock_guard lock(TheCache().seams_mu);
  TheCache().hosts_path = path.empty() ? kHostsFile : std::move(path);
}

void SetHostnameForTest(std::function<StatusOr<std::string>()> hostname) {
  std::lock_guard lock(TheCache().seams_mu);
  TheCache().hostname = std::move(hostname);
}

void SetInterfacesForTest(
    std::function<StatusOr<std::vector<netif::InterfaceAddress>>()> list) {
  std::lock_guard lock(TheCache().seams_mu);
  TheCache().interfaces = std::move(list);
}

void ResetCacheForTest() {
  // Waits for a running LocalIPs, whose result would otherwise be stored after the reset.
  std::lock_guard lock(TheCache().mu);
  TheCache().list = nullptr;
}

}  // namespace internal

}  // namespace qcm::net::util::localip

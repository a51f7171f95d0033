/*
 * Keeps monitored connections on two circular doubly linked lists whose heads are members of the
 * map. Add appends to the active list, Delete moves an entry to the dead list, and Purge, called
 * by the Purger's ticker, drops entries that died long enough ago. The links are raw pointers; an
 * entry on a list stays alive through a shared pointer to itself, and queries hand out copies of
 * that pointer. The process-wide map also obeys an on/off switch, which RegisterNetmon sets from
 * the environment.
 */
#include "net/util/netmon/netmon.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::util::netmon {
namespace {

namespace clock = ::qcm::util::time::clock;

// On by default, so the process map accepts entries even before RegisterNetmon has run.
std::atomic<bool>& EnabledSwitch() {
  static std::atomic<bool> on{true};
  return on;
}

std::atomic<bool>& PurgeStarted() {
  static std::atomic<bool> started{false};
  return started;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Uses the effective user. sysconf may give -1 when there is no fixed limit, hence the 16384
// fallback. A failed lookup, a missing entry or an empty name gives the numeric uid, so the result
// is never empty.
std::string UserName() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 &&
      result != nullptr && result->pw_name != nullptr &&
      result->pw_name[0] != '\0') {
    return result->pw_name;
  }
  return std::to_string(uid);
}

std::string ProgramName() {
  const std::vector<std::string>& args = ::qcm::base::flag::OSArgs();
  if (args.empty()) return "";
  const std::string& path = args.front();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The buffer is zeroed and one byte longer than the length passed, so a name cut short by
// gethostname is still terminated.
std::string HostName() {
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string String(Mode m) {
  switch (m) {
    case Mode::kUnknown:
      return "unknown";
    case Mode::kClient:
      return "client";
    case Mode::kServer:
      return "server";
  }
  return fmt::Sprintf("Mode(%d)", static_cast<int>(m));
}

// Takes the entry's own mutex, not the map's; the returned copy is made before the mutex is
// released.
std::string RemoteLabel(const Entry* e) {
  if (e == nullptr) return "";
  std::lock_guard lock(e->mu_);
  return e->remote_label_;
}

void SetRemoteLabel(Entry* e, std::string label) {
  if (e == nullptr) return;
  std::lock_guard lock(e->mu_);
  e->remote_label_ = std::move(label);
}

Map::~Map() {
  // Break the entries' self-holds so that entries nobody else holds go.
  std::unique_lock lock(mu_);
  for (Entry* head : {&active_, &dead_}) {
    if (head->next_ == nullptr) continue;
    while (head->next_ != head) {
      Entry* e = head->next_;
      // Takes over the self-hold before unlinking, so the entry lives through Remove and is freed
      // at the end of this pass unless a caller still holds it.
      std::shared_ptr<Entry> hold = std::move(e->hold_);
      Remove(e);
    }
  }
}

Time Map::Now() const {
  return (clock_ != nullptr ? *clock_ : clock::RealClock()).Now();
}

// Inserting before a list head appends at the tail, because the list is circular: H-1-2-H becomes
// H-1-2-3-H. This is what keeps the lists in insertion order. The caller holds the write lock.
void Map::InsertBefore(Entry* e, Entry* at) {
  e->prev_ = at->prev_;
  e->next_ = at;
  at->prev_->next_ = e;
  at->prev_ = e;
}

// Clears the entry's links, so a loop that removes while walking must read next_ first.
void Map::Remove(Entry* e) {
  e->prev_->next_ = e->next_;
  e->next_->prev_ = e->prev_;
  e->next_ = e->prev_ = nullptr;
}

std::shared_ptr<Entry> Map::Add(EntryInfo info) {
  if (this == &ProcessMap() && !EnabledSwitch().load()) return nullptr;
  std::shared_ptr<Entry> e(new Entry());  // the constructor is private
  e->info_ = std::move(info);
  e->m_ = this;
  std::unique_lock lock(mu_);
  for (Entry* head : {&active_, &dead_}) {
    // The first Add links both heads to themselves. Until then a null next_ marks an unused map,
    // which the queries, Purge and the destructor test before walking.
    if (head->next_ == nullptr) head->next_ = head->prev_ = head;
  }
  InsertBefore(e.get(), &active_);
  // A deliberate cycle: the entry keeps itself alive after the caller drops its pointer, until
  // Purge or the destructor moves hold_ out.
  e->hold_ = e;
  e->mtime_ = Now();
  return e;
}

void Map::Delete(const std::shared_ptr<Entry>& e) {
  if (e == nullptr) return;
  if (e->m_ != this) {
    ::qcm::base::log::Errorf("netmon: delete of entry from a different map");
    return;
  }
  std::unique_lock lock(mu_);
  // dead_ stays set after a purge, so deleting a purged entry again stops here and never reaches
  // Remove with null links.
  if (e->dead_) return;
  e->dead_ = true;
  Remove(e.get());
  InsertBefore(e.get(), &dead_);
  e->mtime_ = Now();
}

EntryList Map::Active() const {
  std::shared_lock lock(mu_);
  EntryList out;
  if (active_.next_ == nullptr) return out;
  for (Entry* e = active_.next_; e != &active_; e = e->next_)
    out.push_back(e->hold_);
  return out;
}

// The comparison is strict, so a change at exactly `since` is left out. An entry added and deleted
// after `since` appears only among the dead.
std::pair<EntryList, EntryList> Map::Changes(Time since) const {
  std::shared_lock lock(mu_);
  std::pair<EntryList, EntryList> out;
  if (active_.next_ == nullptr) return out;
  for (Entry* e = active_.next_; e != &active_; e = e->next_) {
    if (e->mtime_ > since) out.first.push_back(e->hold_);
  }
  for (Entry* e = dead_.next_; e != &dead_; e = e->next_) {
    if (e->mtime_ > since) out.second.push_back(e->hold_);
  }
  return out;
}

void Map::Purge(Time before) {
  // Must be declared before the lock: locals are destroyed in reverse order, so entries are freed
  // without blocking users of the map.
  std::vector<std::shared_ptr<Entry>> dropped;  // released after the lock
  std::unique_lock lock(mu_);
  if (dead_.next_ == nullptr) return;
  for (Entry* e = dead_.next_; e != &dead_;) {
    Entry* next = e->next_;
    if (e->mtime_ < before) {
      Remove(e);
      dropped.push_back(std::move(e->hold_));
    }
    e = next;
  }
}

// The ticker's function refers to the map, which must therefore outlive the Purger. With a tick at
// 1000 s the cut is 880 s: an entry that died at 879 s goes, one that died at 880 s stays.
Purger::Purger(Map& map, clock::Clock& clk)
    : ticker_(clk.NewTicker(kPurgePeriod, [&map](Time now) {
        map.Purge(now - kDeadRetention);
      })) {}

Purger::~Purger() { ticker_->Stop(); }

Map& ProcessMap() {
  static ::qcm::util::nodestructor::NoDestructor<Map> m;
  return *m;
}

void RegisterNetmon() {
  static std::once_flag once;
  // The environment is read on the first call only; later calls neither reread it nor start a
  // second purger.
  std::call_once(once, [] {
    EnabledSwitch().store(internal::EnabledFromEnvironment());
    if (!EnabledSwitch().load()) return;
    // Runs until exit.
    static ::qcm::util::nodestructor::NoDestructor<Purger> purger(
        ProcessMap(), clock::RealClock());
    PurgeStarted().store(true);
  });
}

std::string LocalLabel() {
  static std::once_flag once;
  static ::qcm::util::nodestructor::NoDestructor<std::string> label;
  std::call_once(once, [] { *label = internal::ComputeLocalLabel(); });
  return *label;
}

namespace internal {

bool EnabledFromEnvironment() {
  const char* v = std::getenv("KORVANE_ENABLE_VINDELZ");
  return v == nullptr || std::string_view(v) != "0";
}

void SetEnabledForTest(bool on) { EnabledSwitch().store(on); }

bool PurgeTaskStarted() { return PurgeStarted().load(); }

// An empty result from any source falls through to the next, so a variable set to "" counts as
// unset. Lower-casing comes last and covers every source.
std::string ComputeLocalLabel() {
  std::string label = Env("NETMON_LOCAL_LABEL");
  if (label.empty() && !Env("DRAVIK_TASK_HANDLE").empty()) {
    label = ::qcm::dravik::dravikletlib::TaskZQV();
  }
  if (label.empty()) label = Env("NURLOW_ZQV_NAME");
  if (label.empty()) {
    label = fmt::Sprintf("/zqv/%s/process/%s/%s/%d", HostName(), UserName(),
                         ProgramName(), static_cast<int>(::getpid()));
  }
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(
      label.begin(), label.end(), label.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return label;
}

}  // namespace internal

}  // namespace qcm::net::util::netmon

/*
 * Answers locality lookups from per-kind data files and keeps the loaded data fresh. A lookup
 * takes the published trie through EnsureTypeLoaded, or has Load read, decode and publish one, and
 * LookupIn then searches it. The tickers and the file watcher only enqueue items; the loop thread
 * turns them into unloads and reloads, collecting changed kinds until the next five-second tick. A
 * trie replaces the old one only after its file has been decoded in full, so a failed reload
 * leaves the old data in use.
 */
#include "production/machine_locality/lib/machinelocality/machinelocality.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "production/machine_locality/lib/classifyhostname/classifyhostname.h"
#include "production/machine_locality/lib/clientconfig/clientconfig.h"
#include "production/machine_locality/lib/iptools/iptools.h"
#include "production/machine_locality/lib/logging/logging.h"
#include "production/machine_locality/lib/prodhostname/prodhostname.h"
#include "production/machine_locality/lib/validation/validation.h"
#include "util/nodestructor/no_destructor.h"
#include "util/oserror/oserror.h"
#include "util/path/path.h"
#include "util/task/status/coded_status.h"

namespace qcm::production::machine_locality::lib::machinelocality {
namespace {

namespace ml = ::production::machine_locality;
using util::nodestructor::NoDestructor;

constexpr util::task::status::Code kInvalidArgument = 3;
constexpr util::task::status::Code kNotFound = 5;
constexpr auto kUnloadPeriod = std::chrono::seconds(900);
constexpr auto kReloadPeriod = std::chrono::seconds(5);

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsAddressKind(Kind kind) {
  return kind == ml::IP_CLUSTER || kind == ml::IP_SATELLITE ||
         kind == ml::IP_ENB;
}

// The name-keyed kinds a production host may look up.
bool ValidForProdHost(Kind kind) {
  // LOGICAL_NETWORK is deprecated in the schema but still a valid kind.
  constexpr int kLogicalNetwork = 6;
  // Switching on the int lets the plain constant kLogicalNetwork stand among the enumerators. The
  // address kinds, UNKNOWN and unnamed numbers end in the default.
  switch (static_cast<int>(kind)) {
    case ml::CLUSTER:
    case ml::CLUSTER_PURPOSE:
    case ml::CONTINENT:
    case kLogicalNetwork:
    case ml::METRO:
    case ml::BUILDING:
    case ml::EDGE_NODE_TYPE:
    case ml::CAMPUS:
    case ml::CLOUD_ZONE:
    case ml::CLOUD_REGION:
    case ml::CLOUD_UNIVERSE:
    case ml::PROD_ZONE:
    case ml::PROD_REGION:
    case ml::FABRIC:
    case ml::COVERAGE_DOMAIN:
    case ml::FUTURE_CLUSTER:
    case ml::PROD_UNIVERSE:
    case ml::EDGE_NODE_NAME:
    case ml::ENB:
      return true;
    default:
      return false;
  }
}

// The cluster named by a key: its text up to the first '-' when that is a
// cluster name, else the cluster of that text read as a production name.
StatusOr<std::string> ClusterFromKey(std::string_view key) {
  // Without a '-', find gives npos and substr keeps the whole key; "ab12-x-y" gives "ab12".
  const std::string_view head = key.substr(0, key.find('-'));
  if (validation::IsValidClusterName(head)) return std::string(head);
  return prodhostname::ProdHostname::NewProdHostname(Lower(head)).Cluster();
}

Value StringValue(std::string s) {
  Value v;
  v.set_stringval(std::move(s));
  return v;
}

// A missing and an out-of-range time both become nullopt, so they compare equal when
// DecodeDataFile decides whether a file has a new generation.
GenTime GenTimeOf(const ml::LocalityMap& m) {
  if (!m.has_generation_time()) return std::nullopt;
  const auto& t = m.generation_time();
  // The range the timestamp schema allows: years 1 to 9999.
  if (t.seconds() < -62135596800 || t.seconds() > 253402300799 ||
      t.nanos() < 0 || t.nanos() >= 1000000000) {
    return std::nullopt;
  }
  return std::make_pair(t.seconds(), t.nanos());
}

}  // namespace

const Status& ErrInvalidLocalityKindForHostKind() {
  // Built on first use and never destroyed, so the returned reference stays valid even during
  // process exit. The other error functions below work the same way.
  static const NoDestructor<Status> e(util::task::status::Error(
      kInvalidArgument, "invalid locality kind for host kind"));
  return *e;
}
const Status& ErrKeyNotFound() {
  static const NoDestructor<Status> e(
      util::task::status::Error(kNotFound, "key not found"));
  return *e;
}
const Status& ErrInvalidLocalityKind() {
  static const NoDestructor<Status> e(
      util::task::status::Error(kInvalidArgument, "invalid locality kind"));
  return *e;
}
const Status& ErrUnknownLocalityKind() {
  static const NoDestructor<Status> e(util::task::status::Error(
      kInvalidArgument, "use of locality kind UNKNOWN is always an error"));
  return *e;
}

// The inverse of StringForKind: the name is raised to upper case because the enum parser matches
// names exactly. Handle relies on this to turn a file name such as "cluster" back into CLUSTER.
StatusOr<Kind> KindForString(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Kind kind;
  if (!ml::LocalityKind_Parse(upper, &kind)) return ErrInvalidLocalityKind();
  if (kind == ml::UNKNOWN) return ErrUnknownLocalityKind();
  return kind;
}

StatusOr<std::string> StringForKind(Kind kind) {
  if (kind == ml::UNKNOWN) return ErrUnknownLocalityKind();
  // The enumeration may have gaps, so a number inside the range can still name no kind.
  if (!ml::LocalityKind_IsValid(kind)) return ErrInvalidLocalityKind();
  return Lower(ml::LocalityKind_Name(kind));
}

bool LocalityIsValidForHostName(std::string_view host, Kind kind) {
  return classifyhostname::ClassifyHostname(host) == ml::Host::PROD &&
         ValidForProdHost(kind);
}

std::string GenTimeString(const GenTime& t) {
  const int64_t secs = t ? t->first : -62135596800;
  const int32_t nanos = t ? t->second : 0;
  // Days from the civil date algorithm, so years before 1900 print too.
  int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1
  // second, days goes from 0 to -1 and rem from -1 to 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shifts day 0 to 0000-03-01. Years counted from March put the leap day last, and each era of
  // 400 years has exactly 146097 days. For 1970-01-01, days is 719468, era 4, doe 135080, yoe 369,
  // doy 306 and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  // Trailing zeros are cut, so 500000000 prints as ".5". The loop stops before the dot because
  // nanos is not zero here.
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

StatusOr<LoadedData> DecodeDataFile(std::string_view bytes, Kind kind,
                                    const std::string& path,
                                    const LoadedData* keep) {
  ASSIGN_OR_RETURN(const std::string name, StringForKind(kind));
  ml::LocalityMap m;
  // ParseFromArray takes an int length, so a larger size must be refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    Status err = Status::New("proto: cannot parse invalid wire-format data");
    logging::Errorf("%s: %v", path, err);
    return err;
  }
  if (m.kind() != kind) {
    logging::Errorf("wrong kind, ignoring: %q", path);
    return ErrInvalidLocalityKindForHostKind();
  }
  const GenTime gentime = GenTimeOf(m);
  // The trie test matters: a kind not yet loaded has a null trie and no time, which would equal a
  // file without a valid time and return null data. Changed contents are taken up only when the
  // file carries a different generation time.
  if (keep != nullptr && keep->trie != nullptr && keep->gentime == gentime)
    return *keep;
  auto trie = std::make_shared<ValueTrie>();
  for (const ml::PrefixMap& e : m.entry()) {
    std::string prefix = e.prefix();
    if (IsAddressKind(kind)) {
      StatusOr<std::string> key = iptools::ParseIPNetToEncodedString(prefix);
      if (!key.ok()) {
        // One bad address costs only its own entry; the rest of the file still loads.
        logging::Infof("prefix %q parse error: %v", prefix, key.status());
        continue;
      }
      prefix = std::move(*key);
    }
    // An entry without a value is stored too, so a lookup that hits it succeeds with an absent
    // value instead of ErrKeyNotFound.
    trie->Set(prefix,
              e.has_value() ? std::optional<Value>(e.value()) : std::nullopt);
  }
  logging::Debugf("loaded %q @ %v", name, GenTimeString(gentime));
  return LoadedData{std::move(trie), gentime};
}

StatusOr<std::optional<Value>> LookupIn(const ValueTrie& trie,
                                        std::string_view key, Kind kind) {
  // A match on the empty prefix is passed over, since it would fit every key and hide the fallback
  // below.
  if (auto m = trie.LongestPrefix(key); m && !m->key.empty()) return *m->value;
  if (kind == ml::CLUSTER || kind == ml::METRO) {
    StatusOr<std::string> cluster = ClusterFromKey(key);
    if (cluster.ok() && kind == ml::CLUSTER)
      return std::optional<Value>(StringValue(*cluster));
    // The metro is characters 3 to 5 of the cluster name, so "xxabc1" gives "abc". Names of five
    // characters or fewer give ErrKeyNotFound.
    if (cluster.ok() && cluster->size() > 5) {
      return std::optional<Value>(StringValue(cluster->substr(2, 3)));
    }
  }
  return ErrKeyNotFound();
}

std::unique_ptr<Client> Client::New(std::vector<Option> options) {
  Options o;
  // Options apply in order, so a later one overrides an earlier one that sets the same field.
  for (const Option& apply : options) apply(o);
  return std::make_unique<Client>(Key{}, std::move(o));
}

Client::Client(Key, Options o)
    : datadir_override_(o.datadir.has_value()),
      clock_(o.clock != nullptr ? o.clock : &util::time::clock::RealClock()),
      datadir_(o.datadir ? *o.datadir
                         : clientconfig::MachineLocalityDataDir()) {
  // The callbacks only enqueue, which leaves all handling to the loop thread.
  StatusOr<std::unique_ptr<platform::FileWatcher>> w =
      platform::NewFileWatcher({
          [this](platform::FileEvent e) { queue_.Send(std::move(e)); },
          [this](Status s) { queue_.Send(std::move(s)); },
          [this] { queue_.Send(Closed{}); },
      });
  if (w.ok()) {
    w_ = std::move(*w);
  } else {
    logging::Errorf("error creating fswatcher: %v", w.status());
  }
  // A reader that falls behind drops ticks instead of queueing them.
  t900_ = clock_->NewTicker(kUnloadPeriod, [this](util::time::clock::Time) {
    queue_.TrySend(Tick900{});
  });
  t5_ = clock_->NewTicker(kReloadPeriod, [this](util::time::clock::Time) {
    queue_.TrySend(Tick5{});
  });
  // Started last because WatchLoop uses both tickers and, through Load, the watcher; all must be
  // set before the thread runs.
  loop_ = std::jthread([this](std::stop_token stop) { WatchLoop(stop); });
}

Client::~Client() {
  // The loop is joined before the tickers are reset, because WatchLoop stops both on its way out.
  // The watcher is closed while queue_ still exists, since its callbacks send to it.
  queue_.Close();
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  t900_.reset();
  t5_.reset();
  if (w_ != nullptr) w_->Close();
}

void Client::SetUnloadDataIfIdle(bool on) {
  std::unique_lock lock(mu_);
  unload_if_idle_ = on;
}

StatusOr<std::optional<Value>> Client::Lookup(std::string_view key, Kind kind) {
  // The shared pointer keeps this trie alive through the search, even if a reload or an unload
  // replaces it meanwhile.
  ASSIGN_OR_RETURN(std::shared_ptr<const ValueTrie> trie,
                   EnsureTypeLoaded(kind));
  return LookupIn(*trie, key, kind);
}

StatusOr<std::shared_ptr<const ValueTrie>> Client::EnsureTypeLoaded(Kind kind) {
  // Fail before `kind` indexes anything.
  if (kind < 0 || kind >= kNumKinds) return ErrInvalidLocalityKindForHostKind();
  const std::string flag_dir =
      datadir_override_ ? "" : clientconfig::MachineLocalityDataDir();
  std::shared_ptr<const ValueTrie> trie;
  bool changed;
  {
    std::shared_lock lock(mu_);
    // Many readers can hold the shared lock at once, so the count is atomic. Only lookups raise
    // it; reloads by the loop thread do not keep idle data loaded.
    if (unload_if_idle_) access_count_.fetch_add(1);
    trie = loaded_[kind].trie;
    changed = !datadir_override_ && datadir_ != flag_dir;
  }
  if (changed) {
    std::unique_lock lock(mu_);
    // Checked again because another thread may have switched directories between the two locks;
    // without this, data it had just loaded from the new directory would be dropped.
    if (datadir_ != flag_dir) {
      // Every kind's data came from the old directory: drop it all, so
      // each kind reads the new directory on its next lookup.
      datadir_ = flag_dir;
      loaded_.fill(LoadedData{});
      for (const std::string& p : watches_) {
        if (w_ != nullptr) w_->Remove(p).IgnoreError();
      }
      watches_.clear();
    }
    // The trie fetched above may come from the old directory, so Load must run. If another thread
    // has already loaded the new file, Load finds the same generation and returns that trie.
    trie = nullptr;
  }
  if (trie != nullptr) return trie;
  return Load(kind);
}

// Reads and decodes without holding mu_, so lookups of loaded kinds go on during slow file access.
// Two threads may load the same kind at once; each gets a complete trie and the last to publish
// wins. A failure publishes nothing, so a kind that was not loaded is tried again on its next
// lookup.
StatusOr<std::shared_ptr<const ValueTrie>> Client::Load(Kind kind) {
  StatusOr<std::string> name = StringForKind(kind);
  if (!name.ok()) return ErrInvalidLocalityKindForHostKind();
  std::string path;
  LoadedData keep;
  {
    std::shared_lock lock(mu_);
    path = util::path::Join(datadir_, *name + ".pb");
    keep = loaded_[kind];
  }
  // Counted before the read, so failed attempts are included.
  file_reads_.fetch_add(1);
  ASSIGN_OR_RETURN(
      const std::string bytes,
      util::oserror::ReadRegularFileAtMost(path, kMaxDataFileBytes));
  ASSIGN_OR_RETURN(LoadedData data, DecodeDataFile(bytes, kind, path, &keep));
  if (data.trie == keep.trie) return data.trie;  // same generation: kept
  std::unique_lock lock(mu_);
  loaded_[kind] = data;
  if (w_ != nullptr) {
    w_->Add(path).IgnoreError();
    watches_.insert(path);
  }
  return data.trie;
}

bool Client::MaybeUnloadData(bool force) {
  if (!force) {
    {
      std::shared_lock lock(mu_);
      if (!unload_if_idle_) return false;
    }
    // The exchange starts a new count at each check, so idle means no lookup since the previous
    // tick. With ticks at 900 and 1800 seconds, a lookup at second 10 keeps the data at 900, and
    // without another the tick at 1800 drops it.
    if (access_count_.exchange(0) > 0) return false;
  }
  std::unique_lock lock(mu_);
  loaded_.fill(LoadedData{});
  for (const std::string& p : watches_) {
    if (w_ != nullptr) w_->Remove(p).IgnoreError();
  }
  watches_.clear();
  return true;
}

void Client::WatchLoop(std::stop_token stop) {
  // Kinds to re-read at the next five-second tick. Only the loop thread touches the set, so it
  // needs no lock.
  std::set<Kind> waiting;
  while (std::optional<Item> item = queue_.Receive(stop)) {
    if (std::holds_alternative<Closed>(*item)) break;
    Handle(*item, &waiting);
  }
  t900_->Stop();
  t5_->Stop();
}

void Client::Handle(const Item& item, std::set<Kind>* waiting) {
  if (std::holds_alternative<Tick900>(item)) {
    // After an unload nothing is left to refresh. Otherwise every loaded kind is queued for a
    // re-read, which picks up changes that produced no watcher event.
    if (MaybeUnloadData(false)) {
      waiting->clear();
    } else {
      std::shared_lock lock(mu_);
      for (int k = 0; k < kNumKinds; ++k) {
        if (loaded_[k].trie != nullptr) waiting->insert(static_cast<Kind>(k));
      }
    }
    Count(&LoopCounts::ticks900);
  } else if (std::holds_alternative<Tick5>(item)) {
    // Several events for one file within a tick cost a single read. A failed load is not retried
    // on the next tick: the kind waits for another event, a 900-second tick or, if it is not
    // loaded, a lookup.
    for (Kind k : *waiting) Load(k).status().IgnoreError();
    waiting->clear();
    Count(&LoopCounts::ticks5);
  } else if (const auto* e = std::get_if<platform::FileEvent>(&item)) {
    // Without a '/', rfind gives npos and adding 1 wraps to 0, which keeps the whole path.
    // "/d/metro.pb" becomes "metro.pb" and then "metro"; only the last extension goes, so
    // "metro.pb.tmp" leaves "metro.pb", which names no kind.
    std::string base = e->path.substr(e->path.rfind('/') + 1);
    if (const size_t dot = base.rfind('.'); dot != std::string::npos)
      base.resize(dot);
    if (StatusOr<Kind> k = KindForString(base); k.ok()) {
      logging::Infof("changed: %s (%s)", base, platform::FileOpString(e->ops));
      waiting->insert(*k);
    }
    Count(&LoopCounts::events);
  } else if (const auto* s = std::get_if<Status>(&item)) {
    logging::Errorf("watcher error: %v", *s);
    Count(&LoopCounts::errors);
  }
}

// Handle calls this after the work for an item is done, so a test woken by WaitForLoop can already
// see its effects.
void Client::Count(int64_t LoopCounts::*field) {
  std::lock_guard lock(counts_mu_);
  ++(counts_.*field);
  counts_cv_.notify_all();
}

Client::LoopCounts Client::WaitForLoop(
    const std::function<bool(const LoopCounts&)>& done) {
  std::unique_lock lock(counts_mu_);
  // On a timeout the counts come back even though done does not hold, so callers must check them.
  counts_cv_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return done(counts_); });
  return counts_;
}

std::shared_ptr<const ValueTrie> Client::TrieForTest(Kind kind) {
  std::shared_lock lock(mu_);
  return loaded_[kind].trie;
}

std::set<std::string> Client::WatchesForTest() {
  std::shared_lock lock(mu_);
  return watches_;
}

namespace {
std::unique_ptr<Client>& Default() {
  static NoDestructor<std::unique_ptr<Client>> c;
  return *c;
}
}  // namespace

void RegisterMachinelocality() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The data directory read here may precede flag parsing; EnsureTypeLoaded compares it with the
    // current value on each lookup and switches when they differ.
    Default() = Client::New();
    Default()->SetUnloadDataIfIdle(true);
  });
}

StatusOr<std::optional<Value>> Lookup(std::string_view key, Kind kind) {
  RegisterMachinelocality();  // callers outside the registered program
  return Default()->Lookup(key, kind);
}

}  // namespace qcm::production::machine_locality::lib::machinelocality

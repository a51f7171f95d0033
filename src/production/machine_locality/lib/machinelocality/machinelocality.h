// The machine locality client: loads the per-kind locality data files
// ("<kind>.pb" in the data directory) on demand into prefix tries, answers
// longest-prefix lookups by host name, cluster name or address key, drops
// the data after 900 seconds without lookups, and reloads files that change
// through a watch task.
//
// Thread-safety: a Client is safe for concurrent use. One reader/writer lock
// guards its state; a published trie never changes (a reload builds a new
// one and swaps it in), so searches run without the lock. The watch task
// (one std::jthread per client) takes both tickers, the watcher's events and
// its errors from one queue.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_MACHINELOCALITY_MACHINELOCALITY_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_MACHINELOCALITY_MACHINELOCALITY_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file_watcher.h"
#include "production/machine_locality/lib/qp/qp.h"
#include "production/machine_locality/proto/machine_locality_internal.pb.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"
#include "util/sync/queue.h"
#include "util/task/status/status.h"
#include "util/time/clock/clock.h"

namespace qcm::production::machine_locality::lib::machinelocality {

using Kind = ::production::machine_locality::LocalityKind;
using Value = ::production::machine_locality::Value;
using HostKind = ::production::machine_locality::Host::Kind;
// The data of one kind: a value (absent for an entry without one) per key.
using ValueTrie = qp::Trie<std::optional<Value>>;

// The package's errors (canonical statuses, compared with Status::Is).
const Status& ErrInvalidLocalityKindForHostKind();  // InvalidArgument
const Status& ErrKeyNotFound();                     // NotFound
const Status& ErrInvalidLocalityKind();             // InvalidArgument
const Status& ErrUnknownLocalityKind();             // InvalidArgument

// One more than the largest kind number.
inline constexpr int kNumKinds = 27;

// The largest data file read; a longer one fails its load with "read PATH:
// file is larger than 67108864 bytes". Data files are regular files: any
// other kind fails with "read PATH: not a regular file" without a read.
inline constexpr size_t kMaxDataFileBytes = 64 << 20;

// The kind named `name` in any case; ErrUnknownLocalityKind for UNKNOWN,
// ErrInvalidLocalityKind for any other name that is no kind.
StatusOr<Kind> KindForString(std::string_view name);
// The kind's name in lower case; ErrUnknownLocalityKind for 0,
// ErrInvalidLocalityKind for a number that names no kind.
StatusOr<std::string> StringForKind(Kind kind);
// Whether a host of `host`'s kind may look `kind` up by its name: only
// production hosts, and only the name-keyed kinds.
bool LocalityIsValidForHostName(std::string_view host, Kind kind);

// A data file's generation time (seconds, nanoseconds); nullopt is the zero
// time of a file without a valid one.
using GenTime = std::optional<std::pair<int64_t, int32_t>>;
// "2026-12-14 20:16:42.5 +0000 UTC"; "0001-01-01 00:00:00 +0000 UTC" for
// the zero time.
std::string GenTimeString(const GenTime& t);

// A decoded data file, ready to publish.
struct LoadedData {
  std::shared_ptr<const ValueTrie> trie;
  GenTime gentime;
};
// Decodes `bytes` as the data file of `kind` at `path`: the file's
// generation time and its entries (prefixes of address kinds converted to
// address keys; ones that do not convert are logged and skipped). Errors:
// the decoding error (logged), or, for a file of another kind (logged as
// "wrong kind, ignoring: PATH"), ErrInvalidLocalityKindForHostKind. When
// `keep` is given and holds the same generation time, it is returned as is.
StatusOr<LoadedData> DecodeDataFile(std::string_view bytes, Kind kind,
                                    const std::string& path,
                                    const LoadedData* keep = nullptr);
// The lookup on decoded data: the longest non-empty matching prefix's value,
// else the CLUSTER or METRO fallback from the key, else ErrKeyNotFound.
StatusOr<std::optional<Value>> LookupIn(const ValueTrie& trie,
                                        std::string_view key, Kind kind);

class Client {
  // Only New can name the key of the public constructor.
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Options {
    std::optional<std::string> datadir;  // fixed; the flag is not consulted
    util::time::clock::Clock* clock = nullptr;  // must outlive the client
  };
  using Option = std::function<void(Options&)>;

  // Builds a client and starts its watch task. Never fails: without a file
  // watcher (logged) files are only read on demand.
  static std::unique_ptr<Client> New(std::vector<Option> options = {});
  Client(Key, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetUnloadDataIfIdle(bool on);

  // The value stored under the longest prefix of `key` in the data of
  // `kind` (absent for an entry without one). Errors: a kind outside the
  // enumeration, kind 0 and the unnamed numbers give
  // ErrInvalidLocalityKindForHostKind; a missing or unreadable data file
  // gives the read error; ErrKeyNotFound when nothing matches and no
  // fallback applies.
  StatusOr<std::optional<Value>> Lookup(std::string_view key, Kind kind);

  // What the watch task has handled, for tests that drive it.
  struct LoopCounts {
    int64_t ticks5 = 0, ticks900 = 0, events = 0, errors = 0;
  };
  // Waits until `done` holds for the counts (at most 30 s); gives them.
  LoopCounts WaitForLoop(const std::function<bool(const LoopCounts&)>& done);
  // The published trie of `kind` (null when not loaded), the watched paths
  // and the number of data files read.
  std::shared_ptr<const ValueTrie> TrieForTest(Kind kind);
  std::set<std::string> WatchesForTest();
  int64_t FileReadsForTest() const { return file_reads_.load(); }

 private:
  struct Tick5 {};
  struct Tick900 {};
  struct Closed {};
  using Item =
      std::variant<Tick5, Tick900, platform::FileEvent, Status, Closed>;

  StatusOr<std::shared_ptr<const ValueTrie>> EnsureTypeLoaded(Kind kind);
  StatusOr<std::shared_ptr<const ValueTrie>> Load(Kind kind);
  bool MaybeUnloadData(bool force);
  void WatchLoop(std::stop_token stop);
  void Handle(const Item& item, std::set<Kind>* waiting);
  void Count(int64_t LoopCounts::*field);

  const bool datadir_override_;
  util::time::clock::Clock* const clock_;
  std::atomic<int32_t> access_count_{0};
  std::atomic<int64_t> file_reads_{0};

  mutable std::shared_mutex mu_;
  std::unique_ptr<platform::FileWatcher>
      w_;                          // set at construction; null without one
  std::set<std::string> watches_;  // guarded by mu_
  std::string datadir_;            // guarded by mu_
  bool unload_if_idle_ = false;    // guarded by mu_
  std::array<LoadedData, kNumKinds> loaded_;  // guarded by mu_

  Queue<Item> queue_{64};
  std::unique_ptr<util::time::clock::Ticker> t900_;
  std::unique_ptr<util::time::clock::Ticker> t5_;
  std::mutex counts_mu_;
  std::condition_variable counts_cv_;
  LoopCounts counts_;  // guarded by counts_mu_
  std::jthread loop_;  // last: stopped and joined first
};

// Creates the process-wide client (unload-if-idle on) and its watch task,
// before the flags are parsed; idempotent. The client is never destroyed.
void RegisterMachinelocality();

// Lookup of the process-wide client.
StatusOr<std::optional<Value>> Lookup(std::string_view key, Kind kind);

}  // namespace qcm::production::machine_locality::lib::machinelocality

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_MACHINELOCALITY_MACHINELOCALITY_H_

// The process's request log. A caller starts a trace with `New` (family and
// title), adds events while the request runs and calls `Finish` at the end.
// Per family the registry keeps the running traces (16 padded shards), nine
// rings of the 10 most recent finished traces per latency class and errors
// (and nine more for traces with a distributed-trace id), and a minute/hour
// series of latency histograms. Trace records are pooled and reference
// counted: rings and page copies hold references.
//
// Thread-safe throughout. A caller must not touch a trace after `Finish`
// (outside debugging mode the record may already serve another request); a
// second `Finish` is ignored.
#ifndef QCM_STATS_REQUEST_DOLMARZ_DOLMARZ_H_
#define QCM_STATS_REQUEST_DOLMARZ_DOLMARZ_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "stats/base/timeseries/timeseries.h"
#include "stats/request/dolmarz/histogram.h"
#include "util/sync/mutex.h"

namespace qcm::stats::request::dolmarz {

// A value whose text is produced when shown.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// The marker that stands for events dropped from the middle of a full log.
class Discarded : public Stringer {
 public:
  std::string String() const override;
  int64_t count() const { return n_.load(std::memory_order_relaxed); }
  void Set(int64_t n) { n_.store(n, std::memory_order_relaxed); }
  void Increment() { n_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> n_{0};
};

struct Event {
  absl::Time When;
  absl::Duration Elapsed;
  std::shared_ptr<const Stringer> What;
  bool NewDay = false;
  bool Recyclable = false;
  bool Sensitive = false;
};

// Produces the extra title of a trace as safe HTML.
using LazyTitle = std::function<std::string()>;
using Recycler = std::function<void(std::shared_ptr<const Stringer>)>;

class Trace;
class TraceRef;
struct Family;
struct TraceSet;
Trace* New(std::string_view family, std::string_view title);
TraceRef FindBySpanID(uint64_t span_id);
std::vector<TraceRef> ActiveTraces(std::string_view family);

// One admission condition of a ring: a latency bound, or errors.
struct Cond {
  // Bound in nanoseconds; -1 for the error condition.
  int64_t min_nanos;
  std::string String() const;
  // Whether a trace that ran `elapsed` (and failed when `is_error`) qualifies.
  bool Match(absl::Duration elapsed, bool is_error) const;
};

// A reference to a trace, dropped when this is destroyed.
class TraceRef {
 public:
  TraceRef() = default;
  explicit TraceRef(Trace* t) : t_(t) {}
  TraceRef(TraceRef&& o) noexcept : t_(o.t_) { o.t_ = nullptr; }
  TraceRef& operator=(TraceRef&& o) noexcept;
  ~TraceRef();
  Trace* get() const { return t_; }
  Trace* operator->() const { return t_; }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  Trace* t_ = nullptr;
};

class Trace {
 public:
  std::vector<Event> Events() const;
  // Ends the trace and drops the caller's reference; later calls do nothing.
  void Finish();
  void LazyLog(std::shared_ptr<const Stringer> x, bool sensitive);
  void LazyPrintf(std::function<std::string()> format);
  template <typename... Args>
  void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    AddText(absl::StrFormat(format, args...));
  }
  void AddText(std::string text);
  void SetQuendaInfo(uint64_t trace_id, uint64_t span_id);
  void SetError();
  void SetLazyTitle(LazyTitle title);
  void SetMaxEvents(int n);
  void SetRecycler(Recycler r);

  // Read-only views for pages and tests.
  uint64_t id() const { return id_; }
  std::string Family() const;
  std::string Method() const;
  absl::Time Start() const;
  absl::Duration Elapsed() const;
  bool IsError() const;
  uint64_t TraceID() const;
  uint64_t SpanID() const;
  int32_t Refs() const { return refs_.load(); }
  bool IsQuenda() const { return TraceID() != 0; }
  // The producer of the extra title (empty when none).
  LazyTitle LazyTitleFn() const;

  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  friend Trace* New(std::string_view family, std::string_view title);
  friend TraceRef FindBySpanID(uint64_t span_id);
  friend std::vector<TraceRef> ActiveTraces(std::string_view family);
  friend class TraceRef;
  friend struct TraceBucket;
  friend struct Cond;

  void AddEvent(std::shared_ptr<const Stringer> x, bool recyclable, bool sensitive);
  // Only for a holder of a reference (a ring, a copy, the caller).
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Takes a reference unless the count already reached 0, i.e. the record is
  // being released; for lookups that found the trace without holding one.
  bool TryRef();
  void Unref();
  void Reset();

  mutable Mutex mu_;
  // Set by New before the trace is handed out; read by the caller's task.
  uint64_t id_ = 0;
  TraceSet* active_set_ = nullptr;
  // The family when New found it, else nullptr (Finish then looks it up).
  dolmarz::Family* family_rec_ = nullptr;
  std::string family_ ABSL_GUARDED_BY(mu_);
  std::string method_ ABSL_GUARDED_BY(mu_);
  LazyTitle lazy_title_ ABSL_GUARDED_BY(mu_);
  absl::Time start_ ABSL_GUARDED_BY(mu_);
  uint64_t trace_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t span_id_ ABSL_GUARDED_BY(mu_) = 0;
  bool is_error_ ABSL_GUARDED_BY(mu_) = false;
  absl::Duration elapsed_ ABSL_GUARDED_BY(mu_);
  std::vector<Event> events_ ABSL_GUARDED_BY(mu_);
  size_t max_events_ ABSL_GUARDED_BY(mu_) = 10;
  std::atomic<int32_t> refs_{0};
  std::atomic<bool> finished_{false};
  Recycler recycler_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Discarded> disc_ ABSL_GUARDED_BY(mu_);
  std::string finish_stack_ ABSL_GUARDED_BY(mu_);
};

inline constexpr int kRingSize = 10;
inline constexpr int kNumRings = 9;

// One ring of the 10 most recent finished traces admitted under `cond`.
struct TraceBucket {
  explicit TraceBucket(Cond c) : cond(c) {}
  // Offers a trace that finished at `finish_nanos` (Unix nanoseconds):
  // admitted at most once per 50 to 150 ms of finish time, decided by one
  // compare-and-swap.
  void Add(Trace* t, int64_t finish_nanos);
  // The held traces, oldest first, each with a reference taken.
  std::vector<TraceRef> Copy() const;
  int64_t Length() const;

  const Cond cond;
  mutable RWMutex mu;
  std::array<Trace*, kRingSize> buf ABSL_GUARDED_BY(mu){};
  int64_t start ABSL_GUARDED_BY(mu) = 0;
  int64_t length ABSL_GUARDED_BY(mu) = 0;
  std::atomic<int64_t> next_sample{0};
};

inline constexpr int kLatencySlots = 16;

// Latencies of one second that finished on the tasks mapped to this slot and
// are not in the family's series yet. Alone on its cache line(s).
struct alignas(64) LatencySlot {
  Mutex mu;
  Histogram pending ABSL_GUARDED_BY(mu);
  int64_t second ABSL_GUARDED_BY(mu) = 0;  // Unix second of `pending`
  absl::Time when ABSL_GUARDED_BY(mu);     // its latest measurement
};

struct Family {
  Family();
  std::array<std::unique_ptr<TraceBucket>, kNumRings> Buckets;
  std::array<std::unique_ptr<TraceBucket>, kNumRings> TracedBuckets;
  Mutex LatencyMu;

  // The latency series with every finished request in it: folds in what the
  // slots hold, then returns the series, valid while LatencyMu is held.
  base::timeseries::MinuteHourSeries& Latency() ABSL_EXCLUSIVE_LOCKS_REQUIRED(LatencyMu);
  // Records a finished request's latency (microseconds) at `now`. Requests
  // finishing on several tasks at once meet on LatencyMu only once per
  // second and slot: each slot gathers its second and hands it to the series
  // when the next second begins (or a reader calls Latency()).
  void AddLatency(int64_t micros, absl::Time now) ABSL_LOCKS_EXCLUDED(LatencyMu);

 private:
  std::unique_ptr<base::timeseries::MinuteHourSeries> latency_ ABSL_GUARDED_BY(LatencyMu);
  std::array<LatencySlot, kLatencySlots> slots_;
};

// Starts a trace of `family` titled `title`; the caller holds it until
// `Finish`.
Trace* New(std::string_view family, std::string_view title);

// The family, created when `create` is set and it is missing; nullptr
// otherwise. Families are never removed.
Family* GetFamily(std::string_view family, bool create);
// The trace entered under `span_id`, with a reference taken, or empty.
TraceRef FindBySpanID(uint64_t span_id);
// Running traces of `family`, each with a reference taken.
std::vector<TraceRef> ActiveTraces(std::string_view family);

// For the page: every family with its record (records live for good), and
// the running-trace count of every family (its shards' sizes added up).
std::vector<std::pair<std::string, Family*>> Families();
std::map<std::string, int64_t> ActiveCounts();
// The family table's lock; the page holds it for reading while it writes,
// so no family is created meanwhile.
RWMutex& FamilyTableMu();
// The registry's clock.
absl::Time ClockNow();

// Test hooks; set them before any trace starts.
void SetClockForTesting(std::function<absl::Time()> clock);
void SetRandomForTesting(std::function<uint64_t()> random);
void SetDebugForTesting(bool on);
// Waits for the family-creation tasks started so far.
void WaitForFamilyTasks();
// Family-creation tasks held (running, or finished and not yet joined).
size_t FamilyTasksForTesting();
// Runs `hook` at the start of every family-creation task (nullptr: none).
void SetFamilyTaskHookForTesting(std::function<void()> hook);
// How many records sit in the calling task's pool.
size_t PoolSizeForTesting();

// Whether `prev` and `now` fall on different days of the month in the local
// zone (an event's NewDay).
bool OtherDay(absl::Time prev, absl::Time now);

// A delay of 50 to 150 ms in nanoseconds from the random source.
int64_t RandomSampleDelayNanos();

// Start-up state for the page.
bool RunByDravikletMarker();
const absl::TimeZone& PageZone();
const std::string& PageZoneName();
const std::string& ShortHostName();
// The short host name of `host`: the part before the first "." when a "."
// follows its first character.
std::string ShortHost(std::string_view host);

// Declares the flag, sets the cluster-task marker, the tables, the zone and
// the short host name; idempotent.
void RegisterDolmarz();

}  // namespace qcm::stats::request::dolmarz

#endif  // QCM_STATS_REQUEST_DOLMARZ_DOLMARZ_H_

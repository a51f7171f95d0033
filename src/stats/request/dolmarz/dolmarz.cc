#include "stats/request/dolmarz/dolmarz.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/flag/flag.h"
#include "base/exit/exit.h"
#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "base/stdlog/stdlog.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "stats/request/dolmarz/histogram.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/start_thread.h"

namespace qcm::stats::request::dolmarz {
namespace {

constexpr int kShards = 16;
constexpr size_t kMaxStack = 4096;
constexpr int64_t kBoundsNanos[kNumRings] = {
    0,          50'000'000,    100'000'000,     200'000'000, 500'000'000,
    1'000'000'000, 10'000'000'000, 100'000'000'000, -1};
// Trace ids are handed to each task in blocks, so that starting traces on
// several tasks does not bounce one counter between their caches.
constexpr uint64_t kIDBlock = 1024;

// One shard of a family's running traces, alone on its cache line(s).
struct alignas(64) Shard {
  Mutex mu;
  std::unordered_map<uint64_t, Trace*> m ABSL_GUARDED_BY(mu);
};

}  // namespace

// The running traces of one family: 16 shards by trace id.
struct TraceSet {
  std::array<Shard, kShards> shards;
};

namespace {

struct SpanShard {
  Mutex mu;
  std::unordered_map<uint64_t, Trace*> m ABSL_GUARDED_BY(mu);
};

class StringText : public Stringer {
 public:
  explicit StringText(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

class LazySprintf : public Stringer {
 public:
  explicit LazySprintf(std::function<std::string()> f) : f_(std::move(f)) {}
  std::string String() const override { return f_(); }

 private:
  std::function<std::string()> f_;
};

class ClockAdapter : public ::qcm::stats::base::timeseries::Clock {
 public:
  absl::Time Time() const override;
};

// A family-creation task; `done` is set as its last step, so a finished
// task can be joined without waiting.
struct FamilyTask {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread task;
};

// The wall clock through the C++ library (the vDSO on Linux): absl::Now
// keeps a process-wide calibration under a spin lock that tasks finishing
// requests at once contend on.
absl::Time WallNow() { return absl::FromChrono(std::chrono::system_clock::now()); }

struct State {
  RWMutex families_mu;
  absl::flat_hash_map<std::string, std::unique_ptr<Family>> families
      ABSL_GUARDED_BY(families_mu);
  RWMutex active_mu;
  absl::flat_hash_map<std::string, std::unique_ptr<TraceSet>> active
      ABSL_GUARDED_BY(active_mu);
  std::array<SpanShard, kShards> spans;

  // Records released in debugging mode: never reused, never freed, so a use
  // after finish is caught instead of touching freed memory.
  Mutex retired_mu;
  std::vector<std::unique_ptr<Trace>> retired ABSL_GUARDED_BY(retired_mu);

  std::atomic<uint64_t> counter{0};

  // At most one task per missing family; finished ones are joined when the
  // next one starts.
  Mutex tasks_mu;
  absl::flat_hash_map<std::string, FamilyTask> tasks ABSL_GUARDED_BY(tasks_mu);
  std::function<void()> task_hook ABSL_GUARDED_BY(tasks_mu);

  std::function<absl::Time()> clock = WallNow;
  Mutex random_mu;
  std::mt19937_64 rng ABSL_GUARDED_BY(random_mu){std::random_device{}()};
  std::function<uint64_t()> random;

  ::qcm::base::flag::BoolValue* debug_flag = nullptr;
  std::atomic<bool> debug_override{false};
  bool drav = false;
  absl::TimeZone zone;
  std::string zone_name;
  std::string short_host;
  ClockAdapter series_clock;
};

// Released records, kept per task so that starting and releasing traces
// never meet on a shared lock.
constexpr size_t kMaxPooled = 256;
thread_local std::vector<std::unique_ptr<Trace>> t_pool;

// What the calling task has seen of a family. Entries of both tables are
// never removed, so the pointers stay valid and New and Finish take no
// table lock once a task knows the family.
struct KnownFamily {
  TraceSet* active = nullptr;
  Family* family = nullptr;  // nullptr until the family exists
};
thread_local absl::flat_hash_map<std::string, KnownFamily> t_known;

// Abseil's string hashing takes its own string_view type.
absl::string_view Key(std::string_view v) { return absl::string_view(v.data(), v.size()); }

State& S() {
  static ::qcm::util::nodestructor::NoDestructor<State> s;
  return *s;
}

absl::Time Now() { return S().clock(); }

bool Debugging() {
  State& s = S();
  return s.debug_override.load() || (s.debug_flag && s.debug_flag->value());
}

std::string StackText() {
  std::string t = ::qcm::base::stackdump::CallerText(2);
  if (t.size() > kMaxStack) t.resize(kMaxStack);
  return t;
}

uint64_t NextID() {
  thread_local uint64_t next = 0, end = 0;
  if (next == end) {
    next = S().counter.fetch_add(kIDBlock, std::memory_order_relaxed) + 1;
    end = next + kIDBlock;
  }
  return next++;
}

TraceSet* ActiveSet(std::string_view family, bool create) {
  State& s = S();
  {
    ReaderLock l(&s.active_mu);
    auto it = s.active.find(Key(family));
    if (it != s.active.end()) return it->second.get();
  }
  if (!create) return nullptr;
  WriterLock l(&s.active_mu);
  auto& slot = s.active[std::string(family)];
  if (!slot) slot = std::make_unique<TraceSet>();
  return slot.get();
}

Family* AllocFamily(std::string_view family) {
  State& s = S();
  WriterLock l(&s.families_mu);
  auto& slot = s.families[std::string(family)];
  if (!slot) slot = std::make_unique<Family>();
  return slot.get();
}

void StartFamilyTask(std::string_view family) {
  State& s = S();
  MutexLock l(&s.tasks_mu);
  if (s.tasks.contains(Key(family))) return;
  for (auto it = s.tasks.begin(); it != s.tasks.end();) {
    auto cur = it++;
    // Destroying a finished task joins it at once.
    if (cur->second.done->load()) s.tasks.erase(cur);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread task;
  // The system may refuse the task (a process or task limit); the family is
  // then made by a task of a later trace of it, as while a task runs.
  if (StartThread(task, [name = std::string(family), done, hook = s.task_hook] {
        if (hook) hook();
        AllocFamily(name);
        done->store(true);
      })) {
    return;
  }
  s.tasks.emplace(std::string(family), FamilyTask{std::move(done), std::move(task)});
}

// The first instant of civil day `d` in `tz`.
absl::Time DayStart(const absl::TimeZone& tz, absl::CivilDay d) {
  const absl::TimeZone::TimeInfo ti = tz.At(absl::CivilSecond(d));
  // A skipped midnight: the day begins at the transition.
  return ti.kind == absl::TimeZone::TimeInfo::SKIPPED ? ti.trans : ti.pre;
}


// Removes the span-id entry of `span` when it still names `t` (a later trace
// may have taken the id over).
void DropSpanEntry(uint64_t span, const Trace* t) {
  SpanShard& sh = S().spans[span % kShards];
  MutexLock l(&sh.mu);
  auto it = sh.m.find(span);
  if (it != sh.m.end() && it->second == t) sh.m.erase(it);
}

}  // namespace

absl::Time ClockAdapter::Time() const { return Now(); }

std::string Discarded::String() const {
  return absl::StrFormat("(%d events discarded)", count());
}

// Each task keeps the bounds of the day it saw last, so that events of one
// day cost no zone conversion.
bool OtherDay(absl::Time prev, absl::Time now) {
  // Looked up once: each lookup takes the zone library's global lock.
  static const absl::TimeZone tz = absl::LocalTimeZone();
  thread_local absl::Time day_start = absl::InfiniteFuture();
  thread_local absl::Time day_end = absl::InfinitePast();
  if (now < day_start || now >= day_end) {
    const absl::CivilDay d(tz.At(now).cs);
    day_start = DayStart(tz, d);
    day_end = DayStart(tz, d + 1);
  }
  if (prev >= day_start && prev < day_end) return false;
  return tz.At(now).cs.day() != tz.At(prev).cs.day();
}

std::string Cond::String() const {
  if (min_nanos < 0) return "errors";
  return absl::StrCat("≥", absl::StrFormat("%g", min_nanos / 1e9), "s");
}

bool Cond::Match(absl::Duration elapsed, bool is_error) const {
  if (min_nanos < 0) return is_error;
  return absl::ToInt64Nanoseconds(elapsed) >= min_nanos;
}

TraceRef& TraceRef::operator=(TraceRef&& o) noexcept {
  if (this != &o) {
    if (t_) t_->Unref();
    t_ = o.t_;
    o.t_ = nullptr;
  }
  return *this;
}

TraceRef::~TraceRef() {
  if (t_) t_->Unref();
}

Family::Family() {
  for (int i = 0; i < kNumRings; ++i) {
    Buckets[i] = std::make_unique<TraceBucket>(Cond{kBoundsNanos[i]});
    TracedBuckets[i] = std::make_unique<TraceBucket>(Cond{kBoundsNanos[i]});
  }
  latency_ = ::qcm::stats::base::timeseries::MinuteHourSeries::NewMinuteHourSeriesWithClock(
      &Histogram::New, &S().series_clock);
}

::qcm::stats::base::timeseries::MinuteHourSeries& Family::Latency() {
  for (LatencySlot& slot : slots_) {
    MutexLock l(&slot.mu);
    if (slot.pending.value_count() == 0) continue;
    latency_->AddWithTime(slot.pending, slot.when);
    slot.pending.Clear();
  }
  return *latency_;
}

void Family::AddLatency(int64_t micros, absl::Time now) {
  static std::atomic<int> tasks{0};
  thread_local const int index = tasks.fetch_add(1, std::memory_order_relaxed) % kLatencySlots;
  const int64_t second = absl::ToUnixSeconds(now);
  LatencySlot& slot = slots_[index];
  Histogram done;
  absl::Time done_when;
  {
    MutexLock l(&slot.mu);
    if (slot.pending.value_count() != 0 && slot.second != second) {
      done = std::move(slot.pending);
      done_when = slot.when;
      slot.pending.Clear();
    }
    slot.pending.AddMeasurement(micros);
    slot.second = second;
    slot.when = now;
  }
  if (done.value_count() != 0) {
    MutexLock l(&LatencyMu);
    latency_->AddWithTime(done, done_when);
  }
}

int64_t RandomSampleDelayNanos() {
  State& s = S();
  uint64_t r;
  if (s.random) {
    r = s.random();
  } else {
    MutexLock l(&s.random_mu);
    r = s.rng();
  }
  return 50'000'000 + static_cast<int64_t>((r / 2) % 100'000'000);
}

void TraceBucket::Add(Trace* t, int64_t finish) {
  int64_t next = next_sample.load();
  if (next > finish) return;
  if (!next_sample.compare_exchange_strong(next, finish + RandomSampleDelayNanos())) {
    return;
  }
  t->Ref();
  Trace* evicted = nullptr;
  {
    WriterLock l(&mu);
    const int64_t slot = (start + length) % kRingSize;
    if (length == kRingSize) {
      evicted = buf[slot];
      start = (start + 1) % kRingSize;
    } else {
      ++length;
    }
    buf[slot] = t;
  }
  if (evicted) evicted->Unref();
}

std::vector<TraceRef> TraceBucket::Copy() const {
  std::vector<TraceRef> out;
  ReaderLock l(&mu);
  out.reserve(length);
  for (int64_t i = 0; i < length; ++i) {
    Trace* t = buf[(start + i) % kRingSize];
    t->Ref();
    out.emplace_back(t);
  }
  return out;
}

int64_t TraceBucket::Length() const {
  ReaderLock l(&mu);
  return length;
}

Trace* New(std::string_view family, std::string_view title) {
  std::unique_ptr<Trace> rec;
  if (!t_pool.empty()) {
    rec = std::move(t_pool.back());
    t_pool.pop_back();
  } else {
    rec = std::make_unique<Trace>();
  }
  // From here the reference count owns the record; the last Unref takes it
  // back.
  Trace* t = rec.release();
  t->id_ = NextID();
  t->refs_.fetch_add(1);
  t->finished_.store(false);
  {
    MutexLock l(&t->mu_);
    // A pooled record keeps its strings' storage.
    t->family_.assign(family.data(), family.size());
    t->method_.assign(title.data(), title.size());
    t->start_ = Now();
  }
  auto it = t_known.find(Key(family));
  if (it == t_known.end()) {
    it = t_known.emplace(std::string(family), KnownFamily{ActiveSet(family, /*create=*/true), nullptr}).first;
  }
  KnownFamily& known = it->second;
  t->active_set_ = known.active;
  Shard& shard = known.active->shards[t->id_ % kShards];
  {
    MutexLock l(&shard.mu);
    shard.m[t->id_] = t;
  }
  if (!known.family) {
    known.family = GetFamily(family, /*create=*/false);
    // Never wait for the family table's write lock here.
    if (!known.family) StartFamilyTask(family);
  }
  t->family_rec_ = known.family;
  return t;
}

Family* GetFamily(std::string_view family, bool create) {
  State& s = S();
  {
    ReaderLock l(&s.families_mu);
    auto it = s.families.find(Key(family));
    if (it != s.families.end()) return it->second.get();
  }
  if (!create) return nullptr;
  return AllocFamily(family);
}

TraceRef FindBySpanID(uint64_t span_id) {
  SpanShard& sh = S().spans[span_id % kShards];
  MutexLock l(&sh.mu);
  auto it = sh.m.find(span_id);
  if (it == sh.m.end() || !it->second->TryRef()) return TraceRef();
  return TraceRef(it->second);
}

std::vector<TraceRef> ActiveTraces(std::string_view family) {
  std::vector<TraceRef> out;
  TraceSet* set = ActiveSet(family, /*create=*/false);
  if (!set) return out;
  for (Shard& sh : set->shards) {
    MutexLock l(&sh.mu);
    for (auto& [id, t] : sh.m) {
      t->Ref();
      out.emplace_back(t);
    }
  }
  return out;
}

std::vector<std::pair<std::string, Family*>> Families() {
  State& s = S();
  std::vector<std::pair<std::string, Family*>> out;
  ReaderLock l(&s.families_mu);
  out.reserve(s.families.size());
  for (const auto& [name, f] : s.families) out.emplace_back(name, f.get());
  return out;
}

std::map<std::string, int64_t> ActiveCounts() {
  State& s = S();
  std::map<std::string, int64_t> out;
  ReaderLock l(&s.active_mu);
  for (const auto& [name, set] : s.active) {
    int64_t n = 0;
    for (Shard& sh : set->shards) {
      MutexLock sl(&sh.mu);
      n += static_cast<int64_t>(sh.m.size());
    }
    out[name] = n;
  }
  return out;
}

RWMutex& FamilyTableMu() { return S().families_mu; }
absl::Time ClockNow() { return Now(); }

LazyTitle Trace::LazyTitleFn() const {
  MutexLock l(&mu_);
  return lazy_title_;
}

std::vector<Event> Trace::Events() const {
  MutexLock l(&mu_);
  return events_;
}

std::string Trace::Family() const {
  MutexLock l(&mu_);
  return family_;
}
std::string Trace::Method() const {
  MutexLock l(&mu_);
  return method_;
}
absl::Time Trace::Start() const {
  MutexLock l(&mu_);
  return start_;
}
absl::Duration Trace::Elapsed() const {
  MutexLock l(&mu_);
  return elapsed_;
}
bool Trace::IsError() const {
  MutexLock l(&mu_);
  return is_error_;
}
uint64_t Trace::TraceID() const {
  MutexLock l(&mu_);
  return trace_id_;
}
uint64_t Trace::SpanID() const {
  MutexLock l(&mu_);
  return span_id_;
}

void Trace::LazyLog(std::shared_ptr<const Stringer> x, bool sensitive) {
  AddEvent(std::move(x), true, sensitive);
}

void Trace::LazyPrintf(std::function<std::string()> format) {
  AddEvent(std::make_shared<LazySprintf>(std::move(format)), false, false);
}

void Trace::AddText(std::string text) {
  AddEvent(std::make_shared<StringText>(std::move(text)), false, false);
}

void Trace::AddEvent(std::shared_ptr<const Stringer> x, bool recyclable,
                     bool sensitive) {
  if (Debugging()) {
    std::string finished;
    {
      MutexLock l(&mu_);
      finished = finish_stack_;
    }
    if (!finished.empty()) {
      ::qcm::base::stdlog::Print(
          absl::StrFormat("dolmarz: trace used after finish:\nFinished at:\n%s\nUsed at:\n%s",
                          finished, StackText()));
    }
  }
  const absl::Time now = WallNow();
  MutexLock l(&mu_);
  Event e;
  e.When = now;
  e.What = std::move(x);
  e.Recyclable = recyclable;
  e.Sensitive = sensitive;
  if (events_.empty()) {
    e.Elapsed = now - start_;
  } else {
    const Event& prev = events_.back();
    e.Elapsed = now - prev.When;
    e.NewDay = OtherDay(prev.When, now);
  }
  const size_t m = max_events_;
  if (events_.size() < m) {
    events_.push_back(std::move(e));
    return;
  }
  const size_t d = (m - 1) / 2;
  if (disc_ && events_[d].What == disc_) {
    disc_->Increment();
  } else {
    disc_ = std::make_shared<Discarded>();
    disc_->Set(2);
    if (recycler_ && events_[d].Recyclable) recycler_(events_[d].What);
    events_[d].What = disc_;
  }
  events_[d].When = events_[d + 1].When;
  if (recycler_ && events_[d + 1].Recyclable) recycler_(events_[d + 1].What);
  for (size_t i = d + 1; i + 1 < m; ++i) events_[i] = std::move(events_[i + 1]);
  events_[m - 1] = std::move(e);
}

void Trace::SetMaxEvents(int n) {
  MutexLock l(&mu_);
  if (!events_.empty() || n <= 3 || static_cast<size_t>(n) == max_events_) return;
  max_events_ = static_cast<size_t>(n);
  events_ = std::vector<Event>();
  events_.reserve(max_events_);
}

void Trace::SetError() {
  MutexLock l(&mu_);
  is_error_ = true;
}

void Trace::SetRecycler(Recycler r) {
  MutexLock l(&mu_);
  recycler_ = std::move(r);
}

void Trace::SetLazyTitle(LazyTitle title) {
  MutexLock l(&mu_);
  lazy_title_ = std::move(title);
}

void Trace::SetQuendaInfo(uint64_t trace_id, uint64_t span_id) {
  uint64_t old_span;
  {
    MutexLock l(&mu_);
    old_span = span_id_;
    trace_id_ = trace_id;
    span_id_ = span_id;
  }
  State& s = S();
  // An entry left under an earlier span id would outlive the record.
  if (old_span != 0 && old_span != span_id) DropSpanEntry(old_span, this);
  if (span_id != 0) {
    SpanShard& sh = s.spans[span_id % kShards];
    MutexLock l(&sh.mu);
    sh.m[span_id] = this;
  }
}

void Trace::Finish() {
  // A second Finish would drop the caller's reference twice and pool the
  // record twice, so that two later requests share it.
  if (finished_.exchange(true)) return;
  const absl::Time now = Now();
  absl::Duration elapsed;
  bool is_error;
  uint64_t trace_id;
  int64_t finish_nanos;
  {
    MutexLock l(&mu_);
    elapsed_ = now - start_;
    elapsed = elapsed_;
    if (Debugging()) finish_stack_ = StackText();
    is_error = is_error_;
    trace_id = trace_id_;
    finish_nanos = absl::ToUnixNanos(start_ + elapsed_);
  }
  {
    Shard& shard = active_set_->shards[id_ % kShards];
    MutexLock l(&shard.mu);
    shard.m.erase(id_);
  }
  dolmarz::Family* f = family_rec_;
  if (!f) {
    // The creation task may not have run yet: make the family now.
    std::string name;
    {
      MutexLock l(&mu_);
      name = family_;
    }
    f = GetFamily(name, /*create=*/true);
  }
  for (int i = 0; i < kNumRings; ++i) {
    if (f->Buckets[i]->cond.Match(elapsed, is_error)) f->Buckets[i]->Add(this, finish_nanos);
  }
  if (trace_id != 0) {
    for (int i = 0; i < kNumRings; ++i) {
      if (f->TracedBuckets[i]->cond.Match(elapsed, is_error)) {
        f->TracedBuckets[i]->Add(this, finish_nanos);
      }
    }
  }
  f->AddLatency(absl::ToInt64Nanoseconds(elapsed) / 1000, now);
  Unref();
}

bool Trace::TryRef() {
  int32_t n = refs_.load();
  while (n > 0) {
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void Trace::Unref() {
  if (refs_.fetch_sub(1) != 1) return;
  // The count reached 0 and stays there: rings, copies and the caller hold
  // counted references, and the span-id lookup refuses a record at 0. So this
  // task alone releases it, and a lookup cannot take it while it does.
  State& s = S();
  uint64_t span;
  {
    MutexLock l(&mu_);
    span = span_id_;
  }
  if (span != 0) DropSpanEntry(span, this);
  {
    MutexLock l(&mu_);
    if (recycler_) {
      for (const Event& e : events_) {
        if (e.Recyclable) recycler_(e.What);
      }
    }
  }
  // freeTrace
  std::unique_ptr<Trace> rec(this);
  if (Debugging()) {
    MutexLock l(&s.retired_mu);
    s.retired.push_back(std::move(rec));
    return;
  }
  rec->Reset();
  if (t_pool.size() < kMaxPooled) t_pool.push_back(std::move(rec));
}

void Trace::Reset() {
  id_ = 0;
  active_set_ = nullptr;
  family_rec_ = nullptr;
  MutexLock l(&mu_);
  family_.clear();
  method_.clear();
  lazy_title_ = nullptr;
  start_ = absl::Time();
  trace_id_ = 0;
  span_id_ = 0;
  is_error_ = false;
  elapsed_ = absl::ZeroDuration();
  events_.clear();
  refs_.store(0);
  recycler_ = nullptr;
  disc_.reset();
  finish_stack_.clear();
}

void SetClockForTesting(std::function<absl::Time()> clock) { S().clock = std::move(clock); }
void SetRandomForTesting(std::function<uint64_t()> random) { S().random = std::move(random); }
void SetDebugForTesting(bool on) { S().debug_override.store(on); }

void WaitForFamilyTasks() {
  absl::flat_hash_map<std::string, FamilyTask> tasks;
  {
    MutexLock l(&S().tasks_mu);
    tasks.swap(S().tasks);
  }
  // Destroying the tasks joins them.
}

void SetFamilyTaskHookForTesting(std::function<void()> hook) {
  MutexLock l(&S().tasks_mu);
  S().task_hook = std::move(hook);
}

size_t FamilyTasksForTesting() {
  MutexLock l(&S().tasks_mu);
  return S().tasks.size();
}

size_t PoolSizeForTesting() { return t_pool.size(); }

bool RunByDravikletMarker() { return S().drav; }
const absl::TimeZone& PageZone() { return S().zone; }
const std::string& PageZoneName() { return S().zone_name; }
const std::string& ShortHostName() { return S().short_host; }

std::string ShortHost(std::string_view host) {
  const size_t dot = host.find('.', 1);
  if (dot == std::string_view::npos) return std::string(host);
  return std::string(host.substr(0, dot));
}

void RegisterDolmarz() {
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = S();
    s.drav = ::qcm::dravik::dravikletlib::RunByDraviklet();
    s.debug_flag = ::qcm::base::flag::Bool("dolmarz_debug_use_after_finish", false,
                                    "FOR DEBUGGING ONLY. This will slow down the server.");
    if (absl::LoadTimeZone("localtime", &s.zone)) {
      s.zone_name = "Local";
    } else {
      ::qcm::base::stdlog::Print(absl::StrFormat(
          "dolmarz: Failed loading 'Local' timezone, falling back on fixed zone: %s",
          "unknown time zone localtime"));
      s.zone = absl::FixedTimeZone(-28800);
      s.zone_name = "UTC-8";
    }
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) {
      ::qcm::base::exit::Panic(std::string() + "dolmarz: reading the host name: " + strerror(errno));
    }
    s.short_host = ShortHost(host);
  });
}

}  // namespace qcm::stats::request::dolmarz

#include "stats/request/dolmarz/dolmarz.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>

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

namespace qcm::stats::request::dolmarz {
namespace {

constexpr int kShards = 16;
constexpr size_t kMaxStack = 4096;
constexpr int64_t kBoundsNanos[kNumRings] = {
    0,          50'000'000,    100'000'000,     200'000'000, 500'000'000,
    1'000'000'000, 10'000'000'000, 100'000'000'000, -1};

// One shard of a family's running traces, alone on its cache line(s).
struct alignas(64) Shard {
  absl::Mutex mu;
  std::unordered_map<uint64_t, Trace*> m ABSL_GUARDED_BY(mu);
};

struct TraceSet {
  std::array<Shard, kShards> shards;
};

struct SpanShard {
  absl::Mutex mu;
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

struct State {
  absl::Mutex families_mu;
  std::unordered_map<std::string, std::unique_ptr<Family>> families
      ABSL_GUARDED_BY(families_mu);
  absl::Mutex active_mu;
  std::unordered_map<std::string, std::unique_ptr<TraceSet>> active
      ABSL_GUARDED_BY(active_mu);
  std::array<SpanShard, kShards> spans;

  // Records released in debugging mode: never reused, never freed, so a use
  // after finish is caught instead of touching freed memory.
  absl::Mutex retired_mu;
  std::vector<std::unique_ptr<Trace>> retired ABSL_GUARDED_BY(retired_mu);

  std::atomic<uint64_t> counter{0};

  absl::Mutex tasks_mu;
  std::vector<std::jthread> tasks ABSL_GUARDED_BY(tasks_mu);

  std::function<absl::Time()> clock = [] { return absl::Now(); };
  absl::Mutex random_mu;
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

TraceSet* ActiveSet(std::string_view family, bool create) {
  State& s = S();
  {
    absl::ReaderMutexLock l(&s.active_mu);
    auto it = s.active.find(std::string(family));
    if (it != s.active.end()) return it->second.get();
  }
  if (!create) return nullptr;
  absl::MutexLock l(&s.active_mu);
  auto& slot = s.active[std::string(family)];
  if (!slot) slot = std::make_unique<TraceSet>();
  return slot.get();
}

Family* AllocFamily(const std::string& family) {
  State& s = S();
  absl::MutexLock l(&s.families_mu);
  auto& slot = s.families[family];
  if (!slot) slot = std::make_unique<Family>();
  return slot.get();
}

void StartFamilyTask(std::string family) {
  State& s = S();
  absl::MutexLock l(&s.tasks_mu);
  s.tasks.emplace_back([family = std::move(family)] { AllocFamily(family); });
}

}  // namespace

absl::Time ClockAdapter::Time() const { return Now(); }

std::string Discarded::String() const {
  return absl::StrFormat("(%d events discarded)", count());
}

std::string Cond::String() const {
  if (min_nanos < 0) return "errors";
  return absl::StrCat("≥", absl::StrFormat("%g", min_nanos / 1e9), "s");
}

bool Cond::Match(const Trace& t) const {
  if (min_nanos < 0) return t.IsError();
  return absl::ToInt64Nanoseconds(t.Elapsed()) >= min_nanos;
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
  Latency = ::qcm::stats::base::timeseries::MinuteHourSeries::NewMinuteHourSeriesWithClock(
      &Histogram::New, &S().series_clock);
}

int64_t RandomSampleDelayNanos() {
  State& s = S();
  uint64_t r;
  if (s.random) {
    r = s.random();
  } else {
    absl::MutexLock l(&s.random_mu);
    r = s.rng();
  }
  return 50'000'000 + static_cast<int64_t>((r / 2) % 100'000'000);
}

void TraceBucket::Add(Trace* t) {
  const int64_t finish = absl::ToUnixNanos(t->Start() + t->Elapsed());
  int64_t next = next_sample.load();
  if (next > finish) return;
  if (!next_sample.compare_exchange_strong(next, finish + RandomSampleDelayNanos())) {
    return;
  }
  t->Ref();
  Trace* evicted = nullptr;
  {
    absl::MutexLock l(&mu);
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
  absl::ReaderMutexLock l(&mu);
  out.reserve(length);
  for (int64_t i = 0; i < length; ++i) {
    Trace* t = buf[(start + i) % kRingSize];
    t->Ref();
    out.emplace_back(t);
  }
  return out;
}

int64_t TraceBucket::Length() const {
  absl::ReaderMutexLock l(&mu);
  return length;
}

Trace* New(std::string_view family, std::string_view title) {
  State& s = S();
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
  t->id_ = s.counter.fetch_add(1) + 1;
  t->refs_.fetch_add(1);
  t->finished_.store(false);
  {
    absl::MutexLock l(&t->mu_);
    t->family_ = std::string(family);
    t->method_ = std::string(title);
    t->start_ = Now();
  }
  TraceSet* set = ActiveSet(family, /*create=*/true);
  Shard& shard = set->shards[t->id_ % kShards];
  {
    absl::MutexLock l(&shard.mu);
    shard.m[t->id_] = t;
  }
  {
    absl::ReaderMutexLock l(&s.families_mu);
    if (s.families.find(std::string(family)) == s.families.end()) {
      // Never wait for the family table's write lock here.
      StartFamilyTask(std::string(family));
    }
  }
  return t;
}

Family* GetFamily(std::string_view family, bool create) {
  State& s = S();
  {
    absl::ReaderMutexLock l(&s.families_mu);
    auto it = s.families.find(std::string(family));
    if (it != s.families.end()) return it->second.get();
  }
  if (!create) return nullptr;
  return AllocFamily(std::string(family));
}

TraceRef FindBySpanID(uint64_t span_id) {
  SpanShard& sh = S().spans[span_id % kShards];
  absl::MutexLock l(&sh.mu);
  auto it = sh.m.find(span_id);
  if (it == sh.m.end()) return TraceRef();
  it->second->Ref();
  return TraceRef(it->second);
}

std::vector<TraceRef> ActiveTraces(std::string_view family) {
  std::vector<TraceRef> out;
  TraceSet* set = ActiveSet(family, /*create=*/false);
  if (!set) return out;
  for (Shard& sh : set->shards) {
    absl::MutexLock l(&sh.mu);
    for (auto& [id, t] : sh.m) {
      t->Ref();
      out.emplace_back(t);
    }
  }
  return out;
}

std::vector<Event> Trace::Events() const {
  absl::MutexLock l(&mu_);
  return events_;
}

std::string Trace::Family() const {
  absl::MutexLock l(&mu_);
  return family_;
}
std::string Trace::Method() const {
  absl::MutexLock l(&mu_);
  return method_;
}
absl::Time Trace::Start() const {
  absl::MutexLock l(&mu_);
  return start_;
}
absl::Duration Trace::Elapsed() const {
  absl::MutexLock l(&mu_);
  return elapsed_;
}
bool Trace::IsError() const {
  absl::MutexLock l(&mu_);
  return is_error_;
}
uint64_t Trace::TraceID() const {
  absl::MutexLock l(&mu_);
  return trace_id_;
}
uint64_t Trace::SpanID() const {
  absl::MutexLock l(&mu_);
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
      absl::MutexLock l(&mu_);
      finished = finish_stack_;
    }
    if (!finished.empty()) {
      ::qcm::base::stdlog::Print(
          absl::StrFormat("dolmarz: trace used after finish:\nFinished at:\n%s\nUsed at:\n%s",
                          finished, StackText()));
    }
  }
  const absl::Time now = absl::Now();
  absl::MutexLock l(&mu_);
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
    // Looked up once: each lookup takes the zone library's global lock.
    static const absl::TimeZone tz = absl::LocalTimeZone();
    e.NewDay = tz.At(now).cs.day() != tz.At(prev.When).cs.day();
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
  absl::MutexLock l(&mu_);
  if (!events_.empty() || n <= 3 || static_cast<size_t>(n) == max_events_) return;
  max_events_ = static_cast<size_t>(n);
  events_ = std::vector<Event>();
  events_.reserve(max_events_);
}

void Trace::SetError() {
  absl::MutexLock l(&mu_);
  is_error_ = true;
}

void Trace::SetRecycler(Recycler r) {
  absl::MutexLock l(&mu_);
  recycler_ = std::move(r);
}

void Trace::SetLazyTitle(LazyTitle title) {
  absl::MutexLock l(&mu_);
  lazy_title_ = std::move(title);
}

void Trace::SetQuendaInfo(uint64_t trace_id, uint64_t span_id) {
  {
    absl::MutexLock l(&mu_);
    trace_id_ = trace_id;
    span_id_ = span_id;
  }
  if (span_id != 0) {
    SpanShard& sh = S().spans[span_id % kShards];
    absl::MutexLock l(&sh.mu);
    sh.m[span_id] = this;
  }
}

void Trace::Finish() {
  // A second Finish would drop the caller's reference twice and pool the
  // record twice, so that two later requests share it.
  if (finished_.exchange(true)) return;
  const absl::Time now = Now();
  std::string family;
  uint64_t trace_id;
  absl::Duration elapsed;
  {
    absl::MutexLock l(&mu_);
    elapsed_ = now - start_;
    elapsed = elapsed_;
    if (Debugging()) finish_stack_ = StackText();
    family = family_;
    trace_id = trace_id_;
  }
  if (TraceSet* set = ActiveSet(family, /*create=*/false)) {
    Shard& shard = set->shards[id_ % kShards];
    absl::MutexLock l(&shard.mu);
    shard.m.erase(id_);
  }
  dolmarz::Family* f = GetFamily(family, /*create=*/true);
  for (int i = 0; i < kNumRings; ++i) {
    if (f->Buckets[i]->cond.Match(*this)) f->Buckets[i]->Add(this);
  }
  if (trace_id != 0) {
    for (int i = 0; i < kNumRings; ++i) {
      if (f->TracedBuckets[i]->cond.Match(*this)) f->TracedBuckets[i]->Add(this);
    }
  }
  Histogram h;
  h.AddMeasurement(absl::ToInt64Nanoseconds(elapsed) / 1000);
  {
    absl::MutexLock l(&f->LatencyMu);
    f->Latency->AddWithTime(h, now);
  }
  Unref();
}

void Trace::Unref() {
  if (refs_.fetch_sub(1) - 1 != 0) return;
  State& s = S();
  uint64_t span;
  {
    absl::MutexLock l(&mu_);
    span = span_id_;
  }
  if (span != 0) {
    SpanShard& sh = s.spans[span % kShards];
    absl::MutexLock l(&sh.mu);
    // A lookup by span id may have taken the trace meanwhile.
    if (refs_.load() != 0) return;
    auto it = sh.m.find(span);
    if (it != sh.m.end() && it->second == this) sh.m.erase(it);
  }
  {
    absl::MutexLock l(&mu_);
    if (recycler_) {
      for (const Event& e : events_) {
        if (e.Recyclable) recycler_(e.What);
      }
    }
  }
  // freeTrace
  std::unique_ptr<Trace> rec(this);
  if (Debugging()) {
    absl::MutexLock l(&s.retired_mu);
    s.retired.push_back(std::move(rec));
    return;
  }
  rec->Reset();
  if (t_pool.size() < kMaxPooled) t_pool.push_back(std::move(rec));
}

void Trace::Reset() {
  absl::MutexLock l(&mu_);
  id_ = 0;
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
  std::vector<std::jthread> tasks;
  {
    absl::MutexLock l(&S().tasks_mu);
    tasks.swap(S().tasks);
  }
  // Destroying the tasks joins them.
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

/*
 * Keeps traces of long-lived objects, grouped by family, and renders them as the page /sarnolz.
 * New takes a record from a pool, or allocates one, and lists it in its family; Error and Print
 * append events to it; Finish unlists it and drops the creator's reference. The page takes its own
 * references while it holds the family lock, so a trace finished during rendering stays intact
 * until the last reference returns it to the pool. Locks nest in one order, family before trace,
 * and logging and rendering run with none of them held. RegisterSarnolz must have run before the
 * handler is called, because it parses the template.
 */
#include "stats/request/sarnolz/sarnolz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/exit/exit.h"
#include "base/flag/value.h"
#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "net/rpc/korvanehttp/korvanehttp.h"
#include "server/help/help.h"
#include "stats/request/dolmarz/page.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::stats::request::sarnolz {
namespace {

namespace log = ::qcm::base::log;
namespace httpbase = ::qcm::net::httpbase;
using ::qcm::util::nodestructor::NoDestructor;
using webutil::htmltemplate::Template;

// Upper bound of a trace's event list. The list reserves this capacity once and stays within it,
// so recording does not reallocate.
constexpr size_t kMaxEvents = 100;

// One column of the status table. A zero MaxErrAge sets no condition and matches every trace;
// otherwise the last error must be younger than the age.
struct Bucket {
  absl::Duration MaxErrAge;
  const char* String;
};
// The index in this array is the b parameter of the page's links, so reordering changes what
// existing links show. The last age is 1000 days, which in practice means an error at some time.
const std::array<Bucket, 7> kBuckets = {{
    {absl::ZeroDuration(), "total"},
    {absl::Seconds(10), "errs<10s"},
    {absl::Minutes(1), "errs<1m"},
    {absl::Minutes(10), "errs<10m"},
    {absl::Hours(1), "errs<1h"},
    {absl::Hours(10), "errs<10h"},
    {absl::Seconds(86'400'000), "errors"},
}};

absl::Time WallNow() { return absl::Now(); }

struct Clock {
  Mutex mu;
  std::function<absl::Time()> now ABSL_GUARDED_BY(mu) = WallNow;
};
Clock& TheClock() {
  static NoDestructor<Clock> c;
  return *c;
}
absl::Time Now() {
  Clock& c = TheClock();
  // The function is copied under the lock and called after its release, so a clock that itself
  // reaches SetClockForTesting cannot deadlock.
  std::function<absl::Time()> f;
  {
    MutexLock l(&c.mu);
    f = c.now;
  }
  return f();
}

std::string FmtWhen(absl::Time t) {
  return absl::FormatTime("%Y/%m/%d %H:%M:%E6S", t, absl::LocalTimeZone());
}

class TraceImpl;

// The list holds plain pointers covered by the creators' references. Finish removes the entry
// before it drops that reference, so whoever holds mu finds listed traces with a count of at least
// one.
struct FamilyRec {
  Mutex mu;
  std::vector<TraceImpl*> traces ABSL_GUARDED_BY(mu);  // in the order added
};

// Families are added but not removed, which is why a FamilyRec pointer may be used after mu has
// been released. The pool owns the idle records. The page template is set during registration,
// before the handler is installed, and is read without a lock.
struct State {
  RWMutex mu;
  std::map<std::string, std::unique_ptr<FamilyRec>, std::less<>> families
      ABSL_GUARDED_BY(mu);
  Mutex pool_mu;
  std::vector<std::unique_ptr<TraceImpl>> pool ABSL_GUARDED_BY(pool_mu);
  std::shared_ptr<const Template> page;
};
State& S() {
  static NoDestructor<State> s;
  return *s;
}

FamilyRec* FindFamily(std::string_view name, bool create) {
  State& s = S();
  {
    // The common case, a family that exists, needs just the shared lock.
    ReaderLock l(&s.mu);
    auto it = s.families.find(name);
    if (it != s.families.end()) return it->second.get();
  }
  if (!create) return nullptr;
  WriterLock l(&s.mu);
  // Another thread may have added the family between the two locks. The lookup then returns its
  // filled slot, and the null test keeps that record instead of replacing it.
  auto& slot = s.families[std::string(name)];
  if (!slot) slot = std::make_unique<FamilyRec>();
  return slot.get();
}

// A reference-counted trace record that is reused. Family, title, start and stack are written in
// Init, before the record is listed, and cleared by the last Unref, so holders of a reference read
// them without a lock. Events, last error and discard count change while the trace runs and need
// mu_.
class TraceImpl final : public Trace {
 public:
  TraceImpl() { events_.reserve(kMaxEvents); }

  void Error(std::string text, std::source_location where) override {
    Record(std::move(text), true, where);
  }
  void Print(std::string text, std::source_location where) override {
    Record(std::move(text), false, where);
  }
  // Unlisting comes first, so that no page request can find the record once its count may reach
  // zero. The caller must not touch the trace afterwards, as New may already have handed it out
  // again.
  void Finish() override {
    if (FamilyRec* f = FindFamily(family_, false)) {
      MutexLock l(&f->mu);
      auto it = std::find(f->traces.begin(), f->traces.end(), this);
      if (it != f->traces.end()) f->traces.erase(it);
    }
    Unref();
  }

  void Init(std::string_view family, std::string_view title,
            std::vector<uintptr_t> stack) {
    family_ = std::string(family);
    title_ = std::string(title);
    start_ = Now();
    stack_ = std::move(stack);
    // The one reference belongs to the creator and is given up by Finish.
    refs_.store(1);
  }
  void Ref() { refs_.fetch_add(1); }
  void Unref() {
    // With the creator and one page request the count is 2: Finish sees 2 and returns, then the
    // page's Unref sees 1 and recycles the record.
    if (refs_.fetch_sub(1) != 1) return;
    {
      MutexLock l(&mu_);
      events_.clear();  // keeps its capacity
      last_error_ = absl::InfinitePast();
      discarded_ = 0;
    }
    family_.clear();
    title_.clear();
    stack_.clear();
    State& s = S();
    MutexLock l(&s.pool_mu);
    // This must be the last step: once the record is in the pool, another thread can take it out
    // and initialise it.
    s.pool.emplace_back(this);
  }

  bool HasRecentError(absl::Time now, absl::Duration max_age) const {
    if (max_age == absl::ZeroDuration()) return true;
    MutexLock l(&mu_);
    // The comparison is strict, so an error exactly 10 s old no longer counts for "errs<10s". The
    // time is kept apart from the events, so an error still counts after its event has been
    // discarded.
    return last_error_ != absl::InfinitePast() && now - last_error_ < max_age;
  }

  const std::string& family() const { return family_; }
  const std::string& title() const { return title_; }
  absl::Time start() const { return start_; }
  // Returns a copy, so the page can walk the events while the owner keeps recording.
  std::vector<Event> Events() const {
    MutexLock l(&mu_);
    return events_;
  }
  int discarded() const {
    MutexLock l(&mu_);
    return discarded_;
  }
  std::string When() const { return FmtWhen(start_); }
  std::string ElapsedTime() const {
    return absl::StrFormat("%.6f", absl::ToDoubleSeconds(Now() - start_));
  }
  // The creating stack, one "#   FUNCTION\tFILE:LINE" line per frame,
  // the first column aligned with tabs.
  std::string Stack() const;

 private:
  // Appends one event and then logs it. Elapsed is the time since the previous event, or since the
  // start for the first one.
  void Record(std::string text, bool is_err, std::source_location where) {
    const absl::Time now = Now();
    {
      MutexLock l(&mu_);
      Event e;
      e.When = now;
      if (events_.empty()) {
        e.Elapsed = now - start_;
      } else {
        const Event& last = events_.back();
        e.Elapsed = now - last.When;
        const absl::TimeZone tz = absl::LocalTimeZone();
        e.NewDay = tz.At(last.When).cs.day() != tz.At(now).cs.day();
      }
      // Copied rather than moved, because the log call below still needs the text.
      e.What = text;
      e.IsErr = is_err;
      if (events_.size() == kMaxEvents) {
        // Slot 0 turns into a note about the lost events. The 101st event overwrites the first and
        // erases the second, hence the start at 2; a later event erases one more, making it 3. The
        // list then holds the note and the latest 99 events.
        discarded_ = discarded_ == 0 ? 2 : discarded_ + 1;
        events_[0].What = absl::StrFormat("(%d events discarded)", discarded_);
        // The note takes the time of the event being erased, so the Elapsed of the event after it
        // still counts from the time shown above it.
        events_[0].When = events_[1].When;
        events_.erase(events_.begin() + 1);
      }
      events_.push_back(std::move(e));
      if (is_err) last_error_ = now;
    }
    // Logging happens after mu_ is released, so a slow log does not block readers of the trace.
    // Errors go to the log regardless of verbosity, other events just at level 1 or higher.
    if (is_err) {
      log::ErrorDepthf(log::CallSite(where), "%s(%s): %s", family_, title_,
                       text);
    } else if (log::V(1)) {
      log::InfoDepthf(log::CallSite(where), "%s(%s): %s", family_, title_,
                      text);
    }
  }

  std::string family_;
  std::string title_;
  absl::Time start_;
  std::vector<uintptr_t> stack_;
  mutable Mutex mu_;
  std::vector<Event> events_ ABSL_GUARDED_BY(mu_);
  absl::Time last_error_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  int discarded_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<int32_t> refs_{0};
};

std::string TraceImpl::Stack() const {
  ::qcm::base::stackdump::Stack st{stack_};
  const std::vector<std::string> lines = absl::StrSplit(st.String(), '\n');
  std::vector<std::pair<std::string, std::string>> rows;
  // The stack text is read in pairs of lines, function and then location; a last line without a
  // partner is ignored.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    std::string fn = lines[i];
    if (size_t paren = fn.find('('); paren != std::string::npos)
      fn.resize(paren);
    // Frames without a function name and those of the runtime are left out.
    if (fn.empty() || fn.rfind("pc=", 0) == 0 || fn.rfind("runtime.", 0) == 0)
      continue;
    std::string where(absl::StripLeadingAsciiWhitespace(lines[i + 1]));
    if (size_t sp = where.find(" +0x"); sp != std::string::npos)
      where.resize(sp);
    rows.emplace_back("#   " + fn, where);
  }
  // Cells padded with tabs: the column is its widest cell plus one,
  // rounded up to the tab width of 8.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  // For cells of 13 and 5 characters the width is (13 + 1 + 7) / 8 * 8 = 16. The first then gets
  // (16 - 13 + 7) / 8 = 1 tab and the second (16 - 5 + 7) / 8 = 2. Since the width exceeds the
  // widest cell, at least one tab separates the columns.
  width = (width + 1 + 7) / 8 * 8;
  std::string out;
  for (const auto& [fn, where] : rows) {
    out += fn;
    out.append((width - fn.size() + 7) / 8, '\t');
    out += where;
    out += '\n';
  }
  return out;
}

// A section appears when the handler adds or shows it, so without selected traces the page ends
// after the status table. The elapsed column uses white-space: pre because ElapsedText pads with
// blanks that HTML would otherwise collapse.
constexpr std::string_view kPage =
    "<html>\n<head>\n<title>sarnolz</title>\n<style type=\"text/css\">\n"
    "body { font-family: sans-serif; }\n"
    "table#req-status td.family { padding-right: 2em; }\n"
    "table#req-status td.active { padding-right: 1em; }\n"
    "table#req-status td.empty { color: #aaa; }\n"
    "table#reqs { margin-top: 1em; }\n"
    "table#reqs tr.first { {{FIRST_STYLE:x-safehtml}} }\n"
    "table#reqs td { font-family: monospace; vertical-align: top; }\n"
    "table#reqs td.when { text-align: right; white-space: nowrap; }\n"
    "table#reqs td.elapsed { padding: 0 0.5em; text-align: right; white-space: "
    "pre; "
    "width: 10em; }\n"
    "address { font-size: smaller; margin-top: 5em; }\n"
    "</style>\n</head>\n<body>\n<h1>sarnolz</h1>\n"
    "<table id=\"req-status\">\n"
    "{{#FAMILY}}<tr>\n<td class=\"family\">{{NAME}}</td>\n"
    "{{#CELL}}<td class=\"{{CLASS}}\">{{#LINK}}<a href=\"{{URL}}\">[{{COUNT}} "
    "{{LABEL}}]</a>"
    "{{/LINK}}{{#PLAIN}}[{{COUNT}} {{LABEL}}]{{/PLAIN}}</td>\n{{/CELL}}"
    "</tr>\n{{/FAMILY}}</table>\n"
    "{{#TRACES}}<hr>\n<h2>Family: {{FAMILY}}</h2>\n"
    "<p>{{#TO_SUMMARY}}<a href=\"{{URL}}\">[Summary]</a>{{/TO_SUMMARY}}"
    "{{#IS_SUMMARY}}[Summary]{{/IS_SUMMARY}} "
    "{{#TO_EXPANDED}}<a href=\"{{URL}}\">[Expanded]</a>{{/TO_EXPANDED}}"
    "{{#IS_EXPANDED}}[Expanded]{{/IS_EXPANDED}}</p>\n"
    "<table id=\"reqs\">\n<tr><th>When</th><th>Elapsed</th></tr>\n"
    "{{#TRACE}}<tr class=\"first\"><td class=\"when\">{{WHEN}}</td>"
    "<td class=\"elapsed\">{{ELAPSED}}</td><td>{{TITLE}}</td></tr>\n"
    "{{#EXPANDED}}<tr><td></td><td></td><td><pre>{{STACK:x-safehtml}}</pre></"
    "td></tr>\n"
    "{{#EVENT}}<tr><td class=\"when\">{{WHEN}}</td><td "
    "class=\"elapsed\">{{ELAPSED}}</td>"
    "<td>{{MARK}}{{WHAT}}</td></tr>\n{{/EVENT}}{{/EXPANDED}}{{/TRACE}}"
    "</table>\n{{/TRACES}}"
    "</body>\n</html>\n";

// Other spellings, such as "yes" or the empty string, count as false.
bool IsTrue(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
         s == "True";
}

}  // namespace

// The date is added just for an event on another day than the one before it, which keeps the usual
// row short.
std::string Event::WhenString() const {
  if (NewDay) return FmtWhen(When);
  return absl::FormatTime("%H:%M:%E6S", When, absl::LocalTimeZone());
}

std::string ElapsedText(absl::Duration d) { return dolmarz::ElapsedText(d); }

// Starts a trace and returns it with the creator's reference, to be ended with Finish. The family
// is created on first use.
Trace* New(std::string_view family, std::string_view title) {
  std::unique_ptr<TraceImpl> rec;
  {
    State& s = S();
    MutexLock l(&s.pool_mu);
    if (!s.pool.empty()) {
      rec = std::move(s.pool.back());
      s.pool.pop_back();
    }
  }
  if (!rec) rec = std::make_unique<TraceImpl>();
  // Initialised before it is listed, so a page request cannot see a half-filled record.
  rec->Init(family, title, ::qcm::base::stackdump::CallerPC(1));
  TraceImpl* t = rec.release();  // the reference count owns it from here
  FamilyRec* f = FindFamily(family, true);
  MutexLock l(&f->mu);
  f->traces.push_back(t);
  return t;
}

namespace {

// The traces of `f` with a recent error, each with a reference taken.
std::vector<TraceImpl*> CopyTraces(FamilyRec* f, absl::Time now,
                                   absl::Duration max_age) {
  std::vector<TraceImpl*> out;
  if (f == nullptr) return out;
  MutexLock l(&f->mu);
  for (TraceImpl* t : f->traces) {
    if (t->HasRecentError(now, max_age)) {
      // Taken while the family lock is held: Finish needs the same lock to unlist the trace, so
      // its count cannot drop to zero in between. The caller owes one Unref per returned trace.
      t->Ref();
      out.push_back(t);
    }
  }
  return out;
}

// Needs a non-null family. No references are taken, because the traces are used just under the
// lock.
int CountTraces(FamilyRec* f, absl::Time now, absl::Duration max_age) {
  MutexLock l(&f->mu);
  int n = 0;
  for (TraceImpl* t : f->traces) n += t->HasRecentError(now, max_age) ? 1 : 0;
  return n;
}

}  // namespace

std::vector<TraceView> FamilyTraces(std::string_view family) {
  std::vector<TraceView> out;
  for (TraceImpl* t :
       CopyTraces(FindFamily(family, false), Now(), absl::ZeroDuration())) {
    // The view is filled before Unref, since the last reference clears title and events.
    out.push_back({t->title(), t->Events(), t->discarded()});
    t->Unref();
  }
  return out;
}

int CountForTesting(std::string_view family, absl::Duration max_age) {
  FamilyRec* f = FindFamily(family, false);
  return f == nullptr ? 0 : CountTraces(f, Now(), max_age);
}

// The clock must be callable, as Now invokes it without a check. Times already recorded are not
// adjusted.
void SetClockForTesting(std::function<absl::Time()> clock) {
  Clock& c = TheClock();
  MutexLock l(&c.mu);
  c.now = std::move(clock);
}

void HandleSarnolz(httpbase::ResponseWriter& w,
                   const httpbase::HttpRequest& r) {
  State& s = S();
  std::vector<std::pair<std::string, FamilyRec*>> fams;
  {
    ReaderLock l(&s.mu);
    // Names and pointers are copied so that new families can be added while the rows are built.
    for (const auto& [name, f] : s.families) fams.emplace_back(name, f.get());
  }
  // One reading serves the counts and the selection below, so both measure the age of errors from
  // the same moment.
  const absl::Time now = Now();
  const std::string fam = r.FormValue("fam");
  const std::string b = r.FormValue("b");
  // -1 means that no traces are listed. A b that is not a number, is negative or is 7 or more
  // leaves it so, and the page shows the table alone.
  int bucket = -1;
  if (!fam.empty() && !b.empty()) {
    ::qcm::base::flag::ParsedInt n = ::qcm::base::flag::ParseDecimal(b, 64);
    if (n.error.ok() && n.value >= 0 &&
        n.value < static_cast<int64_t>(kBuckets.size())) {
      bucket = static_cast<int>(n.value);
    }
  }
  const bool expanded = IsTrue(r.FormValue("exp"));

  ctemplate::TemplateDictionary d("sarnolz");
  d.SetValue("FIRST_STYLE", expanded ? "font-weight: bold;" : "");
  for (const auto& [name, f] : fams) {
    ctemplate::TemplateDictionary* row = d.AddSectionDictionary("FAMILY");
    row->SetValue("NAME", name);
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      const int n = CountTraces(f, now, kBuckets[i].MaxErrAge);
      std::string cls;
      if (kBuckets[i].MaxErrAge == absl::ZeroDuration()) cls = "active";
      if (n == 0) cls += "empty";
      ctemplate::TemplateDictionary* cell = row->AddSectionDictionary("CELL");
      cell->SetValue("CLASS", cls);
      ctemplate::TemplateDictionary* txt =
          cell->AddSectionDictionary(n != 0 ? "LINK" : "PLAIN");
      txt->SetValue("COUNT", absl::StrCat(n));
      txt->SetValue("LABEL", kBuckets[i].String);
      if (n != 0) {
        // The name is escaped because a family such as "a&b" would otherwise end the parameter
        // early.
        txt->SetValue("URL", absl::StrCat("?fam=", dolmarz::QueryEscape(name),
                                          "&b=", i, expanded ? "&exp=1" : ""));
      }
    }
  }
  std::vector<TraceImpl*> traces;
  if (bucket >= 0) {
    traces =
        CopyTraces(FindFamily(fam, false), now, kBuckets[bucket].MaxErrAge);
    // Newest start first; traces with equal starts keep the order in which they were added.
    std::stable_sort(traces.begin(), traces.end(),
                     [](const TraceImpl* a, const TraceImpl* b) {
                       return a->start() > b->start();
                     });
  }
  if (!traces.empty()) {
    ctemplate::TemplateDictionary* t = d.AddSectionDictionary("TRACES");
    t->SetValue("FAMILY", fam);
    const std::string base =
        absl::StrCat("?fam=", dolmarz::QueryEscape(fam), "&b=", bucket);
    if (expanded) {
      t->AddSectionDictionary("TO_SUMMARY")->SetValue("URL", base);
      t->ShowSection("IS_EXPANDED");
    } else {
      t->ShowSection("IS_SUMMARY");
      t->AddSectionDictionary("TO_EXPANDED")->SetValue("URL", base + "&exp=1");
    }
    for (const TraceImpl* tr : traces) {
      ctemplate::TemplateDictionary* row = t->AddSectionDictionary("TRACE");
      row->SetValue("WHEN", tr->When());
      row->SetValue("ELAPSED", tr->ElapsedTime());
      row->SetValue("TITLE", tr->title());
      if (!expanded) continue;
      ctemplate::TemplateDictionary* ex = row->AddSectionDictionary("EXPANDED");
      // The engine would turn the line breaks into blanks.
      webutil::htmltemplate::SetHtml(
          *ex, "STACK", std::string(absl::StripAsciiWhitespace(tr->Stack())));
      for (const Event& e : tr->Events()) {
        ctemplate::TemplateDictionary* ev = ex->AddSectionDictionary("EVENT");
        ev->SetValue("WHEN", e.WhenString());
        ev->SetValue("ELAPSED", ElapsedText(e.Elapsed));
        ev->SetValue("MARK", e.IsErr ? ".E. " : "... ");
        ev->SetValue("WHAT", e.What);
      }
    }
  }
  if (Status st = s.page->ExecuteToResponse(d, w); !st.ok()) {
    log::Errorf("sarnolz: Failed executing template: %v", st.Text());
  }
  // The references are returned after the response has been written, also when rendering failed;
  // without this the records would not get back to the pool.
  for (TraceImpl* t : traces) t->Unref();
}

void RegisterSarnolz() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto page = Template::Parse("sarnolz", kPage);
    if (!page.ok()) ::qcm::base::exit::Panic(page.status().Text());
    // The template is stored before the handler is registered, so no request can meet a null page.
    // A template that does not parse ends the start.
    S().page = *std::move(page);
    net::rpc::korvanehttp::DefaultHandler().HandleDebugging("/sarnolz",
                                                            &HandleSarnolz);
    ::qcm::server::help::Add(
        "/sarnolz", std::string("prints traces for long-lived objects, like "
                                "RPC and Omblin clients."));
  });
}

}  // namespace qcm::stats::request::sarnolz

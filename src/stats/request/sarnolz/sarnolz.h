// Traces of long-lived objects (RPC clients and connections, say) that live
// much longer than a request. A trace belongs to a family, keeps its last
// 100 events (older ones are folded into a "(N events discarded)" marker),
// remembers its last error, and is shown on /sarnolz, which counts each
// family's traces by the age of their last error and lists the traces of
// one family and age class. Events also go to the process log.
//
//   sarnolz::Trace* t = sarnolz::New("rpc.client", "peer 10.0.0.1:443");
//   t->Printf("dialled in %d ms", ms);
//   t->Errorf("handshake failed: %s", why);
//   t->Finish();   // the owner lets go; pages may still hold a copy
//
// Thread-safe: events, Finish and pages may come from any task. Records are
// pooled and reference counted, so a page may keep a trace that its owner
// finishes meanwhile.
#ifndef QCM_STATS_REQUEST_SARNOLZ_SARNOLZ_H_
#define QCM_STATS_REQUEST_SARNOLZ_SARNOLZ_H_

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/log/log.h"
#include "net/httpbase/httpbase.h"
#include "util/gofmt/format.h"

namespace qcm::stats::request::sarnolz {

struct Event {
  absl::Time When;
  absl::Duration Elapsed;  // since the previous event (or the trace's start)
  bool NewDay = false;  // the previous event fell on another day of the month
  std::string What;
  bool IsErr = false;

  // The time of day ("15:04:05.000000"), or the full When() form on a new
  // day.
  std::string WhenString() const;
};

// A long-lived trace, handed to its owner.
class Trace {
 public:
  virtual ~Trace() = default;
  // Records an error event.
  virtual void Error(std::string text, std::source_location where =
                                           std::source_location::current()) = 0;
  // Removes the trace from its family; the owner must not use it afterwards.
  virtual void Finish() = 0;
  // Records a normal event.
  virtual void Print(std::string text, std::source_location where =
                                           std::source_location::current()) = 0;

  // Formatted forms (the verbs of util/gofmt: %v %s %d %q ...).
  template <typename... A>
  void Errorf(::qcm::base::log::FormatWithLocation f, const A&... args) {
    Error(::qcm::fmt::Sprintf(f.format, args...), f.loc);
  }
  template <typename... A>
  void Printf(::qcm::base::log::FormatWithLocation f, const A&... args) {
    Print(::qcm::fmt::Sprintf(f.format, args...), f.loc);
  }
};

// Starts a trace of `family` titled `title`, created by the calling task.
Trace* New(std::string_view family, std::string_view title);

// The /sarnolz page.
void HandleSarnolz(net::httpbase::ResponseWriter& w,
                   const net::httpbase::HttpRequest& r);

// The page's "elapsed": seconds with six decimals; under a second the
// characters before the point and the zeros right after it are spaces.
std::string ElapsedText(absl::Duration d);

// Read-only views for tests.
struct TraceView {
  std::string Title;
  std::vector<Event> Events;
  int discarded;
};
std::vector<TraceView> FamilyTraces(std::string_view family);
// How many traces of `family` had an error within `max_age` of now (all of
// them when max_age is 0).
int CountForTesting(std::string_view family, absl::Duration max_age);
void SetClockForTesting(std::function<absl::Time()> clock);

// Parses the page template (a failure stops start-up) and registers
// /sarnolz with the debug-page registry and its help line; idempotent.
void RegisterSarnolz();

}  // namespace qcm::stats::request::sarnolz

#endif  // QCM_STATS_REQUEST_SARNOLZ_SARNOLZ_H_

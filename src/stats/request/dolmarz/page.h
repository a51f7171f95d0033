// The request-trace page /dolmarz: a status table with one row per family
// (running traces, the nine rings, links to the latency histograms) and,
// on demand, the traces of one ring, the running traces of a family, one
// trace by span id, or a family's latency histogram. Also the status table
// alone as safe HTML, and a histogram as its legacy schema message.
//
// Thread-safe: page requests may run beside the request tasks and each
// other. Every shown trace carries a reference of the page until the page
// has been written.
#ifndef QCM_STATS_REQUEST_DOLMARZ_PAGE_H_
#define QCM_STATS_REQUEST_DOLMARZ_PAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "net/httpbase/httpbase.h"
#include "stats/histogram/proto/legacy_histogram.pb.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "stats/request/dolmarz/histogram.h"
#include "util/task/status/status.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::stats::request::dolmarz {

// A payload that renders itself as safe HTML (shown unescaped).
class HTMLer {
 public:
  virtual ~HTMLer() = default;
  virtual std::string HTML() const = 0;
};

// The page's parameters.
struct Args {
  std::string Family;
  int64_t Bucket = 0;  // -1 running; 0..8 ring; 9, 10, 11 histograms
  bool Expanded = false;
  bool Quenda = false;
  bool Active = false;
  int64_t Num = 0;  // 0: 20; negative: up to 10000
  uint64_t SpanID = 0;

  // Reads the request's form; true when it named something to show.
  bool Parse(const net::httpbase::HttpRequest& r);
  // "/dolmarz?" and the query of these arguments.
  std::string URL() const;
  // URL() of a copy with the key/value pairs applied ("fam"/"rfamily",
  // "b"/"rtype", "exp"/"rexpand", "num", "rtraced"); an unknown key fails
  // with "unknown Link key KEY".
  StatusOr<std::string> Link(const std::vector<std::string>& kv) const;
};

// A rendered histogram's numbers.
struct BucketData {
  int64_t Lower = 0, Upper = 0, N = 0;
  double Pct = 0, CumulativePct = 0;
  std::string GraphStyle;
};
struct HistogramData {
  std::vector<BucketData> Buckets;  // non-empty buckets only
  int64_t Count = 0, Median = 0, Min = 0, Max = 0;
  double Mean = 0, StandardDeviation = 0;
};
HistogramData Data(const Histogram& h);
// The bound below which fraction `p` of the measurements lie, interpolated
// within buckets.
int64_t PercentileBoundary(const Histogram& h, double p);
// The histogram as the page shows it; "" after a rendering error.
std::string HistogramHTML(const Histogram& h);
// The histogram as its legacy schema message (empty for null).
::stats::LegacyHistogramState LegacyHistogramState(const Histogram* h);

// Texts of the rows.
std::string When(absl::Time t);
std::string ElapsedTime(const Trace& t);
std::string HTMLTitle(const Trace& t);
std::string WhenString(const Event& e);
std::string EventString(const Event& e);
// Seconds with six decimals; under a second the characters before the
// point and the zeros right after it become spaces.
std::string ElapsedText(absl::Duration d);

// The page.
void Handler(net::httpbase::ResponseWriter& w,
             const net::httpbase::HttpRequest& r);
// The status table alone.
webutil::htmltemplate::SafeHtml StatusTableHTML();

// Registers the request-log schemas and the page's lazy templates;
// idempotent. The registry of debug pages serves the page.
void RegisterDolmarzPage();

// `s` escaped for a URL query value: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

}  // namespace qcm::stats::request::dolmarz

#endif  // QCM_STATS_REQUEST_DOLMARZ_PAGE_H_

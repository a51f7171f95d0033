/*
 * Renders the /dolmarz page: a status table of all families, then the chosen traces, a failed
 * lookup or a latency histogram. Handler lets NewData turn the request into a Model, renders the
 * table to text, fills the remaining sections and runs the page template into the response.
 * StatusTableHTML takes the same path without a request and yields the table alone. Links are made
 * from the Args of the current request, so view settings carry over from click to click. The Model
 * holds references to the shown traces, so they cannot be reused while they are rendered.
 */
#include "stats/request/dolmarz/page.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/flag/value.h"
#include "base/log/log.h"
#include "base/stdlog/stdlog.h"
#include "net/rpc/aclreg/aclreg.h"
#include "server/lazysafehtml/lazysafehtml.h"
#include "stats/request/proto/schemas.h"

namespace qcm::stats::request::dolmarz {
namespace {

namespace httpbase = ::qcm::net::httpbase;
namespace htmltemplate = ::qcm::webutil::htmltemplate;
namespace lazysafehtml = ::qcm::server::lazysafehtml;
namespace flag = ::qcm::base::flag;
using htmltemplate::HTMLEscapeString;

// Where the title links of traced requests point.
constexpr std::string_view kTraceViewer =
    "https://trace-viewer.quilvex.example";

// FIRST_STYLE makes the trace rows bold in the expanded view, where they must stand out from their
// event rows.
constexpr std::string_view kProlog =
    "<html>\n<head>\n<title>dolmarz</title>\n<style type=\"text/css\">\n"
    "body { font-family: sans-serif; }\n"
    "table#tr-status td.family { padding-right: 2em; }\n"
    "table#tr-status td.active { padding-right: 1em; }\n"
    "table#tr-status td.empty { color: #aaa; }\n"
    "table#reqs { margin-top: 1em; }\n"
    "table#reqs tr.first { {{FIRST_STYLE:x-safehtml}} }\n"
    "table#reqs td { font-family: monospace; vertical-align: top; }\n"
    "table#reqs td.when { text-align: right; white-space: nowrap; }\n"
    "table#reqs td.elapsed { padding: 0 0.5em; text-align: right; white-space: "
    "pre; "
    "width: 10em; }\n"
    "address { font-size: smaller; margin-top: 5em; }\n"
    "</style>\n</head>\n<body>\n<h1>dolmarz</h1>\n";

// A section is output once for each dictionary added under its name and not at all without one.
// FillStatusTable therefore adds either ACTIVE or IDLE for each family, and either FULL or EMPTY
// for each ring.
constexpr std::string_view kStatusTable =
    "<table id=\"tr-status\">\n"
    "{{#FAMILY}}<tr>\n<td class=\"family\">{{NAME}}</td>\n"
    "{{#ACTIVE}}<td class=\"active\"><a href=\"{{URL}}\">[{{COUNT}} "
    "active]</a></td>\n"
    "{{/ACTIVE}}{{#IDLE}}<td class=\"active empty\">[0 active]</td>\n{{/IDLE}}"
    "{{#RING}}{{#FULL}}<td><a href=\"{{URL}}\">[{{COND}}]</a></td>\n{{/FULL}}"
    "{{#EMPTY}}<td class=\"empty\">[{{COND}}]</td>\n{{/EMPTY}}{{/RING}}"
    "<td><a href=\"{{MINUTE}}\">[minute]</a></td>\n"
    "<td><a href=\"{{HOUR}}\">[hour]</a></td>\n"
    "<td><a href=\"{{TOTAL}}\">[total]</a></td>\n"
    "</tr>\n{{/FAMILY}}</table>\n";

// TITLE, WHAT and HTML take finished markup, so the code that produces them has to escape plain
// text itself.
constexpr std::string_view kNotice =
    "{{#REDACTED}}<p style=\"color: red\">RPC payloads will not be shown: "
    "{{REASON}}</p>\n"
    "{{/REDACTED}}"
    "{{#TRACES}}<h2>Family: {{FAMILY}}</h2>\n<p>{{#SWITCH}}{{#LINK}}<a "
    "href=\"{{URL}}\">"
    "[{{TEXT}}]</a> {{/LINK}}{{#CURRENT}}<b>[{{TEXT}}]</b> "
    "{{/CURRENT}}{{/SWITCH}}</p>\n"
    "{{#PARTIAL}}<p>Showing {{SHOWN}} of {{TOTAL}} traces. "
    "<a href=\"{{ALL}}\">show all</a></p>\n{{/PARTIAL}}"
    "<table id=\"reqs\">\n<caption>{{CAPTION}}</caption>\n"
    "<tr><th>When</th><th>Elapsed (s)</th><th>Type</th></tr>\n"
    "{{#TRACE}}<tr class=\"first\"><td class=\"when\">{{WHEN}}</td>"
    "<td class=\"elapsed\">{{ELAPSED}}</td><td>{{TITLE:x-safehtml}}</td></tr>\n"
    "{{#EVENT}}<tr><td class=\"when\">{{WHEN}}</td><td "
    "class=\"elapsed\">{{ELAPSED}}</td>"
    "<td>{{WHAT:x-safehtml}}</td></tr>\n{{/EVENT}}{{/TRACE}}</table>\n{{/"
    "TRACES}}"
    "{{#NOT_FOUND}}<h2>No trace found with id {{ID}}</h2>\n{{/NOT_FOUND}}"
    "{{#HISTOGRAM}}<h2>Latency of {{FAMILY}} over the {{WINDOW}} (in "
    "microseconds)</h2>\n"
    "{{HTML:x-safehtml}}{{/HISTOGRAM}}";

constexpr std::string_view kEpilog =
    "<address>Traces of long-running objects, such as RPC connections, are on "
    "<a href=\"/sarnolz\">/sarnolz</a>.</address>\n</body>\n</html>\n";

constexpr std::string_view kDist =
    "<p>Count: {{COUNT}} Mean: {{MEAN}} StdDev: {{STDDEV}} Min: {{MIN}} "
    "Median: {{MEDIAN}} "
    "Max: {{MAX}}</p>\n<table>\n"
    "{{#BUCKET}}<tr><td>[{{LOWER}}, "
    "{{UPPER}})</td><td>{{N}}</td><td>{{PCT}}%</td>"
    "<td>{{CUM}}%</td><td><div "
    "style=\"{{STYLE:x-safehtml}}\"></div></td></tr>\n{{/BUCKET}}"
    "</table>\n";

constexpr std::string_view kTitleLink =
    "<a href=\"{{URL}}\">{{METHOD}}</a>{{TITLE:x-safehtml}}";

struct Templates {
  lazysafehtml::Getter page, dist, title;
};

// Built on first use, which C++ makes thread-safe for a local static. The struct is not freed, so
// the reference stays valid until the process ends.
Templates& T() {
  static Templates* t = [] {
    auto* out = new Templates;
    out->page = lazysafehtml::InternalTemplate([] {
      return htmltemplate::Template::Parse(
          "dolmarz", std::string(kProlog) + "{{STATUS_TABLE:x-safehtml}}" +
                         std::string(kNotice) + std::string(kEpilog));
    });
    out->dist = lazysafehtml::InternalTemplate(
        [] { return htmltemplate::Template::Parse("distTmpl", kDist); });
    out->title = lazysafehtml::InternalTemplate(
        [] { return htmltemplate::Template::Parse("", kTitleLink); });
    return out;
  }();
  return *t;
}

std::shared_ptr<const htmltemplate::Template>& StatusTableTemplate() {
  static std::shared_ptr<const htmltemplate::Template> t = [] {
    auto p = htmltemplate::Template::Parse("StatusTable", kStatusTable);
    // A failed parse is replaced by an error template built from its status, so callers have no
    // null case to handle.
    return p.ok() ? *std::move(p) : lazysafehtml::ErrorTemplate(p.status());
  }();
  return t;
}

void Stdlog(const std::string& line) { ::qcm::base::stdlog::Print(line); }

// Empty and malformed text both give nullopt, which lets Args::Parse leave its field as it was.
std::optional<bool> Bool(std::string_view s) {
  if (s.empty()) return std::nullopt;
  flag::ParsedBool b = flag::ParseBool(s);
  if (!b.error.ok()) return std::nullopt;
  return b.value;
}

std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  flag::ParsedInt n = flag::ParseDecimal(s, 64);
  if (!n.error.ok()) return std::nullopt;
  return n.value;
}

// The second name is also used when the first is present but empty.
std::string Coalesce(const httpbase::HttpRequest& r, std::string_view a,
                     std::string_view b) {
  std::string v = r.FormValue(a);
  return v.empty() ? r.FormValue(b) : v;
}

std::string FmtTime(absl::Time t, std::string_view fmt) {
  return absl::FormatTime(std::string(fmt), t, PageZone());
}

// The page model.
struct RenderFamily {
  std::string Name;
  // Empty and Cond share the ring index. They are copied from Family::Buckets, so the table can be
  // drawn without going back to the family.
  std::array<bool, kNumRings> Empty{};
  std::array<std::string, kNumRings> Cond;
};

// What one rendering needs, collected beforehand by NewData.
struct Model {
  std::vector<RenderFamily> Families;
  std::map<std::string, int64_t> ActiveTraceCount;
  std::vector<TraceRef> Traces;
  Args A;
  bool ShowSensitive = true;
  std::string RedactReason;
  std::string HistogramText;
  std::string HistogramWindow;
  // Set only when the active list was cut short; 0 suppresses the "Showing ... of ..." line.
  int64_t Total = 0;
  bool named = false;
};

// Keeps the k traces that started first, so a cut list shows the longest-running ones. k must not
// be negative.
std::vector<TraceRef> FirstN(std::vector<TraceRef> all, int64_t k) {
  std::stable_sort(all.begin(), all.end(),
                   [](const TraceRef& a, const TraceRef& b) {
                     return a->Start() < b->Start();
                   });
  if (static_cast<int64_t>(all.size()) > k) all.resize(k);
  return all;
}

std::vector<TraceRef> GetActiveTraces(std::string_view family, int64_t count) {
  // Without a num parameter 20 traces are shown; a negative one, as in the "show all" link, raises
  // this to 10000; 5 gives 5.
  const int64_t k = count < 0 ? 10000 : count == 0 ? 20 : count;
  return FirstN(ActiveTraces(family), k);
}

// A null request means that only the status table is wanted: no access check is made and no traces
// are picked.
Model NewData(const httpbase::HttpRequest* r) {
  Model m;
  if (r != nullptr) {
    if (RunByDravikletMarker()) {
      if (Status s =
              net::rpc::aclreg::LabelACL().CheckAccessHTTP(*r, "debugging");
          !s.ok()) {
        m.ShowSensitive = false;
        m.RedactReason = s.Text();
      }
    }
    // This can only take access away. Another value of the parameter does not bring back what the
    // check above refused.
    if (r->FormValue("show_sensitive") == "0") {
      m.ShowSensitive = false;
      m.RedactReason = "the show_sensitive request parameter is set to 0";
    }
  }
  for (const auto& [name, f] : Families()) {
    RenderFamily rf;
    rf.Name = name;
    for (int i = 0; i < kNumRings; ++i) {
      rf.Empty[i] = f->Buckets[i]->Length() == 0;
      rf.Cond[i] = f->Buckets[i]->cond.String();
    }
    m.Families.push_back(std::move(rf));
  }
  // Puts the rows in name order, whatever order Families() gives.
  std::sort(m.Families.begin(), m.Families.end(),
            [](const RenderFamily& a, const RenderFamily& b) {
              return a.Name < b.Name;
            });
  m.ActiveTraceCount = ActiveCounts();
  // Parse fills m.A as a side effect, so view settings such as exp reach the table links even when
  // no trace or family was named.
  if (r == nullptr || !(m.named = m.A.Parse(*r))) return m;
  Args& a = m.A;
  // A span id takes precedence over a family and bucket given in the same request.
  if (a.SpanID != 0) {
    if (TraceRef t = FindBySpanID(a.SpanID)) {
      // The heading and the view links need a family, so it is taken from the trace if the request
      // gave none.
      if (a.Family.empty()) a.Family = t->Family();
      m.Traces.push_back(std::move(t));
    }
  } else if (a.Bucket == -1) {
    a.Active = true;
    m.Traces = GetActiveTraces(a.Family, a.Num);
    auto it = m.ActiveTraceCount.find(a.Family);
    // With 50 active traces and no num, 20 are shown and Total becomes 50. The count was read
    // before the list, so the two may differ slightly on a busy server.
    if (it != m.ActiveTraceCount.end() &&
        static_cast<int64_t>(m.Traces.size()) < it->second) {
      m.Total = it->second;
    }
  } else if (a.Bucket >= 9) {
    if (Family* f = GetFamily(a.Family, /*create=*/false)) {
      std::unique_ptr<base::timeseries::Observable> h;
      {
        // The lock covers only fetching the histogram; the HTML is made afterwards from an object
        // that belongs to this request.
        MutexLock l(&f->LatencyMu);
        if (a.Bucket == 9) {
          h = f->Latency().Minute();
          m.HistogramWindow = "last minute";
        } else if (a.Bucket == 10) {
          h = f->Latency().Hour();
          m.HistogramWindow = "last hour";
        } else if (a.Bucket == 11) {
          h = Histogram::New();
          // Total() refers to the live series, so it is copied while the lock is held; Minute()
          // and Hour() already return objects of their own.
          h->CopyFrom(f->Latency().Total());
          m.HistogramWindow = "all time";
        }
      }
      if (const auto* hist = dynamic_cast<const Histogram*>(h.get())) {
        m.HistogramText = HistogramHTML(*hist);
      }
    }
  } else if (Family* f = GetFamily(a.Family, /*create=*/false)) {
    // Only the rings are left here: Parse takes no bucket below -1, and -1 and those from 9 up
    // were handled above.
    const auto& ring =
        a.Quenda ? f->TracedBuckets[a.Bucket] : f->Buckets[a.Bucket];
    m.Traces = ring->Copy();
  }
  if (a.Active) {
    // Running traces are listed oldest first, the same order in which FirstN chose them.
    std::stable_sort(m.Traces.begin(), m.Traces.end(),
                     [](const TraceRef& x, const TraceRef& y) {
                       return x->Start() < y->Start();
                     });
  } else {
    // Start plus elapsed is the finish time, so completed traces are listed with the latest finish
    // first.
    std::stable_sort(m.Traces.begin(), m.Traces.end(),
                     [](const TraceRef& x, const TraceRef& y) {
                       return x->Start() + x->Elapsed() >
                              y->Start() + y->Elapsed();
                     });
  }
  return m;
}

// Returns an empty link on failure and keeps the first error, so callers can fill the whole page
// and check err once at the end.
std::string LinkOr(const Args& a, const std::vector<std::string>& kv,
                   Status& err) {
  StatusOr<std::string> u = a.Link(kv);
  if (!u.ok()) {
    if (err.ok()) err = u.status();
    return "";
  }
  return *u;
}

void FillStatusTable(const Model& m, ctemplate::TemplateDictionary& d,
                     Status& err) {
  for (const RenderFamily& f : m.Families) {
    ctemplate::TemplateDictionary* row = d.AddSectionDictionary("FAMILY");
    row->SetValue("NAME", f.Name);
    auto it = m.ActiveTraceCount.find(f.Name);
    const int64_t n = it == m.ActiveTraceCount.end() ? 0 : it->second;
    if (n != 0) {
      ctemplate::TemplateDictionary* act = row->AddSectionDictionary("ACTIVE");
      // Link starts from the current Args, so expansion and num are kept while family and bucket
      // change: with exp=1 and family x the result is /dolmarz?b=-1&exp=1&fam=x.
      act->SetValue("URL", LinkOr(m.A, {"fam", f.Name, "b", "-1"}, err));
      act->SetValue("COUNT", absl::StrCat(n));
    } else {
      row->ShowSection("IDLE");
    }
    for (int i = 0; i < kNumRings; ++i) {
      ctemplate::TemplateDictionary* ring = row->AddSectionDictionary("RING");
      ctemplate::TemplateDictionary* cell =
          ring->AddSectionDictionary(f.Empty[i] ? "EMPTY" : "FULL");
      cell->SetValue("COND", f.Cond[i]);
      if (!f.Empty[i])
        cell->SetValue("URL",
                       LinkOr(m.A, {"fam", f.Name, "b", absl::StrCat(i)}, err));
    }
    const std::string fam = QueryEscape(f.Name);
    // The three histogram links are written out directly, since view settings have no bearing on a
    // histogram.
    row->SetValue("MINUTE", absl::StrCat("/dolmarz?fam=", fam, "&b=9"));
    row->SetValue("HOUR", absl::StrCat("/dolmarz?fam=", fam, "&b=10"));
    row->SetValue("TOTAL", absl::StrCat("/dolmarz?fam=", fam, "&b=11"));
  }
}

std::string StatusTableText(const Model& m, Status& err) {
  ctemplate::TemplateDictionary d("StatusTable");
  FillStatusTable(m, d, err);
  std::string out;
  // An earlier link error is kept in preference to a template error.
  if (Status s = StatusTableTemplate()->Execute(d, out); !s.ok() && err.ok())
    err = s;
  return out;
}

std::string Payload(const Event& e) {
  if (!e.What) return "";
  // An HTMLer supplies its own markup, which goes out as it is; the text of other payloads is
  // escaped.
  if (const auto* h = dynamic_cast<const HTMLer*>(e.What.get()))
    return h->HTML();
  return HTMLEscapeString(e.What->String());
}

void FillNotice(const Model& m, ctemplate::TemplateDictionary& d, Status& err) {
  const Args& a = m.A;
  if (!m.ShowSensitive)
    d.AddSectionDictionary("REDACTED")->SetValue("REASON", m.RedactReason);
  if (!m.Traces.empty()) {
    ctemplate::TemplateDictionary* t = d.AddSectionDictionary("TRACES");
    t->SetValue("FAMILY", a.Family);
    struct View {
      const char* text;
      bool exp, quenda, current;
    };
    // exp and quenda are the settings a view's link asks for, and current marks those already in
    // force. In an expanded normal page, Normal and Expanded are bold, while Quenda links to exp=1
    // and rtraced=1 and so keeps the expansion.
    std::vector<View> views = {{"Normal", a.Expanded, false, !a.Quenda},
                               {"Quenda", a.Expanded, true, a.Quenda},
                               {"Summary", false, a.Quenda, !a.Expanded},
                               {"Expanded", true, a.Quenda, a.Expanded}};
    for (const View& v : views) {
      // Active traces are listed by family alone, not by ring group, so the choice between the two
      // groups does not apply to them.
      if (a.Active && std::string_view(v.text) == "Normal") continue;
      if (a.Active && std::string_view(v.text) == "Quenda") continue;
      ctemplate::TemplateDictionary* sw = t->AddSectionDictionary("SWITCH");
      ctemplate::TemplateDictionary* c =
          sw->AddSectionDictionary(v.current ? "CURRENT" : "LINK");
      c->SetValue("TEXT", v.text);
      if (!v.current) {
        c->SetValue("URL", LinkOr(a,
                                  {"exp", v.exp ? "1" : "0", "rtraced",
                                   v.quenda ? "1" : "0"},
                                  err));
      }
    }
    if (m.Total != 0) {
      ctemplate::TemplateDictionary* p = t->AddSectionDictionary("PARTIAL");
      p->SetValue("SHOWN", absl::StrCat(m.Traces.size()));
      p->SetValue("TOTAL", absl::StrCat(m.Total));
      p->SetValue("ALL", LinkOr(a, {"num", "-1"}, err));
    }
    t->SetValue("CAPTION", a.Active ? "Active requests" : "Completed requests");
    for (const TraceRef& tr : m.Traces) {
      ctemplate::TemplateDictionary* row = t->AddSectionDictionary("TRACE");
      row->SetValue("WHEN", When(tr->Start()));
      row->SetValue("ELAPSED", ElapsedTime(*tr.get()));
      row->SetValue("TITLE", HTMLTitle(*tr.get()));
      // The summary view ends here, so payloads are turned into text only when they are to be
      // shown.
      if (!a.Expanded) continue;
      for (const Event& e : tr->Events()) {
        ctemplate::TemplateDictionary* ev = row->AddSectionDictionary("EVENT");
        ev->SetValue("WHEN", WhenString(e));
        ev->SetValue("ELAPSED", ElapsedText(e.Elapsed));
        // Redaction works per event: a hidden one keeps its row with both times, and Payload is
        // not called for it.
        ev->SetValue("WHAT", m.ShowSensitive || !e.Sensitive
                                 ? absl::StrCat("... ", Payload(e))
                                 : "<i>[redacted]</i>");
      }
    }
  } else if (a.SpanID != 0) {
    d.AddSectionDictionary("NOT_FOUND")
        ->SetValue("ID", absl::StrFormat("%016x", a.SpanID));
  }
  if (!m.HistogramText.empty()) {
    ctemplate::TemplateDictionary* h = d.AddSectionDictionary("HISTOGRAM");
    h->SetValue("FAMILY", a.Family);
    h->SetValue("WINDOW", m.HistogramWindow);
    h->SetValue("HTML", m.HistogramText);
  }
}

std::string FormatGraphStyle(double width) {
  return absl::StrCat("background-color: blue; height: 1em; width: ",
                      static_cast<int64_t>(width));
}

}  // namespace

// Letters, digits and - _ . ~ pass through, a space becomes a plus and other bytes become %XX, so
// "a b/c" gives a+b%2Fc. UTF-8 characters are escaped byte by byte.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Without the cast a byte above 0x7F could be negative where char is signed and would print
      // with extra digits.
      absl::StrAppendFormat(&out, "%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// True means that there is something to look up: a nonzero span id, or a family together with a
// bucket. View settings alone are stored but give false. Malformed values are skipped, not
// reported.
bool Args::Parse(const httpbase::HttpRequest& r) {
  bool named = false;
  if (std::string rid = r.FormValue("rid"); !rid.empty()) {
    uint64_t v = 0;
    bool ok;
    if (rid.size() > 2 && rid[0] == '0' && rid[1] == 'x') {
      // The digit check is needed because SimpleHexAtoi also takes signs, spaces and a second 0x.
      // "0x1f" gives 31; a bare "0x" is too short for this branch and fails the decimal check.
      ok = absl::SimpleHexAtoi(rid.substr(2), &v) &&
           std::all_of(rid.begin() + 2, rid.end(), [](char c) {
             return absl::ascii_isxdigit(static_cast<unsigned char>(c));
           });
    } else {
      ok = std::all_of(
               rid.begin(), rid.end(),
               [](char c) {
                 return absl::ascii_isdigit(static_cast<unsigned char>(c));
               }) &&
           absl::SimpleAtoi(rid, &v);
    }
    // Zero is refused because SpanID 0 stands for no span id.
    if (ok && v != 0) {
      SpanID = v;
      named = true;
    }
  }
  if (auto b = Bool(r.FormValue("exp"))) Expanded = *b;
  // Read after exp, so rexpand decides if a request carries both.
  if (auto b = Bool(r.FormValue("rexpand"))) Expanded = *b;
  if (auto b = Bool(r.FormValue("rtraced"))) Quenda = *b;
  if (auto n = Decimal(Coalesce(r, "num", "rnum"))) Num = *n;
  const std::string fam = Coalesce(r, "fam", "rfamily");
  const std::string b = Coalesce(r, "b", "rtype");
  if (!fam.empty() && !b.empty()) {
    // -1 asks for the active traces. Family and Bucket are set together or not at all, so a bad
    // bucket leaves both untouched.
    if (auto n = Decimal(b); n && *n >= -1) {
      Family = fam;
      Bucket = *n;
      named = true;
    }
  }
  return named;
}

// Settings at their default are left out. Parse reads the result back to the same family, bucket
// and view.
std::string Args::URL() const {
  std::string q = absl::StrCat("b=", Bucket);
  if (Expanded) q += "&exp=1";
  absl::StrAppend(&q, "&fam=", QueryEscape(Family));
  if (Num != 0) absl::StrAppend(&q, "&num=", Num);
  // Dropped for the active list, which has no traced variant.
  if (Quenda && Bucket >= 0) q += "&rtraced=1";
  return absl::StrCat("/dolmarz?", q);
}

// Applies key and value pairs to a copy, so *this is unchanged. A value that does not parse
// becomes 0 or false, a last key without a value is ignored, and an unknown key is an error.
StatusOr<std::string> Args::Link(const std::vector<std::string>& kv) const {
  Args a = *this;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const std::string& k = kv[i];
    const std::string& v = kv[i + 1];
    if (k == "fam" || k == "rfamily") {
      a.Family = v;
    } else if (k == "b" || k == "rtype") {
      a.Bucket = Decimal(v).value_or(0);
    } else if (k == "exp" || k == "rexpand") {
      a.Expanded = Bool(v).value_or(false);
    } else if (k == "num") {
      a.Num = Decimal(v).value_or(0);
    } else if (k == "rtraced") {
      a.Quenda = Bool(v).value_or(false);
    } else {
      return Status::New("unknown Link key " + k);
    }
  }
  return a.URL();
}

// Estimates a percentile from bucket counts alone, by walking the buckets until the running count
// reaches the wanted rank. p is a fraction, 0.5 for the median.
int64_t PercentileBoundary(const Histogram& h, double p) {
  int64_t n = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) n += h.Count(i);
  if (n == 0) return 0;
  // With one measurement the sum is that measurement, which is more exact than its bucket.
  if (n == 1) return h.sum() / n;
  const auto r =
      static_cast<int64_t>(std::floor(p * static_cast<double>(n) + 0.5));
  int64_t c = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    const int64_t cnt = h.Count(i);
    const int64_t c2 = c + cnt;
    // The rank falls exactly on the end of a bucket, so the answer is midway between that end and
    // the start of the next bucket in use. With two counts in bucket 6 and one in bucket 9, the
    // rank is 2, lo is 128, hi is 512 and the result is 320. If the next bucket is 7, both ends
    // are 128.
    if (r == c2) {
      const int64_t lo = BucketBoundary(i + 1);
      int64_t hi = lo;
      if (c2 < n) {
        for (int k = i + 1; k < kHistogramBuckets; ++k) {
          if (h.Count(k) > 0) {
            hi = BucketBoundary(k);
            break;
          }
        }
      }
      return lo + static_cast<int64_t>(
                      std::floor(static_cast<double>(hi - lo) * 0.5 + 0.5));
    }
    // The rank lies inside this bucket, whose values are taken as evenly spread. Four counts in
    // bucket 6 give rank 2 and 64 + 2/4 * 64 = 96.
    if (r < c2) {
      const double width =
          static_cast<double>(BucketBoundary(i + 1) - BucketBoundary(i));
      return BucketBoundary(i) +
             static_cast<int64_t>(std::floor(
                 static_cast<double>(r - c) / static_cast<double>(cnt) * width +
                 0.5));
    }
    c = c2;
  }
  // Reached only when the rank exceeds the total, as with p above 1.
  return int64_t{1} << 37;
}

HistogramData Data(const Histogram& h) {
  HistogramData d;
  int64_t largest = 0, n = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    largest = std::max(largest, h.Count(i));
    n += h.Count(i);
  }
  // An empty histogram has no total to divide by; it gets no rows either, so the factor is then
  // unused.
  const double f = n == 0 ? 1 : 100.0 / static_cast<double>(n);
  int64_t cum = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    const int64_t cnt = h.Count(i);
    // Added before empty buckets are skipped, so the running count covers all buckets up to this
    // one.
    cum += cnt;
    if (cnt == 0) continue;
    BucketData b;
    b.Lower = BucketBoundary(i);
    // The last bucket also holds whatever was too large for it, so it has no power of two as its
    // upper end.
    b.Upper = i == kHistogramBuckets - 1 ? std::numeric_limits<int64_t>::max()
                                         : BucketBoundary(i + 1);
    b.N = cnt;
    b.Pct = static_cast<double>(cnt) * f;
    b.CumulativePct = static_cast<double>(cum) * f;
    // Bars are relative to the fullest bucket, which gets 350; counts of 2 and 1 give 350 and 175.
    b.GraphStyle = FormatGraphStyle(350.0 / static_cast<double>(largest) *
                                    static_cast<double>(cnt));
    d.Buckets.push_back(std::move(b));
  }
  d.Count = n;
  d.Median = PercentileBoundary(h, 0.5);
  d.Min = h.min();
  d.Max = h.max();
  if (n != 0) {
    const double mean = static_cast<double>(h.sum()) / static_cast<double>(n);
    d.Mean = mean;
    // Rounding can make the variance slightly negative; it is 0 then.
    const double var =
        h.sum_of_squares() / static_cast<double>(n) - mean * mean;
    d.StandardDeviation = var > 0 ? std::sqrt(var) : 0;
  }
  return d;
}

std::string HistogramHTML(const Histogram& h) {
  const HistogramData d = Data(h);
  ctemplate::TemplateDictionary dict("distTmpl");
  dict.SetValue("COUNT", absl::StrCat(d.Count));
  dict.SetValue("MEAN", absl::StrFormat("%.0f", d.Mean));
  dict.SetValue("STDDEV", absl::StrFormat("%.0f", d.StandardDeviation));
  dict.SetValue("MIN", absl::StrCat(d.Min));
  dict.SetValue("MEDIAN", absl::StrCat(d.Median));
  dict.SetValue("MAX", absl::StrCat(d.Max));
  for (const BucketData& b : d.Buckets) {
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary("BUCKET");
    row->SetValue("LOWER", absl::StrCat(b.Lower));
    row->SetValue("UPPER", absl::StrCat(b.Upper));
    row->SetValue("N", absl::StrCat(b.N));
    row->SetValue("PCT", absl::StrFormat("%#.3f", b.Pct));
    row->SetValue("CUM", absl::StrFormat("%#.3f", b.CumulativePct));
    row->SetValue("STYLE", b.GraphStyle);
  }
  std::string out;
  if (Status s = T().dist()->Execute(dict, out); !s.ok()) {
    ::qcm::base::log::Errorf("distribution: couldn't execute template: %v",
                             s.Text());
    // FillNotice adds no histogram section for empty text, so the rest of the page is still shown.
    return "";
  }
  return out;
}

::stats::LegacyHistogramState LegacyHistogramState(const Histogram* h) {
  ::stats::LegacyHistogramState out;
  // No histogram gives a message with nothing set, unlike an empty one, which still lists all
  // bounds with zero counts.
  if (h == nullptr) return out;
  int64_t total = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    // Empty buckets are written too, so bounds and counts match by index.
    out.add_boundaries(BucketBoundary(i));
    out.add_buckets(h->Count(i));
    total += h->Count(i);
  }
  out.set_total(total);
  out.set_sum(h->sum());
  out.set_sum_of_squares(h->sum_of_squares());
  out.set_min(h->min());
  out.set_max(h->max());
  return out;
}

std::string When(absl::Time t) { return FmtTime(t, "%Y/%m/%d %H:%M:%E6S"); }

std::string ElapsedTime(const Trace& t) {
  absl::Duration d = t.Elapsed();
  // A zero elapsed time is taken to mean that the trace is still running, so the time since its
  // start is shown.
  if (d == absl::ZeroDuration()) d = ClockNow() - t.Start();
  return absl::StrFormat("%.6f", absl::ToDoubleSeconds(d));
}

std::string HTMLTitle(const Trace& t) {
  const LazyTitle lazy = t.LazyTitleFn();
  const std::string method = t.Method();
  const absl::Time start = t.Start();
  const uint64_t trace_id = t.TraceID(), span_id = t.SpanID();
  const absl::Duration elapsed = t.Elapsed();
  // The title function may be unset, in which case nothing follows the method name.
  const std::string extra = lazy ? lazy() : "";
  // Only finished traces with a trace id get a link, since its URL carries both the id and the
  // duration.
  if (elapsed > absl::ZeroDuration() && trace_id != 0) {
    ctemplate::TemplateDictionary d("title");
    d.SetValue(
        "URL",
        absl::StrCat(
            std::string(kTraceViewer),
            "/trace?host=", QueryEscape(ShortHostName()),
            absl::StrFormat("&trace_id=0x%016x&id=0x%016x", trace_id, span_id),
            "&start=", QueryEscape(FmtTime(start, "%Y-%m-%d_%H:%M:%S")),
            absl::StrFormat("&rpc_duration=%0.6f",
                            absl::ToDoubleSeconds(elapsed))));
    d.SetValue("METHOD", method);
    d.SetValue("TITLE", extra);
    std::string out;
    if (Status s = T().title()->Execute(d, out); !s.ok()) {
      Stdlog(absl::StrFormat(
          "dolmarz: Failed executing HTML Title template for trace %s : %s",
          method, s.Text()));
      return HTMLEscapeString("(failed executing HTML Title template)");
    }
    return out;
  }
  return HTMLEscapeString(method) + extra;
}

std::string WhenString(const Event& e) {
  // The date is shown only where the day changes; other events show the time of day.
  if (e.NewDay) return When(e.When);
  return FmtTime(e.When, "%H:%M:%E6S");
}

std::string ElapsedText(absl::Duration d) {
  std::string s = absl::StrFormat("%.6f", absl::ToDoubleSeconds(d));
  // Blanks the zeros before the first significant digit but keeps the length, so columns stay
  // aligned: 0.001500 becomes " .  1500". From one second up the text is left alone.
  if (d < absl::Seconds(1)) {
    size_t i = 0;
    for (; i < s.size() && s[i] != '.'; ++i) s[i] = ' ';
    for (++i; i < s.size() && s[i] == '0'; ++i) s[i] = ' ';
  }
  return s;
}

std::string EventString(const Event& e) {
  // 26 is the length of the form with a date, so events that show only the time line up with it on
  // the right.
  return absl::StrFormat("%26s %6.6f %s", WhenString(e),
                         absl::ToDoubleSeconds(e.Elapsed),
                         e.What ? e.What->String() : "");
}

void Handler(httpbase::ResponseWriter& w, const httpbase::HttpRequest& r) {
  w.Header()["Content-Type"] = {"text/html; charset=utf-8"};
  Model m = NewData(&r);
  {
    // The model was collected before this lock is taken; it is held while the templates run.
    ReaderLock l(&FamilyTableMu());
    Status err;
    ctemplate::TemplateDictionary d("dolmarz");
    d.SetValue("FIRST_STYLE", m.A.Expanded ? "font-weight: bold;" : "");
    d.SetValue("STATUS_TABLE", StatusTableText(m, err));
    FillNotice(m, d, err);
    // A failed link or table is only logged, and the page goes out with what could be rendered.
    if (!err.ok()) Stdlog(absl::StrCat("dolmarz: ", err.Text()));
    if (Status s = T().page()->ExecuteToResponse(d, w); !s.ok()) {
      Stdlog(absl::StrCat("dolmarz: ", s.Text()));
    }
  }
  // The shown traces keep their references until here.
  m.Traces.clear();
}

htmltemplate::SafeHtml StatusTableHTML() {
  // Without a request the Args keep their defaults, so the links carry no view settings.
  Model m = NewData(nullptr);
  ReaderLock l(&FamilyTableMu());
  Status err;
  std::string out = StatusTableText(m, err);
  if (!err.ok()) {
    Stdlog(absl::StrCat("dolmarz: ", err.Text()));
    // Unlike Handler, this gives up the whole table on an error, so the caller does not receive a
    // partial one.
    return {};
  }
  return {out};
}

void RegisterDolmarzPage() {
  static std::once_flag once;
  // Repeated or concurrent calls register the schemas once, and T() sets up the template getters
  // before the first request.
  std::call_once(once, [] {
    ::qcm::stats::request::proto::RegisterRequestLogSchemas();
    (void)T();
  });
}

}  // namespace qcm::stats::request::dolmarz

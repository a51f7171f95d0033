// The tracing control page.
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "rezadudiz/tracing/trace/span.h"
#include "util/nodestructor/no_destructor.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::rezadudiz::tracing::trace {
namespace {

namespace log = ::qcm::base::log;
using ::qcm::webutil::htmltemplate::Template;

// The error text can quote what the request sent. The template escapes it on output, so quotes and
// angle brackets in a duration arrive as entities.
constexpr std::string_view kErrorPage = "<html>{{ERROR}}</html>";

// The control page. DEFAULT_PERIOD is the current quenda_trace_period.
constexpr std::string_view kControlPage =
    "<html>\n<head><title>Tracing Controls</title></head>\n<body>\n"
    "<h1>Short term Tracing Controls</h1>\n"
    "<p>Change parameters affecting <a href=\"{{DOCS_URL}}\">Quenda</a> "
    "<a href=\"{{VIEWER_URL}}\">distributed tracing</a></p>\n"
    "{{#OVERRIDE}}<p><i>Sampling chance currently changed to 1 out of "
    "{{PERIOD}} until {{EXPIRATION}}</i></p>\n{{/OVERRIDE}}"
    "<form action=\"/bulnorz\" method=\"GET\">\n"
    "<p>Short Term Changes for the Next "
    "<input type=\"text\" name=\"duration\" value=\"30s\"> (max 600s):</p>\n"
    "<p>Change sampling rate to 1/"
    "<input type=\"number\" name=\"samplingperiod\" "
    "value=\"{{DEFAULT_PERIOD}}\"></p>\n"
    "<input type=\"submit\" name=\"override\" value=\"start\">\n"
    "<input type=\"submit\" name=\"override\" value=\"reset\">\n"
    "</form>\n</body>\n</html>\n";

struct Templates {
  std::shared_ptr<const Template> error;
  std::shared_ptr<const Template> control;
};

// The texts are constants of this program, so a parse error can't be mended at run time and ends
// in a panic instead of a status.
std::shared_ptr<const Template> MustParse(std::string_view name,
                                          std::string_view text) {
  auto t = Template::Parse(name, text);
  if (!t.ok()) ::qcm::base::exit::Panic(std::string(t.status().Text()));
  return *std::move(t);
}

const Templates& templates() {
  // Parsed on the first call, and once even if several threads arrive together. NoDestructor keeps
  // the templates alive through process exit, when a handler may still be using them.
  static const ::qcm::util::nodestructor::NoDestructor<Templates> t(Templates{
      MustParse("error", kErrorPage), MustParse("bulnorz", kControlPage)});
  return *t;
}

// A time in its default text form: date, time with fraction, zone offset
// and name.
std::string DefaultTimeText(Time t) {
  const absl::Time at = absl::FromChrono(t);
  // %E*S prints as many fraction digits as the time needs, and none for a whole second. The zone
  // is that of the host.
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", at,
                          absl::LocalTimeZone());
}

}  // namespace

namespace internal {
// Called ahead of the first request, this makes a broken template fail here and not inside a
// handler.
void ParseTemplates() { templates(); }
}  // namespace internal

// Applies the override first and renders afterwards, so a single GET both changes the interval and
// shows the result. A visit without form fields changes nothing.
void ZHandler(::qcm::net::httpbase::ResponseWriter& w,
              const ::qcm::net::httpbase::HttpRequest& r) {
  const Templates& t = templates();
  Status err = ApplyOverrideRequest(
      [&r](std::string_view key) { return r.FormValue(key); });
  if (!err.ok()) {
    ctemplate::TemplateDictionary dict("error");
    dict.SetValue("ERROR", std::string(err.Text()));
    // The handler returns no status, so a failed rendering can just be logged.
    if (Status s = t.error->ExecuteToResponse(dict, w); !s.ok()) {
      log::Warningf("Couldn't render error: %v", s);
    }
    return;
  }
  // Taken as one copy, so that the period and expiration on the page belong together.
  const SamplingInterval interval = GetInterval();
  const ViewerSettings viewer = Viewer();
  ctemplate::TemplateDictionary dict("bulnorz");
  dict.SetValue("DOCS_URL", viewer.docs_url);
  dict.SetValue("VIEWER_URL", viewer.viewer_url);
  // ctemplate leaves out a section that was given no dictionary, so the notice is absent unless an
  // override is in force.
  if (interval.expiration != Time{}) {
    ctemplate::TemplateDictionary* o = dict.AddSectionDictionary("OVERRIDE");
    o->SetValue("PERIOD", std::to_string(interval.period));
    o->SetValue("EXPIRATION", DefaultTimeText(interval.expiration));
  }
  // The form offers the flag's present value, not interval.period, which during an override would
  // be the overriding number. Without the flag the field stays empty.
  const ::qcm::base::flag::Flag* f =
      ::qcm::base::flag::Lookup("quenda_trace_period");
  dict.SetValue("DEFAULT_PERIOD", f != nullptr ? f->value->String() : "");
  if (Status s = t.control->ExecuteToResponse(dict, w); !s.ok()) {
    log::Warningf("Couldn't render bulnorz: %v", s);
  }
}

}  // namespace qcm::rezadudiz::tracing::trace

/*
 * Answers /metrilo requests. Handler reads the form, takes the registry's reader lock, refuses
 * conflicting parameters and then serves a flag, named variables, variables matching a regular
 * expression, or the whole table. Variable output goes through the Formatter chosen by output=,
 * called as header, then entry or str, then footer; flag replies bypass it and stay plain text.
 * Errors are found before header runs, so ReplyError can still set status and type, while a
 * missing variable is only reported inside a normal page.
 */
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "net/rpc/aclreg/aclreg.h"
#include "re2/re2.h"
#include "stats/io/metrilo/metrilo.h"
#include "stats/io/metrilo/state.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::stats::io::metrilo {
namespace {

namespace flag = ::qcm::base::flag;
namespace httpbase = ::qcm::net::httpbase;
using ::qcm::webutil::htmltemplate::HTMLEscapeString;

// header sets the content type, so it comes before the first write. entry prints a name with its
// value; str prints one line as given, with no name added.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void entry(httpbase::ResponseWriter& w, std::string_view name,
                     const Var& v) = 0;
  virtual void footer(httpbase::ResponseWriter& w) = 0;
  virtual void header(httpbase::ResponseWriter& w, std::string_view title) = 0;
  virtual void str(httpbase::ResponseWriter& w, std::string_view line) = 0;
};

// The machine-readable form: "NAME VALUE" lines.
class TextFormatter final : public Formatter {
 public:
  void entry(httpbase::ResponseWriter& w, std::string_view name,
             const Var& v) override {
    w.Write(std::string(name) + " " + v.String() + "\n");
  }
  void footer(httpbase::ResponseWriter&) override {}
  // The title is dropped, so the text form holds data lines alone.
  void header(httpbase::ResponseWriter& w, std::string_view) override {
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  }
  void str(httpbase::ResponseWriter& w, std::string_view line) override {
    w.Write(std::string(line) + "\n");
  }
};

constexpr std::string_view kHtmlHead =
    "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
    "<style type=\"text/css\">\n"
    "span { position: relative; cursor: pointer; }\n"
    "span b { text-decoration: none; color: #CC3300; }\n"
    "span div { display: none; position: absolute; top: 2em; left: 80px; "
    "z-index: 999; "
    "border: 1px solid #3333CC; padding: 1px; background-color: #CCCCFF; "
    "font-size: smaller; "
    "width: 400; }\n"
    "span:hover div { display: block; }\n"
    "body { padding-bottom: 100px; }\n"
    "</style>\n</head>\n<body>\n<tt>\n";

// Every text it writes is HTML-escaped.
class HtmlFormatter final : public Formatter {
 public:
  explicit HtmlFormatter(bool include_doc) : include_doc_(include_doc) {}
  void entry(httpbase::ResponseWriter& w, std::string_view name,
             const Var& v) override {
    // Docer is not a base of Var, so this casts across the object's real type and gives null when
    // its class does not derive from both.
    const auto* docer = dynamic_cast<const Docer*>(&v);
    if (include_doc_ && docer != nullptr) {
      // An empty doc falls through to the plain form, which avoids an empty hover box.
      if (std::string doc = docer->Doc(); !doc.empty()) {
        w.Write(absl::StrCat("<span><b>", HTMLEscapeString(name), "</b><div>",
                             HTMLEscapeString(doc), "</div></span>&nbsp;",
                             HTMLEscapeString(v.String()), "<br>\n"));
        return;
      }
    }
    w.Write(absl::StrCat("<b>", HTMLEscapeString(name), "</b> ",
                         HTMLEscapeString(v.String()), "<br>\n"));
  }
  void footer(httpbase::ResponseWriter& w) override {
    w.Write("</tt>\n</body></html>\n");
  }
  void header(httpbase::ResponseWriter& w, std::string_view title) override {
    w.Header()["Content-Type"] = {"text/html; charset=utf-8"};
    w.Write("<html><head><title>" + HTMLEscapeString(title) + "</title>\n" +
            std::string(kHtmlHead));
  }
  void str(httpbase::ResponseWriter& w, std::string_view line) override {
    w.Write(absl::StrCat(HTMLEscapeString(line), "\n"));
  }

 private:
  bool include_doc_;
};

std::unique_ptr<Formatter> ChooseFormatter(std::string_view output) {
  // The match is exact; an absent or unknown output= gives HTML without docs.
  if (output == "text") return std::make_unique<TextFormatter>();
  return std::make_unique<HtmlFormatter>(output == "htmldoc");
}

void ServeFlag(httpbase::ResponseWriter& w, const httpbase::HttpRequest& r,
               const std::string& name) {
  // Presence decides, so value= with nothing after it is still a request to set, to the empty
  // text. The label is checked before the name, so a caller without it gets the same refusal for
  // any flag.
  if (r.Form.contains("value")) {
    if (!net::rpc::aclreg::LabelACL().CheckAccessHTTP(r, "admin").ok()) {
      return internal::ReplyError(
          w, "Setting flag value is disallowed due to LabelACL.");
    }
    if (!CanChangeFlag(name, 0)) {
      return internal::ReplyError(w, "Setting flag value is disallowed.");
    }
    const std::string value = r.FormValue("value");
    if (!flag::Set(name, value).ok()) {
      return internal::ReplyError(w, "(Command-line flag does not exist.)");
    }
    // Not HTML-escaped, because the reply keeps the text/plain type that Handler set.
    w.Write(absl::StrFormat("%s set to %s", name, value));
    return;
  }
  if (!name.empty()) {
    const flag::Flag* f = flag::Lookup(name);
    if (f == nullptr)
      return internal::ReplyError(w,
                                  absl::StrFormat("Flag %s not found", name));
    w.Write(f->value->String() + "\n");
    return;
  }
  // Reached when flag= is empty and no value is given.
  w.Write(internal::FlagListing());
}

}  // namespace

void Handler(httpbase::ResponseWriter& w, const httpbase::HttpRequest& r) {
  const bool has_flag = r.Form.contains("flag");
  const std::string name = r.FormValue("flag");
  const std::string var = r.FormValue("var");
  const std::string varregexp = r.FormValue("varregexp");
  std::unique_ptr<Formatter> f = ChooseFormatter(r.FormValue("output"));
  // Flag replies rely on this type; the HTML formatter's header and ReplyError replace it.
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};

  internal::Registry& reg = internal::Vars();
  // Held until the request ends, also while a variable's String and Doc or a flag's Set run. None
  // of these may call Publish, which would wait for this same lock.
  ReaderLock l(&reg.mu);
  // flag counts when present, the other two only when not empty, because an empty flag= asks for
  // the flag list. So ?flag=&var=a gives 1 + 0 + 1 = 2 and is refused, while ?var=&varregexp=a
  // gives 1 and passes.
  if (int(!var.empty()) + int(!varregexp.empty()) + int(has_flag) > 1) {
    return internal::ReplyError(
        w,
        "Can specify only one of 'var=' or 'varregexp=' or 'flag=' parameters");
  }
  if (has_flag) return ServeFlag(w, r, name);
  if (r.Form.contains("value"))
    return internal::ReplyError(w, "Cannot set variables");

  if (!var.empty()) {
    f->header(w, absl::StrCat("Variables: ", var));
    // The colon selects the layout: with a holding 7, var=a prints the bare 7, while var=a: prints
    // the name and the value.
    if (var.find(':') == std::string::npos) {
      auto it = reg.vars.find(var);
      if (it == reg.vars.end()) {
        w.Write("(Variable not found)\n");
      } else {
        f->str(w, it->second->String());
      }
    } else {
      for (absl::string_view part :
           absl::StrSplit(var, ':', absl::SkipEmpty())) {
        const std::string n(part.data(), part.size());
        auto it = reg.vars.find(n);
        if (it == reg.vars.end()) {
          f->str(w, n + " (Variable not found)");
        } else {
          f->entry(w, n, *it->second);
        }
      }
    }
    f->footer(w);
    return;
  }
  if (!varregexp.empty()) {
    // RE2 matches in linear time, whatever the request sends.
    RE2::Options opts;
    // The pattern comes from the request and its error goes into the reply, so RE2 need not log it
    // as well.
    opts.set_log_errors(false);
    RE2 re(varregexp, opts);
    if (!re.ok()) {
      return internal::ReplyError(
          w, absl::StrFormat("Regexp %s failed to compile: %s",
                             internal::BackQuote(varregexp), re.error()));
    }
    f->header(w, "Matching Variables");
    for (const KeyValue& kv : reg.list) {
      // The match is unanchored, so pc- finds rpc-one. Walking the list instead of the map keeps
      // publication order.
      if (RE2::PartialMatch(kv.Key, re)) f->entry(w, kv.Key, *kv.Value);
    }
    f->footer(w);
    return;
  }
  f->header(w, "All Variables");
  for (const KeyValue& kv : reg.list) f->entry(w, kv.Key, *kv.Value);
  f->footer(w);
}

}  // namespace qcm::stats::io::metrilo

// HTML templates with contextual escaping. Every template is parsed in the
// engine's strict HTML auto-escape mode: each variable is escaped for its
// place (text, attribute, URL). Markup produced elsewhere enters only as a
// `SafeHtml` value, through `SetHtml` and the `:x-safehtml` modifier, which
// inserts it unchanged and escapes plain text with the five HTML escapes.
//
// Templates are immutable after parsing and safe to render from any task.
#ifndef QCM_WEBUTIL_HTMLTEMPLATE_HTMLTEMPLATE_H_
#define QCM_WEBUTIL_HTMLTEMPLATE_HTMLTEMPLATE_H_

#include <string.h>  // ctemplate's headers use ::strlen without including it
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "ctemplate/template_dictionary.h"
#include "net/httpbase/httpbase.h"
#include "util/task/status/status.h"

namespace qcm::webutil::htmltemplate {

// Markup known to be safe, inserted without escaping.
struct SafeHtml {
  std::string html;
};

// Plain text (escaped when shown) or safe markup.
using Html = std::variant<std::string, SafeHtml>;

// The value of the X-Korvane-Security-Signals header added to every
// response a template renders into.
inline constexpr std::string_view kSecuritySignal = "TEMPLATE=autoescape_html";
inline constexpr std::string_view kSecuritySignalsHeader = "X-Korvane-Security-Signals";

// "&" "'" "<" ">" "\"" as "&amp;" "&#39;" "&lt;" "&gt;" "&#34;".
std::string HTMLEscapeString(std::string_view s);

// The markup of `v`: safe markup as is, text escaped.
std::string ToHtml(const Html& v);

// Sets `name` in `dict` to the markup of `v`; show it as {{NAME:x-safehtml}}.
void SetHtml(ctemplate::TemplateDictionary& dict, std::string_view name, const Html& v);

class Template {
 public:
  // Parses `text` as an HTML template named `name`. A syntax error fails
  // with a status naming the template.
  static StatusOr<std::shared_ptr<const Template>> Parse(std::string_view name,
                                                         std::string_view text);
  // A template that renders `text` escaped whatever data it is given.
  static std::shared_ptr<const Template> Fixed(std::string_view name,
                                               std::string_view prefix,
                                               std::string_view text);

  const std::string& name() const { return name_; }
  // Renders with `dict` and appends to `out`.
  Status Execute(const ctemplate::TemplateDictionary& dict, std::string& out) const;
  // Renders into a response, adding the security-signals header first.
  Status ExecuteToResponse(const ctemplate::TemplateDictionary& dict,
                           net::httpbase::ResponseWriter& w) const;

  Template(std::string name, std::string key) : name_(std::move(name)), key_(std::move(key)) {}

 private:
  std::string name_;
  std::string key_;
  std::shared_ptr<ctemplate::TemplateDictionary> fixed_;
};

}  // namespace qcm::webutil::htmltemplate

#endif  // QCM_WEBUTIL_HTMLTEMPLATE_HTMLTEMPLATE_H_

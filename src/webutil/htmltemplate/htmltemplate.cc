/*
 * Parses templates into ctemplate's process-wide cache and renders them from there. A Template
 * keeps the cache key rather than the parsed tree, so Parse has to store the body before Execute
 * can expand it. SetHtml turns a value into markup before it enters the dictionary; the template
 * must then show it through x-safehtml, or the auto-escaper would escape it a second time.
 */
#include "webutil/htmltemplate/htmltemplate.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "ctemplate/template.h"
#include "ctemplate/template_emitter.h"
#include "ctemplate/template_modifiers.h"

namespace qcm::webutil::htmltemplate {
namespace {

// Values set through SetHtml are already markup.
class SafeHtmlModifier : public ctemplate::TemplateModifier {
 public:
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(in, inlen);
  }
};

// Each Parse calls this, possibly from several threads, yet the modifier is registered once. It is
// static because ctemplate keeps the pointer.
void RegisterModifiers() {
  static std::once_flag once;
  std::call_once(once, [] {
    static SafeHtmlModifier safe;
    ctemplate::AddXssSafeModifier("x-safehtml", &safe);
  });
}

std::atomic<uint64_t> g_serial{0};

}  // namespace

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input never revisits its own output, so "<" becomes "&lt;" and not
  // "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ToHtml(const Html& v) {
  if (const auto* safe = std::get_if<SafeHtml>(&v)) return safe->html;
  return HTMLEscapeString(std::get<std::string>(v));
}

void SetHtml(ctemplate::TemplateDictionary& dict, std::string_view name, const Html& v) {
  dict.SetValue(std::string(name), ToHtml(v));
}

StatusOr<std::shared_ptr<const Template>> Template::Parse(std::string_view name,
                                                          std::string_view text) {
  RegisterModifiers();
  // Each parse gets its own cache key, so two templates of one name never
  // meet in the engine's cache.
  std::string key = absl::StrCat("qcm-template/", std::string(name), "#", g_serial.fetch_add(1));
  const std::string body = "{{%AUTOESCAPE context=\"HTML\"}}" + std::string(text);
  // Execute must pass the same strip mode, since the cache tells entries apart by key and mode
  // together.
  if (!ctemplate::StringToTemplateCache(key, body, ctemplate::DO_NOT_STRIP)) {
    return Status::New("template: " + std::string(name) + ": parse error");
  }
  return std::make_shared<const Template>(std::string(name), std::move(key));
}

std::shared_ptr<const Template> Template::Fixed(std::string_view name, std::string_view prefix,
                                                std::string_view text) {
  // The prefix becomes template source, so its markup and markers take effect; only the text goes
  // through escaping.
  auto t = Parse(name, std::string(prefix) + "{{TEXT}}");
  if (!t.ok()) return nullptr;
  // Parse hands out a pointer to const, so the dictionary is attached to a copy, which shares the
  // key and thus the cached body.
  auto out = std::make_shared<Template>(**t);
  out->fixed_ = std::make_shared<ctemplate::TemplateDictionary>(std::string(name));
  out->fixed_->SetValue("TEXT", std::string(text));
  return out;
}

Status Template::Execute(const ctemplate::TemplateDictionary& dict, std::string& out) const {
  const ctemplate::TemplateDictionary& d = fixed_ ? *fixed_ : dict;
  if (!ctemplate::ExpandTemplate(key_, ctemplate::DO_NOT_STRIP, &d, &out)) {
    return Status::New(absl::StrCat("template: ", name_, ": execution failed"));
  }
  return OkStatus();
}

Status Template::ExecuteToResponse(const ctemplate::TemplateDictionary& dict,
                                   net::httpbase::ResponseWriter& w) const {
  w.Header()[std::string(kSecuritySignalsHeader)].push_back(std::string(kSecuritySignal));
  std::string out;
  Status s = Execute(dict, out);
  w.Write(out);
  return s;
}

}  // namespace qcm::webutil::htmltemplate

/*
 * Holds the table of published variables, renders the error reply and wires the package into the
 * process. Publish writes each name to a map and a list under one writer lock; Get and All read
 * them under the reader lock, and the page handler walks the same table. RegisterMetrilo has to
 * run before the pages are served, because it declares the flags and fills the template that
 * ReplyError reads. Until then ReplyError answers with a plain-text fallback.
 */
#include "stats/io/metrilo/metrilo.h"

#include <mutex>

#include "base/exit/exit.h"
#include "base/log/log.h"
#include "server/help/help.h"
#include "stats/io/metrilo/state.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::stats::io::metrilo {
namespace internal {

// Built on first use, so a static initialiser in another file can publish before main starts.
Registry& Vars() {
  static ::qcm::util::nodestructor::NoDestructor<Registry> r;
  return *r;
}

}  // namespace internal

namespace {

namespace log = ::qcm::base::log;
namespace htmltemplate = ::qcm::webutil::htmltemplate;

constexpr std::string_view kErrorPage =
    "<!DOCTYPE html>\n<html>\n<head>\n  <title>Error</title>\n</head>\n<body>\n"
    "  <pre>{{ERROR_MESSAGE:x-safehtml}}</pre>\n</body>\n</html>";

// Null until RegisterMetrilo stores the parsed page; ReplyError checks for that.
std::shared_ptr<const htmltemplate::Template>& ErrorPage() {
  static ::qcm::util::nodestructor::NoDestructor<
      std::shared_ptr<const htmltemplate::Template>>
      t;
  return *t;
}

// Walks the text one encoded character at a time: the lead byte gives the number n of continuation
// bytes, and each of those adds six bits to cp.
bool ValidUTF8NoBOM(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Byte i + n must exist: the two bytes E2 82 announce n = 2, and 0 + 2 >= 2 rejects them.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin refuses encodings longer than needed: C0 80 decodes to 0, below 0x80. Surrogates are
    // refused, and so is 0xFEFF, which EF BB BF decodes to.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
        cp == 0xFEFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

namespace internal {

std::string BackQuote(std::string_view s) {
  bool ok = ValidUTF8NoBOM(s);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Back-quoted text has no escapes, so a back quote would end it early and a newline would
    // split the line; a tab may stay.
    if (c == '`' || c == 0x7F || (c < 0x20 && c != '\t')) ok = false;
  }
  if (ok) return "`" + std::string(s) + "`";
  return ::qcm::fmt::Quote(s);
}

void ReplyError(net::httpbase::ResponseWriter& w, std::string_view message) {
  ctemplate::TemplateDictionary dict("error");
  htmltemplate::SetHtml(dict, "ERROR_MESSAGE", std::string(message));
  std::string buf;
  const auto& page = ErrorPage();
  // The page is rendered into buf before any header is set, so a failed rendering can still become
  // a complete reply of another type.
  if (page == nullptr || !page->Execute(dict, buf).ok()) {
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
    w.Header()["X-Content-Type-Options"] = {"nosniff"};
    w.WriteHeader(500);
    w.Write("error rendering error message template\n");
    return;
  }
  w.Header()["Content-Type"] = {"text/html; charset=utf-8"};
  w.Header()["X-Content-Type-Options"] = {"nosniff"};
  w.WriteHeader(500);
  w.Write(buf);
}

}  // namespace internal

void Publish(std::string_view name, const Var* v, std::source_location where) {
  internal::Registry& r = internal::Vars();
  WriterLock l(&r.mu);
  // Checked before either insert, because emplace would keep the old map entry while the list
  // gained a second one.
  if (r.vars.contains(name)) {
    log::FatalDepth(log::CallSite(where),
                    "Reuse of metrilo name:", std::string(name));
  }
  r.vars.emplace(std::string(name), v);
  r.list.push_back(KeyValue{std::string(name), v});
}

const Var* Get(std::string_view name) {
  internal::Registry& r = internal::Vars();
  ReaderLock l(&r.mu);
  auto it = r.vars.find(name);
  return it == r.vars.end() ? nullptr : it->second;
}

std::vector<KeyValue> All() {
  internal::Registry& r = internal::Vars();
  ReaderLock l(&r.mu);
  // Copies the entries, so callers iterate without the lock; the variables themselves are not
  // copied.
  return r.list;
}

void RegisterMetrilo() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pointers in Flags are null until they are declared, so this precedes the handler
    // registrations.
    internal::DeclareFlags();
    (void)internal::Vars();
    auto page = htmltemplate::Template::Parse("", kErrorPage);
    if (!page.ok()) ::qcm::base::exit::Panic(page.status().Text());
    // Stored before the handlers are added, since ReplyError reads it without a lock.
    ErrorPage() = *std::move(page);
    auto& mux = net::httpbase::DefaultServeMux();
    namespace help = ::qcm::server::help;
    mux.Handle("/grobelz", &GrobelzHandler);
    help::Add("/grobelz",
              std::string("prints this server's commandline flags."));
    help::Add("/grobelz?flag=logtostderr",
              std::string("prints the value of the \"logtostderr\" flag."));
    help::Add("/grobelz?flag=foo&value=bar",
              std::string("sets the value of the \"foo\" flag to \"bar\"."));
    mux.Handle("/metrilo", &Handler);
    help::Add("/metrilo",
              std::string("prints exported variables in HTML format."));
    help::Add(
        "/metrilo?output=text",
        std::string("prints exported variables in Pleswick-readable format."));
    help::Add("/metrilo?output=html",
              std::string("prints exported variables in HTML format."));
    help::Add("/metrilo?output=htmldoc",
              std::string(
                  "prints exported variables in HTML format with docstrings."));
    help::Add(
        "/metrilo?var=uptime-in-ms",
        std::string("prints the value of the \"uptime-in-ms\" variable."));
    help::Add("/metrilo?varregexp=rpc-.*",
              std::string(
                  "prints the value of all variables that match \"rpc-.*\"."));
    help::Add("/metrilo?flag=logtostderr",
              std::string("prints the value of the \"logtostderr\" flag."));
    help::Add("/metrilo?flag=foo&value=bar",
              std::string("sets the value of the \"foo\" flag to \"bar\"."));
  });
}

}  // namespace qcm::stats::io::metrilo

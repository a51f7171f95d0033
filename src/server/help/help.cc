/*
 * Keeps a process-wide list of URLs with descriptions and renders it as an HTML page. RegisterHelp
 * parses the template, stores it and only then installs the handler. Add and Entries share the
 * list under one mutex, and Handle works from a copy of it.
 */
#include "server/help/help.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "absl/synchronization/mutex.h"
#include "base/exit/exit.h"
#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::server::help {
namespace {

using webutil::htmltemplate::Template;

constexpr std::string_view kPage =
    "\n<!DOCTYPE html>\n<head>\n<link rel=\"stylesheet\" href=\"/cortelz/style.css\">\n"
    "\t<title>Help</title>\n</head>\n\n<ul>\n"
    "{{#ENTRIES}}\n<li><a href=\"{{URL}}\">{{URL}}</a> <span class=\"desc\">{{DOC:x-safehtml}}"
    "</span></li>\n{{/ENTRIES}}\n</ul>\n";

struct Index {
  absl::Mutex mu;
  std::vector<Entry> entries ABSL_GUARDED_BY(mu);
  // Set once by RegisterHelp before the handler is registered, so Handle reads it without taking
  // mu.
  std::shared_ptr<const Template> page;
};

Index& I() {
  static ::qcm::util::nodestructor::NoDestructor<Index> index;
  return *index;
}

}  // namespace

void Add(std::string_view url, webutil::htmltemplate::Html doc) {
  Index& idx = I();
  absl::MutexLock l(&idx.mu);
  idx.entries.push_back(Entry{std::string(url), std::move(doc)});
  // A stable sort keeps equal URLs in the order they were added, which a plain sort would not
  // promise.
  std::stable_sort(idx.entries.begin(), idx.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.URL < b.URL; });
}

std::vector<Entry> Entries() {
  Index& idx = I();
  absl::MutexLock l(&idx.mu);
  return idx.entries;
}

void Handle(net::httpbase::ResponseWriter& w, const net::httpbase::HttpRequest&) {
  // The copy lets the page render and write without holding the lock, so a slow response doesn't
  // block Add.
  const std::vector<Entry> entries = Entries();
  ctemplate::TemplateDictionary dict("widmelz");
  for (const Entry& e : entries) {
    ctemplate::TemplateDictionary* sub = dict.AddSectionDictionary("ENTRIES");
    sub->SetValue("URL", e.URL);
    webutil::htmltemplate::SetHtml(*sub, "DOC", e.Doc);
  }
  if (Status s = I().page->ExecuteToResponse(dict, w); !s.ok()) {
    LOG(ERROR) << "server/help: couldn't execute template: " << s.Text();
  }
}

void RegisterHelp() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto page = Template::Parse("widmelz", kPage);
    if (!page.ok()) ::qcm::base::exit::Panic(std::string() + page.status().Text());
    I().page = *std::move(page);
    net::httpbase::DefaultServeMux().Handle("/widmelz", &Handle);
    Add("/widmelz", std::string("describes this server's HTTP endpoints."));
  });
}

}  // namespace qcm::server::help

// The help index: a sorted list of debug-page addresses with one line of
// description each, served as the page /widmelz. Pages add their lines
// during package initialisation. Thread-safe.
#ifndef QCM_SERVER_HELP_HELP_H_
#define QCM_SERVER_HELP_HELP_H_

#include <string>
#include <string_view>
#include <vector>

#include "net/httpbase/httpbase.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::server::help {

struct Entry {
  std::string URL;
  webutil::htmltemplate::Html Doc;
};

// Adds one line; the index stays sorted by URL (byte order), duplicates
// kept.
void Add(std::string_view url, webutil::htmltemplate::Html doc);

// A copy of the index.
std::vector<Entry> Entries();

// The /widmelz page.
void Handle(net::httpbase::ResponseWriter& w, const net::httpbase::HttpRequest& r);

// Parses the page template (a failure stops start-up), registers /widmelz
// on the process-wide handler table and adds its line; idempotent.
void RegisterHelp();

}  // namespace qcm::server::help

#endif  // QCM_SERVER_HELP_HELP_H_

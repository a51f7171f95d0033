/*
 * Keeps the first cancellation of a call, renders the link to its request-log entry and splits its
 * remote address. A link is made by parsing a template and filling in id and title; a failure in
 * either step is logged and ends in the same fixed text. The cancel status has its own mutex, so
 * it can be used without the call's.
 */
#include "net/rpc/call.h"

#include <string>

#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

namespace htmltemplate = ::qcm::webutil::htmltemplate;

Call::~Call() {
  // Packets of events nobody popped go back to the pools.
  clearEventQueue(event_queue.get());
}

bool cancelStatusHolder::setFirst(Status s) {
  ::qcm::MutexLock l(&mu_);
  if (set_) return false;
  // A flag of its own, because the status alone cannot tell "none kept" from a kept OK.
  set_ = true;
  status_ = std::move(s);
  return true;
}

Status cancelStatusHolder::get() const {
  ::qcm::MutexLock l(&mu_);
  return status_;
}

namespace {

constexpr std::string_view kCallLinkTemplate =
    "<a href=\"/dolmarz?rid={{ID}}&exp=1\">{{TITLE}}</a>";

StatusOr<std::shared_ptr<const htmltemplate::Template>> ParseLink(std::string_view text) {
  return htmltemplate::Template::Parse("callLink", text);
}

htmltemplate::SafeHtml Render(const StatusOr<std::shared_ptr<const htmltemplate::Template>>& t,
                              const callLink& link) {
  Status err;
  if (!t.ok()) {
    err = t.status();
  } else {
    ctemplate::TemplateDictionary dict("callLink");
    dict.SetValue("ID", std::to_string(link.ID));
    dict.SetValue("TITLE", link.Title);
    std::string out;
    err = (*t)->Execute(dict, out);
    if (err.ok()) return htmltemplate::SafeHtml{std::move(out)};
  }
  ::qcm::base::log::Errorf("error rendering callLink HTML: %v", err);
  return htmltemplate::SafeHtml{internal::callLinkErrorHTML()};
}

}  // namespace

htmltemplate::SafeHtml callLink::HTML() const {
  // Parsed on first use and kept for good, a failed parse included.
  static ::qcm::util::nodestructor::NoDestructor<
      StatusOr<std::shared_ptr<const htmltemplate::Template>>>
      tmpl(ParseLink(kCallLinkTemplate));
  return Render(*tmpl, *this);
}

namespace internal {

std::string callLinkErrorHTML() {
  return htmltemplate::HTMLEscapeString("error in net/rpc.callLink.HTML");
}

htmltemplate::SafeHtml RenderCallLink(const callLink& link, std::string_view text) {
  return Render(ParseLink(text), link);
}

}  // namespace internal

remoteHostPort splitRemoteAddr(std::string_view addr) {
  // The parts are views into `addr` and are valid only while its text lives.
  remoteHostPort r{addr, {}, false};
  // "[::1]:80" splits into "[::1]" and "80".
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    r.host = addr.substr(0, colon);
    r.port = addr.substr(colon + 1);
    r.hasPort = true;
  }
  // The size check keeps front() and back() off an empty host, as in ":80".
  if (r.host.size() >= 2 && r.host.front() == '[' && r.host.back() == ']') {
    r.host = r.host.substr(1, r.host.size() - 2);
  }
  return r;
}

}  // namespace qcm::net::rpc

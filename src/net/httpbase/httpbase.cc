/*
 * Builds parsed requests from raw parts and routes them to handlers by path. Make splits the
 * target, decodes path and query, and merges a url-encoded body into Form, with ParseQuery and
 * Unescape doing the decoding. ServeMux then matches the decoded Path against its patterns, and
 * the chosen handler fills a buffered ResponseWriter. Pages must be registered on a mux before a
 * request can reach them; RegisterHttpbase does so on the process-wide one.
 */
#include "net/httpbase/httpbase.h"

#include <algorithm>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "base/exit/exit.h"
#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::httpbase {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // No hex digit has a negative value, so callers test the sign.
  return -1;
}

// Percent-decodes `s`; in form text '+' is a space.
StatusOr<std::string> Unescape(std::string_view s, bool form = true) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && form) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text. For "%4", i is 0 and 0 + 2 >= 2, so the error quotes
      // the remaining "%4".
      if (i + 2 >= s.size()) {
        return Status::New("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      }
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return Status::New("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // "%61" gives 6 * 16 + 1 = 97, the letter 'a'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits, so decoded output is not decoded again: "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Bad pairs are skipped rather than ending the loop, and the first error is returned at the end.
// "a=%zz&b=2" reports "%zz" yet still puts b=2 in `out`.
Status ParseQuery(std::string_view text, Values& out) {
  Status first;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would never end.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Only the first '=' splits, so "a=b=c" has the value "b=c"; a pair without one, such as
    // "flag", gets an empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoding comes after the split, so an escaped "%26" or "%3D" stays part of the key or value.
    auto k = Unescape(key);
    auto v = Unescape(value);
    if (!k.ok() || !v.ok()) {
      if (first.ok()) first = !k.ok() ? k.status() : v.status();
      continue;
    }
    out[*std::move(k)].push_back(*std::move(v));
  }
  return first;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is raised only after a hyphen; all others are lowered, so "CONTENT-type"
    // becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

std::string HttpRequest::FormValue(std::string_view key) const {
  auto it = Form.find(std::string(key));
  // An absent key and a key with an empty first value both give "", so a caller that must tell
  // them apart has to look in Form.
  return it == Form.end() || it->second.empty() ? "" : it->second.front();
}

StatusOr<HttpRequest> HttpRequest::Make(std::string_view method,
                                        std::string_view target,
                                        const Values& header,
                                        std::string_view body,
                                        std::string_view remote_addr) {
  if (target.empty() || target.front() != '/') {
    return Status::New("invalid request target \"" + std::string(target) + "\"");
  }
  HttpRequest r;
  r.Method = std::string(method);
  r.URL = std::string(target);
  r.RemoteAddr = std::string(remote_addr);
  r.Body = std::string(body);
  for (const auto& [k, v] : header) {
    // Names that differ only by case fall together here, and their values are joined into one
    // list.
    auto& dst = r.Header[CanonicalHeaderKey(k)];
    dst.insert(dst.end(), v.begin(), v.end());
  }
  std::string_view path = target, query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // The '?' was found before decoding, so an escaped "%3F" stays in the path. In a path '+' is an
  // ordinary character.
  auto p = Unescape(path, /*form=*/false);
  if (!p.ok()) return p.status();
  r.Path = *std::move(p);
  r.RawQuery = std::string(query);
  // Although ParseQuery keeps the good pairs, one bad escape fails the whole request.
  if (Status s = ParseQuery(query, r.Query); !s.ok()) return s;
  r.Form = r.Query;
  auto ct = r.Header.find("Content-Type");
  // Only the first Content-Type value counts. The prefix test lets parameters such as ";
  // charset=utf-8" follow, but it is case-sensitive.
  if ((r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") &&
      ct != r.Header.end() && !ct->second.empty() &&
      ct->second.front().starts_with("application/x-www-form-urlencoded")) {
    Values form;
    if (Status s = ParseQuery(body, form); !s.ok()) return s;
    for (auto& [k, v] : form) {
      // Body values go behind those of the query, so FormValue prefers the query: "?a=1" with the
      // body "a=2" gives {"1", "2"} and "1".
      auto& dst = r.Form[k];
      dst.insert(dst.end(), v.begin(), v.end());
    }
  }
  return r;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  // Zero means that no status is set yet. The first write settles on 200, so a WriteHeader after
  // it has no effect.
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  // ServeHTTP relies on this check: it calls back() on each pattern, which an empty string does
  // not allow.
  if (pattern.empty()) ::qcm::base::exit::Panic(std::string() + "http: invalid pattern");
  if (!handler) ::qcm::base::exit::Panic(std::string() + "http: nil handler");
  absl::MutexLock l(&mu_);
  if (!handlers_.emplace(std::string(pattern), std::move(handler)).second) {
    ::qcm::base::exit::Panic(std::string() + "http: multiple registrations for " + std::string(pattern));
  }
}

void ServeMux::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  // The handler is copied under the lock and called after its release, so a handler may itself
  // call the mux, whose mutex is not reentrant.
  Handler h;
  {
    absl::MutexLock l(&mu_);
    size_t best = 0;
    for (const auto& [pattern, handler] : handlers_) {
      // "/t/" matches "/t/x" but not "/t". "/t/deep/y" matches both "/t/" and "/t/deep/", and the
      // longer one wins. Two different patterns of equal length cannot both match.
      const bool match = pattern.back() == '/' ? r.Path.starts_with(pattern)
                                               : r.Path == pattern;
      if (match && pattern.size() > best) {
        best = pattern.size();
        h = handler;
      }
    }
  }
  if (!h) {
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
    w.Header()["X-Content-Type-Options"] = {"nosniff"};
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  h(w, r);
}

std::vector<std::string> ServeMux::Patterns() const {
  absl::MutexLock l(&mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

ServeMux& DefaultServeMux() {
  static ::qcm::util::nodestructor::NoDestructor<ServeMux> mux;
  return *mux;
}

void RegisterHttpbase() {
  static std::once_flag once;
  // Handle panics on a repeated pattern, so a second run of this body would stop the process.
  std::call_once(once, [] {
    // The platform's own request-tracing pages; this program keeps no such
    // traces, so they only say so.
    for (const char* p : {"/debug/requests", "/debug/events"}) {
      // Capturing the pointer by value is enough, because it points to a string literal that
      // outlives the handler.
      DefaultServeMux().Handle(p, [p](ResponseWriter& w, const HttpRequest&) {
        w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
        w.Write(absl::StrCat(p, ": no traces are kept by this program\n"));
      });
    }
  });
}

}  // namespace qcm::net::httpbase

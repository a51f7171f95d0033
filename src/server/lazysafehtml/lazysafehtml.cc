/*
 * Wraps a template builder in a getter guarded by a once_flag, so that concurrent first callers
 * wait for one parse and then share its result. A failed parse is stored like a good one and isn't
 * retried.
 */
#include "server/lazysafehtml/lazysafehtml.h"

#include <cstdlib>
#include <mutex>

#include "base/exit/exit.h"
#include "base/log/log.h"

namespace qcm::server::lazysafehtml {
namespace {

struct Lazy {
  std::once_flag once;
  TemplatePtr slot;
};

}  // namespace

TemplatePtr ErrorTemplate(const Status& err) {
  auto t = webutil::htmltemplate::Template::Fixed("error", "Template parse error: ", err.Text());
  if (t == nullptr) {
    ::qcm::base::exit::Panic(std::string() + "Error constructing error template (\"template: error: parse error\") "
                  "following primary parse error: " + err.Text());
  }
  return t;
}

Getter InternalTemplate(Builder builder) {
  // Shared, so copies of the getter use the same flag and slot.
  auto lazy = std::make_shared<Lazy>();
  if (std::getenv("TEST_SRCDIR") != nullptr) {
    // Uses up the once_flag, so the getter below returns this template without running the builder
    // again.
    std::call_once(lazy->once, [&] {
      auto t = builder();
      if (!t.ok()) ::qcm::base::exit::Panic(std::string() + t.status().Text());
      lazy->slot = *std::move(t);
    });
  }
  return [lazy, builder = std::move(builder)] {
    std::call_once(lazy->once, [&] {
      auto t = builder();
      lazy->slot = t.ok() ? *std::move(t) : ErrorTemplate(t.status());
    });
    return lazy->slot;
  };
}

}  // namespace qcm::server::lazysafehtml

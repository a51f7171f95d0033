// Templates parsed on first use. `InternalTemplate` turns a builder into a
// getter that runs the builder at most once in the process; a builder error
// becomes a template that renders "Template parse error: " and the error.
// Under TEST_SRCDIR the builder runs at once and an error stops start-up, so
// a broken template is noticed before any page is served.
//
// Getters are safe to call from any task.
#ifndef QCM_SERVER_LAZYSAFEHTML_LAZYSAFEHTML_H_
#define QCM_SERVER_LAZYSAFEHTML_LAZYSAFEHTML_H_

#include <functional>
#include <memory>

#include "util/task/status/status.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::server::lazysafehtml {

using TemplatePtr = std::shared_ptr<const webutil::htmltemplate::Template>;
using Builder = std::function<StatusOr<TemplatePtr>()>;
using Getter = std::function<TemplatePtr()>;

Getter InternalTemplate(Builder builder);

// The template shown in place of one that failed to parse.
TemplatePtr ErrorTemplate(const Status& err);

}  // namespace qcm::server::lazysafehtml

#endif  // QCM_SERVER_LAZYSAFEHTML_LAZYSAFEHTML_H_

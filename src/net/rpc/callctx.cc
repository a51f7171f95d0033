/*
 * Answers a call's context lookups in a fixed order: keys bound to the call itself, then the
 * per-context cache, then a registered extractor, then the parent, whose answer is cached even
 * when it is null. Finishing stores a status once under the lock and closes Done only afterwards,
 * so a task woken by Done finds Err already set. The registration functions fill two process-wide
 * maps; lookups read one and the import into a new call walks the other. The call is held weakly,
 * so code here locks that pointer before it touches the call.
 */
#include "net/rpc/callctx.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log/log.h"
#include "net/rpc/call.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "rezadudiz/tracing/trace/span.h"
#include "stats/tallix/tallix/tallix.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {
namespace {

namespace log = ::qcm::base::log;
namespace st = ::qcm::util::task::status;
namespace rs = ::qcm::net::rpc::rpcstatus;
using Key = context::contextkey::Key;

constexpr Key kInboundCallKey("rpc.InboundCall");

// Entries are found by the address of the Key, not its text: two Key objects with the same name
// are two entries, so registration and lookup must use the same object.
template <typename Fn>
struct registry {
  ::qcm::RWMutex mu;
  std::map<const Key*, Fn> fns ABSL_GUARDED_BY(mu);
};

registry<valueExtractor>& extractors() {
  // Built on first use, so registration from another file's static initializer works in whatever
  // order those run, and never destroyed, so a lookup during process exit still finds the map.
  static ::qcm::util::nodestructor::NoDestructor<registry<valueExtractor>> r;
  return *r;
}

registry<valueImporter>& importers() {
  static ::qcm::util::nodestructor::NoDestructor<registry<valueImporter>> r;
  return *r;
}

std::atomic<bool> g_wrap_call_errors{false};

}  // namespace

const Key& InboundCallKey() { return kInboundCallKey; }

void RegisterValueExtractor(const Key* key, valueExtractor fn) {
  auto& r = extractors();
  ::qcm::WriterLock lock(&r.mu);
  r.fns[key] = std::move(fn);
}

void RegisterValueImporter(const Key* key, valueImporter fn) {
  auto& r = importers();
  ::qcm::WriterLock lock(&r.mu);
  r.fns[key] = std::move(fn);
}

void SetWrapCallErrors(bool on) {
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  g_wrap_call_errors.store(on, std::memory_order_relaxed);
}
bool WrapCallErrors() {
  return g_wrap_call_errors.load(std::memory_order_relaxed);
}

callContext::callContext(const std::shared_ptr<Call>& call,
                         context::Context parent,
                         std::optional<context::Time> deadline)
    : call_(call),
      parent_(std::move(parent)),
      deadline_(deadline),
      callValue_(call.get()),
      spanValue_(call ? &call->span
                      : static_cast<::qcm::rezadudiz::tracing::trace::Span*>(
                            nullptr)) {}

std::shared_ptr<callContext> newCallContext(
    const std::shared_ptr<Call>& call, context::Context parent,
    std::optional<context::Time> deadline) {
  return std::make_shared<callContext>(call, std::move(parent), deadline);
}

std::string callContext::callString() const {
  std::shared_ptr<Call> c = call_.lock();
  return c ? c->String() : "rpc.Call(gone)";
}

Status callContext::Err() const {
  ::qcm::ReaderLock lock(&mu_);
  if (!st_.has_value()) return OkStatus();
  if (rs::IsCode(*st_, rs::kDeadlineExceeded))
    return context::DeadlineExceeded();
  return context::Canceled();
}

std::optional<Status> callContext::finishStatus() const {
  ::qcm::ReaderLock lock(&mu_);
  return st_;
}

const std::any* callContext::Value(const Key* key) const {
  // These keys never fall through to the parent. A call without a tag handle answers null even if
  // its parent has one, so a nested call cannot pass off its caller's span or tags as its own.
  if (key == &kInboundCallKey ||
      key == &::qcm::rezadudiz::tracing::trace::SpanKey() ||
      key == &::qcm::stats::tallix::tallix::TallixKey()) {
    std::shared_ptr<Call> c = call_.lock();
    if (c == nullptr) return nullptr;
    if (key == &kInboundCallKey) return &callValue_;
    if (key != &::qcm::stats::tallix::tallix::TallixKey()) return &spanValue_;
    if (c->tallix == nullptr) return nullptr;
    // The handle is set while the call is set up; a new one gets a new
    // stored value so that earlier answers stay valid.
    ::qcm::WriterLock lock(&mu_);
    if (tallixValue_ == nullptr ||
        std::any_cast<const ::qcm::stats::tallix::tallix::Handle*>(
            *tallixValue_) != c->tallix) {
      tallixValue_ = &owned_.emplace_back(c->tallix);
    }
    return tallixValue_;
  }

  {
    ::qcm::ReaderLock lock(&mu_);
    // A hit may hold null, which means the parent was asked before and has no such value; that is
    // an answer, not a miss.
    if (auto it = values_.find(key); it != values_.end()) return it->second;
  }

  valueExtractor extractor;
  {
    auto& r = extractors();
    ::qcm::ReaderLock lock(&r.mu);
    // The function is copied out so that the registry lock is released before it runs.
    if (auto it = r.fns.find(key); it != r.fns.end()) extractor = it->second;
  }
  if (extractor) {
    std::shared_ptr<Call> c = call_.lock();
    if (c == nullptr) return nullptr;
    ::qcm::WriterLock lock(&mu_);
    // Two tasks can both miss in the first check. The second to get the write lock finds the
    // stored value here, which keeps the extractor to one run per context.
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    if (auto lg = log::V(2)) {
      lg.InfoContextf(this, "%v: extracting %s for context", c->String(), key->String());
    }
    const std::any* v = &owned_.emplace_back(extractor(*c));
    values_[key] = v;
    return v;
  }

  if (parent_.impl() == nullptr) return nullptr;
  // The parent is asked with the lock released, so two tasks may both get here; the first answer
  // stored is the one both return.
  const std::any* v = parent_.Value(key);
  ::qcm::WriterLock lock(&mu_);
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  values_[key] = v;
  return v;
}

std::string callContext::String() const {
  if (!deadline_.has_value()) return "rpc.callContext(no deadline)";
  const absl::Time d = absl::FromChrono(*deadline_);
  return fmt::Sprintf("rpc.callContext(%s [%s])",
                      absl::FormatTime(d, absl::UTCTimeZone()),
                      absl::FormatDuration(d - absl::Now()));
}

void callContext::finish(const Status& status) {
  {
    ::qcm::WriterLock lock(&mu_);
    // Returning here also skips the Close below, so Done is closed by the first finish alone.
    if (st_.has_value()) return;
    if (auto lg = log::V(2)) {
      lg.InfoContextf(this, "%v: callContext.finish(%q)", callString(), st::String(status));
    }
    st_ = status.ok() ? rs::NewStatus(rs::RPCSpace(), rs::kCancelled, "")
                      : status;
  }
  // Closed after the lock is released: functions waiting on Done run here
  // and may read Err.
  done_->Close();
}

std::string callError::Text() const {
  return fmt::Sprintf("/%s.%s: %v", service_, method_, status_);
}

bool callError::IsTarget(const Status& target) const {
  return st::ErrorIs(status_, target);
}

Status copyContextValuesIntoCall(const context::Context& ctx, Call& call) {
  if (ctx.impl() == nullptr) return OkStatus();
  auto& r = importers();
  ::qcm::ReaderLock lock(&r.mu);
  // The map is ordered by key address, which has no useful meaning, so one importer must not rely
  // on another having run. Values imported before an error stay in the call.
  for (const auto& [key, importer] : r.fns) {
    const std::any* v = ctx.Value(key);
    if (v == nullptr || !v->has_value()) continue;
    if (auto lg = log::V(2)) {
      lg.InfoContextf(ctx.impl().get(), "%v: adding %s from context", call.String(),
                      key->String());
    }
    if (Status err = importer(call, *v); !err.ok()) return err;
  }
  return OkStatus();
}

}  // namespace qcm::net::rpc

#include "context/context.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "util/nodestructor/no_destructor.h"
#include "util/time/timer/timer.h"

namespace qcm::context {
namespace {

using ::qcm::util::time::timer::Timer;

// A child that adds one value; everything else comes from the parent.
class ValueCtx : public ContextImpl {
 public:
  ValueCtx(Context parent, const contextkey::Key* key, std::any value)
      : parent_(std::move(parent)), key_(key), value_(std::move(value)) {}

  std::optional<Time> Deadline() const override { return parent_.Deadline(); }
  std::shared_ptr<Signal> Done() const override { return parent_.Done(); }
  Status Err() const override { return parent_.Err(); }
  const std::any* Value(const contextkey::Key* key) const override {
    return key == key_ ? &value_ : parent_.Value(key);
  }
  std::string String() const override {
    return parent_.String() + ".WithValue(" + key_->String() + ")";
  }

 private:
  const Context parent_;
  const contextkey::Key* const key_;
  const std::any value_;
};

// A child with its own done signal, ended by its cancel function, by its
// parent becoming done (through a function registered on the parent's
// signal) or by its deadline timer.
class CancelCtx : public ContextImpl,
                  public std::enable_shared_from_this<CancelCtx> {
 public:
  CancelCtx(Context parent, std::optional<Time> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  ~CancelCtx() override {
    // Reached only when nobody can cancel any more; free the registration
    // and the timer, which hold no strong reference to this context.
    std::lock_guard lock(mu_);
    if (parent_done_ && parent_reg_) parent_done_->Unregister(*parent_reg_);
    if (timer_) timer_->Stop();
  }

  // Links the child to its parent and arms the deadline. Separate from the
  // constructor because the registrations need a weak reference to this.
  void Start() {
    std::weak_ptr<CancelCtx> weak = weak_from_this();
    std::shared_ptr<Signal> pd = parent_.Done();
    if (pd != nullptr) {
      std::optional<uint64_t> reg = pd->Register([weak] {
        if (auto c = weak.lock()) c->Cancel(c->parent_.Err());
      });
      if (!reg) {
        Cancel(parent_.Err());
        return;
      }
      std::lock_guard lock(mu_);
      parent_done_ = std::move(pd);
      parent_reg_ = reg;
    }
    if (deadline_) {
      const Time now = std::chrono::system_clock::now();
      if (*deadline_ <= now) {  // compared first: the difference could overflow
        Cancel(DeadlineExceeded());
        return;
      }
      const Duration left = *deadline_ - now;
      std::unique_ptr<Timer> t = Timer::AfterFunc(left, [weak] {
        if (auto c = weak.lock()) c->Cancel(DeadlineExceeded());
      });
      std::lock_guard lock(mu_);
      if (err_.ok()) {
        timer_ = std::move(t);
      } else {
        t->Stop();  // cancelled meanwhile
      }
    }
  }

  // Ends the context with `err` unless it already ended.
  void Cancel(Status err) {
    std::shared_ptr<Signal> pd;
    std::optional<uint64_t> reg;
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lock(mu_);
      if (!err_.ok()) return;
      err_ = err.ok() ? Canceled() : std::move(err);
      pd = std::move(parent_done_);
      reg = parent_reg_;
      t = std::move(timer_);
    }
    done_->Close();  // after err_ is set: children read it in their Cancel
    if (pd && reg) pd->Unregister(*reg);
    if (t) t->Stop();
  }

  std::optional<Time> Deadline() const override {
    return deadline_ ? deadline_ : parent_.Deadline();
  }
  std::shared_ptr<Signal> Done() const override { return done_; }
  Status Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  const std::any* Value(const contextkey::Key* key) const override {
    return parent_.Value(key);
  }
  std::string String() const override {
    if (!deadline_) return parent_.String() + ".WithCancel";
    char buf[64];
    const double secs =
        std::chrono::duration<double>(deadline_->time_since_epoch()).count();
    std::snprintf(buf, sizeof buf, ".WithDeadline(%.6f)", secs);
    return parent_.String() + buf;
  }

 private:
  const Context parent_;
  const std::optional<Time> deadline_;
  const std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  mutable std::mutex mu_;
  Status err_;                           // guarded by mu_
  std::shared_ptr<Signal> parent_done_;  // guarded by mu_
  std::optional<uint64_t> parent_reg_;   // guarded by mu_
  std::unique_ptr<Timer> timer_;         // guarded by mu_
};

std::pair<Context, CancelFunc> NewCancelCtx(const Context& parent,
                                            std::optional<Time> deadline) {
  auto c = std::make_shared<CancelCtx>(parent, deadline);
  c->Start();
  CancelFunc cancel = [c] { c->Cancel(Canceled()); };
  return {Context(std::move(c)), std::move(cancel)};
}

}  // namespace

const Status& Canceled() {
  static util::nodestructor::NoDestructor<Status> s(
      Status::New("context canceled"));
  return *s;
}

const Status& DeadlineExceeded() {
  static util::nodestructor::NoDestructor<Status> s(
      Status::New("context deadline exceeded"));
  return *s;
}

Context Context::WithValue(const Context& parent, const contextkey::Key* key,
                           std::any value) {
  return Context(std::make_shared<ValueCtx>(parent, key, std::move(value)));
}

std::string Context::String() const {
  return impl_ ? impl_->String() : "context.Background";
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancelCtx(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Time deadline) {
  std::optional<Time> pd = parent.Deadline();
  if (pd && *pd <= deadline) return NewCancelCtx(parent, std::nullopt);
  return NewCancelCtx(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Duration timeout) {
  // Keeps now + timeout inside the clock's range (a century at most).
  constexpr Duration kMaxTimeout = std::chrono::hours(24 * 365 * 100);
  const Time now = std::chrono::system_clock::now();
  return WithDeadline(parent, now + std::chrono::duration_cast<Time::duration>(
                                        std::min(timeout, kMaxTimeout)));
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> fn) {
  struct Shared {
    explicit Shared(std::function<void()> f) : fn(std::move(f)) {}
    std::atomic<bool> claimed{false};  // fn started, or stopped for good
    std::function<void()> fn;
    void Run() {
      if (!claimed.exchange(true)) fn();
    }
  };
  auto sh = std::make_shared<Shared>(std::move(fn));
  std::shared_ptr<Signal> done = ctx.Done();
  if (done == nullptr) {
    return [sh] { return !sh->claimed.exchange(true); };
  }
  std::optional<uint64_t> reg = done->Register([sh] { sh->Run(); });
  if (!reg) {
    // Already done: run it away from the caller, who may hold locks.
    std::shared_ptr<Timer> t =
        Timer::AfterFunc(Duration::zero(), [sh] { sh->Run(); });
    return [sh, t] {
      const bool stopped = !sh->claimed.exchange(true);
      t->Stop();
      return stopped;
    };
  }
  return [sh, done, id = *reg] {
    const bool stopped = !sh->claimed.exchange(true);
    done->Unregister(id);
    return stopped;
  };
}

}  // namespace qcm::context

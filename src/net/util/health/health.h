// The health of one thing (for the RPC client: one channel) as an error
// value, where OK means healthy, with watchers told of every change.
//
// Thread-safety: every operation of a Health takes its mutex for its whole
// run; change notifications are offered without waiting, so SetHealth never
// blocks on a slow watcher.
#ifndef QCM_NET_UTIL_HEALTH_HEALTH_H_
#define QCM_NET_UTIL_HEALTH_HEALTH_H_

#include <functional>
#include <map>
#include <mutex>

#include "util/sync/queue.h"
#include "util/task/status/status.h"

namespace qcm::net::util::health {

// What others see of a Health.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The current health: OK when healthy.
  virtual Status CurrentHealth() const = 0;
  // Registers `q` for change notifications (the value true); returns the
  // function that ends this registration. A queue may be registered several
  // times; each registration has its own end. `q` must stay alive until the
  // end has run, and the Health until every end has run.
  virtual std::function<void()> Watch(::qcm::Queue<bool>* q) = 0;
};

// A health value, healthy when made.
class Health final : public Watcher {
 public:
  Health() = default;
  Health(const Health&) = delete;  // watchers hold its address
  Health& operator=(const Health&) = delete;

  Status CurrentHealth() const override;
  std::function<void()> Watch(::qcm::Queue<bool>* q) override;

  // Records `err`. A value equal to the held one (both OK, the same error
  // record, or errors of the same kind with the same text) changes nothing
  // and notifies nobody; otherwise every registered queue is offered true,
  // and a queue with no room misses it.
  void SetHealth(Status err);

  // True while at least one registration is open.
  bool Active() const;

 private:
  void Unwatch(::qcm::Queue<bool>* q);

  mutable std::mutex mu_;
  Status err_;  // guarded by mu_
  std::map<::qcm::Queue<bool>*, int>
      watching_;  // guarded by mu_: registrations
};

}  // namespace qcm::net::util::health

#endif  // QCM_NET_UTIL_HEALTH_HEALTH_H_

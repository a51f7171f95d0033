/*
 * Keeps one status under a mutex and offers true to each registered queue when it changes.
 * watching_ counts registrations per queue, so a queue gets one offer per change however often it
 * was registered.
 */
#include "net/util/health/health.h"

#include <typeinfo>

#include "base/log/log.h"

namespace qcm::net::util::health {
namespace {

bool Equal(const Status& a, const Status& b) {
  // Settles every case with an OK side, since the rep() dereferences below need two errors.
  if (a.ok() || b.ok()) return a.ok() && b.ok();
  if (a.SameAs(b)) return true;
  const auto& ra = *a.rep();
  const auto& rb = *b.rep();
  return typeid(ra) == typeid(rb) && a.Text() == b.Text();
}

}  // namespace

Status Health::CurrentHealth() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::function<void()> Health::Watch(::qcm::Queue<bool>* q) {
  std::lock_guard lock(mu_);
  ++watching_[q];
  return [this, q] { Unwatch(q); };
}

void Health::Unwatch(::qcm::Queue<bool>* q) {
  std::lock_guard lock(mu_);
  auto it = watching_.find(q);
  if (it == watching_.end() || it->second <= 0) {
    ::qcm::base::log::Errorf("unwatch of non-watched channel");
    return;
  }
  // Erasing at zero keeps the address of a queue that may soon be gone out of the SetHealth loop.
  if (--it->second == 0) watching_.erase(it);
}

void Health::SetHealth(Status err) {
  std::lock_guard lock(mu_);
  if (Equal(err, err_)) return;
  err_ = std::move(err);
  for (const auto& [q, count] : watching_) q->TrySend(true);
}

bool Health::Active() const {
  std::lock_guard lock(mu_);
  for (const auto& [q, count] : watching_) {
    if (count > 0) return true;
  }
  return false;
}

}  // namespace qcm::net::util::health

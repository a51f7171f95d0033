/*
 * Blocking hand-over under a mutex and condition variable: push appends and notifies, pop sleeps
 * until the list has an entry. For events, clear() also closes the queue, after which a packet
 * still arriving is freed rather than queued.
 */
#include "net/rpc/eventqueue.h"

namespace qcm::net::rpc {

eventQueue::~eventQueue() {
  // Whatever was never popped still owns its packet.
  clear();
}

void eventQueue::push(std::unique_ptr<clientEvent> ev) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!broken_) {
      list_.append(std::move(ev));
      cv_.notify_one();
      return;
    }
  }
  if (ev != nullptr) pool_.msgfree(ev->read_req.msg);
}

std::unique_ptr<clientEvent> eventQueue::pop() {
  std::unique_lock<std::mutex> l(mu_);
  // Looks at the list alone, so a pop after clear() would never return: push no longer appends
  // then.
  cv_.wait(l, [this] { return !list_.empty(); });
  return list_.take();
}

void eventQueue::clear() {
  std::vector<std::unique_ptr<clientEvent>> unread;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set in the same critical section that empties the list: a racing push either lands in
    // `unread` or frees its own packet.
    broken_ = true;
    unread = list_.takeAll();
  }
  for (std::unique_ptr<clientEvent>& ev : unread) {
    if (ev != nullptr) pool_.msgfree(ev->read_req.msg);
  }
}

size_t eventQueue::storageCapacity() const {
  std::lock_guard<std::mutex> l(mu_);
  return list_.capacity();
}

size_t eventQueue::readIndex() const {
  std::lock_guard<std::mutex> l(mu_);
  return list_.readIndex();
}

void clearEventQueue(eventQueue* q) {
  if (q != nullptr) q->clear();
}

void protoMessageQueue::push(std::unique_ptr<google::protobuf::Message> m) {
  std::lock_guard<std::mutex> l(mu_);
  list_.append(std::move(m));
  cv_.notify_one();
}

std::unique_ptr<google::protobuf::Message> protoMessageQueue::pop() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return !list_.empty(); });
  return list_.take();
}

}  // namespace qcm::net::rpc

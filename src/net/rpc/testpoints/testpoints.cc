/*
 * Gives the dial test point its locked accessors, passes the server call hooks to the shared
 * set(), and holds the process-wide instance of each test point. A test stores a time-out, gate or
 * hook, and the code that reaches the step picks it up later, possibly on another task. Each
 * accessor function builds its object on first use and returns the same one from then on, so a
 * value left by one test is still there for the next.
 */
#include "net/rpc/testpoints/testpoints.h"

#include <utility>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc::testpoints {

std::chrono::nanoseconds DialTestPoint::Timeout() const {
  std::lock_guard lock(mu_);
  return handshake_timeout_;
}

void DialTestPoint::SetTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  handshake_timeout_ = timeout;
}

void DialTestPoint::StoreTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  seen_timeouts_.push_back(timeout);
}

std::vector<std::chrono::nanoseconds> DialTestPoint::SeenTimeouts() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other dials append.
  return seen_timeouts_;
}

DialTestPoint::Gate DialTestPoint::Chan() {
  std::lock_guard lock(mu_);
  // Taking the gate and clearing it is one locked step: of two dials racing here, one gets the
  // gate and the other gets null.
  return std::exchange(gate_, nullptr);
}

void DialTestPoint::SetChan(Gate gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

DialTestPoint& ClientDial() {
  static ::qcm::util::nodestructor::NoDestructor<DialTestPoint> point;
  return *point;
}

void ServerCallTestPoint::SetDeadlineWait(std::function<void()> hook) {
  set(deadline_wait_, std::move(hook));
}

void ServerCallTestPoint::SetRequestUnpacked(std::function<void()> hook) {
  set(request_unpacked_, std::move(hook));
}

void ServerCallTestPoint::SetAnswerWrite(std::function<void()> hook) {
  set(answer_write_, std::move(hook));
}

void ServerCallTestPoint::SetDuplicateAnswers(
    std::function<void(std::string_view)> hook) {
  set(duplicate_answers_, std::move(hook));
}

void ServerCallTestPoint::SetDuplicateWaits(std::function<void()> hook) {
  set(duplicate_waits_, std::move(hook));
}

void ServerCallTestPoint::SetPayloadCompressed(std::function<void()> hook) {
  set(payload_compressed_, std::move(hook));
}

ServerCallTestPoint& ServerCall() {
  static ::qcm::util::nodestructor::NoDestructor<ServerCallTestPoint> point;
  return *point;
}

TaskStartTestPoint& TaskStart() {
  static ::qcm::util::nodestructor::NoDestructor<TaskStartTestPoint> point;
  return *point;
}

}  // namespace qcm::net::rpc::testpoints

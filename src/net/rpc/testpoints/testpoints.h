// The dial test point: lets a test shorten a dial's handshake time-out and
// hold a dial before its security handshake. The server call test point:
// tells a test that a finishing server call waits for its deadline
// function, and lets it hold a server connection's reader or a call at the
// steps of duplicate suppression. The task start test point makes task
// starts fail. Nothing sets any of them outside tests.
//
// Thread-safety: every operation locks the test point's mutex.
#ifndef QCM_NET_RPC_TESTPOINTS_TESTPOINTS_H_
#define QCM_NET_RPC_TESTPOINTS_TESTPOINTS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/sync/channel.h"

namespace qcm::net::rpc::testpoints {

class DialTestPoint {
 public:
  using Gate = std::shared_ptr<::qcm::Channel<bool>>;

  // The override of the handshake time-out; zero for none.
  std::chrono::nanoseconds Timeout() const;
  void SetTimeout(std::chrono::nanoseconds timeout);
  // Records a time-out that the override replaced.
  void StoreTimeout(std::chrono::nanoseconds timeout);
  std::vector<std::chrono::nanoseconds> SeenTimeouts() const;
  // The gate set by a test, handed out once (cleared by this call); null
  // when none is set.
  Gate Chan();
  void SetChan(Gate gate);

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds handshake_timeout_{0};        // guarded by mu_
  Gate gate_;                                            // guarded by mu_
  std::vector<std::chrono::nanoseconds> seen_timeouts_;  // guarded by mu_
};

// The test point of client dials.
DialTestPoint& ClientDial();

// Each operation runs the hook a test set for it, if any, on the task that
// reached that step; each setter sets its hook (an empty function clears
// it).
class ServerCallTestPoint {
 public:
  // A finishing server call found its deadline timer's function running on
  // the timer task and waits for it to return.
  void DeadlineWait() const { run(deadline_wait_); }
  void SetDeadlineWait(std::function<void()> hook);
  // A server connection's reader unpacked a request (decoded unless it is
  // a copy of a suppressed request that is known) and hands it on next.
  void RequestUnpacked() const { run(request_unpacked_); }
  void SetRequestUnpacked(std::function<void()> hook);
  // The first execution of a suppressed request writes its response next.
  void AnswerWrite() const { run(answer_write_); }
  void SetAnswerWrite(std::function<void()> hook);
  // A copy of a suppressed request got the first execution's answer (the
  // payload bytes it sends) and builds its response next.
  void DuplicateAnswers(std::string_view answer) const {
    run(duplicate_answers_, answer);
  }
  void SetDuplicateAnswers(std::function<void(std::string_view)> hook);
  // A copy that got its answer waits for the copy answered before it on
  // its connection to be written.
  void DuplicateWaits() const { run(duplicate_waits_); }
  void SetDuplicateWaits(std::function<void()> hook);
  // A packet's payload, or an answer shared by several responses, was
  // compressed.
  void PayloadCompressed() const { run(payload_compressed_); }
  void SetPayloadCompressed(std::function<void()> hook);

 private:
  template <class... A>
  void run(const std::function<void(A...)>& hook, A... args) const {
    // Without a hook ever set (outside tests) the steps cost no lock.
    if (!armed_.load(std::memory_order_acquire)) return;
    std::function<void(A...)> h;
    {
      std::lock_guard lock(mu_);
      h = hook;
    }
    if (h) h(args...);
  }
  template <class F>
  void set(F& hook, F to) {
    std::lock_guard lock(mu_);
    if (to) armed_.store(true, std::memory_order_release);
    hook = std::move(to);
  }

  std::atomic<bool> armed_{false};  // some hook was set once
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::function<void()> deadline_wait_;
  std::function<void()> request_unpacked_;
  std::function<void()> answer_write_;
  std::function<void(std::string_view)> duplicate_answers_;
  std::function<void()> duplicate_waits_;
  std::function<void()> payload_compressed_;
};

// The test point of server calls.
ServerCallTestPoint& ServerCall();

// Makes the RPC code's next task starts fail as if the system refused a
// thread (a process or task limit reached).
class TaskStartTestPoint {
 public:
  // After the next `after` task starts, the `n` ones that follow fail; 0
  // lets them all start again.
  void FailNext(int n, int after = 0) {
    std::lock_guard lock(mu_);
    refuse_ = n;
    after_ = after;
    armed_.store(n > 0, std::memory_order_release);
  }
  // Whether this start is to fail (counts it).
  bool Refuse() {
    // Without a failure ever asked for (outside tests) a start costs no lock.
    if (!armed_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    if (after_ > 0) {
      --after_;
      return false;
    }
    if (refuse_ == 0) return false;
    --refuse_;
    return true;
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mu_;
  int refuse_ = 0;  // guarded by mu_
  int after_ = 0;   // guarded by mu_
};

// The test point of task starts.
TaskStartTestPoint& TaskStart();

}  // namespace qcm::net::rpc::testpoints

#endif  // QCM_NET_RPC_TESTPOINTS_TESTPOINTS_H_

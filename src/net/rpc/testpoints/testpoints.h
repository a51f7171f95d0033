// The dial test point: lets a test shorten a dial's handshake time-out and
// hold a dial before its security handshake. The server call test point:
// tells a test that a finishing server call waits for its deadline
// function. Nothing sets any of them outside tests.
//
// Thread-safety: every operation locks the test point's mutex.
#ifndef QCM_NET_RPC_TESTPOINTS_TESTPOINTS_H_
#define QCM_NET_RPC_TESTPOINTS_TESTPOINTS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

class ServerCallTestPoint {
 public:
  // Runs the hook a test set, if any: a finishing server call found its
  // deadline timer's function running on the timer task and waits for it
  // to return.
  void DeadlineWait() const;
  // Sets the hook (an empty function clears it).
  void SetDeadlineWait(std::function<void()> hook);

 private:
  mutable std::mutex mu_;
  std::function<void()> deadline_wait_;  // guarded by mu_
};

// The test point of server calls.
ServerCallTestPoint& ServerCall();

}  // namespace qcm::net::rpc::testpoints

#endif  // QCM_NET_RPC_TESTPOINTS_TESTPOINTS_H_

// TaskGroup: runs tasks on threads of their own and reports the first error.
//
// Go(fn) starts fn (returning Status) on a new std::jthread, passing it the
// group's stop token; Wait() joins every task and returns the first non-OK
// status any of them returned, after requesting stop for the others. The
// destructor requests stop and joins, so a group never outlives its tasks.
// Go and Wait are called by the owning task only.
#ifndef QCM_UTIL_SYNC_TASK_GROUP_H_
#define QCM_UTIL_SYNC_TASK_GROUP_H_

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "util/task/status/status.h"

namespace qcm {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    stop_.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  void Go(std::function<Status(std::stop_token)> fn) {
    threads_.emplace_back([this, fn = std::move(fn)] {
      Status s = fn(stop_.get_token());
      if (!s.ok()) {
        std::lock_guard lock(mu_);
        if (first_.ok()) first_ = s;
        stop_.request_stop();
      }
    });
  }

  // Joins every task; returns the first error (OK when none failed).
  Status Wait() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mu_);
    return first_;
  }

  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  Status first_;
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_TASK_GROUP_H_

// The two small blocking queues of a client call: `eventQueue` carries the
// call's events (responses, connection errors, resends, cancels) to the
// task that runs the call, and `protoMessageQueue` the decoded responses of
// a legacy-streaming call to the task that hands them to the caller.
//
// `push` never blocks; `pop` waits until an entry is there. A queue that is
// drained regularly keeps reusing one storage: taking the last entry resets
// it, and a push into full storage first moves the unread entries to the
// front before it grows.
//
// Thread-safety: any thread may push; one thread pops.
#ifndef QCM_NET_RPC_EVENTQUEUE_H_
#define QCM_NET_RPC_EVENTQUEUE_H_

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "google/protobuf/message.h"
#include "net/rpc/message.h"
#include "net/rpc/rpc.pb.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

class netAddrConn;

// What a client call's event means.
enum class clientEventKind : int {
  kResponse = 1,   // a response the connection reader read for the call
  kConnError = 2,  // the connection closed, or a send attempt failed
  kResend = 3,     // the resend timer fired
  kCancel = 4,     // cancelRequest
};

// One event of a client call. A response event owns its packet buffer
// (`read_req.msg`) until the call frees it.
struct clientEvent {
  clientEventKind kind = clientEventKind::kResponse;
  readRPCReq read_req;
  ::RPC_Response resp;
  Status err;
  std::shared_ptr<netAddrConn> nc;
  Status status;
};

namespace internal {

// The entry list shared by both queues: unread entries are list_[read_,
// size). Not locked itself.
template <typename T>
class EntryList {
 public:
  void append(T x) {
    if (list_.size() == list_.capacity() && read_ > 0) {
      // Give up the consumed front rather than grow.
      std::move(list_.begin() + read_, list_.end(), list_.begin());
      list_.resize(list_.size() - read_);
      read_ = 0;
    }
    // A full list without a consumed front grows; the unread entries move
    // to the front of the larger storage.
    list_.push_back(std::move(x));
  }
  bool empty() const { return read_ == list_.size(); }
  size_t size() const { return list_.size() - read_; }
  T take() {
    T x = std::move(list_[read_]);
    list_[read_] = T();
    if (++read_ == list_.size()) {
      list_.clear();  // keeps the storage
      read_ = 0;
    }
    return x;
  }
  // Moves the unread entries out and drops the storage.
  std::vector<T> takeAll() {
    std::vector<T> out;
    out.reserve(list_.size() - read_);
    for (size_t i = read_; i < list_.size(); ++i) out.push_back(std::move(list_[i]));
    std::vector<T>().swap(list_);
    read_ = 0;
    return out;
  }
  size_t capacity() const { return list_.capacity(); }
  size_t readIndex() const { return read_; }

 private:
  std::vector<T> list_;
  size_t read_ = 0;
};

}  // namespace internal

// The events of one client call.
class eventQueue {
 public:
  // Packets of dropped events go back to `pool`, which must outlive the
  // queue.
  explicit eventQueue(BufferPool& pool = Pool()) : pool_(pool) {}
  eventQueue(const eventQueue&) = delete;
  eventQueue& operator=(const eventQueue&) = delete;
  ~eventQueue();

  // Appends `ev` and wakes the popper; after clear() frees its packet and
  // drops it instead. Never blocks.
  void push(std::unique_ptr<clientEvent> ev);
  // The oldest event, waiting until there is one.
  std::unique_ptr<clientEvent> pop();
  // Stops taking events and frees the packets of the unread ones. Called
  // once, when the call is finished; nothing is popped afterwards.
  void clear();

  // The storage's capacity and the index of the next entry to pop.
  size_t storageCapacity() const;
  size_t readIndex() const;

 private:
  BufferPool& pool_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  internal::EntryList<std::unique_ptr<clientEvent>> list_;  // guarded by mu_
  bool broken_ = false;                                      // guarded by mu_
};

// clear() of `q`; an absent queue is left alone.
void clearEventQueue(eventQueue* q);

// Decoded responses of a legacy-streaming call; a null entry marks the end
// of the call.
class protoMessageQueue {
 public:
  protoMessageQueue() = default;
  protoMessageQueue(const protoMessageQueue&) = delete;
  protoMessageQueue& operator=(const protoMessageQueue&) = delete;

  void push(std::unique_ptr<google::protobuf::Message> m);
  // The oldest entry (null for the end marker), waiting until there is one.
  std::unique_ptr<google::protobuf::Message> pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  internal::EntryList<std::unique_ptr<google::protobuf::Message>> list_;  // guarded by mu_
};

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_EVENTQUEUE_H_

// Arena: a handle on a memory region of the protocol-buffer runtime's
// allocator; everything allocated in it is released together by Free.
// Nothing in this program creates one yet. An Arena belongs to one task.
#ifndef QCM_ARENA_ARENA_ARENA_H_
#define QCM_ARENA_ARENA_ARENA_H_

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

#include "base/exit/exit.h"

namespace qcm::arena::arena {

class Arena {
 public:
  Arena() : a_(std::make_unique<google::protobuf::Arena>()) {}

  // A new value-initialised T placed in the arena; valid until Free.
  template <typename T>
  T* New() {
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      return google::protobuf::Arena::CreateMessage<T>(Region());
    } else {
      return google::protobuf::Arena::Create<T>(Region());
    }
  }

  // Storage for `n` values of T in the arena (length n); valid until Free.
  template <typename T>
  std::span<T> Slice(size_t n) {
    T* p = google::protobuf::Arena::CreateArray<T>(Region(), n);
    for (size_t i = 0; i < n; ++i) p[i] = T();
    return std::span<T>(p, n);
  }

  // Releases the whole region. Using the arena afterwards is a programming
  // error that stops the process.
  void Free() { a_.reset(); }

  // The runtime's arena, for its parse options; null after Free.
  google::protobuf::Arena* get() const { return a_.get(); }

 private:
  google::protobuf::Arena* Region() {
    if (a_ == nullptr) {
      base::exit::Panic("arena: use after Free");
    }
    return a_.get();
  }

  std::unique_ptr<google::protobuf::Arena> a_;
};

}  // namespace qcm::arena::arena

#endif  // QCM_ARENA_ARENA_ARENA_H_

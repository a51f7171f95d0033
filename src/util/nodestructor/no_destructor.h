// NoDestructor<T>: a wrapper that constructs T in place and never destroys it.
//
// Process-wide registries (flags, hooks, sinks, schemas) are function-local
// NoDestructor statics: background tasks may still use them while the
// process exits, so running their destructors at exit would be a race.
//
//   Registry& Get() {
//     static util::nodestructor::NoDestructor<Registry> r;
//     return *r;
//   }
#ifndef QCM_UTIL_NODESTRUCTOR_NO_DESTRUCTOR_H_
#define QCM_UTIL_NODESTRUCTOR_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace qcm::util::nodestructor {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves T alive

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const {
    return std::launder(reinterpret_cast<const T*>(storage_));
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qcm::util::nodestructor

#endif  // QCM_UTIL_NODESTRUCTOR_NO_DESTRUCTOR_H_

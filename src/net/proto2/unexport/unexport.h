// The reflection guard: decides whether generic reflection may treat the
// fields that generated code marks as not to be exported as public. Only
// schema packages on the allow list keep them visible. C++ reflection over
// generated messages has no hook for this, so the guard is a predicate for
// code that exposes message fields generically (debug pages, dumpers).
//
// Safe for concurrent use: the cache is guarded by a mutex; two tasks that
// miss on the same type compute and store the same answer.
#ifndef QCM_NET_PROTO2_UNEXPORT_UNEXPORT_H_
#define QCM_NET_PROTO2_UNEXPORT_UNEXPORT_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace qcm::net::proto2::unexport {

using Hash128 = std::array<uint8_t, 16>;

// The 128-bit FNV-1a hash of `s`, most significant byte first.
Hash128 Fnv1a128(std::string_view s);

class Guard {
 public:
  // `allowed` holds the hashes of the import paths whose marked fields stay
  // visible.
  explicit Guard(const std::vector<Hash128>& allowed);

  // True when the marked fields of `type`, a generated type of the schema
  // package `package_path`, must be hidden (read-only, not settable).
  bool UnexportField(std::type_index type, std::string_view package_path);

  // How many package paths have been hashed (each type costs one hash).
  int64_t hashes_computed() const { return hashes_.load(); }

 private:
  std::set<Hash128> allowed_;
  std::mutex mu_;
  std::unordered_map<std::type_index, bool> cache_;
  std::atomic<int64_t> hashes_{0};
};

// The process-wide guard with the built-in allow list.
Guard& ProcessGuard();

}  // namespace qcm::net::proto2::unexport

#endif  // QCM_NET_PROTO2_UNEXPORT_UNEXPORT_H_

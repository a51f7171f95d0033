// Key: a context key. Keys are static values; a context finds its values by
// the key's identity (its address), never by its comment.
#ifndef QCM_CONTEXT_CONTEXTKEY_CONTEXTKEY_H_
#define QCM_CONTEXT_CONTEXTKEY_CONTEXTKEY_H_

#include <string>
#include <string_view>

namespace qcm::context::contextkey {

class Key {
 public:
  explicit constexpr Key(std::string_view comment) : comment_(comment) {}
  Key(const Key&) = delete;  // identity matters: never copy a key
  Key& operator=(const Key&) = delete;

  // "contextkey.Key{<comment>}".
  std::string String() const { return "contextkey.Key{" + std::string(comment_) + "}"; }

 private:
  std::string_view comment_;
};

}  // namespace qcm::context::contextkey

#endif  // QCM_CONTEXT_CONTEXTKEY_CONTEXTKEY_H_

// Header: an RFC 5322 / MIME header as a map from canonical field name to the
// field's values in order of appearance.
//
// Names are stored in canonical form (CanonicalKey: "content-type" ->
// "Content-Type", "Message-ID" -> "Message-Id"); lookups canonicalise their
// argument, so they are case-insensitive. Iteration is in ascending byte
// order of the canonical names. Not thread-safe; a Header belongs to the task
// that holds its message.
#ifndef QCM_UTIL_MAIL_HEADER_H_
#define QCM_UTIL_MAIL_HEADER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qcm::util::mail {

// The canonical form of a header field name: the first letter and every
// letter after a hyphen upper case, the other letters lower case. A name that
// holds a byte that is not a valid field-name character (a blank, a colon, a
// control or non-ASCII byte) is returned unchanged.
std::string CanonicalKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  // All values of the field in order (empty when absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends a value to the field.
  void Add(std::string_view name, std::string value);
  // Replaces the field's values by one value.
  void Set(std::string_view name, std::string value);
  // Removes the field.
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  const Map& fields() const { return fields_; }
  Map& mutable_fields() { return fields_; }

  bool operator==(const Header& o) const { return fields_ == o.fields_; }

 private:
  Map fields_;
};

}  // namespace qcm::util::mail

#endif  // QCM_UTIL_MAIL_HEADER_H_

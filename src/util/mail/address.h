// RFC 5322 mailbox addresses and address lists.
//
// The parser is strict in the ways that decide whether a message has a usable
// owner, and lenient only where RFC 5322's obsolete syntax allows it:
// - an address is an addr-spec ("local@domain"), optionally followed by a
//   parenthesised comment that becomes the display name, or a display name
//   (a phrase of atoms, dot-atoms and quoted strings; RFC 2047 encoded words
//   in it are decoded) followed by "<addr-spec>";
// - the local part is a dot-atom (no leading, trailing or double dot) or a
//   non-empty quoted string; the domain is a dot-atom or a domain literal
//   holding an IP address ("[192.0.2.1]");
// - UTF-8 is allowed in atoms and quoted strings; invalid UTF-8 fails;
// - in a list, groups ("name: a@b, c@d;") contribute their members, empty
//   entries between commas are skipped, and comments are allowed between
//   entries;
// - an encoded word in a display name with a charset other than utf-8,
//   iso-8859-1 or us-ascii fails the address unless an earlier word of the
//   phrase parsed.
// Error texts begin with "mail: " ("mail: no address", "mail: expected comma",
// "mail: missing @ in addr-spec", ...).
#ifndef QCM_UTIL_MAIL_ADDRESS_H_
#define QCM_UTIL_MAIL_ADDRESS_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::util::mail {

// One parsed mailbox: its display name (decoded; may be empty) and its bare
// address ("local@domain", a quoted local part unquoted).
struct Address {
  std::string name;
  std::string address;

  bool operator==(const Address&) const = default;
};

// Parses a comma-separated address list. An empty or blank list fails with
// "mail: no address".
StatusOr<std::vector<Address>> ParseAddressList(std::string_view list);

// Parses exactly one address (a group of exactly one member also counts).
StatusOr<Address> ParseAddress(std::string_view address);

}  // namespace qcm::util::mail

#endif  // QCM_UTIL_MAIL_ADDRESS_H_

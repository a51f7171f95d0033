/*
 * Sorts host names by reading domain labels from the right, each step passing the unread rest to
 * the next. ClassifyHostname picks the domain text, ClassifyDomainName matches the ending, and
 * ProductionRule decides among the production kinds. Text that runs out yields empty labels, which
 * fall through to UNKNOWN instead of needing checks.
 */
#include "production/machine_locality/lib/classifyhostname/classifyhostname.h"

#include <utility>

#include "production/machine_locality/lib/prodhostname/organisation.h"
#include "production/machine_locality/lib/prodhostname/prodhostname.h"

namespace qcm::production::machine_locality::lib::classifyhostname {
namespace {

using ::production::machine_locality::Host;
namespace org = prodhostname;

// Folds only A to Z, so the result does not depend on the locale.
bool Eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The last label of `s` and the rest before its '.'; a text without '.' is
// all label with an empty rest, so an exhausted text yields empty labels.
std::pair<std::string_view, std::string_view> LastLabel(std::string_view s) {
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return {s, {}};
  return {s.substr(dot + 1), s.substr(0, dot)};
}

// `label` is the label just left of the organisation's ending, and `rest` is what precedes it.
// Under "prod" an unrecognised next label still gives PROD, whereas under "l" it gives UNKNOWN.
Kind ProductionRule(std::string_view label, std::string_view rest) {
  if (Eq(label, "prod")) {
    if (rest.empty()) return Host::PROD;
    const std::string_view next = LastLabel(rest).first;
    if (Eq(next, org::kNetworkingLabel)) return Host::WOBRIN;
    if (Eq(next, "skelvo")) return Host::SKELVO;
    return Host::PROD;
  }
  if (Eq(label, "draviktask")) return Host::DRAVIK_TASK;
  if (Eq(label, "l")) {
    return Eq(LastLabel(rest).first, org::kNetworkingLabel) ? Host::WOBRIN : Host::UNKNOWN;
  }
  if (Eq(label, "net")) return Host::NET;
  if (Eq(label, org::kSecondProdLabel)) return Host::PROD_SECONDARY;
  return Host::UNKNOWN;
}

}  // namespace

Kind ClassifyDomainName(std::string_view domain) {
  auto [label, rest] = LastLabel(domain);
  // A trailing '.' gives an empty last label, so one more is read. With two dots the second label
  // is empty too, and the result is UNKNOWN.
  if (label.empty()) std::tie(label, rest) = LastLabel(rest);
  if (Eq(label, "com")) {
    auto [second, rest2] = LastLabel(rest);
    if (Eq(second, org::kMainLabel)) {
      auto [third, rest3] = LastLabel(rest2);
      if (Eq(third, "corp")) return Host::CORP;
      return ProductionRule(third, rest3);
    }
    // Whatever precedes this label is ignored, so the bare domain is CORP as well.
    if (Eq(second, org::kStaffLabel)) return Host::CORP;
    return Host::UNKNOWN;
  }
  if (Eq(label, org::kTopLevelLabel)) {
    auto [shard, rest2] = LastLabel(rest);
    if (!Eq(shard, org::kShardLabel)) return Host::UNKNOWN;
    // For "m1.skelvo.prod.x.shard.kvz" this drops "x"; "prod" then goes to the rule with rest
    // "m1.skelvo", giving SKELVO.
    const std::string_view rest3 = LastLabel(rest2).second;  // any label
    auto [fourth, rest4] = LastLabel(rest3);
    return ProductionRule(fourth, rest4);
  }
  return Host::UNKNOWN;
}

Kind ClassifyHostname(std::string_view host) {
  const auto h = prodhostname::ProdHostname::NewProdHostname(host);
  if (StatusOr<std::string> domain = h.Domain(); domain.ok()) return ClassifyDomainName(*domain);
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos) return Host::UNKNOWN;
  std::string_view after = host.substr(dot + 1);
  // "my-laptop.corp.korvane.com:22" becomes "corp.korvane.com". Without a ':' find returns npos
  // and substr keeps the whole text.
  return ClassifyDomainName(after.substr(0, after.find(':')));
}

}  // namespace qcm::production::machine_locality::lib::classifyhostname

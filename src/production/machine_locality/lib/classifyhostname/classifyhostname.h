// Host kinds: sorts any host name or domain into a Host::Kind by the
// organisation's domain rules. Never fails: what matches no rule is UNKNOWN.
//
// Thread-safe: pure functions (apart from the prodhostname observer).
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_CLASSIFYHOSTNAME_CLASSIFYHOSTNAME_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_CLASSIFYHOSTNAME_CLASSIFYHOSTNAME_H_

#include <string_view>

#include "production/machine_locality/proto/machine_locality_public.pb.h"

namespace qcm::production::machine_locality::lib::classifyhostname {

using Kind = ::production::machine_locality::Host::Kind;

// The kind of `host`: by its production domain when it parses as a
// production name (no domain: the default production domain, PROD); else
// UNKNOWN without a '.', else by the text after the first '.' up to the next
// ':'.
Kind ClassifyHostname(std::string_view host);

// The kind of a domain name; labels compare without regard to ASCII case and
// one trailing '.' is ignored.
Kind ClassifyDomainName(std::string_view domain);

}  // namespace qcm::production::machine_locality::lib::classifyhostname

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_CLASSIFYHOSTNAME_CLASSIFYHOSTNAME_H_

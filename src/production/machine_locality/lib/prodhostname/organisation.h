// The organisation's own domain names and labels, kept in one place: host
// classification compares against them and a production name without a
// domain takes the default production domain.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_ORGANISATION_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_ORGANISATION_H_

namespace qcm::production::machine_locality::lib::prodhostname {

// Second labels under "com": the main domain and the staff domain.
inline constexpr char kMainLabel[] = "korvane";
inline constexpr char kStaffLabel[] = "korvanestaff";
// The organisation's own top-level label and its shard label below it.
inline constexpr char kTopLevelLabel[] = "kvz";
inline constexpr char kShardLabel[] = "shard";
// The networking label (two letters) and the second production label.
inline constexpr char kNetworkingLabel[] = "nw";
inline constexpr char kSecondProdLabel[] = "prodz";
// The label prod under the main domain; classifies as production.
inline constexpr char kDefaultProdDomain[] = "prod.korvane.com";

}  // namespace qcm::production::machine_locality::lib::prodhostname

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_ORGANISATION_H_

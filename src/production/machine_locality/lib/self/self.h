// What a cluster task knows of where it runs: its cluster, metro, continent,
// production and cloud regions and zones, covering clusters, production
// universe and cloud universe, each derived once from the host name, the
// production host-name rules and the machine locality data, and derived
// again only after the task has been migrated to another machine. Errors
// are kept like values.
//
// Thread-safe: each value has its own cache and mutex; the cloud universe's
// fill reads the cloud-universe name's cache.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_SELF_SELF_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_SELF_SELF_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs/cloud/locale/proto/cloud_universe.pb.h"
#include "production/machine_locality/lib/dtmcache/dtmcache.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"
#include "production/machine_locality/wxk/produniverse/produniverse.h"
#include "util/task/status/status.h"

namespace qcm::production::machine_locality::lib::self {

// Builds the process-wide caches over the task's migration count (constant
// when it cannot be read, as on a desktop); idempotent.
void RegisterSelf();

// The production universe: the override's universe when the environment
// gave one (null without error for an id the table lacks), else the one
// the locality data names for this host; null without error when that
// cannot be derived.
StatusOr<const wxk::produniverse::Interface*> MyProdUniverse();
StatusOr<std::string> MyCloudUniverseName();

StatusOr<std::string> MyCluster();
StatusOr<std::string> MyMetro();
StatusOr<std::string> MyContinent();
StatusOr<std::string> MyCloudRegion();
StatusOr<std::string> MyCloudZone();
StatusOr<std::string> MyProdRegion();
StatusOr<std::string> MyProdZone();
StatusOr<std::vector<std::string>> MyCoveringClusters();
StatusOr<::configs::cloud::universe::CloudUniverse> MyCloudUniverse();

namespace internal {

using Kind = ::production::machine_locality::LocalityKind;
using Value = ::production::machine_locality::Value;

// Where the values come from.
struct Sources {
  std::function<StatusOr<std::string>()> hostname;
  std::function<StatusOr<std::optional<Value>>(std::string_view key, Kind kind)>
      lookup;
};

// The eleven caches over one checker and one set of sources.
class Self {
 public:
  Self(std::shared_ptr<const dtmcache::MigrationChecker> checker,
       Sources sources);

  // `override` as ProdUniverseOverride gives it.
  StatusOr<const wxk::produniverse::Interface*> MyProdUniverse(
      const std::optional<std::string>& override);

  dtmcache::Cache<dtmcache::String> cluster;
  dtmcache::Cache<dtmcache::String> metro;
  dtmcache::Cache<dtmcache::String> continent;
  dtmcache::Cache<dtmcache::String> cloud_universe_name;
  dtmcache::Cache<dtmcache::String> cloud_region;
  dtmcache::Cache<dtmcache::String> cloud_zone;
  dtmcache::Cache<dtmcache::String> prod_region;
  dtmcache::Cache<dtmcache::String> prod_zone;
  dtmcache::Cache<dtmcache::StringSlice> covering_clusters;
  dtmcache::Cache<dtmcache::String> prod_universe;
  dtmcache::Cache<dtmcache::CloudUniverseCache> cloud_universe;

 private:
  StatusOr<std::string> Host() const;
  StatusOr<std::optional<Value>> HostLookup(Kind kind,
                                            const std::string& host) const;
  StatusOr<std::optional<Value>> NameLookup(Kind kind) const;
  StatusOr<std::string> NameString(Kind kind) const;
  StatusOr<std::string> ClusterRule() const;
  StatusOr<std::string> CloudZoneRule() const;
  StatusOr<dtmcache::StringSlice> CoveringRule() const;
  StatusOr<dtmcache::CloudUniverseCache> CloudUniverseRule();

  const Sources sources_;
};

}  // namespace internal

}  // namespace qcm::production::machine_locality::lib::self

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_SELF_SELF_H_

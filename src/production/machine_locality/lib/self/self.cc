/*
 * Derives facts about the host on demand and keeps them in one process-wide set of caches. A
 * public getter goes through The(), which builds the set on first use, and asks one cache; when
 * that cache has to fill, it runs a rule of Self. Most rules read the host name, check that the
 * kind applies to it and look it up in the locality data, while the cluster comes from parsing the
 * name alone. The cloud universe is built on another cache's value, the universe name. Rule errors
 * reach the caller, except in MyProdUniverse, which turns a failed derivation into null.
 */
#include "production/machine_locality/lib/self/self.h"

#include <mutex>

#include "configs/cloud/locale/lib/cuapi/cuapi.h"
#include "dravik/dravikletlib/migrationinfo/migrationinfo.h"
#include "production/machine_locality/lib/classifyhostname/classifyhostname.h"
#include "production/machine_locality/lib/hostname/hostname.h"
#include "production/machine_locality/lib/machinelocality/machinelocality.h"
#include "production/machine_locality/lib/prodhostname/prodhostname.h"
#include "production/machine_locality/wxk/envsnap/envsnap.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::production::machine_locality::lib::self {
namespace {

namespace ml = ::production::machine_locality;
namespace migrationinfo = ::qcm::dravik::dravikletlib::migrationinfo;
namespace produniverse = wxk::produniverse;
using internal::Kind;
using internal::Value;

constexpr util::task::status::Code kInvalidArgument = 3;
constexpr util::task::status::Code kNotFound = 5;
constexpr util::task::status::Code kFailedPrecondition = 9;

// The task migration information seen as a checker.
class InfoChecker : public dtmcache::MigrationChecker {
 public:
  // Takes ownership of `info`, which must not be null: NumberOfMigrations dereferences it
  // unchecked.
  explicit InfoChecker(std::unique_ptr<migrationinfo::Info> info)
      : info_(std::move(info)) {}
  uint32_t NumberOfMigrations() const override {
    return info_->NumberOfMigrations();
  }

 private:
  std::unique_ptr<migrationinfo::Info> info_;
};

// An error and a null Info are treated alike: both fall back to the constant checker, so startup
// does not fail where no migration data can be read.
std::shared_ptr<const dtmcache::MigrationChecker> DefaultChecker() {
  StatusOr<std::unique_ptr<migrationinfo::Info>> info =
      migrationinfo::Info::New({});
  if (info.ok() && *info != nullptr)
    return std::make_shared<InfoChecker>(std::move(*info));
  return std::make_shared<dtmcache::ConstantMigrationChecker>();
}

// Holds null until RegisterSelf fills it. NoDestructor keeps the caches alive through process
// exit, so late callers still find them.
std::unique_ptr<internal::Self>& Instance() {
  static util::nodestructor::NoDestructor<std::unique_ptr<internal::Self>> s;
  return *s;
}

internal::Self& The() {
  RegisterSelf();  // callers outside the registered program
  return *Instance();
}

template <typename T>
StatusOr<T> Get(dtmcache::Cache<T>& cache) {
  return cache.Get();
}

}  // namespace

namespace internal {

// Each rule captures `this`, so a Self must stay at one address for its whole life. sources_ is
// declared last and so set after the caches; no rule may run before the constructor ends. The
// shared checker makes one migration count govern all the caches.
Self::Self(std::shared_ptr<const dtmcache::MigrationChecker> checker,
           Sources sources)
    : cluster(checker, [this] { return ClusterRule(); }),
      metro(checker, [this] { return NameString(ml::METRO); }),
      continent(checker, [this] { return NameString(ml::CONTINENT); }),
      cloud_universe_name(checker,
                          [this] { return NameString(ml::CLOUD_UNIVERSE); }),
      cloud_region(checker, [this] { return NameString(ml::CLOUD_REGION); }),
      cloud_zone(checker, [this] { return CloudZoneRule(); }),
      prod_region(checker, [this] { return NameString(ml::PROD_REGION); }),
      prod_zone(checker, [this] { return NameString(ml::PROD_ZONE); }),
      covering_clusters(checker, [this] { return CoveringRule(); }),
      prod_universe(checker, [this] { return NameString(ml::PROD_UNIVERSE); }),
      cloud_universe(checker, [this] { return CloudUniverseRule(); }),
      sources_(std::move(sources)) {}

// An override wins even when it is the empty string, and then neither the host name nor the
// locality data is read.
StatusOr<const produniverse::Interface*> Self::MyProdUniverse(
    const std::optional<std::string>& override) {
  if (override.has_value()) return produniverse::ByID(*override);
  StatusOr<std::string> id = prod_universe.Get();
  // The derivation error is dropped on purpose: callers see a null universe with an OK status.
  if (!id.ok()) return static_cast<const produniverse::Interface*>(nullptr);
  return produniverse::ByID(*id);
}

// Any failure is reported as a failed precondition with the source's status appended, so it
// differs from a lookup error.
StatusOr<std::string> Self::Host() const {
  StatusOr<std::string> host = sources_.hostname();
  if (!host.ok()) {
    return util::task::status::Newf(
        kFailedPrecondition, "could not get hostname: %v", host.status());
  }
  return host;
}

// Refuses a kind that does not apply to this sort of host before touching the data. METRO for a
// corp desktop's name thus gives "metro mapping does not exist for ..." instead of an empty
// result. Errors from the lookup itself pass through unchanged.
StatusOr<std::optional<Value>> Self::HostLookup(Kind kind,
                                                const std::string& host) const {
  if (machinelocality::LocalityIsValidForHostName(host, kind))
    return sources_.lookup(host, kind);
  StatusOr<std::string> name = machinelocality::StringForKind(kind);
  return util::task::status::Newf(kInvalidArgument,
                                  "%s mapping does not exist for %q",
                                  name.ok() ? *name : "", host);
}

StatusOr<std::optional<Value>> Self::NameLookup(Kind kind) const {
  ASSIGN_OR_RETURN(const std::string host, Host());
  return HostLookup(kind, host);
}

// A missing entry and a value that is not a string both give "" with an OK status, so a caller
// cannot tell them apart from a stored empty string.
StatusOr<std::string> Self::NameString(Kind kind) const {
  ASSIGN_OR_RETURN(const std::optional<Value> v, NameLookup(kind));
  if (v && v->data_case() == Value::kStringval) return v->stringval();
  return std::string();
}

StatusOr<std::string> Self::ClusterRule() const {
  ASSIGN_OR_RETURN(const std::string host, Host());
  prodhostname::ProdHostname p;
  RETURN_IF_ERROR(prodhostname::Parse(host, &p));
  // The corp test has to come before Cluster(), since a corp name can parse too: "abc12" under
  // prod gives "ab", under corp an error. When the domain cannot be had, the test is skipped and
  // Cluster() decides.
  if (StatusOr<std::string> domain = p.Domain();
      domain.ok() &&
      classifyhostname::ClassifyDomainName(*domain) == ml::Host::CORP) {
    return util::task::status::Newf(kInvalidArgument, "hostname %q is in corp",
                                    host);
  }
  return p.Cluster();
}

// Reads the host itself instead of using NameLookup because the error below quotes it. The value
// may be a map of zones per environment or a plain string; no entry or another type gives "".
StatusOr<std::string> Self::CloudZoneRule() const {
  ASSIGN_OR_RETURN(const std::string host, Host());
  ASSIGN_OR_RETURN(const std::optional<Value> v,
                   HostLookup(ml::CLOUD_ZONE, host));
  if (!v) return std::string();
  if (v->data_case() == Value::kCloudZones) {
    const auto& a = v->cloud_zones().assignment();
    auto it = a.find(Value::PRODUCTION);
    // A zone map without a production entry is an error, unlike a host with no entry at all, which
    // gives "".
    if (it == a.end()) {
      return util::task::status::Newf(
          kNotFound, "no production cloud zone found for %q", host);
    }
    return it->second.primary();
  }
  if (v->data_case() == Value::kStringval) return v->stringval();
  return std::string();
}

// No entry, or one of another type, gives an empty list and no error.
StatusOr<dtmcache::StringSlice> Self::CoveringRule() const {
  ASSIGN_OR_RETURN(const std::optional<Value> v,
                   NameLookup(ml::COVERAGE_DOMAIN));
  if (!v || v->data_case() != Value::kCoverageDomain)
    return dtmcache::StringSlice{};
  const auto& list = v->coverage_domain().covered_by_clusters();
  return dtmcache::StringSlice(list.begin(), list.end());
}

// Not const, because it may fill the name's cache while this one is being filled. The dependency
// must stay one-way: a name rule that read cloud_universe would wait on itself. An empty name is
// not filtered out here but passed on to the lookup.
StatusOr<dtmcache::CloudUniverseCache> Self::CloudUniverseRule() {
  ASSIGN_OR_RETURN(const std::string name, cloud_universe_name.Get());
  ASSIGN_OR_RETURN(auto universe,
                   configs::cloud::locale::lib::cuapi::CloudUniverse(name));
  return dtmcache::CloudUniverseCache{std::move(universe)};
}

}  // namespace internal

// The checker is chosen once, here: if the migration data cannot be read at this point, the
// constant checker stays for the life of the process. Concurrent first callers wait until the
// instance is stored.
void RegisterSelf() {
  static std::once_flag once;
  std::call_once(once, [] {
    Instance() = std::make_unique<internal::Self>(
        DefaultChecker(),
        internal::Sources{hostname::Hostname,
                          [](std::string_view key, Kind kind) {
                            return machinelocality::Lookup(key, kind);
                          }});
  });
}

// The override is passed in on each call and so is not part of any cached value.
StatusOr<const produniverse::Interface*> MyProdUniverse() {
  return The().MyProdUniverse(wxk::envsnap::ProdUniverseOverride());
}
StatusOr<std::string> MyCloudUniverseName() {
  return Get(The().cloud_universe_name);
}
StatusOr<std::string> MyCluster() { return Get(The().cluster); }
StatusOr<std::string> MyMetro() { return Get(The().metro); }
StatusOr<std::string> MyContinent() { return Get(The().continent); }
StatusOr<std::string> MyCloudRegion() { return Get(The().cloud_region); }
StatusOr<std::string> MyCloudZone() { return Get(The().cloud_zone); }
StatusOr<std::string> MyProdRegion() { return Get(The().prod_region); }
StatusOr<std::string> MyProdZone() { return Get(The().prod_zone); }
StatusOr<std::vector<std::string>> MyCoveringClusters() {
  return Get(The().covering_clusters);
}
// Returns a copy of the cached message, so what the caller does with it leaves the cache
// untouched.
StatusOr<::configs::cloud::universe::CloudUniverse> MyCloudUniverse() {
  ASSIGN_OR_RETURN(dtmcache::CloudUniverseCache c, The().cloud_universe.Get());
  return *c.Universe;
}

}  // namespace qcm::production::machine_locality::lib::self

/*
 * Builds the process-wide record of default privacy attributes and serves it through accessors.
 * RegisterPrivacycontextdefaults declares the flags and registers the start-up hook, which gathers
 * a BuildInput and has update run BuildDefaults on a copy of the record. The environment sources
 * are merged first, then the flag, and last the fallback for a corporate host. Readers take a
 * snapshot through config and test has_source, the mark that some source was applied. Break-glass
 * justifications live outside the record in a queue with its own mutex, refilled when an applied
 * source carries break-glass policies.
 */
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "production/machine_locality/lib/classifyhostname/classifyhostname.h"
#include "production/machine_locality/lib/hostname/hostname.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::privacy::context::privacycontextdefaults {
namespace {

namespace st = ::qcm::util::task::status;
namespace pbg = ::qcm::privacy::context::core::policybreakglassutil;

constexpr st::Code kInvalidArgument = 3;

// Short links to the documentation of these settings.
constexpr char kConfigDocLink[] = "go/ddt-default-configuration";
constexpr char kBreakglassDocLink[] = "go/ddt-default-breakglass";

// Flags, declared by RegisterPrivacycontextdefaults.
base::flag::BoolValue* enable_flag = nullptr;
// Null until registration, which ProcessBuildInput reads as an empty value, the same as a flag
// left at its default.
base::flag::StringValue* config_flag = nullptr;
base::flag::BoolValue* setter_hash_flag = nullptr;

// The published configuration: replaced whole, never changed in place.
struct ConfigWrapper {
  // Guards the pointer only. The record behind it is const, so a reader needs no lock once it
  // holds its own shared_ptr.
  std::shared_mutex mu;
  // Starts as an empty record without a source, so update can dereference and copy it before
  // anything has been published.
  std::shared_ptr<const Config> current = std::make_shared<const Config>();
};
ConfigWrapper& Wrapper() {
  static ::qcm::util::nodestructor::NoDestructor<ConfigWrapper> w;
  return *w;
}

// Taken before QueueMu when both are held.
std::mutex& BreakglassMu() {
  static ::qcm::util::nodestructor::NoDestructor<std::mutex> mu;
  return *mu;
}
std::mutex& QueueMu() {
  static ::qcm::util::nodestructor::NoDestructor<std::mutex> mu;
  return *mu;
}
std::vector<PolicyAndJustification>& Queue() {
  static ::qcm::util::nodestructor::NoDestructor<
      std::vector<PolicyAndJustification>>
      q;
  return *q;
}

// An unset variable and an empty one both come back as an empty string, so later code can only ask
// whether there is text.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Keeps the first occurrence of each value, in order.
void Dedup(google::protobuf::RepeatedField<int>* list) {
  // Compacts in place: out never passes i, so no unread value is overwritten. For 3, 5, 3 the
  // first two are kept, the last is skipped with out at 2, and Truncate(2) leaves 3, 5.
  std::vector<int> seen;
  int out = 0;
  for (int i = 0; i < list->size(); ++i) {
    int v = list->Get(i);
    if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
    seen.push_back(v);
    list->Set(out++, v);
  }
  list->Truncate(out);
}

// Rebuilds the record's policy list and the justification queue together, so both hold the same
// entries. The mutex spans the clear and the refill, which keeps two callers from mixing their
// entries. During start-up the write lock of update is held as well, so nothing called from here
// may use config().
void ApplyBreakglass(const Attributes& a, Config& record) {
  std::lock_guard<std::mutex> bg(BreakglassMu());
  ClearTessaloQueue();
  record.clear_policies_breakglass();
  for (const auto& entry : a.policies_breakglass()) {
    if (!entry.has_policy() ||
        entry.policy() == ::ptoken::LogicalPolicy::UNSPECIFIED) {
      continue;
    }
    // A rejected reason costs only its own entry: with two entries, one of them bad, the record
    // and the queue each end up with one. The record keeps the entry as declared, the queue the
    // validated form.
    auto just = pbg::CreateValidatedJustifications(entry.reasons());
    if (!just.ok()) {
      std::string reasons;
      for (const auto& r : entry.reasons()) {
        if (!reasons.empty()) reasons += " ";
        reasons += r.ShortDebugString();
      }
      base::log::Warningf("Invalid breakglass reason: %v, error: %s",
                          "[" + reasons + "]", just.status().Text());
      continue;
    }
    ExportBreakglassJustifications(entry.policy(), *std::move(just));
    *record.add_policies_breakglass() = entry;
  }
}

}  // namespace

// The write lock is held while f runs, so two updates cannot start from the same record and lose
// one result. The mutex is not recursive: f must not call update, config or an accessor.
Status update(const std::function<Status(Config&)>& f) {
  ConfigWrapper& w = Wrapper();
  std::unique_lock<std::shared_mutex> lock(w.mu);
  auto copy = std::make_shared<Config>(*w.current);
  RETURN_IF_ERROR(f(*copy));
  w.current = std::move(copy);
  return OkStatus();
}

// The lock covers only the copying of the pointer. A snapshot stays valid and unchanged after a
// later update, because the caller shares ownership of the old record.
std::shared_ptr<const Config> config() {
  ConfigWrapper& w = Wrapper();
  std::shared_lock<std::shared_mutex> lock(w.mu);
  return w.current;
}

bool HasConfig() { return config()->has_source(); }

// Calls config() once, so the presence checks and the value come from the same record even if an
// update lands in between.
std::optional<int32_t> OriginProductID() {
  auto c = config();
  if (!c->has_source() || !c->has_origin_product_id()) return std::nullopt;
  return c->origin_product_id();
}

namespace {
// The list belongs to c, so the caller must keep its snapshot alive during the call. Repeated enum
// fields are stored as int, hence the cast per element.
template <typename E>
std::vector<E> EnumList(const Config& c,
                        const google::protobuf::RepeatedField<int>& list) {
  if (!c.has_source()) return {};
  std::vector<E> out;
  for (int v : list) out.push_back(static_cast<E>(v));
  return out;
}
}  // namespace

std::vector<Purpose> ProcessingPurpose() {
  auto c = config();
  return EnumList<Purpose>(*c, c->processing_purpose());
}
std::vector<DataUsage> AdsProcessingPurpose() {
  auto c = config();
  return EnumList<DataUsage>(*c, c->ads_processing_purpose());
}
// Returns false both without a configuration and for a stored false; callers cannot tell these
// apart here, unlike with the optional accessors.
bool Dma52CrossUseOfferedTogether() {
  auto c = config();
  return c->has_source() && c->dma52_cross_use_offered_together();
}
std::optional<::ptoken::Dma52ProcessingType> Dma52ProcessingType() {
  auto c = config();
  if (!c->has_source() || !c->has_dma52_processing_type()) return std::nullopt;
  return c->dma52_processing_type();
}
std::optional<bool> HasPostAccessFiltering() {
  auto c = config();
  if (!c->has_source() || !c->has_post_access_filtering()) return std::nullopt;
  return c->post_access_filtering();
}
std::vector<PolicyRolloutEnforcementMode>
RequestPolicyRolloutEnforcementMode() {
  auto c = config();
  return EnumList<PolicyRolloutEnforcementMode>(
      *c, c->request_policy_rollout_enforcement_mode());
}
std::vector<PolicyRolloutEnforcementMode> RequestPolicyGlobalRampup() {
  auto c = config();
  return EnumList<PolicyRolloutEnforcementMode>(
      *c, c->request_policy_global_rampup());
}
std::vector<PolicyEnum> RequestPolicyEnforcement() {
  auto c = config();
  return EnumList<PolicyEnum>(*c, c->request_policy_enforcement());
}

void ExportBreakglassJustifications(
    PolicyEnum policy, std::vector<pbg::BreakGlassReason> justifications) {
  std::lock_guard<std::mutex> lock(QueueMu());
  Queue().push_back({policy, std::move(justifications)});
}

// Hands out a copy made under the lock; the queue keeps its entries until ClearTessaloQueue.
std::vector<PolicyAndJustification> GetJustifications() {
  std::lock_guard<std::mutex> lock(QueueMu());
  return Queue();
}

void ClearTessaloQueue() {
  std::lock_guard<std::mutex> lock(QueueMu());
  Queue().clear();
}

// Stops at the first bad entry, where ApplyBreakglass would warn and drop it. BuildDefaults runs
// it for the flag only. Entries without a policy are checked too, although ApplyBreakglass would
// skip them.
Status validateDataProtectionAttributes(const Attributes& a) {
  for (const auto& entry : a.policies_breakglass()) {
    auto just = pbg::CreateValidatedJustifications(entry.reasons());
    if (!just.ok()) {
      return fmt::Errorf("Invalid breakglass reasons (%s), error: %w",
                         kBreakglassDocLink, just.status());
    }
  }
  return OkStatus();
}

void setDefaultsFromDataProtectionAttributes(const Attributes& a,
                                             Config::Source source,
                                             Config& record) {
  // A source must outrank the one already recorded, except DYNAMIC, which is applied regardless.
  // The flag (999) replaces job labels (200), while a second source of rank 200 would be ignored
  // in full.
  if (!(source > record.source() || source == Config::DYNAMIC)) return;
  base::log::Infof("Processing default configuration update for source: %v",
                   Config::Source_Name(source));
  record.set_source(source);
  if (a.has_default_product_id()) {
    record.set_origin_product_id(a.default_product_id());
  }
  // Purposes are replaced as a whole, and an empty list means not declared: the values of an
  // earlier source then stay.
  if (a.processing_purpose_size() > 0) {
    *record.mutable_processing_purpose() = a.processing_purpose();
  }
  if (a.ads_processing_purpose_size() > 0) {
    *record.mutable_ads_processing_purpose() = a.ads_processing_purpose();
  }
  if (a.has_dma52_cross_use_offered_together()) {
    record.set_dma52_cross_use_offered_together(
        a.dma52_cross_use_offered_together());
  }
  // Zero counts as not declared, so it cannot erase a type set by an earlier source.
  if (a.has_dma52_processing_type() && a.dma52_processing_type() != 0) {
    record.set_dma52_processing_type(a.dma52_processing_type());
  }
  // Translates a policy list into one mode: each DMA52 entry adds the mode, other policies add
  // nothing. It appends to what earlier sources left, so modes accumulate across sources, unlike
  // the purposes above.
  auto add_modes = [&](const google::protobuf::RepeatedField<int>& policies,
                       google::protobuf::RepeatedField<int>* to, int mode) {
    for (int p : policies) {
      if (p == ::ptoken::LogicalPolicy::DMA52) to->Add(mode);
    }
  };
  auto* modes = record.mutable_request_policy_rollout_enforcement_mode();
  add_modes(a.request_policy_enforcement_optout(), modes,
            ::ptoken::DMA52_OPT_OUT);
  add_modes(a.request_policy_enforcement_optout_from_filtering(), modes,
            ::ptoken::DMA52_OPT_OUT_FILTERING);
  add_modes(a.request_policy_enforcement_discovery_opt_in(), modes,
            ::ptoken::DMA52_DISCOVERY_OPT_IN);
  add_modes(a.request_policy_global_rampup(),
            record.mutable_request_policy_global_rampup(),
            ::ptoken::DMA52_GLOBAL_RAMPUP);
  add_modes(a.request_policy_enforcement(), modes,
            ::ptoken::DMA52_EXPLICIT_OPT_IN);
  add_modes(a.request_policy_enforcement(),
            record.mutable_request_policy_enforcement(),
            ::ptoken::LogicalPolicy::DMA52);
  // Needed because a policy listed twice, or declared by two sources, has added the same mode more
  // than once.
  Dedup(modes);
  Dedup(record.mutable_request_policy_enforcement());
  if (a.policies_breakglass_size() > 0) ApplyBreakglass(a, record);
}

// Has no rank check of its own and stamps the source at the end, so the caller must apply it in
// rank order.
void setDefaultsFromAnnotations(const Overlay& o, Config::Source source,
                                Config& record) {
  using ::privacy::data_governance::attributes::classification::Category;
  const auto& p = o.process();
  if (p.has_product_association()) {
    record.set_origin_product_id(p.product_association().default_product_id());
  }
  if (p.processing_purpose_size() > 0) {
    // Both lists are cleared once any purpose entry is present, so ads purposes from an earlier
    // source vanish even if the overlay names none.
    record.clear_processing_purpose();
    record.clear_ads_processing_purpose();
    for (const auto& pp : p.processing_purpose()) {
      if (pp.purpose() !=
              ::privacy::data_governance::attributes::ProcessingPurpose::
                  PROCESSING_PURPOSE_UNSPECIFIED &&
          pp.purpose() != ::privacy::data_governance::attributes::
                              ProcessingPurpose::PROCESSING_PURPOSE_NOTHING) {
        record.add_processing_purpose(pp.purpose());
      }
      // Also runs for entries whose purpose was left out above: their ads purposes and cross-use
      // answer still count.
      for (int u : pp.ads_processing_purpose()) {
        record.mutable_ads_processing_purpose()->Add(u);
      }
      // Other answers leave the field alone. With several entries the last YES or NO wins.
      if (pp.cross_use_offered_together() == Category::YES) {
        record.set_dma52_cross_use_offered_together(true);
      } else if (pp.cross_use_offered_together() == Category::NO) {
        record.set_dma52_cross_use_offered_together(false);
      }
    }
  }
  if (p.custom().has_digital_markets_act()) {
    auto f = p.custom().digital_markets_act().has_post_access_filtering();
    if (f == Category::YES) record.set_post_access_filtering(true);
    if (f == Category::NO) record.set_post_access_filtering(false);
  }
  // The first recognised type wins: ML_INFERENCE followed by COPY gives ML_INFERENCE. Other types
  // are passed over.
  for (int t : p.processing_type()) {
    if (t == ::privacy::data_governance::attributes::PROCESSING_TYPE_COPY) {
      record.set_dma52_processing_type(::ptoken::PROCESSING_TYPE_COPY);
      break;
    }
    if (t ==
        ::privacy::data_governance::attributes::PROCESSING_TYPE_ML_INFERENCE) {
      record.set_dma52_processing_type(::ptoken::PROCESSING_TYPE_ML_INFERENCE);
      break;
    }
  }
  record.set_source(source);
}

namespace {

using production::machine_locality::lib::classifyhostname::Kind;

Kind getHostKind() {
  StatusOr<std::string> host =
      production::machine_locality::lib::hostname::Hostname();
  if (!host.ok()) {
    base::log::V(3).Infof("Could not get hostname. Error: %s",
                          host.status().Text());
    // An unknown host is not CORP, so a failed lookup merely withholds the corporate defaults.
    return ::production::machine_locality::Host::UNKNOWN;
  }
  return production::machine_locality::lib::classifyhostname::ClassifyHostname(
      *host);
}

// A corporate workstation: a CORP host, outside a test.
bool IsCorpTool(Kind kind, std::string_view test_tmpdir) {
  return kind == ::production::machine_locality::Host::CORP &&
         test_tmpdir.empty();
}

}  // namespace

// Asks the running process afresh, whereas BuildDefaults judges by the values captured in its
// input.
bool isCorpTool() { return IsCorpTool(getHostKind(), Getenv("TEST_TMPDIR")); }

// Sources are applied in rising rank, since a later one must outrank the recorded source to take
// effect. Bad environment values are logged and skipped; a bad flag value is an error.
Status BuildDefaults(const BuildInput& in, Config& record) {
  if (!in.enable) {
    base::log::V(3).Infof(
        "PrivacyContext default attribute configuration disabled.");
    return OkStatus();
  }
  base::log::V(3).Infof(
      "PrivacyContext default attribute configuration initialization.");
  if (!in.data_protection_attributes.empty()) {
    StatusOr<Attributes> a =
        parseDataProtectionAttributes(in.data_protection_attributes);
    if (!a.ok()) {
      base::log::Errorf(
          "Invalid value from environment variable: %s. Value: %s, Error: %s",
          "DATA_PROTECTION_ATTRIBUTES", in.data_protection_attributes,
          a.status().Text());
    } else {
      setDefaultsFromDataProtectionAttributes(*a, Config::ENV_ROLE_DEFAULT,
                                              record);
    }
  }
  if (!in.tech_labels.empty()) {
    StatusOr<Overlay> o = parseAnnotationsFromTechLabelEnv(in.tech_labels);
    if (!o.ok()) {
      base::log::Errorf(
          "Invalid value from environment variable: %s. Value: %s",
          "DRAVIK_TECH_LABELS", in.tech_labels);
    } else {
      setDefaultsFromAnnotations(*o, Config::ENV_JOB_DEFAULT, record);
    }
  }
  if (!in.flag_value.empty()) {
    StatusOr<Attributes> a = parseDataProtectionAttributes(in.flag_value);
    if (!a.ok()) {
      return st::NewStatus(kInvalidArgument,
                           "Invalid value from flag: " + in.flag_value +
                               " Error: " + a.status().Text());
    }
    // Must precede the merge, which would drop bad break-glass entries with just a warning.
    if (Status v = validateDataProtectionAttributes(*a); !v.ok()) {
      return st::NewStatus(
          kInvalidArgument,
          "Invalid value from flag: " + in.flag_value + " Error: " + v.Text());
    }
    setDefaultsFromDataProtectionAttributes(*a, Config::FLAG_OVERRIDE, record);
  }
  // Runs last because it only fills a gap. If the flag gave purposes but no product id, the
  // built-in id is set, LIMITED_MANUAL_ACCESS is appended to those purposes, and the source stays
  // FLAG_OVERRIDE; INTRINSIC is recorded only when nothing else was applied.
  if (IsCorpTool(in.host_kind, in.test_tmpdir) &&
      !record.has_origin_product_id()) {
    record.set_origin_product_id(kCorpToolProductId);
    record.add_processing_purpose(::privacy::data_governance::attributes::
                                      ProcessingPurpose::LIMITED_MANUAL_ACCESS);
    if (!record.has_source()) record.set_source(Config::INTRINSIC);
  }
  return OkStatus();
}

BuildInput ProcessBuildInput() {
  BuildInput in;
  in.enable = enable_flag == nullptr || enable_flag->value();
  // When disabled, the environment is not read and no host name is looked up.
  if (!in.enable) return in;
  in.flag_value = config_flag ? config_flag->value() : "";
  in.data_protection_attributes = Getenv("DATA_PROTECTION_ATTRIBUTES");
  in.tech_labels = Getenv("DRAVIK_TECH_LABELS");
  in.host_kind = getHostKind();
  in.test_tmpdir = Getenv("TEST_TMPDIR");
  return in;
}

namespace {
Status privacyContextDefaultConfigInitWithError() {
  // Gathered before update, so the host lookup does not run under the write lock.
  BuildInput in = ProcessBuildInput();
  return update([&](Config& c) { return BuildDefaults(in, c); });
}
}  // namespace

void PrivacyContextDefaultConfigInit() {
  Status s = privacyContextDefaultConfigInitWithError();
  // Only a bad flag value gets here, as BuildDefaults returns no other error.
  if (!s.ok()) {
    base::log::Exitf("Could not initialize PrivacyContext defaults: %s",
                     s.Text());
  }
}

bool DdtEnableDefaultConfiguration() {
  return enable_flag == nullptr || enable_flag->value();
}

bool internal::SetterHashEnabled() {
  return setter_hash_flag == nullptr || setter_hash_flag->value();
}

void RegisterPrivacycontextdefaults() {
  // Makes repeated calls harmless: the flags are declared and the hook registered a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    enable_flag = base::flag::Bool(
        "ddt_enable_default_configuration", true,
        "Enable configuration of default PrivacyContext attribute values when "
        "not in incoming RPC context.");
    config_flag = base::flag::String(
        "ddt_default_configuration", "",
        std::string("Configuration protocol buffer value of type "
                    "dravik.DataProtectionAttributes providing default "
                    "PrivacyContext values. See ") +
            kConfigDocLink + " for details.");
    setter_hash_flag = base::flag::Bool(
        "ddt_set_product_id_setter_hash", true,
        "If true, a hash of the job that set Product ID will be set into the "
        "PrivacyContext.");
    base::korvane::RegisterInit(PrivacyContextDefaultConfigInit);
  });
}

}  // namespace qcm::privacy::context::privacycontextdefaults

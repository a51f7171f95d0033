// Default privacy attributes of the process: the product, purposes and
// policies a job declares for the requests it starts, built once at start-up
// from the environment variables DATA_PROTECTION_ATTRIBUTES (rank 100) and
// DRAVIK_TECH_LABELS (rank 200), the flag ddt_default_configuration (rank
// 999) and, on a corporate workstation, built-in defaults (rank 50).
//
// The published configuration is immutable: an update works on a deep copy
// under the write lock and publishes it only when it succeeds. Accessors
// fetch the current record under the read lock and return fresh values.
// Lock order: the break-glass mutex before the justification-queue mutex.
// Thread-safe.
#ifndef QCM_PRIVACY_CONTEXT_PRIVACYCONTEXTDEFAULTS_PRIVACYCONTEXTDEFAULTS_H_
#define QCM_PRIVACY_CONTEXT_PRIVACYCONTEXTDEFAULTS_PRIVACYCONTEXTDEFAULTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/common/data_protection_attributes.pb.h"
#include "privacy/context/core/policybreakglassutil/policybreakglassutil.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"
#include "util/task/status/status.h"

namespace qcm::privacy::context::privacycontextdefaults {

using Config = ::privacy::context::PrivacyContextDefaultConfig;
using Attributes = ::dravik::DataProtectionAttributes;
using Overlay = ::privacy::data_governance::attributes::
    ProcessingDefaultsAnnotationsOverlay;
using Purpose =
    ::privacy::data_governance::attributes::ProcessingPurpose::Purpose;
using ::privacy::ads::user_data_enforcement::DataUsage;
using ::ptoken::Dma52ProcessingType;
using ::ptoken::PolicyRolloutEnforcementMode;
using PolicyEnum = ::ptoken::LogicalPolicy::Enum;

// The label key of the data-governance annotations among a job's technical
// labels.
inline constexpr std::string_view kAnnotationsKey =
    "datagovernance.quilvex.dev/annotations";

// The product id and purpose of a tool run on a corporate workstation.
inline constexpr int32_t kCorpToolProductId = 101794855;

// Declares the flags and registers PrivacyContextDefaultConfigInit as a
// start-up hook. Idempotent.
void RegisterPrivacycontextdefaults();

// The start-up hook: builds and publishes the configuration; on an error
// logs FATAL "Could not initialize PrivacyContext defaults: %s" and exits
// with status 1.
void PrivacyContextDefaultConfigInit();

// What the start-up build reads, gathered so tests can run it in-process.
struct BuildInput {
  bool enable = true;                        // ddt_enable_default_configuration
  std::string flag_value{};                  // ddt_default_configuration
  std::string data_protection_attributes{};  // DATA_PROTECTION_ATTRIBUTES
  std::string tech_labels{};                 // DRAVIK_TECH_LABELS
  // The host's kind (getHostKind: UNKNOWN when the host name cannot be
  // had) and TEST_TMPDIR: a CORP host outside a test is a corporate
  // workstation.
  ::production::machine_locality::Host::Kind host_kind =
      ::production::machine_locality::Host::UNKNOWN;
  std::string test_tmpdir{};
};

// The input of the running process: flags, environment and host.
BuildInput ProcessBuildInput();

// The start-up build on `record`. Errors: INVALID_ARGUMENT "Invalid value
// from flag: <value> Error: <cause>".
Status BuildDefaults(const BuildInput& in, Config& record);

// Runs `f` on a deep copy of the current record under the write lock and
// publishes the copy when `f` returns OK; otherwise keeps the old record and
// returns the error.
Status update(const std::function<Status(Config&)>& f);

// The current record; never null.
std::shared_ptr<const Config> config();

// The flag ddt_enable_default_configuration (true before registration).
bool DdtEnableDefaultConfiguration();

// Accessors: nothing (absent, false, empty) without a configuration.
bool HasConfig();
std::optional<int32_t> OriginProductID();
std::vector<Purpose> ProcessingPurpose();
std::vector<DataUsage> AdsProcessingPurpose();
bool Dma52CrossUseOfferedTogether();
std::optional<Dma52ProcessingType> Dma52ProcessingType();
std::optional<bool> HasPostAccessFiltering();
std::vector<PolicyRolloutEnforcementMode> RequestPolicyRolloutEnforcementMode();
std::vector<PolicyRolloutEnforcementMode> RequestPolicyGlobalRampup();
std::vector<PolicyEnum> RequestPolicyEnforcement();

// The justification queue, kept for export to the metrics system.
struct PolicyAndJustification {
  PolicyEnum Policy;
  std::vector<core::policybreakglassutil::BreakGlassReason>
      FormattedJustification;
};
void ExportBreakglassJustifications(
    PolicyEnum policy,
    std::vector<core::policybreakglassutil::BreakGlassReason> justifications);
std::vector<PolicyAndJustification> GetJustifications();
void ClearTessaloQueue();

// Parsing and applying.
// Accepts, in order: standard base64 with padding of the binary form; "b"
// followed by that (logged at ERROR); the strict text form; the raw binary
// form (logged at ERROR). Error: "failed to parse DataProtectionAttributes".
StatusOr<Attributes> parseDataProtectionAttributes(std::string_view text);
// Base64 of a binary Labels value; the overlay of the first usable label
// under kAnnotationsKey. Error: "failed to parse Annotations" when none is.
StatusOr<Overlay> parseAnnotationsFromTechLabelEnv(std::string_view text);
Status validateDataProtectionAttributes(const Attributes& a);
void setDefaultsFromDataProtectionAttributes(const Attributes& a,
                                             Config::Source source,
                                             Config& record);
void setDefaultsFromAnnotations(const Overlay& o, Config::Source source,
                                Config& record);
bool isCorpTool();

// Product-id setter marker.
StatusOr<std::string> ComputeKuri();
StatusOr<uint32_t> CurrentJobKuriHashed();
Status SetProductIDAttributeSetter(::privacy::context::PrivacyContext* pc);

namespace internal {
// Strict standard base64 with padding; nullopt on any other input.
std::optional<std::string> DecodeStdBase64(std::string_view in);
// The flag ddt_set_product_id_setter_hash (true before registration).
bool SetterHashEnabled();
}  // namespace internal

}  // namespace qcm::privacy::context::privacycontextdefaults

#endif  // QCM_PRIVACY_CONTEXT_PRIVACYCONTEXTDEFAULTS_PRIVACYCONTEXTDEFAULTS_H_

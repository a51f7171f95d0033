// Builders for the privacy-context records that this program makes: each
// takes one optional value per field and returns a message in which exactly
// the given fields are set (and present), the others unset. Call them with
// designated initialisers:
//
//   BuildPrivacyContextId({.rand_lo = lo, .rand_hi = hi});
//
// Members left out are unset. Each member carries an empty default
// initialiser, without which GCC warns about every member a call leaves out.
//
// An enum value outside its enum is kept the way a parser keeps it, as an
// unknown field under the field's number, and the field stays unset.
// Pure functions; thread-safe.
#ifndef QCM_PRIVACY_CONTEXT_PROTO_BUILDERS_H_
#define QCM_PRIVACY_CONTEXT_PROTO_BUILDERS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "privacy/context/proto/privacy_attributes_setter.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"
#include "privacy/context/proto/privacy_context_id.pb.h"

namespace qcm::privacy::context::proto {

struct PrivacyContextIdFields {
  std::optional<uint64_t> rand_lo{};
  std::optional<uint64_t> rand_hi{};
  std::optional<int32_t> quarter_hours_since_epoch{};  // deprecated
};
::privacy::context::PrivacyContextId BuildPrivacyContextId(
    const PrivacyContextIdFields& f);

struct PrivacyAttributesSetterFields {
  std::optional<uint32_t> prequest_origin_associated_product_id_setter_job{};
  std::optional<uint32_t>
      prequest_origin_associated_product_id_setter_tlq_service{};
};
::privacy::context::PrivacyAttributesSetter BuildPrivacyAttributesSetter(
    const PrivacyAttributesSetterFields& f);

struct PrivacyContextTraceInfoFields {
  using TraceInfo = ::privacy::context::PrivacyContextTraceInfo;

  std::optional<std::string> label{};
  std::optional<::privacy::context::PrivacyContext> privacy_context{};
  std::optional<TraceInfo::Language> language{};
  // Members of the oneof `situation`: when several are given, the last in
  // this order is the one set.
  std::optional<TraceInfo::Protocol> send_request{};
  std::optional<TraceInfo::Protocol> receive_request{};
  std::optional<TraceInfo::Protocol> send_response{};
  std::optional<TraceInfo::Protocol> receive_response{};
  std::optional<TraceInfo::UserAction> user_action{};
};
::privacy::context::PrivacyContextTraceInfo BuildPrivacyContextTraceInfo(
    const PrivacyContextTraceInfoFields& f);

// The delta trace record. Enum-valued request attributes (purposes,
// policies, processing types, data usages, rollout modes) travel as plain
// numbers, so any number passes through.
struct PrivacyContextDeltaTraceInfoFields {
  using Delta = ::privacy::context::PrivacyContextDeltaTraceInfo;

  std::optional<std::string> label{};  // deprecated
  std::optional<int32_t> product_id{};
  std::optional<bool> product_id_successful{};
  std::optional<int32_t> prev_product_id{};
  std::optional<bool> primary_compliance_controls_ostrel{};
  std::optional<int32_t> processing_purpose{};
  std::optional<int64_t> kelvado_approval_id{};
  std::optional<bool> dma52_cross_use_offered_together{};
  std::optional<bool> primary_compliance_controls_crummet{};
  std::optional<int32_t> promise_of_enforcement_return_policy{};
  std::optional<int32_t> request_policy_enforcement_policy{};
  std::optional<int32_t> dma52_processing_type{};
  std::optional<int32_t> ads_processing_purpose{};
  std::optional<bool> post_access_filtering{};
  std::optional<int32_t> compliance_controls_type{};
  std::optional<bool> compliance_controls_visitor{};
  std::optional<bool> compliance_controls_ads{};
  std::optional<int32_t> request_policy_rollout_enforcement_mode{};
  std::optional<int32_t> policies_breakglass{};
  std::optional<Delta::Language> language{};
  std::optional<Delta::Action> action{};
  std::optional<bool> is_tallix_root_handle{};
};
::privacy::context::PrivacyContextDeltaTraceInfo
BuildPrivacyContextDeltaTraceInfo(const PrivacyContextDeltaTraceInfoFields& f);

// Why the default configuration was not applied to a request.
struct PrivacyContextDefaultTraceInfoFields {
  using TraceInfo = ::privacy::context::PrivacyContextDefaultTraceInfo;

  std::optional<TraceInfo::DefaultConfigurationInactiveReason>
      inactive_reason{};
  std::optional<int32_t> existing_product_id{};
};
::privacy::context::PrivacyContextDefaultTraceInfo
BuildPrivacyContextDefaultTraceInfo(
    const PrivacyContextDefaultTraceInfoFields& f);

}  // namespace qcm::privacy::context::proto

#endif  // QCM_PRIVACY_CONTEXT_PROTO_BUILDERS_H_

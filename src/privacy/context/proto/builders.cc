/*
 * Turns structs of optional values into protobuf messages, touching a field only when its optional
 * holds a value. Scalars go through the generated setters by way of SetIf, and enums go through
 * reflection by way of SetEnumIf, while strings and submessages are assigned directly. Each
 * builder fills a local message and returns it, so no state is shared between calls.
 */
#include "privacy/context/proto/builders.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qcm::privacy::context::proto {
namespace {

using ::privacy::context::PrivacyAttributesSetter;
using ::privacy::context::PrivacyContextDefaultTraceInfo;
using ::privacy::context::PrivacyContextDeltaTraceInfo;
using ::privacy::context::PrivacyContextId;
using ::privacy::context::PrivacyContextTraceInfo;

// Sets `v` on `m` when given, with the setter taking the value as it is.
template <typename M, typename T, typename Setter>
void SetIf(M& m, const std::optional<T>& v, Setter set) {
  // The test is for presence, not truth: an optional holding false or 0 still calls the setter, so
  // the field is sent as present with that value.
  if (v) (m.*set)(*v);
}

// The schema's enums are closed: the generated setter refuses a number the
// enum does not name, while reflection stores it as an unknown field, as a
// parser does.
template <typename E>
void SetEnumIf(::google::protobuf::Message& m, int number,
               const std::optional<E>& v) {
  // Returning early also keeps an absent value from leaving an unknown field behind.
  if (!v) return;
  // The number must belong to the message passed in, because FindFieldByNumber returns null for
  // one it doesn't know. Callers use the generated constants of the same message type for this.
  m.GetReflection()->SetEnumValue(
      &m, m.GetDescriptor()->FindFieldByNumber(number), static_cast<int>(*v));
}

}  // namespace

PrivacyContextId BuildPrivacyContextId(const PrivacyContextIdFields& f) {
  PrivacyContextId id;
  SetIf(id, f.rand_lo, &PrivacyContextId::set_rand_lo);
  SetIf(id, f.rand_hi, &PrivacyContextId::set_rand_hi);
  // Deprecated, still settable by those who ask.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SetIf(id, f.quarter_hours_since_epoch,
        &PrivacyContextId::set_quarter_hours_since_epoch);
#pragma GCC diagnostic pop
  return id;
}

PrivacyAttributesSetter BuildPrivacyAttributesSetter(
    const PrivacyAttributesSetterFields& f) {
  PrivacyAttributesSetter s;
  SetIf(s, f.prequest_origin_associated_product_id_setter_job,
        &PrivacyAttributesSetter::
            set_prequest_origin_associated_product_id_setter_job);
  SetIf(s, f.prequest_origin_associated_product_id_setter_tlq_service,
        &PrivacyAttributesSetter::
            set_prequest_origin_associated_product_id_setter_tlq_service);
  return s;
}

PrivacyContextTraceInfo BuildPrivacyContextTraceInfo(
    const PrivacyContextTraceInfoFields& f) {
  PrivacyContextTraceInfo t;
  // The generated string setter is overloaded or a template, so its address can't simply be passed
  // to SetIf.
  if (f.label) t.set_label(*f.label);
  // The context is copied whole, and a given but empty one still makes the field present.
  if (f.privacy_context) *t.mutable_privacy_context() = *f.privacy_context;
  SetEnumIf(t, PrivacyContextTraceInfo::kLanguageFieldNumber, f.language);
  // In declaration order: each member set replaces the one before.
  SetEnumIf(t, PrivacyContextTraceInfo::kSendRequestFieldNumber,
            f.send_request);
  SetEnumIf(t, PrivacyContextTraceInfo::kReceiveRequestFieldNumber,
            f.receive_request);
  SetEnumIf(t, PrivacyContextTraceInfo::kSendResponseFieldNumber,
            f.send_response);
  SetEnumIf(t, PrivacyContextTraceInfo::kReceiveResponseFieldNumber,
            f.receive_response);
  // Replacement happens only for values the enum names. If send_request is valid and user_action
  // holds an unnamed number, that number goes to the unknown fields and send_request stays the
  // member that is set.
  SetEnumIf(t, PrivacyContextTraceInfo::kUserActionFieldNumber, f.user_action);
  return t;
}

PrivacyContextDeltaTraceInfo BuildPrivacyContextDeltaTraceInfo(
    const PrivacyContextDeltaTraceInfoFields& f) {
  using D = PrivacyContextDeltaTraceInfo;
  D d;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (f.label) d.set_label(*f.label);
#pragma GCC diagnostic pop
  SetIf(d, f.product_id, &D::set_product_id);
  SetIf(d, f.product_id_successful, &D::set_product_id_successful);
  SetIf(d, f.prev_product_id, &D::set_prev_product_id);
  SetIf(d, f.primary_compliance_controls_ostrel,
        &D::set_primary_compliance_controls_ostrel);
  // This field is a plain int32 although it carries an enum's number, so SetIf is enough and a
  // number the enum doesn't name is stored in the field itself. The policy, processing type, data
  // usage and rollout mode fields work the same way.
  SetIf(d, f.processing_purpose, &D::set_processing_purpose);
  SetIf(d, f.kelvado_approval_id, &D::set_kelvado_approval_id);
  SetIf(d, f.dma52_cross_use_offered_together,
        &D::set_dma52_cross_use_offered_together);
  SetIf(d, f.primary_compliance_controls_crummet,
        &D::set_primary_compliance_controls_crummet);
  SetIf(d, f.promise_of_enforcement_return_policy,
        &D::set_promise_of_enforcement_return_policy);
  SetIf(d, f.request_policy_enforcement_policy,
        &D::set_request_policy_enforcement_policy);
  SetIf(d, f.dma52_processing_type, &D::set_dma52_processing_type);
  SetIf(d, f.ads_processing_purpose, &D::set_ads_processing_purpose);
  SetIf(d, f.post_access_filtering, &D::set_post_access_filtering);
  SetIf(d, f.compliance_controls_type, &D::set_compliance_controls_type);
  SetIf(d, f.compliance_controls_visitor, &D::set_compliance_controls_visitor);
  SetIf(d, f.compliance_controls_ads, &D::set_compliance_controls_ads);
  SetIf(d, f.request_policy_rollout_enforcement_mode,
        &D::set_request_policy_rollout_enforcement_mode);
  SetIf(d, f.policies_breakglass, &D::set_policies_breakglass);
  // Language and action are real enum fields, so they need the reflection path: a number outside
  // the enum ends up among the unknown fields and has_language() or has_action() stays false.
  SetEnumIf(d, D::kLanguageFieldNumber, f.language);
  SetEnumIf(d, D::kActionFieldNumber, f.action);
  SetIf(d, f.is_tallix_root_handle, &D::set_is_tallix_root_handle);
  return d;
}

PrivacyContextDefaultTraceInfo BuildPrivacyContextDefaultTraceInfo(
    const PrivacyContextDefaultTraceInfoFields& f) {
  using T = PrivacyContextDefaultTraceInfo;
  T t;
  SetEnumIf(t, T::kInactiveReasonFieldNumber, f.inactive_reason);
  // An existing product id of 0 is recorded as present, which keeps it distinct from no id at all.
  SetIf(t, f.existing_product_id, &T::set_existing_product_id);
  return t;
}

}  // namespace qcm::privacy::context::proto

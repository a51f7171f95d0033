/*
 * Turns the privacy context in an RPC header into a monitoring record. Control runs in two layers:
 * the forms that take a request context read the flags, gather a Caller, and pass both to the
 * value forms, which summarise the header's context and then adjust the product id for the
 * direction of the call. The request path also compares against the caller's tag context. The
 * state shared between calls is the empty record and the limiter for the tag warning.
 */
#include "privacy/context/monitoringdata/monitoringdata.h"

#include <string>
#include <utility>

#include "base/flag/value.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/wrapper/wrapper.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::privacy::context::monitoringdata {
namespace {

using ::privacy::context::PrivacyContext;
using ::privacy::context::lib::MonitoringData;

constexpr char kProductIdTag[] = "privacy_context_product_id";

// The privacy context a header carries: its stream header's when it has a
// stream header, else its own.
template <typename Header>
const PrivacyContext* ContextOf(const Header& header) {
  // A stream header that is present decides alone: if it has no context the result is null, with
  // no fallback to the header's own field.
  if (header.has_stream_header()) {
    return header.stream_header().has_privacy_context()
               ? &header.stream_header().privacy_context()
               : nullptr;
  }
  return header.has_privacy_context() ? &header.privacy_context() : nullptr;
}

// A record of its own for `pc`; flags already checked.
std::unique_ptr<MonitoringData> Summarise(const PrivacyContext* pc) {
  auto r = std::make_unique<MonitoringData>();
  // An explicit 0 gives the field presence, so even the summary of a null context carries a
  // product id.
  r->set_origin_product_id(0);
  if (pc == nullptr) return r;
  // The markers are set only when true; an absent part leaves its marker unset rather than false.
  if (pc->has_ddt()) r->set_has_ddt(true);
  if (pc->has_prequest()) r->set_has_prc(true);
  if (pc->has_sot()) r->set_has_sot(true);
  if (pc->has_id()) r->set_has_privacy_context_id(true);
  if (pc->has_prequest()) {
    const auto& prc = pc->prequest();
    // An id missing from the prequest reads as 0, which keeps the default set above.
    r->set_origin_product_id(prc.origin_associated_product_id());
    r->mutable_processing_purpose()->CopyFrom(prc.processing_purpose());
    r->mutable_poe_enforced_return_policies()->CopyFrom(
        prc.poe_enforced_return_policies());
  }
  if (pc->has_policy_evaluation_results()) {
    *r->mutable_policy_evaluation_results() = pc->policy_evaluation_results();
  }
  return r;
}

// One gate for the process: the first warning, then at most one per 600
// seconds.
util::time::rate::Sometimes& UnparsableTagGate() {
  // The interval is set inside the static's initialiser, which runs once, so no task can reach the
  // gate before it has its 600 seconds.
  static util::time::rate::Sometimes* const gate = [] {
    static ::qcm::util::nodestructor::NoDestructor<util::time::rate::Sometimes>
        g;
    g->Interval = std::chrono::seconds(600);
    return g.get();
  }();
  return *gate;
}

}  // namespace

const MonitoringData& SharedEmptyRecord() {
  static const ::qcm::util::nodestructor::NoDestructor<MonitoringData> empty;
  return *empty;
}

Record FromPrivacyContext(const Flags& flags, const PrivacyContext* pc) {
  if (!flags.rpc_propagation) return Record();
  return Record(Summarise(pc));
}

std::optional<Record> FromRequest(const Flags& flags, const Caller& caller,
                                  const ::RPC_Request* header) {
  // Tested before the null header, so with propagation off even an absent header yields the shared
  // record instead of nullopt.
  if (!flags.rpc_propagation) return Record();
  if (header == nullptr) return std::nullopt;
  const char* protocol =
      header->has_stream_header() ? "BIDI_PELLIN" : "UNARY_PELLIN";
  std::unique_ptr<MonitoringData> r = Summarise(ContextOf(*header));
  // This branch comes first, so a caller without a holder that sends product 7 is marked as
  // default-sent and not as lacking a wrapper.
  if (r->origin_product_id() != 0 && !caller.product_id.has_value()) {
    r->set_default_origin_product_id_sent(true);
  } else if (!caller.has_holder) {
    r->set_no_pc_wrapper(true);
    r->set_protocol_type(protocol);
    // Removes the explicit 0 from Summarise: without a holder CallerOf gives no product id, so a
    // nonzero id would have taken the branch above.
    r->clear_origin_product_id();
  }
  SetTallixPropagatedProductID(flags, caller, *r);
  return Record(std::move(r));
}

std::optional<Record> FromResponseServer(const Flags& flags,
                                         const ::RPC_Response* header) {
  if (!flags.rpc_propagation) return Record();
  if (header == nullptr) return std::nullopt;
  return Record(Summarise(ContextOf(*header)));
}

std::optional<Record> FromResponseClient(const Flags& flags,
                                         const Caller& caller,
                                         const ::RPC_Response* header) {
  if (!flags.rpc_propagation) return Record();
  if (header == nullptr) return std::nullopt;
  std::unique_ptr<MonitoringData> r = Summarise(ContextOf(*header));
  // The id in the response is dropped first, so that a caller without a product leaves the field
  // unset instead of showing the response's.
  r->clear_origin_product_id();
  if (caller.product_id.has_value()) {
    r->set_origin_product_id(*caller.product_id);
  }
  return Record(std::move(r));
}

void SetTallixPropagatedProductID(const Flags& flags, const Caller& caller,
                                  MonitoringData& record) {
  SetTallixPropagatedProductIDAt(flags, caller, record,
                                 util::time::rate::Now());
}

void SetTallixPropagatedProductIDAt(const Flags& flags, const Caller& caller,
                                    MonitoringData& record,
                                    util::time::rate::Time now) {
  if (!flags.compare_with_tallix_tags || caller.tags == nullptr) return;
  // Stays 0 when no tag matches or the first match fails to parse; the loop stops at the first
  // match, so a later valid tag is not tried.
  int32_t value = 0;
  for (const stats::tallix::tallix::Tag& tag : caller.tags->Tags()) {
    if (tag.Key != kProductIdTag) continue;
    // Parsed straight into 32 bits: a number that does not fit is as
    // unparsable as text, rather than wrapping.
    ::qcm::base::flag::ParsedInt parsed =
        ::qcm::base::flag::ParseDecimal(tag.Value, 32, "Atoi");
    if (parsed.error.ok()) {
      value = static_cast<int32_t>(parsed.value);
    } else {
      UnparsableTagGate().DoAt(now, [&] {
        ::qcm::base::log::WarningContext(caller.log_context,
                                         kUnparsableTagWarning);
      });
    }
    break;
  }
  // Written even when no tag matched, so an unset field means that no comparison was made.
  record.set_tallix_propagated_product_id(value);
}

Flags CurrentFlags() {
  return Flags{
      .rpc_propagation = wrapper::DdtRpcPropagation(),
      .compare_with_tallix_tags =
          wrapper::ComparePrivacyContextWithTallixTags(),
  };
}

Caller CallerOf(const ::qcm::context::Context& ctx) {
  Caller c;
  c.has_holder = privacycontext::Holder(ctx) != nullptr;
  if (c.has_holder) {
    const auto view =
        privacycontext::Get(ctx, PrivacyContext::GET_PREQUEST_REASON);
    // Presence is tested, not the value: an explicit id of 0 counts as a product id and keeps
    // FromRequest from marking a default.
    if (view.ok() && view->has_prequest() &&
        view->prequest().has_origin_associated_product_id()) {
      c.product_id = view->prequest().origin_associated_product_id();
    }
  }
  const stats::tallix::tallix::Handle* const* tags =
      ctx.ValueAs<const stats::tallix::tallix::Handle*>(
          &stats::tallix::tallix::TallixKey());
  c.tags = tags == nullptr ? nullptr : *tags;
  c.log_context = &ctx;
  return c;
}

Record FromPrivacyContext(const PrivacyContext* pc) {
  return FromPrivacyContext(CurrentFlags(), pc);
}

std::optional<Record> FromRequest(const ::qcm::context::Context& ctx,
                                  const ::RPC_Request* header) {
  const Flags flags = CurrentFlags();
  // In these cases the value form returns before it looks at the caller, so an empty one will do
  // and the holder's lock is not taken.
  if (!flags.rpc_propagation || header == nullptr) {
    return FromRequest(flags, Caller(), header);
  }
  return FromRequest(flags, CallerOf(ctx), header);
}

std::optional<Record> FromResponseServer(const ::RPC_Response* header) {
  return FromResponseServer(CurrentFlags(), header);
}

std::optional<Record> FromResponseClient(const ::qcm::context::Context& ctx,
                                         const ::RPC_Response* header) {
  const Flags flags = CurrentFlags();
  // Same shortcut as in FromRequest: the holder is not read when the caller cannot matter.
  if (!flags.rpc_propagation || header == nullptr) {
    return FromResponseClient(flags, Caller(), header);
  }
  return FromResponseClient(flags, CallerOf(ctx), header);
}

void SetTallixPropagatedProductID(const ::qcm::context::Context& ctx,
                                  MonitoringData& record) {
  const Flags flags = CurrentFlags();
  // Returns early to avoid reading the holder for a field that would not be written.
  if (!flags.compare_with_tallix_tags) return;
  SetTallixPropagatedProductID(flags, CallerOf(ctx), record);
}

}  // namespace qcm::privacy::context::monitoringdata

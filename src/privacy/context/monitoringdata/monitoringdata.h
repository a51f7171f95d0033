// Monitoring data: the summary of the privacy context that one RPC sent or
// received, handed to the RPC framework's call monitors. The builders read
// the privacy context of a request or response header (the stream header's
// when there is one) and what the caller's own request context holds.
//
// The builders over a request context read the propagation flags and what
// the context holds (its privacy-context holder, through the holder's lock,
// and its tag context) and hand them as plain values (Flags, Caller) to the
// value forms below, which take no lock. Any task may run them at once.
// With forward propagation off every builder returns the one process-wide
// empty record.
#ifndef QCM_PRIVACY_CONTEXT_MONITORINGDATA_MONITORINGDATA_H_
#define QCM_PRIVACY_CONTEXT_MONITORINGDATA_MONITORINGDATA_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/log/log.h"
#include "context/context.h"
#include "net/rpc/rpc.pb.h"
#include "privacy/context/lib/monitoring_data.pb.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "stats/tallix/tallix/tallix.h"
#include "util/time/rate/rate.h"

namespace qcm::privacy::context::monitoringdata {

// The propagation flags the builders read.
struct Flags {
  bool rpc_propagation = true;  // ddt_rpc_propagation
  bool compare_with_tallix_tags =
      false;  // compare_privacy_context_with_tallix_tags
};

// What the builders read of the caller's request context.
struct Caller {
  // The request context holds a privacy-context holder.
  bool has_holder = false;
  // The origin_associated_product_id of the prequest of the holder's view
  // for GET_PREQUEST_REASON, when the view has one and the id is present.
  std::optional<int32_t> product_id{};
  // The request's tag context; null when it has none. Borrowed for the
  // builder's call.
  const stats::tallix::tallix::Handle* tags = nullptr;
  // The request context handed to the log line of an unparsable tag.
  ::qcm::base::log::Context log_context = nullptr;
};

// The process-wide empty record. Never changed.
const ::privacy::context::lib::MonitoringData& SharedEmptyRecord();

// A builder's record: the shared empty record, or a record of its own.
// Receivers treat it as read-only.
class Record {
 public:
  // The shared empty record.
  Record() = default;
  explicit Record(std::unique_ptr<::privacy::context::lib::MonitoringData> own)
      : own_(std::move(own)) {}

  const ::privacy::context::lib::MonitoringData& get() const {
    return own_ ? *own_ : SharedEmptyRecord();
  }
  const ::privacy::context::lib::MonitoringData* operator->() const {
    return &get();
  }
  bool shared() const { return own_ == nullptr; }

 private:
  std::unique_ptr<::privacy::context::lib::MonitoringData> own_;
};

// The record of `pc` (may be null): has_ddt, has_prc, has_sot and
// has_privacy_context_id for the parts it has, origin_product_id (always
// present, 0 without a prequest id), its evaluation results, purposes and
// enforced return policies. The shared empty record when
// flags.rpc_propagation is off.
Record FromPrivacyContext(const Flags& flags,
                          const ::privacy::context::PrivacyContext* pc);

// What a request header carries (null: no header), seen from `caller`: a
// product id the caller's own context lacks marks
// default_origin_product_id_sent; otherwise a caller without a holder marks
// no_pc_wrapper with "UNARY_PELLIN" or "BIDI_PELLIN" and the product id is
// cleared. Then the tag-context product id. Nothing for an absent header;
// the shared empty record when flags.rpc_propagation is off.
std::optional<Record> FromRequest(const Flags& flags, const Caller& caller,
                                  const ::RPC_Request* header);

// What a server's response header carries.
std::optional<Record> FromResponseServer(const Flags& flags,
                                         const ::RPC_Response* header);

// What a client received in a response header: as FromResponseServer, but
// origin_product_id is the caller's own product id (unset without one).
std::optional<Record> FromResponseClient(const Flags& flags,
                                         const Caller& caller,
                                         const ::RPC_Response* header);

// Sets tallix_propagated_product_id of `record` from the first tag
// "privacy_context_product_id" of the caller's tag context: its decimal
// value when it fits in 32 bits, else 0 and a rate-limited warning (one
// limiter for the process: the first, then at most one per 600 seconds);
// 0 without such a tag. Does nothing without a tag context or with
// flags.compare_with_tallix_tags off.
void SetTallixPropagatedProductID(
    const Flags& flags, const Caller& caller,
    ::privacy::context::lib::MonitoringData& record);
// As SetTallixPropagatedProductID, at time `now` for the warning's limiter.
void SetTallixPropagatedProductIDAt(
    const Flags& flags, const Caller& caller,
    ::privacy::context::lib::MonitoringData& record,
    util::time::rate::Time now);

// The builders over a request context: the value forms above with the
// flags as set now and the Caller that `ctx` gives.
Record FromPrivacyContext(const ::privacy::context::PrivacyContext* pc);
std::optional<Record> FromRequest(const ::qcm::context::Context& ctx,
                                  const ::RPC_Request* header);
std::optional<Record> FromResponseServer(const ::RPC_Response* header);
std::optional<Record> FromResponseClient(const ::qcm::context::Context& ctx,
                                         const ::RPC_Response* header);
void SetTallixPropagatedProductID(
    const ::qcm::context::Context& ctx,
    ::privacy::context::lib::MonitoringData& record);

// ddt_rpc_propagation and compare_privacy_context_with_tallix_tags as set
// now.
Flags CurrentFlags();

// What the builders read of `ctx`: whether it holds a holder, the product
// id of the holder's GET_PREQUEST_REASON view, its tag context, and `ctx`
// itself as the log context. The result borrows from `ctx`, which must
// outlive it.
Caller CallerOf(const ::qcm::context::Context& ctx);

// The warning logged for an unparsable tag.
inline constexpr char kUnparsableTagWarning[] =
    "Received a Tallix tag with key 'privacy_context_product_id' that could "
    "not be parsed as an Int.";

}  // namespace qcm::privacy::context::monitoringdata

#endif  // QCM_PRIVACY_CONTEXT_MONITORINGDATA_MONITORINGDATA_H_

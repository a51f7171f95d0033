// The privacy-context propagation flags and the detach hook.
#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "context/detach/detach.h"
#include "privacy/context/wrapper/wrapper.h"

namespace qcm::privacy::context::wrapper {
namespace {

// Short link to the documentation of privacy-context propagation.
constexpr char kPropagationDocLink[] = "go/privacy-context-propagation";

// These stay null until RegisterWrapper fills them, and the getters below work in both states.
// They are plain pointers read without a lock, so registration has to finish before other threads
// start calling the getters.
base::flag::BoolValue* rpc_propagation = nullptr;
base::flag::BoolValue* rpc_stream_propagation = nullptr;
base::flag::BoolValue* lib_backward_propagation = nullptr;
base::flag::BoolValue* rpc_stream_backward_propagation = nullptr;
base::flag::BoolValue* trace = nullptr;
base::flag::BoolValue* compare_with_tallix_tags = nullptr;
base::flag::BoolValue* multihop_evaluation_result = nullptr;

// Falls back to `def` only while the flag is unregistered; afterwards the flag's current value is
// read on every call. Keep `def` equal to the default given to flag::Bool, or the answer would
// change at registration although nobody set the flag.
bool Value(const base::flag::BoolValue* f, bool def) {
  return f == nullptr ? def : f->value();
}

// Puts the link between the two halves of a help text: "PrivacyContext (" and ") forward" become
// "PrivacyContext (go/privacy-context-propagation) forward".
std::string Linked(const char* before, const char* after) {
  return std::string(before) + kPropagationDocLink + after;
}

}  // namespace

// The literal true here repeats the default of ddt_rpc_propagation in RegisterWrapper; change the
// two together.
bool DdtRpcPropagation() { return Value(rpc_propagation, true); }
bool DdtRpcStreamPropagation() { return Value(rpc_stream_propagation, true); }
bool DdtLibBackwardPropagation() {
  return Value(lib_backward_propagation, true);
}
bool DdtRpcStreamBackwardPropagation() {
  return Value(rpc_stream_backward_propagation, true);
}
bool DdtTrace() { return Value(trace, true); }
// Off both before registration and by flag default, unlike the other getters here, which fall back
// to true.
bool ComparePrivacyContextWithTallixTags() {
  return Value(compare_with_tallix_tags, false);
}
// Convert asks this for BACKWARD_PROPAGATION_REASON: when it is false, the evaluation results are
// left out of the backward view and only the ddt part remains.
bool DdtEnableMultihopPropagationOfEvaluationResult() {
  return Value(multihop_evaluation_result, true);
}

// Decides what a detached context keeps of the wrapper value. An empty pair means that nothing is
// kept; otherwise the pair carries a copy of the Handle and an empty function.
std::pair<std::any, std::function<void()>>
internal::PreservePrivacyContextWrapper(const std::any& value) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a foreign
  // or empty value ends in the empty pair. The test of `h` must come before `*h`, which in turn
  // rejects a Handle that holds nothing.
  const Handle* h = std::any_cast<Handle>(&value);
  if (!DdtRpcPropagation() || h == nullptr || *h == nullptr) return {};
  return {*h, nullptr};
}

// Later calls do nothing, so several initializers may call this. The flags are created first and
// the detach hook last, which means the hook is installed only once the flag it consults exists.
void RegisterWrapper() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace flag = ::qcm::base::flag;
    // From this assignment on, DdtRpcPropagation follows the flag. The same flag also gates
    // PreservePrivacyContextWrapper, so turning it off stops detached contexts from keeping the
    // wrapper as well.
    rpc_propagation = flag::Bool(
        "ddt_rpc_propagation", true,
        Linked("If true, PrivacyContext (",
               ") forward propagation will be enabled for Pellin unary and "
               "legacy streaming RPC."));
    rpc_stream_propagation =
        flag::Bool("ddt_rpc_stream_propagation", true,
                   Linked("If true, PrivacyContext (",
                          ") forward propagation will be enabled for pellin "
                          "bidi-streaming RPC."));
    lib_backward_propagation = flag::Bool(
        "ddt_lib_backward_propagation", true,
        "If true, PrivacyContext backward propagation will be enabled on the "
        "response path for Pellin unary and streaming RPC.");
    rpc_stream_backward_propagation =
        flag::Bool("ddt_rpc_stream_backward_propagation", true,
                   Linked("If true, PrivacyContext (",
                          ") backward propagation will be enabled for pellin "
                          "bidi-streaming RPC."));
    trace = flag::Bool(
        "ddt_trace", true,
        "If true, PrivacyContext changes will be added to traces (dolmarz, "
        "quenda)");
    compare_with_tallix_tags = flag::Bool(
        "compare_privacy_context_with_tallix_tags", false,
        "If true, will compare the product id set in tallix tags with the "
        "value set in the PrivacyContext, and output results to tessalo.");
    flag::Bool("ddt_grpc_propagation", true,
               Linked("If true, PrivacyContext (",
                      ") forward propagation will be enabled for gRPC unary."));
    flag::Bool("ddt_grpc_stream_propagation", true,
               Linked("If true, PrivacyContext (",
                      ") forward propagation will be enabled for streaming "
                      "RPC."));
    flag::Bool("ddt_grpc_backward_propagation", true,
               Linked("If true, PrivacyContext (",
                      ") backward propagation will be enabled for gRPC "
                      "unary."));
    multihop_evaluation_result = flag::Bool(
        "ddt_enable_multihop_propagation_of_evaluation_result", true,
        "If true, PolicyEvaluationResults will be merged from the RPC "
        "response into PrivacyContext, and this enabling multihop "
        "propagation of PolicyEvaluationResult");
    flag::Bool("ddt_product_id_from_env", true,
               "DEPRECATED: Set product id in PrivacyContext of outgoing RPC "
               "requests from env variable DATA_PROTECTION_ATTRIBUTES. Use "
               "--ddt_enable_default_configuration instead.");
    ::qcm::context::detach::RegisterPreserveFunc(
        &wrapperKey, internal::PreservePrivacyContextWrapper);
  });
}

}  // namespace qcm::privacy::context::wrapper

// The trace-log entry and the boolean environment setting.
#include <google/protobuf/descriptor.h>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "rezadudiz/tracing/globalpid/globalpid.h"
#include "rezadudiz/tracing/proto/trace_log_entry_metadata.pb.h"
#include "rezadudiz/tracing/tracesink/sink.h"
#include "util/gofmt/format.h"

namespace qcm::rezadudiz::tracing::tracesink::internal {

Status NoTransport() {
  return Status::New("brascot tracing hooks are not installed");
}

// Builds a MessageSet with two members, the metadata and the message itself, and returns its
// encoded bytes. Each failure comes back as a status, with no partial record.
StatusOr<std::string> BuildRecord(const google::protobuf::Message& message,
                                  Time now) {
  ::proto2::bridge::MessageSet set;
  auto* meta = set.MutableExtension(
      ::rezadudiz::tracing::TraceLogEntryMetadata::message_set_extension);
  // Seconds with a fraction, so 1500ms is stored as 1.5. For present-day times a double has steps
  // of about 0.24 microseconds.
  meta->set_timestamp(
      std::chrono::duration<double>(now.time_since_epoch()).count());
  meta->set_global_process_id(globalpid::Get());

  const google::protobuf::Descriptor* type = message.GetDescriptor();
  const google::protobuf::FieldDescriptor* ext =
      type->FindExtensionByName("message_set_extension");
  // An extension of this name could extend some other message. Reflection on the set would abort
  // on such a field, so it is refused here.
  if (ext == nullptr || ext->containing_type() != set.GetDescriptor()) {
    return ::qcm::fmt::Errorf("%s is no MessageSet member", type->full_name());
  }
  set.GetReflection()
      ->MutableMessage(&set, ext,
                       google::protobuf::MessageFactory::generated_factory())
      ->CopyFrom(message);
  // Tested first to get an error that names the missing fields; SerializeToString checks them just
  // in debug builds, by aborting.
  if (!set.IsInitialized()) {
    return ::qcm::fmt::Errorf("proto: required field not set: %s",
                              set.InitializationErrorString());
  }
  std::string out;
  if (!set.SerializeToString(&out)) {
    return ::qcm::fmt::Errorf("proto: cannot encode %s", type->full_name());
  }
  return out;
}

// Takes exactly these spellings. Empty gives def, while "yes" or "tRUE" is an error and not false.
StatusOr<bool> EnvBool(std::string_view value, bool def) {
  if (value.empty()) return def;
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == f) return false;
  }
  return ::qcm::fmt::Errorf("strconv.ParseBool: parsing %q: invalid syntax",
                            std::string(value));
}

}  // namespace qcm::rezadudiz::tracing::tracesink::internal

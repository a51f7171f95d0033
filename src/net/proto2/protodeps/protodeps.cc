#include "net/proto2/protodeps/protodeps.h"

#include <string>
#include <vector>

#include "util/gofmt/format.h"

namespace qcm::net::proto2::protodeps {

const Status& Error() {
  static const Status err = Status::New("proto: error");
  return err;
}

const Status& NotFound() {
  static const Status err = Status::New("not found");
  return err;
}

StatusOr<const google::protobuf::Descriptor*> FindMessageByName(
    std::string_view full_name) {
  const google::protobuf::Descriptor* d =
      GlobalFiles()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return NotFound();
  return d;
}

Status Unmarshal(std::string_view data, google::protobuf::Message* m) {
  // The partial parse and our own check keep the runtime from logging the
  // missing fields itself.
  if (!m->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return Status::Wrap("proto: cannot parse invalid wire-format data",
                        Error());
  }
  if (!m->IsInitialized()) {
    std::vector<std::string> missing;
    m->FindInitializationErrors(&missing);
    return Status::Wrap(
        fmt::Sprintf("proto: required field %q not set",
                     missing.empty() ? std::string() : missing.front()),
        Error());
  }
  return OkStatus();
}

}  // namespace qcm::net::proto2::protodeps

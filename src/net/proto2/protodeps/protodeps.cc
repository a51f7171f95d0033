#include "net/proto2/protodeps/protodeps.h"

#include <string>

namespace qcm::net::proto2::protodeps {

const Status& Error() {
  static const Status err = Status::New("proto: error");
  return err;
}

const Status& NotFound() {
  static const Status err = Status::New("not found");
  return err;
}

StatusOr<const google::protobuf::Descriptor*> FindMessageByName(std::string_view full_name) {
  const google::protobuf::Descriptor* d = GlobalFiles()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return NotFound();
  return d;
}

}  // namespace qcm::net::proto2::protodeps

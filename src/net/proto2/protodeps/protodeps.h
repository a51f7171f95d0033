// The protocol-buffer runtime's global registries and its two error values
// under names of the foundation.
#ifndef QCM_NET_PROTO2_PROTODEPS_PROTODEPS_H_
#define QCM_NET_PROTO2_PROTODEPS_PROTODEPS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/task/status/status.h"

namespace qcm::net::proto2::protodeps {

// The global file registry: every linked schema's descriptors.
inline const google::protobuf::DescriptorPool* GlobalFiles() {
  return google::protobuf::DescriptorPool::generated_pool();
}
// The global type registry: prototypes of every linked message type.
inline google::protobuf::MessageFactory* GlobalTypes() {
  return google::protobuf::MessageFactory::generated_factory();
}

// The runtime's generic error ("proto: error").
const Status& Error();
// The not-found error of the registries ("not found").
const Status& NotFound();

// The linked message type named `full_name`; NotFound when there is none.
StatusOr<const google::protobuf::Descriptor*> FindMessageByName(
    std::string_view full_name);

// Decodes the binary encoding `data` into `m` (cleared first), required
// fields included. Errors, both with Error() as their cause: "proto: cannot
// parse invalid wire-format data" and "proto: required field "PATH" not
// set" (PATH the first missing field's path below `m`, "owner.user_name").
Status Unmarshal(std::string_view data, google::protobuf::Message* m);

// Builds the descriptor of every file of `files` in the global file
// registry, in order; asking for a file builds the files it imports with it,
// so a schema package lists its files each after its imports. Panics with
// "OWNER: schema not linked: FILE" at the first file that no linked schema
// registered: a missing schema ends the start rather than a later lookup.
void MustBuildFiles(std::string_view owner, std::span<const char* const> files);

// The name of the value numbered `number` in `type`, or the number in
// decimal when the enumeration names none (the generated X_Name gives an
// empty text there). The debug texts of the RPC framework print enums so.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);
template <typename E>
requires std::is_enum_v<E> std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(),
                  static_cast<int>(value));
}

}  // namespace qcm::net::proto2::protodeps

#endif  // QCM_NET_PROTO2_PROTODEPS_PROTODEPS_H_

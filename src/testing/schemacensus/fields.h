// A message's fields as a table read from its registered descriptor, to be
// compared with the table of the schema's description, row by row in
// declaration order.
#ifndef QCM_TESTING_SCHEMACENSUS_FIELDS_H_
#define QCM_TESTING_SCHEMACENSUS_FIELDS_H_

#include <google/protobuf/descriptor.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qcm::testing::schemacensus {

// One field. `type` is the scalar type's name ("int32", "fixed64", "bytes")
// or the full name of the message or enum type. `label` is "optional",
// "required" or "repeated", with " packed" for a packed repeated field, or
// "oneof " and the oneof's name for a member of a (non-synthetic) oneof.
// `default_value` is the declared default's text, empty when none is
// declared.
struct FieldRow {
  int number = 0;
  std::string name;
  std::string type;
  std::string label{};
  std::string default_value{};

  bool operator==(const FieldRow&) const = default;
};

// gtest's printer for failure messages.
void PrintTo(const FieldRow& r, std::ostream* os);

// The fields of `d` in declaration order.
std::vector<FieldRow> FieldTable(const google::protobuf::Descriptor* d);

// The values of `e` as (name, number) in declaration order.
std::vector<std::pair<std::string, int>> EnumValues(
    const google::protobuf::EnumDescriptor* e);

}  // namespace qcm::testing::schemacensus

#endif  // QCM_TESTING_SCHEMACENSUS_FIELDS_H_

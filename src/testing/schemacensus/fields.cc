/*
 * Flattens protobuf descriptors into plain rows that tests can compare with == and print, walking
 * fields and enum values by index and so in declaration order.
 */
#include "testing/schemacensus/fields.h"

#include <google/protobuf/descriptor.pb.h>

namespace qcm::testing::schemacensus {

using ::google::protobuf::FieldDescriptor;

void PrintTo(const FieldRow& r, std::ostream* os) {
  *os << "{" << r.number << ", " << r.name << ", " << r.type << ", " << r.label
      << ", default \"" << r.default_value << "\"}";
}

std::vector<FieldRow> FieldTable(const google::protobuf::Descriptor* d) {
  std::vector<FieldRow> rows;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    FieldRow r;
    r.number = f->number();
    r.name = f->name();
    // Message and enum types are asked for first because type_name() would give just "message" or
    // "enum" for them.
    if (f->message_type() != nullptr) {
      r.type = f->message_type()->full_name();
    } else if (f->enum_type() != nullptr) {
      r.type = f->enum_type()->full_name();
    } else {
      r.type = f->type_name();
    }
    // The synthetic oneof behind a proto3 optional field is not reported here, so such a field
    // falls through to "optional".
    if (f->real_containing_oneof() != nullptr) {
      r.label = "oneof " + f->real_containing_oneof()->name();
    } else if (f->is_repeated()) {
      r.label = f->is_packed() ? "repeated packed" : "repeated";
    } else {
      r.label = f->is_required() ? "required" : "optional";
    }
    if (f->has_default_value()) {
      // The text form as the schema file writes it.
      google::protobuf::FieldDescriptorProto proto;
      // Going through the proto gives the default as text for any field type, without a switch
      // over the typed getters.
      f->CopyTo(&proto);
      r.default_value = proto.default_value();
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<std::pair<std::string, int>> EnumValues(
    const google::protobuf::EnumDescriptor* e) {
  std::vector<std::pair<std::string, int>> values;
  for (int i = 0; i < e->value_count(); ++i)
    values.emplace_back(e->value(i)->name(), e->value(i)->number());
  return values;
}

}  // namespace qcm::testing::schemacensus

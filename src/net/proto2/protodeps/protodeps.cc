/*
 * Small protobuf helpers: lookup by name, parsing with a required-field check, a start-up check of
 * linked files and enum printing. Failures are returned as Status values built on two shared
 * errors, except in MustBuildFiles, which panics.
 */
#include "net/proto2/protodeps/protodeps.h"

#include <string>
#include <vector>

#include "base/exit/exit.h"
#include "util/gofmt/format.h"

namespace qcm::net::proto2::protodeps {

const Status& Error() {
  // A function-local static is built on first use, so it is ready even for callers that run during
  // static initialisation.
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
  // A partial parse accepts absent required fields, so they are looked for here; only the first
  // one found is named in the error.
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

void MustBuildFiles(std::string_view owner,
                    std::span<const char* const> files) {
  for (const char* file : files) {
    if (GlobalFiles()->FindFileByName(file) == nullptr) {
      base::exit::Panic(fmt::Sprintf("%s: schema not linked: %s", owner, file));
    }
  }
}

std::string EnumText(const google::protobuf::EnumDescriptor* type, int number) {
  const google::protobuf::EnumValueDescriptor* v =
      type->FindValueByNumber(number);
  // A number without a declared value prints in decimal, so the result is never empty for an
  // unknown one.
  return v != nullptr ? std::string(v->name()) : std::to_string(number);
}

}  // namespace qcm::net::proto2::protodeps

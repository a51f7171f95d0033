// Test helpers for schema files: a census of one registered file (what a
// reviewer checks against the file's description) and small schemas built
// from text against the registered ones.
#ifndef QCM_TESTING_SCHEMACENSUS_SCHEMACENSUS_H_
#define QCM_TESTING_SCHEMACENSUS_SCHEMACENSUS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::testing::schemacensus {

// The descriptor schema's path in import lists. Files here import the copy
// that ships with the protobuf runtime; a census names it by this path.
inline constexpr std::string_view kDescriptorSchema =
    "net/proto2/proto/descriptor.proto";

// One schema file's registered shape.
struct FileCensus {
  std::string name;  // registered path
  std::string package;
  std::string syntax;  // "proto2" or "proto3"
  std::vector<std::string>
      imports;         // in order; the descriptor as kDescriptorSchema
  int messages = 0;    // nested included, map entries not
  int enums = 0;       // nested included
  int extensions = 0;  // nested included

  bool operator==(const FileCensus&) const = default;
};

// gtest's printer for failure messages.
void PrintTo(const FileCensus& c, std::ostream* os);

// The census of `file_name` as the process's generated pool has it; an
// error naming the file when no linked schema registered it.
StatusOr<FileCensus> TakeCensus(std::string_view file_name);

// Compares a package's registration list with the censuses it should
// register, in order: one line for a list of another length, and one for
// each file whose name or census differs (both printed). Empty when all
// match.
std::vector<std::string> CensusDifferences(std::span<const char* const> files,
                                           std::span<const FileCensus> want);

// Builds the file whose FileDescriptorProto is `text` (text format; options
// are written as extensions, `options { [logs_proto.id_type]: LOGSID_URL }`)
// into `pool`, whose underlay supplies the dependencies (e.g. a pool over the
// generated pool). Returns the file, or an error with the parser's or the
// pool's complaints.
StatusOr<const google::protobuf::FileDescriptor*> BuildFileFromText(
    google::protobuf::DescriptorPool& pool, std::string_view text);
// The same from the FileDescriptorProto itself.
StatusOr<const google::protobuf::FileDescriptor*> BuildFile(
    google::protobuf::DescriptorPool& pool,
    const google::protobuf::FileDescriptorProto& proto);

}  // namespace qcm::testing::schemacensus

#endif  // QCM_TESTING_SCHEMACENSUS_SCHEMACENSUS_H_

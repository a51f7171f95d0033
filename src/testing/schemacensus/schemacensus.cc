/*
 * Counts what a registered schema file declares and compares the counts with expected ones.
 * CensusDifferences pairs the two lists by position, calls TakeCensus for each file whose name
 * matches and turns a mismatch or a failed lookup into one line of text, so an empty result means
 * agreement. The two build functions are separate from this: they put a schema given as text or as
 * a proto into a caller's pool, with Collector gathering the errors for the returned Status.
 */
#include "testing/schemacensus/schemacensus.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <sstream>
#include <string>

namespace qcm::testing::schemacensus {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FileDescriptor;

void CountMessage(const Descriptor* d, FileCensus& c) {
  // The compiler makes a map_entry message for each map field; it is left out, so a map<string,
  // int32> field adds nothing to the count.
  if (d->options().map_entry()) return;
  ++c.messages;
  c.enums += d->enum_type_count();
  c.extensions += d->extension_count();
  for (int i = 0; i < d->nested_type_count(); ++i)
    CountMessage(d->nested_type(i), c);
}

// Collects the text parser's and the pool's complaints as one text.
class Collector : public ::google::protobuf::io::ErrorCollector,
                  public DescriptorPool::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    text_ += std::to_string(line + 1) + ":" + std::to_string(column + 1) +
             ": " + message + "\n";
  }
  void AddError(const std::string& filename, const std::string& element_name,
                const google::protobuf::Message*, ErrorLocation,
                const std::string& message) override {
    text_ += filename + ": " + element_name + ": " + message + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

void PrintTo(const FileCensus& c, std::ostream* os) {
  *os << "{" << c.name << ", package " << c.package << ", " << c.syntax
      << ", imports [";
  for (size_t i = 0; i < c.imports.size(); ++i)
    *os << (i ? ", " : "") << c.imports[i];
  *os << "], " << c.messages << " messages, " << c.enums << " enums, "
      << c.extensions << " extensions}";
}

StatusOr<FileCensus> TakeCensus(std::string_view file_name) {
  const FileDescriptor* f =
      DescriptorPool::generated_pool()->FindFileByName(std::string(file_name));
  if (f == nullptr)
    return Status::New("schema file not registered: " + std::string(file_name));
  FileCensus c;
  c.name = f->name();
  c.package = f->package();
  c.syntax = FileDescriptor::SyntaxName(f->syntax());
  for (int i = 0; i < f->dependency_count(); ++i) {
    const std::string& dep = f->dependency(i)->name();
    // This one import is recorded under kDescriptorSchema, so expected tables must use that name
    // too.
    c.imports.push_back(dep == "google/protobuf/descriptor.proto"
                            ? std::string(kDescriptorSchema)
                            : dep);
  }
  // File-level counts come first; CountMessage adds the nested ones on top.
  c.enums = f->enum_type_count();
  c.extensions = f->extension_count();
  for (int i = 0; i < f->message_type_count(); ++i)
    CountMessage(f->message_type(i), c);
  return c;
}

std::vector<std::string> CensusDifferences(std::span<const char* const> files,
                                           std::span<const FileCensus> want) {
  std::vector<std::string> out;
  // Differing lengths are reported but do not stop the comparison of the common part.
  if (files.size() != want.size()) {
    out.push_back("registers " + std::to_string(files.size()) +
                  " files, expected " + std::to_string(want.size()));
  }
  for (size_t i = 0; i < files.size() && i < want.size(); ++i) {
    if (want[i].name != files[i]) {
      out.push_back("file " + std::to_string(i) + " is " + files[i] +
                    ", expected " + want[i].name);
      // A census of a differently named file would just repeat the mismatch.
      continue;
    }
    StatusOr<FileCensus> got = TakeCensus(files[i]);
    if (!got.ok()) {
      out.push_back(got.status().Text());
      continue;
    }
    if (*got == want[i]) continue;
    std::ostringstream line;
    line << "census of " << files[i] << ": got ";
    PrintTo(*got, &line);
    line << ", expected ";
    PrintTo(want[i], &line);
    out.push_back(line.str());
  }
  return out;
}

StatusOr<const FileDescriptor*> BuildFileFromText(DescriptorPool& pool,
                                                  std::string_view text) {
  Collector errors;
  ::google::protobuf::TextFormat::Parser parser;
  // Must come before the parse, or the messages go to the log and errors.text() stays empty.
  parser.RecordErrorsTo(&errors);
  ::google::protobuf::FileDescriptorProto proto;
  if (!parser.ParseFromString(std::string(text), &proto))
    return Status::New(errors.text());
  return BuildFile(pool, proto);
}

StatusOr<const FileDescriptor*> BuildFile(
    DescriptorPool& pool,
    const ::google::protobuf::FileDescriptorProto& proto) {
  Collector errors;
  // The pool owns the descriptor, so the result is valid while `pool` lives. Imports must already
  // be resolvable through the pool.
  const FileDescriptor* f = pool.BuildFileCollectingErrors(proto, &errors);
  if (f == nullptr) return Status::New(errors.text());
  return f;
}

}  // namespace qcm::testing::schemacensus

// The data-policy annotation schemas as a binary that links every schema
// (like the tool) registers them.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "security/credentials/proto/authenticator.pb.h"
#include "storage/sembrel/annotations/proto/retention_annotations.pb.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "storage/sembrel/annotations/proto/sembrel_classification.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::storage::sembrel {
namespace {

using ::google::protobuf::EnumValueDescriptor;
using testing::schemacensus::BuildFile;
using testing::schemacensus::FileCensus;
using testing::schemacensus::kDescriptorSchema;
using testing::schemacensus::TakeCensus;

constexpr char kSemantic[] =
    "storage/sembrel/annotations/proto/semantic_annotations.proto";

TEST(SembrelSchemasTest, Census) {
  // TakeCensus() yields the same struct for a linked schema and the two are compared as a whole,
  // so a changed import list or count means editing this table too.
  const FileCensus want[] = {
      {"storage/sembrel/annotations/proto/sembrel_classification.proto",
       "sembrel.classification",
       "proto2",
       {std::string(kDescriptorSchema)},
       1,
       0,
       1},
      {"storage/sembrel/annotations/proto/retention_annotations.proto",
       "sembrel",
       "proto2",
       {},
       1,
       1,
       0},
      {kSemantic,
       "sembrel",
       "proto2",
       {"storage/sembrel/annotations/proto/retention_annotations.proto",
        "storage/sembrel/annotations/proto/sembrel_classification.proto",
        std::string(kDescriptorSchema)},
       4,
       2,
       13},
      // Foundation files that carry the vetting status; the map entry of
      // Auditing is not a message of its own.
      {"devtools/api/buildinfo/buildinfo.proto",
       "devtools.api.buildinfo",
       "proto2",
       {"net/proto2/bridge/proto/message_set.proto", kSemantic},
       1,
       1,
       1},
      {"korvane/api/auditing.proto",
       "korvane.api",
       "proto3",
       {std::string(kDescriptorSchema), kSemantic},
       2,
       0,
       2},
  };
  for (const FileCensus& w : want) {
    SCOPED_TRACE(w.name);
    StatusOr<FileCensus> got = TakeCensus(w.name);
    // The status is checked first because the result is dereferenced on the next line.
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(*got, w);
  }
}

TEST(SembrelSchemasTest, FoundationFilesAreVetted) {
  // The generated pool knows the files whose generated code is linked into this binary, so the
  // lookups by name below depend on the link.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"devtools/api/buildinfo/buildinfo.proto",
                           "korvane/api/auditing.proto"}) {
    SCOPED_TRACE(name);
    const auto* f = pool->FindFileByName(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->options().GetExtension(::sembrel::file_vetting_status),
              "latest");
  }
  // Both files import kSemantic, which carries no status itself: the mark is set file by file.
  EXPECT_FALSE(pool->FindFileByName(kSemantic)->options().HasExtension(
      ::sembrel::file_vetting_status));
}

TEST(SembrelSchemasTest, RetentionSpecDefaults) {
  ::sembrel::RetentionSpec spec;
  // Reading an unset proto2 field returns the default declared in the schema, so context() is "*"
  // while has_context() is false. Changing a declared default would change the meaning of
  // annotations written without the field.
  EXPECT_EQ(spec.desired_retention(), ::sembrel::RT_DEFAULT);
  EXPECT_EQ(spec.context(), "*");
  EXPECT_FALSE(spec.has_context());
  ::sembrel::Qualifier q;
  EXPECT_FALSE(q.is_korvane());
  EXPECT_EQ(q.related_field(), 0);
}

// The implies option makes a tree of the semantic types: each value but the
// roots names exactly one parent, the parent exists, and no chain is longer
// than three levels.
TEST(SembrelSchemasTest, SemanticTypesFormATree) {
  const auto* e = ::sembrel::SemanticType_descriptor();
  // Pins the size of the enum: adding a value means raising this count, and the root count below
  // if the value implies nothing.
  ASSERT_EQ(e->value_count(), 94);
  std::map<std::string, std::string> parent;
  int roots = 0;
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueDescriptor* v = e->value(i);
    const auto& o =
        v->options().GetExtension(::sembrel::classification::options);
    ASSERT_LE(o.implies_size(), 1) << v->name();
    if (o.implies_size() == 0) {
      ++roots;
      continue;
    }
    ASSERT_NE(e->FindValueByName(o.implies(0)), nullptr) << v->name();
    // Roots get no entry, which is what ends the walk below; 94 values less 18 roots leave 76
    // entries.
    parent[v->name()] = o.implies(0);
  }
  EXPECT_EQ(roots, 18);
  for (const auto& [name, p] : parent) {
    // Counts the value itself and adds one for each step up. ST_EMAIL_CONTENT starts at 1, its
    // parent ST_PERSONAL_DATA makes 2, and the next parent ST_USER_CONTENT makes 3; that one has
    // no entry, so the walk stops at the limit.
    int depth = 1;
    for (auto it = parent.find(name); it != parent.end();
         it = parent.find(it->second))
      ++depth;
    EXPECT_LE(depth, 3) << name;
  }
  // The tree, not the number, decides the family.
  EXPECT_EQ(parent.at("ST_PERSONAL_DATA"), "ST_USER_CONTENT");
  EXPECT_EQ(parent.at("ST_EMAIL_CONTENT"), "ST_PERSONAL_DATA");
  EXPECT_EQ(parent.at("ST_AGE"), "ST_SENSITIVE_BACKGROUND_INFO");
  // The number is pinned as well, since an enum value is stored on the wire by number.
  EXPECT_EQ(e->FindValueByName("ST_PERSONAL_DATA")->number(), 2400);
}

TEST(SembrelSchemasTest, SemanticTypeReservesThreeRanges) {
  const auto* e = ::sembrel::SemanticType_descriptor();
  ASSERT_EQ(e->reserved_range_count(), 3);
  const int want[][2] = {{10000, 10999}, {11000, 11999}, {12000, 12999}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e->reserved_range(i)->start, want[i][0]);
    EXPECT_EQ(e->reserved_range(i)->end, want[i][1]);  // inclusive for enums
  }
  // A copy of the enum with one more value builds only when the value
  // stays out of the ranges.
  struct Row {
    int number;
    bool ok;
  };
  // The numbers probe the outer edges: 9999 and 13000 lie just outside, 10000 and 12999 are the
  // first and last reserved, and 11500 falls inside the middle range.
  for (const Row& r : {Row{9999, true}, Row{10000, false}, Row{11500, false},
                       Row{12999, false}, Row{13000, true}}) {
    SCOPED_TRACE(r.number);
    google::protobuf::FileDescriptorProto copy;
    copy.set_name("copy.proto");
    copy.set_package("copy");
    // CopyTo() carries the reserved ranges along with the values, which is what makes the build
    // refuse a reserved number. The package copy keeps the names apart from those of the source
    // enum.
    e->CopyTo(copy.add_enum_type());
    auto* v = copy.mutable_enum_type(0)->add_value();
    v->set_name("ST_NEW");
    v->set_number(r.number);
    // Each row needs a new pool, since a pool refuses a second, different file of the same name.
    // The generated pool lies under it for lookups.
    google::protobuf::DescriptorPool pool(
        google::protobuf::DescriptorPool::generated_pool());
    EXPECT_EQ(BuildFile(pool, copy).ok(), r.ok);
  }
}

// A reader without these schemas keeps an annotation as an unknown option
// field; with them registered it reads by name.
TEST(SembrelSchemasTest, AnnotationSurvivesAReaderWithoutTheSchemas) {
  const auto* field =
      ::security::credentials::DataAccessReason::descriptor()->FindFieldByName(
          "manual_reason");
  const std::string wire = field->options().SerializeAsString();

  google::protobuf::FileDescriptorProto descriptor_schema;
  google::protobuf::FieldOptions::descriptor()->file()->CopyTo(
      &descriptor_schema);
  google::protobuf::DescriptorPool bare;
  // This pool holds the descriptor schema alone, so the FieldOptions built from it knows no
  // extensions.
  ASSERT_NE(bare.BuildFile(descriptor_schema), nullptr);
  // Declared before the message it makes, so that the factory, and the pool it reads, are
  // destroyed after that message.
  google::protobuf::DynamicMessageFactory factory(&bare);
  std::unique_ptr<google::protobuf::Message> options(
      factory
          .GetPrototype(
              bare.FindMessageTypeByName("google.protobuf.FieldOptions"))
          ->New());
  ASSERT_TRUE(options->ParseFromString(wire));
  const auto& unknown = options->GetReflection()->GetUnknownFields(*options);
  bool found = false;
  for (int i = 0; i < unknown.field_count(); ++i) {
    // Any other annotation on the field would be unknown here too; only this number is examined.
    if (unknown.field(i).number() != 40075780) continue;
    found = true;
    // An enum travels as a varint, so the bare number is all this reader can recover.
    EXPECT_EQ(unknown.field(i).varint(),
              static_cast<uint64_t>(::sembrel::ST_IDENTIFYING_ID));
  }
  EXPECT_TRUE(found);

  const auto* ext =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(
          "sembrel.semantic_type");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 40075780);
  EXPECT_EQ(field->options().GetExtension(::sembrel::semantic_type),
            ::sembrel::ST_IDENTIFYING_ID);
}

}  // namespace
}  // namespace qcm::storage::sembrel

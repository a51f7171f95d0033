// The credential schemas as a binary that links every schema (like the tool)
// registers them: census of every file, registration order, and the rules
// each data-access reason kind carries.
#include "security/credentials/proto/schemas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/justification.pb.h"
#include "storage/sembrel/annotations/proto/semantic_annotations.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::security::credentials {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::testing::ElementsAreArray;
using testing::schemacensus::FileCensus;
using testing::schemacensus::kDescriptorSchema;
using testing::schemacensus::TakeCensus;
using JT = ::security::credentials::Justifications;

// Compares each linked schema with a fixed record of its shape, then derives the expected
// registration list from the same table, so that the table and kFiles cannot drift apart
// unnoticed.
TEST(CredentialSchemasTest, Census) {
  // Apart from its first row, this table lists the files in the order of kFiles. A schema added to
  // kFiles needs a row at the same place here, and a changed import list needs its row updated.
  const FileCensus want[] = {
      {"security/credentials/proto/justification.proto",
       "security.credentials",
       "proto3",
       {std::string(kDescriptorSchema)},
       3,
       1,
       3},
      {"security/credentials/proto/principal.proto",
       "security.credentials",
       "proto2",
       {"storage/sembrel/annotations/proto/semantic_annotations.proto"},
       32,
       3,
       0},
      {"security/palomet/proto/core/palomet_core.proto",
       "palomet",
       "proto2",
       {},
       1,
       0,
       0},
      {"security/palomet/proto/palomet.proto",
       "palomet",
       "proto2",
       {"security/palomet/proto/core/palomet_core.proto",
        "net/proto2/bridge/proto/message_set.proto",
        "security/credentials/proto/principal.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       3,
       1,
       1},
      {"identity/sarnet/proto/platform_options.proto",
       "sarnet.options",
       "proto3",
       {std::string(kDescriptorSchema),
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       0,
       0,
       10},
      {"identity/sarnet/proto/universe.proto",
       "sarnet",
       "proto3",
       {"identity/sarnet/proto/platform_options.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       1,
       2,
       0},
      {"security/credentials/proto/data_access_token_scope.proto",
       "security.credentials",
       "proto2",
       {"net/proto2/bridge/proto/message_set.proto"},
       1,
       0,
       1},
      {"security/data_access/proto/standard_dat_scope.proto",
       "security.data_access",
       "proto2",
       {"security/credentials/proto/data_access_token_scope.proto",
        "security/credentials/proto/principal.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       4,
       1,
       1},
      {"security/credentials/proto/authenticator.proto",
       "security.credentials",
       "proto2",
       {"google/protobuf/any.proto", "identity/sarnet/proto/universe.proto",
        "net/proto2/bridge/proto/message_set.proto",
        "security/credentials/proto/data_access_token_scope.proto",
        "security/credentials/proto/justification.proto",
        "security/credentials/proto/principal.proto",
        "security/data_access/proto/standard_dat_scope.proto",
        "security/palomet/proto/core/palomet_core.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       40,
       6,
       1},
      {"logs/proto/security/credentials/loggable_authenticator.proto",
       "security.credentials",
       "proto2",
       {"security/credentials/proto/authenticator.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       1,
       0,
       0},
      {"security/credentials/proto/iam_request_attributes.proto",
       "security.credentials",
       "proto2",
       {"net/proto2/bridge/proto/message_set.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       3,
       0,
       1},
      {"security/credentials/proto/end_user_credentials.proto",
       "security.credentials",
       "proto2",
       {"net/proto2/bridge/proto/message_set.proto",
        "security/credentials/proto/authenticator.proto",
        "security/credentials/proto/iam_request_attributes.proto",
        "security/credentials/proto/principal.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       7,
       1,
       2},
      {"logs/proto/security/credentials/loggable_end_user_credentials.proto",
       "security.credentials",
       "proto2",
       {"security/credentials/proto/end_user_credentials.proto",
        "security/credentials/proto/iam_request_attributes.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       1,
       0,
       0},
      {"security/credentials/proto/original_authority.proto",
       "security.credentials",
       "proto2",
       {"security/credentials/proto/authenticator.proto",
        "security/credentials/proto/end_user_credentials.proto",
        "security/credentials/proto/principal.proto"},
       8,
       4,
       1},
      {"security/credentials/proto/loggable_original_authority.proto",
       "security.credentials",
       "proto2",
       {"logs/proto/logs_annotations/logs_annotations.proto",
        "logs/proto/security/credentials/loggable_end_user_credentials.proto",
        "security/credentials/proto/authenticator.proto",
        "security/credentials/proto/original_authority.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       6,
       0,
       1},
      {"logs/proto/security/credentials/loggable_original_authority.proto",
       "security.credentials",
       "proto2",
       {"security/credentials/proto/loggable_original_authority.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       1,
       0,
       0},
      {"ostrel/mint/protos/core/signature_type.proto",
       "ostrel_mint",
       "proto3",
       {"storage/sembrel/annotations/proto/semantic_annotations.proto"},
       0,
       1,
       0},
      {"ostrel/mint/protos/core/mint.proto",
       "ostrel_mint",
       "proto2",
       {"ostrel/mint/protos/core/signature_type.proto",
        "net/proto2/bridge/proto/message_set.proto",
        "storage/sembrel/annotations/proto/semantic_annotations.proto"},
       1,
       1,
       1},
      {"security/mirdane/authentication_data.proto",
       "security.mirdane",
       "proto2",
       {"storage/sembrel/annotations/proto/semantic_annotations.proto"},
       2,
       0,
       0},
      {"security/mirdane/service_ticket.proto",
       "security.mirdane",
       "proto2",
       {"security/mirdane/authentication_data.proto"},
       3,
       1,
       0},
      {"security/mirdane/rp/corpsso_verifiers.proto",
       "com.korvane.security.mirdane.rp",
       "proto2",
       {},
       3,
       0,
       0},
  };
  // Collects the names in table order, to be compared with the registration list after the loop.
  std::vector<std::string> registered;
  for (const FileCensus& w : want) {
    SCOPED_TRACE(w.name);
    StatusOr<FileCensus> got = TakeCensus(w.name);
    // An error ends the whole test at this point, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.status().Text();
    // Compares the whole record, so a single added import or a changed count fails the row named
    // by the trace.
    EXPECT_EQ(*got, w);
    // justification.proto is checked like the others but is not in kFiles, so it must not enter
    // the expected list. The table's 21 rows thus give 20 registered names.
    if (w.name != "security/credentials/proto/justification.proto")
      registered.push_back(w.name);
  }
  // The start-up registration covers every file of the table, in its order.
  std::span<const char* const> files = proto::CredentialSchemaFiles();
  // The names are copied into strings so that the matcher compares text and not pointers. Both
  // order and length must agree: a file missing on either side fails, and so do two swapped files.
  EXPECT_THAT(std::vector<std::string>(files.begin(), files.end()),
              ElementsAreArray(registered));
  // Reaches the file through a message it defines, so this check needs no path and follows the
  // message if it moves to another file.
  const auto* file =
      ::security::credentials::DataAccessReason::descriptor()->file();
  EXPECT_EQ(file->options().GetExtension(::sembrel::file_vetting_status),
            "latest");
}

// Each file is registered after every file it imports, public imports of
// the placeholders included.
TEST(CredentialSchemasTest, RegistrationOrderFollowsImports) {
  // Runs the real start-up registration first, so the test also covers building every listed file
  // in table order.
  proto::RegisterCredentialSchemas();
  std::span<const char* const> files = proto::CredentialSchemaFiles();
  // The generated pool holds the schemas compiled into this binary, which is where the imports are
  // read from.
  const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const auto* file = pool->FindFileByName(files[i]);
    // A null file ends the test here, since the loop below reads its imports.
    ASSERT_NE(file, nullptr);
    // Looks at direct imports only. That is enough: if each file comes after its direct imports in
    // the table, it also comes after whatever those reach through other listed files.
    for (int d = 0; d < file->dependency_count(); ++d) {
      const std::string& dep = file->dependency(d)->name();
      // Because dep is a std::string, each comparison with a table entry is by content. Searching
      // for a const char* would compare addresses instead.
      const auto at = std::find(files.begin(), files.end(), dep);
      // Imports outside the table put no demand on its order and are skipped. For
      // authenticator.proto these include any.proto, message_set.proto and justification.proto.
      if (at != files.end()) {
        // The import's index must be strictly smaller. For authenticator.proto at index 7,
        // principal.proto is at 0, universe.proto at 4 and standard_dat_scope.proto at 6, so all
        // three pass.
        EXPECT_LT(static_cast<size_t>(at - files.begin()), i) << dep;
      }
    }
  }
}

// One reason kind as it must stand in the schema, in declaration order.
struct Kind {
  // Compared with the name of the field and also used as the trace label, so a failure tells which
  // kind it belongs to.
  const char* name;
  // The field number is independent of the row's position: manual_reason is the first row but has
  // number 3.
  int number;
  // Decides which other members carry a rule: a string kind uses regex, an integer kind uses lo
  // and hi.
  FieldDescriptor::Type type;
  // Integer kinds hold an empty string here and never a null pointer, because the value is
  // compared with a std::string.
  const char* regex;              // text kinds
  // An empty optional means the schema must leave the bound unset, which differs from a bound of
  // 0. Both ends can be set: hestrel_case_number runs from 0 to 99999999, the largest number of 8
  // digits. For yobrin_id the bounds are 1 and -1, a range that holds no integer.
  std::optional<int64_t> lo, hi;  // integer kinds
  // Must equal the schema's text exactly, punctuation included. An empty string does not tell an
  // unset description from one set to empty.
  const char* description;
  // Compared in order, so {"k", "kelvado"} and {"kelvado", "k"} are different. An empty list
  // requires that the field carries no prefix at all.
  std::vector<std::string> prefixes;
  // Enum values kept as int, the form in which they are copied out of the repeated option.
  // kelvado_id lists two of them, and auto_generated_reason and external_reason list none.
  std::vector<int> justification_types;
  // A deprecated kind keeps its row, since its field still stands in the schema and is counted
  // with the rest.
  bool deprecated;
};

constexpr auto kStr = FieldDescriptor::TYPE_STRING;
constexpr auto kI64 = FieldDescriptor::TYPE_INT64;
constexpr auto kI32 = FieldDescriptor::TYPE_INT32;
// Short name for the justification type that most rows below carry.
constexpr int kS = JT::STRUCTURED_JUSTIFICATION;
// The s flag lets the dot match a newline too, so this accepts every text, including empty text
// and text of several lines.
constexpr char kAny[] = "^(?s:.)*$";
// Accepts lowercase hexadecimal only. The groups of 8, 4, 4, 4 and 12 digits make 32, and the four
// hyphens bring the length to 36.
constexpr char kUuid[] =
    "^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$";
// Marks a bound that the schema must leave unset. Text kinds use it for both bounds.
constexpr std::nullopt_t kNone = std::nullopt;

// The rows follow the declaration order of the oneof and not the field numbers, because the rules
// test pairs row i with field i. A row out of place fails that test for itself and for the rows it
// displaces. For example, auto_generated_reason has number 11 but stands second.
const std::vector<Kind>& Kinds() {
  // Built once on first use and never freed, so the returned reference stays valid to the end of
  // the process and no destructor runs at exit.
  static const auto* kinds = new std::vector<Kind>{
      {"manual_reason",
       3,
       kStr,
       kAny,
       kNone,
       kNone,
       "",
       {},
       {JT::MANUAL_STRING},
       false},
      {"auto_generated_reason",
       11,
       kStr,
       kAny,
       kNone,
       kNone,
       "",
       {},
       {},
       false},
      {"external_reason", 26, kStr, kAny, kNone, kNone, "", {}, {}, false},
      {"kelvado_id",
       1,
       kI64,
       "",
       0,
       kNone,
       "",
       {"k", "kelvado"},
       {JT::BUG_ID, kS},
       false},
      {"yobrin_id",
       2,
       kI64,
       "",
       1,
       -1,
       "Yobrin is never a valid justification.",
       {},
       {kS},
       true},
      {"abuse_review_id",
       4,
       kStr,
       R"(^(?:/[^/ ]+){3,}$|^(?:I0x[0-9a-f]+)$)",
       kNone,
       kNone,
       "Must be a valid Mabrith ID or Tolvash Issue ID",
       {},
       {kS},
       false},
      {"feedback_id", 5, kI64, "", 0, kNone, "", {"feedback"}, {kS}, false},
      {"zov_id", 6, kI64, "", 0, kNone, "", {"zov", "zovrelli"}, {kS}, true},
      {"marrek_id",
       7,
       kI64,
       "",
       0,
       kNone,
       "",
       {"marrek", "marrekv3", "t", "tick", "chg"},
       {kS},
       false},
      {"hollert_id", 8, kI64, "", 0, kNone, "", {"hollert"}, {kS}, true},
      {"salesforce_id",
       23,
       kStr,
       R"(^[A-Za-z0-9]{15}(?:[A-Za-z0-9]{3})?$)",
       kNone,
       kNone,
       "Must be 15 or 18 alphanumeric characters",
       {},
       {kS},
       false},
      {"cases_id",
       9,
       kStr,
       R"(^\d-\d{13}$)",
       kNone,
       kNone,
       "Must be a digit; a hyphen; and then 13 digits, like 1-1234567890123",
       {"cases"},
       {kS},
       false},
      {"enterprise_pin",
       10,
       kStr,
       R"(^[\d]{6}$|^[\d]{8}$)",
       kNone,
       kNone,
       "Must be a 6 or 8 digit number",
       {"epin"},
       {kS},
       false},
      {"brosswick_incident_id",
       12,
       kStr,
       R"(^\d+$)",
       kNone,
       kNone,
       "",
       {},
       {kS},
       true},
      {"tolm_matter_id", 13, kI32, "", 1, kNone, "", {"tolm"}, {kS}, false},
      {"jex_id", 14, kI64, "", 1, kNone, "", {"jex"}, {kS}, false},
      {"quessant_id",
       15,
       kStr,
       R"(^q/(e/)?[A-Za-z0-9-._]+$)",
       kNone,
       kNone,
       "Must look like q/1234 or q/e/ab12",
       {"q", "quessant"},
       {kS},
       false},
      {"payment_fraud_review_id", 16, kI64, "", 0, kNone, "", {}, {kS}, false},
      {"drimm_id", 17, kI64, "", 0, kNone, "", {"drimm"}, {kS}, false},
      {"payments_review_id",
       18,
       kStr,
       R"(^\d+$)",
       kNone,
       kNone,
       "",
       {},
       {kS},
       false},
      {"ormisk_flows_id",
       19,
       kStr,
       "^[A-Z0-9]{26}$",
       kNone,
       kNone,
       "",
       {},
       {kS},
       false},
      {"ormisk_admin_review_id",
       20,
       kStr,
       "^[1-9][0-9]{0,18}$",
       kNone,
       kNone,
       "",
       {},
       {kS},
       false},
      {"break_glass",
       21,
       kStr,
       kAny,
       kNone,
       kNone,
       "",
       {},
       {JT::BREAK_GLASS},
       false},
      {"r7vd_task_id",
       22,
       kStr,
       R"(^[A-Z]{2}(?:\.[^.]*){6,}$)",
       kNone,
       kNone,
       "Must be two capital letters, followed by at least 5 period-separated "
       "fields.",
       {},
       {kS},
       false},
      {"shopping_ticket_id",
       24,
       kStr,
       "^([A-Z0-9]{3}-){2,3}[A-Z0-9]{3}$",
       kNone,
       kNone,
       "Must be three sets of three numbers or capital letters. The sets are "
       "separated by a "
       "dash.",
       {},
       {kS},
       false},
      {"lorrack_ticket_id",
       25,
       kStr,
       "^[a-z0-9-]{1,36}$",
       kNone,
       kNone,
       "Must be a string of 1 to 36 lowercase letters, numbers and hyphens",
       {"lorrack"},
       {kS},
       false},
      {"ambrisk_support_id",
       27,
       kStr,
       "^([1-9][0-9]{2,}-)([1-9][0-9]{14,})",
       kNone,
       kNone,
       "Must be a string of numbers that includes car ID (numbers) and request "
       "ID (timestamp "
       "in microseconds) separated by a hyphen.",
       {},
       {kS},
       false},
      {"hestrel_case_number",
       28,
       kI64,
       "",
       0,
       99999999,
       "Must be a positive number no longer than 8 digits.",
       {"hestrel"},
       {kS},
       false},
      {"hestrel_quality_review_id",
       34,
       kStr,
       "^(aFm|aFe|aEO)[A-Za-z0-9]{15}$",
       kNone,
       kNone,
       "Must be 18 alphanumeric character Salesforce Id",
       {},
       {kS},
       false},
      {"hestrel_privacy_review_id",
       35,
       kI64,
       "",
       0,
       999999,
       "Must be a positive number no longer than 6 digits.",
       {},
       {kS},
       false},
      {"legal_removals_case_id",
       29,
       kStr,
       "^[A-Za-z0-9]{18}$",
       kNone,
       kNone,
       "Must be 18 alphanumeric characters",
       {},
       {kS},
       true},
      {"jobberin_id",
       30,
       kI64,
       "",
       0,
       kNone,
       "",
       {"jb", "jobberin"},
       {kS},
       false},
      {"ulvo_id",
       31,
       kStr,
       "^i_[A-Za-z0-9]+",
       kNone,
       kNone,
       "Must be i_ followed by some number of alphanumeric characters.",
       {"ulvo"},
       {kS},
       false},
      {"ormisk_admin_review_packet_id",
       32,
       kStr,
       "^[1-9][0-9]{0,19}$",
       kNone,
       kNone,
       "",
       {},
       {kS},
       false},
      {"verification_ticket_id",
       33,
       kStr,
       kUuid,
       kNone,
       kNone,
       "Value must be a 36-character UUID string",
       {},
       {kS},
       false},
      {"pelliter_id",
       36,
       kStr,
       R"(^([a-z][a-z0-9\-]*)/([0-9]{1,9})$)",
       kNone,
       kNone,
       "Must look like abcd/12345",
       {"pelliter"},
       {kS},
       false},
      {"vintrop_task_id",
       37,
       kStr,
       "^([a-f0-9]+)$",
       kNone,
       kNone,
       "Must be lowercase hexadecimal (digits 0-9, letters a-f) string",
       {"vintrop"},
       {kS},
       false},
      {"haldemoor_id",
       38,
       kI64,
       "",
       0,
       99999999,
       "Must be a positive number between 6 and 8 digits.",
       {"haldemoor"},
       {kS},
       false},
      {"wxk_reason",
       39,
       kStr,
       "^(?s:.)*/(?s:.)*$",
       kNone,
       kNone,
       "Ticketing system prefix + '/' + ticket id",
       {},
       {kS},
       false},
      {"ebbet_session_id",
       40,
       kStr,
       kUuid,
       kNone,
       kNone,
       "Value must be a 36-character UUID string",
       {"ebbet"},
       {kS},
       false},
      {"corrimane_task_id",
       41,
       kStr,
       "^[A-Za-z0-9]{17}$",
       kNone,
       kNone,
       "Value must be a 17-character string with alphabetic numbers and "
       "letters",
       {"corrimane"},
       {kS},
       false},
  };
  return *kinds;
}

// Folds presence and value into one optional, so that an unset bound and a bound of 0 compare as
// different. For feedback_id the minimum is present with value 0 and gives 0, while the maximum is
// absent and gives an empty optional, as its row expects.
std::optional<int64_t> Bound(
    bool has, const ::security::credentials::DataAccessReasonFormatValidator::
                  OptionalInt64& b) {
  // The value counts only when the bound is present. The getter for an unset message field returns
  // a default instance, whose value would otherwise look like a real bound.
  return has ? std::optional<int64_t>(b.value()) : std::nullopt;
}

// Walks the oneof and the table in step and checks each field's number, type and options against
// its row. A new kind needs a row at its declared place, and the totals in this test need to
// change with it.
TEST(CredentialSchemasTest, EveryReasonKindCarriesItsRules) {
  const auto* d = ::security::credentials::DataAccessReason::descriptor();
  const auto* oneof = d->FindOneofByName("reason");
  // Without the oneof there is nothing to walk, and the next lines would dereference null.
  ASSERT_NE(oneof, nullptr);
  // The message's count includes the members of its oneof, so two equal counts mean that no field
  // stands outside it. Fixing the number at 41 also keeps the index into the table, which has 41
  // rows, in range.
  ASSERT_EQ(d->field_count(), 41);
  ASSERT_EQ(oneof->field_count(), 41);
  // Tallies of string and integer rows, checked after the loop.
  int texts = 0, ints = 0;
  for (int i = 0; i < oneof->field_count(); ++i) {
    // Pairs by position alone; the name check below shows when the two orders differ.
    const Kind& k = Kinds()[i];
    const FieldDescriptor* f = oneof->field(i);
    SCOPED_TRACE(k.name);
    EXPECT_EQ(f->name(), k.name);
    // The number identifies the field in serialized data, so a renumbered kind would no longer
    // read data written before.
    EXPECT_EQ(f->number(), k.number);
    EXPECT_EQ(f->type(), k.type);
    EXPECT_EQ(f->options().deprecated(), k.deprecated);
    // Demanded of every kind, even those that accept all text. GetExtension gives a default
    // instance when the option is missing, so without this check an absent validator could pass
    // for an empty one.
    ASSERT_TRUE(f->options().HasExtension(
        ::security::credentials::reason_format_validator));
    const auto& v = f->options().GetExtension(
        ::security::credentials::reason_format_validator);
    // Compares the pattern's text and matches no sample values, so an equivalent pattern written
    // differently fails too.
    EXPECT_EQ(v.regex(), k.regex);
    // Presence comes from the has-method and the value from the wrapper, and Bound joins them for
    // comparison with the optional in the row.
    EXPECT_EQ(Bound(v.has_min_value(), v.min_value()), k.lo);
    EXPECT_EQ(Bound(v.has_max_value(), v.max_value()), k.hi);
    EXPECT_EQ(v.description(), k.description);
    // The option is repeated, so its values are copied to a vector and compared for order, length
    // and text.
    const auto& prefixes = f->options().GetRepeatedExtension(
        ::security::credentials::reason_slash_prefixes);
    EXPECT_THAT(std::vector<std::string>(prefixes.begin(), prefixes.end()),
                ElementsAreArray(k.prefixes));
    // Read as plain integers, which lets them be compared with the enum constants stored as int in
    // the row.
    const auto& types = f->options().GetRepeatedExtension(
        ::security::credentials::justification_types);
    EXPECT_THAT(std::vector<int>(types.begin(), types.end()),
                ElementsAreArray(k.justification_types));
    (k.type == kStr ? texts : ints) += 1;
  }
  // The split adds up to the 41 fields: 27 strings, and 14 integers made up of 13 of type int64
  // and the single int32, tolm_matter_id. Changing the type of a kind moves one from one total to
  // the other.
  EXPECT_EQ(texts, 27);
  EXPECT_EQ(ints, 14);
}

// Checks the semantic type of every field, not just the annotated ones, so an annotation added to
// another kind fails as well as one that is lost.
TEST(CredentialSchemasTest, IdentifyingAndContentReasonsAreAnnotated) {
  const auto* d = ::security::credentials::DataAccessReason::descriptor();
  // Goes through the fields of the message itself and needs no table, since only three of them
  // differ from the default expectation.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    SCOPED_TRACE(f->name());
    ::sembrel::SemanticType want = ::sembrel::ST_NOT_SPECIFIED;
    // Fields are picked by name, so renaming one of them makes the test expect no annotation on it
    // and fail if the annotation is still there.
    if (f->name() == "manual_reason" || f->name() == "auto_generated_reason") {
      want = ::sembrel::ST_IDENTIFYING_ID;
    } else if (f->name() == "external_reason") {
      // Text from outside is expected to count as user content, unlike the two reasons above,
      // which are expected to count as identifying.
      want = ::sembrel::ST_USER_CONTENT;
    }
    // The 38 fields not named above have to read as ST_NOT_SPECIFIED.
    EXPECT_EQ(f->options().GetExtension(::sembrel::semantic_type), want);
  }
}

}  // namespace
}  // namespace qcm::security::credentials

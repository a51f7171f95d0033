// The credential schemas on the wire: required fields, defaults and
// presence, the traps where twins or narrower messages share bytes, nested
// extension 7 and the message-set items.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logs/proto/security/credentials/loggable_original_authority.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "security/credentials/proto/principal.pb.h"
#include "security/data_access/proto/standard_dat_scope.pb.h"
#include "security/palomet/proto/palomet.pb.h"

// The tests reach deprecated fields on purpose: they are still on the wire.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qcm::security::credentials {
namespace {

namespace sc = ::security::credentials;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::Message;
using ::google::protobuf::MessageFactory;
using ::google::protobuf::TextFormat;
using ::google::protobuf::util::MessageDifferencer;

// A fresh instance of the registered message `full_name`.
std::unique_ptr<Message> New(const std::string& full_name) {
  // The generated pool knows the types linked into this binary, by full name without a leading
  // dot. A type whose schema is not linked gives null here.
  const auto* d =
      DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr) return nullptr;
  // The prototype belongs to the factory and is immutable; New() makes a separate heap instance,
  // which the caller owns.
  return std::unique_ptr<Message>(
      MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// `text` parsed (text form, partial allowed) into a new `full_name`.
std::unique_ptr<Message> FromText(const std::string& full_name,
                                  const std::string& text) {
  std::unique_ptr<Message> m = New(full_name);
  if (m == nullptr) return nullptr;
  TextFormat::Parser parser;
  // Without this the text parser would itself reject text that lacks a required field, and the
  // required-field test could not build its inputs.
  parser.AllowPartialMessage(true);
  // Null stands for an unknown type as well as for bad text, so callers need one check for both.
  if (!parser.ParseFromString(text, m.get())) return nullptr;
  return m;
}

// Each row leaves out one required field. The message must fail the full check and name that
// field, fail a full parse of its own bytes, and come through the partial calls with its contents
// intact.
TEST(RequiredFieldsTest, MissingFieldFailsFullCheckAndSurvivesPartialCodec) {
  struct Case {
    const char* type;
    const char* text;
    const char* missing;  // as the required-field check names it
  };
  // The rows for one type leave out a different field each time and set the other required ones.
  // The two PrincipalProto rows show that an empty submessage makes the whole message incomplete,
  // with the missing field named by its dotted path.
  const Case cases[] = {
      {"security.credentials.OstrelServiceCookieProto", "service_id: 7",
       "service_cookie"},
      {"security.credentials.OstrelSidCookieProto", "ostrel_user_id: 7",
       "sid_cookie"},
      {"security.credentials.GrevlinRequestProto",
       "http_request_url: 'u' http_authorization_header: 'h'", "http_method"},
      {"security.credentials.GrevlinRequestProto",
       "http_method: 'GET' http_authorization_header: 'h'", "http_request_url"},
      {"security.credentials.GrevlinRequestProto",
       "http_method: 'GET' http_request_url: 'u' audience: 'a'",
       "http_authorization_header"},
      {"security.credentials.LoggableGrevlinRequestProto", "", "http_method"},
      {"security.credentials.HallrowAuthTokenProto", "", "hallrow_auth_token"},
      {"security.credentials.InternalSsoTicketProto", "",
       "internal_sso_ticket"},
      {"security.credentials.LdapGroupMembershipProto", "member: true",
       "ldap_group"},
      {"security.credentials.SimpleSecretProto", "secret: 's'", "label"},
      {"security.credentials.DataAccessTokenLoggingParams", "usage: ADMIN",
       "requester"},
      {"security.credentials.DataAccessTokenProto", "", "palomet"},
      {"security.credentials.PrincipalProto",
       "scope: OSTREL_USER ostrel_user {}", "ostrel_user.user_id"},
      {"security.credentials.PrincipalProto", "hallrow_user {}",
       "hallrow_user.hallrow_user_id"},
      {"security.credentials.SimpleSecretHolderProto", "", "label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    std::unique_ptr<Message> m = FromText(c.type, c.text);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->IsInitialized());
    // Several missing fields would be joined with ", ", so an exact match also proves that the row
    // lacks nothing else. For the rows with empty text it shows that the type has a single
    // required field at the top level.
    EXPECT_EQ(m->InitializationErrorString(), c.missing);

    std::string bytes;
    // The plain serializer expects a complete message; the partial one skips that check and writes
    // what is set.
    ASSERT_TRUE(m->SerializePartialToString(&bytes));
    std::unique_ptr<Message> full = New(c.type);
    // The bytes are well formed. The full parse reads them and then returns false because the
    // required-field check fails.
    EXPECT_FALSE(full->ParseFromString(bytes));
    std::unique_ptr<Message> partial = New(c.type);
    ASSERT_TRUE(partial->ParsePartialFromString(bytes));
    // Compares contents, so a field lost between text, bytes and the partial parse would show up
    // here.
    EXPECT_TRUE(MessageDifferencer::Equals(*partial, *m));
  }
}

TEST(DefaultsTest, UnsetFieldsReadTheirDeclaredDefaults) {
  sc::OstrelServiceCookieProto cookie;
  EXPECT_FALSE(cookie.has_cookie_source());
  EXPECT_EQ(cookie.cookie_source(),
            sc::OstrelServiceCookieProto::UNSPECIFIED_SOURCE);
  sc::LoggableOstrelServiceCookieProto loggable_cookie;
  // The loggable message has its own field but is held to the same default, so an unset source
  // reads alike in both.
  EXPECT_EQ(loggable_cookie.cookie_source(),
            sc::OstrelServiceCookieProto::UNSPECIFIED_SOURCE);

  // Usage has no 0: an unset usage reads as its first value, 1.
  constexpr auto kUnspecified = sc::DataAccessTokenLoggingParams::UNSPECIFIED;
  EXPECT_EQ(static_cast<int>(kUnspecified), 1);
  EXPECT_EQ(sc::DataAccessTokenLoggingParams().usage(), kUnspecified);
  EXPECT_EQ(sc::LoggableDataAccessTokenProto().usage(), kUnspecified);
  EXPECT_EQ(sc::LoggableOstrelMintProto::LoggableDatInfo().usage(),
            kUnspecified);
  EXPECT_EQ(sc::RequesterCredential().dat_usage(), kUnspecified);
  // The getter above returns a real-looking enumerator for an unset field; has_dat_usage is what
  // tells unset from an explicit UNSPECIFIED.
  EXPECT_FALSE(sc::RequesterCredential().has_dat_usage());

  sc::EndUserCredentialsProto euc;
  EXPECT_FALSE(euc.has_access_assertion());
  EXPECT_EQ(euc.access_assertion(), sc::EndUserCredentialsProto::UNSPECIFIED);
  EXPECT_EQ(sc::LoggableEndUserCredentialsProto().access_assertion(),
            sc::EndUserCredentialsProto::UNSPECIFIED);

  // An omitted flag reads as false, so leaving out one of these fields does not read as "all
  // allowed".
  EXPECT_FALSE(
      ::security::data_access::UserDataScopeProto().all_principals_allowed());
  EXPECT_FALSE(
      ::security::data_access::UserDataScopeProto().all_data_scopes_allowed());
  EXPECT_FALSE(
      ::security::data_access::DataScopeProto().all_document_ids_allowed());
}

// The type field and the oneof are separate: setting a member does not touch the type, and a
// writer has to keep the two in step itself.
TEST(AuthenticatorTest, TypeIsIndependentOfTheOneofAndKnowsUnrecognized) {
  sc::AuthenticatorProto a;
  EXPECT_EQ(a.type(), sc::AuthenticatorProto::NONE_REQUIRED);
  a.set_type(sc::AuthenticatorProto::SARNET);
  a.mutable_ostrel_sid_cookie()->set_sid_cookie("sid");
  // Setting a second oneof member clears the first, so the sid cookie filled in on the line above
  // is gone.
  a.set_sarnet("mint");
  EXPECT_EQ(a.authenticator_case(), sc::AuthenticatorProto::kSarnet);
  EXPECT_FALSE(a.has_ostrel_sid_cookie());
  // Still SARNET because it was set by hand earlier, not because the sarnet member was chosen
  // last.
  EXPECT_EQ(a.type(), sc::AuthenticatorProto::SARNET);

  // type = 2147483646 as a varint under field 1.
  const std::string wire("\x08\xfe\xff\xff\xff\x07", 6);
  // The five value bytes give seven bits each, lowest first: 0x7e, three times 0x7f, then 0x07.
  // That is 31 one bits less 1, or 2147483646.
  sc::AuthenticatorProto b;
  ASSERT_TRUE(b.ParseFromString(wire));
  // UNRECOGNIZED is a declared enumerator, so its number is accepted as a value and sets presence.
  // An undeclared number would go to the unknown fields and leave has_type false.
  EXPECT_TRUE(b.has_type());
  EXPECT_EQ(b.type(), sc::AuthenticatorProto::UNRECOGNIZED);
  EXPECT_EQ(sc::AuthenticatorProto::AuthenticatorType_Name(b.type()),
            "UNRECOGNIZED");
  EXPECT_EQ(b.SerializeAsString(), wire);
}

// The secure cookie is 12 in the credential and 11 in its twin; the twin's
// 12 is nobody's.
TEST(AuthenticatorTest, LoggableTwinReadsMember12AsUnknown) {
  sc::AuthenticatorProto a;
  a.set_type(sc::AuthenticatorProto::OSTREL_FENWA_COOKIE);
  a.mutable_ostrel_fenwa_cookie()->set_ostrel_user_id(5);
  const std::string wire = a.SerializeAsString();

  sc::LoggableAuthenticatorProto l;
  // Unknown fields do not fail a parse, so the return value gives no hint that the cookie was not
  // understood.
  ASSERT_TRUE(l.ParseFromString(wire));
  EXPECT_EQ(l.type(), sc::AuthenticatorProto::OSTREL_FENWA_COOKIE);
  // The type says there is a secure cookie while the oneof is empty. A reader of the twin cannot
  // infer from the type that the matching member is there.
  EXPECT_EQ(l.authenticator_case(),
            sc::LoggableAuthenticatorProto::AUTHENTICATOR_NOT_SET);
  const auto& unknown = l.GetReflection()->GetUnknownFields(l);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 12);
  // The cookie's bytes are kept and written after the known type field, which is where they stood,
  // so the output matches byte for byte.
  EXPECT_EQ(l.SerializeAsString(), wire);
}

// Bytes written as one type are read as the other, in both directions. This holds only while scope
// and the detail messages keep the same numbers in both schemas, so a renumbering has to be made
// in both.
TEST(PrincipalWireTest, UserProtoAndPrincipalProtoShareTheirEncoding) {
  sc::UserProto user;
  user.set_scope(sc::UserProto::OLVQ_USER);
  user.mutable_olvq_user()->set_user_name("alice");
  sc::PrincipalProto principal;
  ASSERT_TRUE(principal.ParseFromString(user.SerializeAsString()));
  EXPECT_EQ(principal.scope(), sc::PrincipalProto::OLVQ_USER);
  EXPECT_EQ(principal.olvq_user().user_name(), "alice");

  sc::PrincipalProto crummet;
  crummet.set_scope(sc::PrincipalProto::CRUMMET_SESSION);
  crummet.mutable_crummet_session()->set_crummet_session_id(99);
  sc::UserProto back;
  ASSERT_TRUE(back.ParseFromString(crummet.SerializeAsString()));
  EXPECT_EQ(back.scope(), sc::UserProto::CRUMMET_SESSION);
  EXPECT_EQ(back.crummet_session().crummet_session_id(), 99u);
  // Equal bytes show that the session went into a known field with the same number, and that
  // nothing was added or dropped on the way back.
  EXPECT_EQ(back.SerializeAsString(), crummet.SerializeAsString());
}

// PrincipalProto holds its details as separate fields and can carry several at once, while
// UserProto has them in a oneof. When such bytes are parsed, each detail replaces the one before
// it and the last one read remains.
TEST(PrincipalWireTest, SeveralUserDetailsLeaveTheLastOnTheWire) {
  sc::PrincipalProto p;
  // The scope plays no part in the choice: it says LDAP_USER, yet the parse below keeps
  // oauth_consumer.
  p.set_scope(sc::PrincipalProto::LDAP_USER);
  p.mutable_ostrel_user()->set_user_id(1);
  p.mutable_ldap_user()->set_user_name("bob");
  // Fields are serialized by number, not in the order they were set. The winner is the detail that
  // comes last by number, so reordering these three calls would not change the result.
  p.mutable_oauth_consumer()->set_domain("example.org");
  sc::UserProto u;
  ASSERT_TRUE(u.ParseFromString(p.SerializeAsString()));
  EXPECT_EQ(u.detail_case(), sc::UserProto::kOauthConsumer);
  EXPECT_EQ(u.oauth_consumer().domain(), "example.org");
  EXPECT_FALSE(u.has_ostrel_user());
  EXPECT_FALSE(u.has_ldap_user());
}

TEST(PrincipalWireTest, ScopeNumbersOutsideTheEnumAreUnknown) {
  // Neither wire holds a zero byte, so plain C strings do here: a tag for field 1, then one value
  // byte, 0x18 for 24 or 0x1d for 29.
  for (const char* wire : {"\x08\x18", "\x08\x1d"}) {  // 24, 29
    SCOPED_TRACE(static_cast<int>(wire[1]));
    sc::PrincipalProto p;
    ASSERT_TRUE(p.ParseFromString(wire));
    EXPECT_FALSE(p.has_scope());
    // An unknown scope reads just like an unset one, as INVALID with no presence. The difference
    // survives in the unknown fields, which the last check proves by writing the number back.
    EXPECT_EQ(p.scope(), sc::PrincipalProto::INVALID);
    EXPECT_EQ(p.SerializeAsString(), wire);
  }
}

// Field numbers that an encoder assuming 1 would get wrong, and numbers the
// schemas reserve: each decodes as an unknown field and encodes back as it
// came.
TEST(WireTrapsTest, MisnumberedAndReservedFieldsStayUnknown) {
  // wire is a std::string with an explicit length because some rows contain zero bytes, at which a
  // C string would end.
  struct Case {
    const char* type;
    std::string wire;
    int number;
  };
  // A tag is number * 8 + wire type. 0x09 is field 1 with eight fixed bytes; 0x2a is 5 * 8 + 2, a
  // length-delimited field 5, followed by length 1 and the letter x. Field 24 needs a two-byte
  // tag: 0xc2 0x01 is 66 + 128 = 194 = 24 * 8 + 2.
  const Case cases[] = {
      {"security.credentials.HallrowUserProto", std::string("\x08\x07", 2), 1},
      {"security.credentials.CrummetSessionProto",
       std::string("\x09\x01\0\0\0\0\0\0\0", 9), 1},
      {"security.credentials.PrincipalProto", std::string("\xc2\x01\x00", 3),
       24},
      {"security.credentials.GrevlinRequestProto", std::string("\x2a\x01x", 3),
       5},
      {"security.credentials.DataAccessTokenLoggingParams",
       std::string("\x28\x01", 2), 5},
      {"security.credentials.LoggableSarnetProto", std::string("\x12\x01x", 3),
       2},
      {"security.credentials.OriginalAuthorityEndUserCredentialsProto",
       std::string("\x0a\x01x", 3), 1},
      {"security.credentials.OriginalAuthorityEndUserCredentialsProto",
       std::string("\x1a\x01x", 3), 3},
      {"security.credentials.EndUserCredentialsProto",
       std::string("\x40\x01", 2), 8},
      {"security.data_access.UserDataScopeProto", std::string("\x28\x01", 2),
       5},
      {"ostrel_mint.MintWrapper", std::string("\x40\x01", 2), 8},
      {"ostrel_mint.MintWrapper", std::string("\x0a\x01x", 3), 1},
      {"security.mirdane.ExtraFields", std::string("\x1a\x01x", 3), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " field " + std::to_string(c.number));
    std::unique_ptr<Message> m = New(c.type);
    ASSERT_NE(m, nullptr);
    // The partial parse is needed because some of these types have required fields that the wire
    // lacks, GrevlinRequestProto among them; a full parse would fail for that reason instead.
    ASSERT_TRUE(m->ParsePartialFromString(c.wire));
    std::vector<const google::protobuf::FieldDescriptor*> set;
    m->GetReflection()->ListFields(*m, &set);
    // ListFields reports the fields that are set, extensions included. An empty list means the
    // number matched neither.
    EXPECT_TRUE(set.empty());
    const auto& unknown = m->GetReflection()->GetUnknownFields(*m);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.number);
    // Written back partially for the same reason as the parse. Equal bytes show that a reader can
    // pass such a field on without loss.
    EXPECT_EQ(m->SerializePartialAsString(), c.wire);
  }
}

// The loggable bundle swaps 4 and 5: each bundle's IAM attributes land in
// the other's reasons and the reverse.
TEST(EndUserCredentialsTest, BundlesAreNotWireCompatible) {
  sc::EndUserCredentialsProto euc;
  // Both strings sit in field 3 of their own message, which is why the swap decodes without an
  // error and puts each text in a plausible place.
  euc.mutable_iam_attributes()->set_authority_selector("selector");
  euc.add_data_access_reason()->set_manual_reason("why");
  sc::LoggableEndUserCredentialsProto l;
  // The parse returns true although the meaning is mixed up, so code that converts between the
  // bundles has to copy field by field rather than go through bytes.
  ASSERT_TRUE(l.ParseFromString(euc.SerializeAsString()));
  ASSERT_EQ(l.data_access_reason_size(), 1);
  // IAMRequestAttributes.authority_selector (3) reads as manual_reason (3).
  EXPECT_EQ(l.data_access_reason(0).manual_reason(), "selector");
  // data_access_reason is repeated but iam_attributes is singular, so several reasons would be
  // merged into one message here, with the last text winning.
  EXPECT_EQ(l.iam_attributes().authority_selector(), "why");
  EXPECT_FALSE(l.iam_attributes().has_token_present());
}

TEST(OriginalAuthorityTest, LoggableTwinDropsTheMovedFields) {
  sc::OriginalAuthority oa;
  // Touching the mutable accessor is enough to make an empty submessage present. It is written
  // with length 0 and still counts as set after the parse.
  oa.mutable_system_operation();
  oa.mutable_dravik_info()->set_dravik_user("u");
  oa.mutable_outgoing_endpoint_info()->set_service("out");
  oa.mutable_incoming_endpoint_info()->set_method("in");
  oa.mutable_forwarding_metadata()->set_language(
      sc::OriginalAuthority::THIRD_LANGUAGE);
  oa.add_from_context_info()->mutable_dravik_info()->set_dravik_job("j");
  // The value to follow: it leaves as field 9 and comes back below under a different name.
  oa.mutable_rpc_peer_dravik_info()->set_dravik_user("peer");

  sc::LoggableOriginalAuthority l;
  ASSERT_TRUE(l.ParseFromString(oa.SerializeAsString()));
  EXPECT_TRUE(l.has_system_operation());
  EXPECT_EQ(l.dravik_info().dravik_user(), "u");
  // 7 has no counterpart; 8 to 11 hold other messages there, so the RPC
  // peer's cluster user (9) turns up as the outgoing service.
  EXPECT_EQ(l.outgoing_endpoint_info().service(), "peer");
  // Counts the top level alone. Each submessage keeps its own unknown fields, so leftovers inside
  // the misread messages do not appear here.
  const auto& unknown = l.GetReflection()->GetUnknownFields(l);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 7);
  EXPECT_EQ(l.incoming_endpoint_info().service(), "");
  // The incoming method was set to "in" above and reads as empty here, so an empty string in the
  // twin does not mean that the source field was unset.
  EXPECT_EQ(l.incoming_endpoint_info().method(), "");
  EXPECT_FALSE(l.forwarding_metadata().has_language());
  // One entry was added to the source, yet the twin sees none.
  EXPECT_EQ(l.from_context_info_size(), 0);
  EXPECT_FALSE(l.credential_origin().has_authority_type());
}

TEST(OriginalAuthorityTest, Extension7NestsTwoLevelsInBothPairs) {
  sc::EndUserCredentialsProto outer;
  // The extension message is created inside outer, which owns it. first and second are pointers
  // into outer, so filling them builds the nested chain in place without copies.
  sc::OriginalAuthority* first = outer.MutableExtension(
      sc::OriginalAuthority::end_user_creds_original_authority);
  first->mutable_outgoing_endpoint_info()->set_service("first");
  sc::OriginalAuthority* second =
      first->mutable_end_user_creds()->MutableExtension(
          sc::OriginalAuthority::end_user_creds_original_authority);
  second->mutable_dravik_info()->set_dravik_job("second");
  second->mutable_forwarding_metadata()->set_creation_function(
      sc::OriginalAuthority::FROM_EUC);

  sc::EndUserCredentialsProto outer_back;
  ASSERT_TRUE(outer_back.ParseFromString(outer.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(outer_back, outer));
  // Each call in the chain returns a reference into outer_back, so second_back is valid as long as
  // outer_back lives.
  const auto& second_back =
      outer_back
          .GetExtension(
              sc::OriginalAuthority::end_user_creds_original_authority)
          .end_user_creds()
          .GetExtension(
              sc::OriginalAuthority::end_user_creds_original_authority);
  EXPECT_EQ(second_back.dravik_info().dravik_job(), "second");
  EXPECT_EQ(second_back.forwarding_metadata().creation_function(),
            sc::OriginalAuthority::FROM_EUC);

  sc::LoggableEndUserCredentialsProto loggable;
  sc::LoggableOriginalAuthority* l1 =
      loggable.MutableExtension(sc::LoggableOriginalAuthority::
                                    loggable_end_user_creds_original_authority);
  // The loggable level has an original_authority next to its end_user_creds. Both are filled, so
  // the round trip covers a payload beside the nested extension as well as one inside it.
  l1->mutable_original_authority()->mutable_dravik_info()->set_dravik_user(
      "nested");
  sc::LoggableOriginalAuthority* l2 =
      l1->mutable_end_user_creds()->MutableExtension(
          sc::LoggableOriginalAuthority::
              loggable_end_user_creds_original_authority);
  l2->add_iam_authority_info()->set_success(true);

  sc::LoggableEndUserCredentialsProto loggable_back;
  ASSERT_TRUE(loggable_back.ParseFromString(loggable.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(loggable_back, loggable));
  // Equality alone would also hold if both sides lacked a value, so the nested fields are read out
  // one by one as well.
  const auto& l1_back = loggable_back.GetExtension(
      sc::LoggableOriginalAuthority::
          loggable_end_user_creds_original_authority);
  EXPECT_EQ(l1_back.original_authority().dravik_info().dravik_user(), "nested");
  EXPECT_TRUE(l1_back.end_user_creds()
                  .GetExtension(sc::LoggableOriginalAuthority::
                                    loggable_end_user_creds_original_authority)
                  .iam_authority_info(0)
                  .success());
}

// Only 7 is an extension number of the bundles; any other unknown number
// stays an unknown field even with every schema linked.
TEST(OriginalAuthorityTest, OnlyNumber7DecodesAsAnExtension) {
  sc::EndUserCredentialsProto euc;
  // 0x3a is 7 * 8 + 2 and 0x42 is 8 * 8 + 2, both length-delimited with length 0. The explicit 4
  // is needed because the literal would otherwise end at its first zero byte.
  ASSERT_TRUE(euc.ParseFromString(std::string("\x3a\x00\x42\x00", 4)));
  // An empty payload still makes the extension present.
  EXPECT_TRUE(euc.HasExtension(
      sc::OriginalAuthority::end_user_creds_original_authority));
  const auto& unknown = euc.GetReflection()->GetUnknownFields(euc);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 8);
}

// The two schemas declare their repeated numbers differently: revocation_id is written unpacked,
// api_scope_code packed. A parser takes both forms, but the output follows the declaration, so
// changing that changes the bytes.
TEST(PackingTest, RepeatedScalarsReadBothEncodings) {
  palomet::PalometDescription d;
  d.add_revocation_id(1);
  d.add_revocation_id(2);
  // Unpacked repeats the tag 0x38 (field 7, varint) before each value. Packed has one tag 0x3a
  // (field 7, length-delimited), the length 2, then both values.
  const std::string unpacked("\x38\x01\x38\x02", 4);
  const std::string packed("\x3a\x02\x01\x02", 4);
  EXPECT_EQ(d.SerializeAsString(), unpacked);
  palomet::PalometDescription from_packed;
  ASSERT_TRUE(from_packed.ParseFromString(packed));
  EXPECT_TRUE(MessageDifferencer::Equals(from_packed, d));

  ::security::data_access::StandardDatScopeProto s;
  s.add_api_scope_code(1);
  s.add_api_scope_code(2);
  // The same two forms for field 5: 0x2a with a length for packed, 0x28 before each value for
  // unpacked.
  const std::string s_packed("\x2a\x02\x01\x02", 4);
  const std::string s_unpacked("\x28\x01\x28\x02", 4);
  EXPECT_EQ(s.SerializeAsString(), s_packed);
  ::security::data_access::StandardDatScopeProto from_unpacked;
  ASSERT_TRUE(from_unpacked.ParseFromString(s_unpacked));
  EXPECT_TRUE(MessageDifferencer::Equals(from_unpacked, s));
}

TEST(PackingTest, PalometWithoutOneHopMessageReadsEmpty) {
  palomet::Palomet p;
  p.add_signature_and_message("a");
  p.add_signature_and_message("b");
  palomet::Palomet back;
  // The full parse succeeds without a one-hop message, so the field is not required.
  // has_one_hop_message tells an absent message from an empty one, since the getter returns "" for
  // both.
  ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
  EXPECT_EQ(back.signature_and_message_size(), 2);
  EXPECT_FALSE(back.has_one_hop_message());
  EXPECT_EQ(back.one_hop_message(), "");
}

// Each item rides in a message set under its own type id and decodes back
// into its type.
TEST(MessageSetTest, ItemsRoundTripUnderTheirTypeIds) {
  struct Case {
    int type_id;
    const char* type;
    const char* text;
  };
  // The type id is the number of the extension of MessageSet that carries the item. The bracketed
  // name in the first row is the text form for setting an extension by its full name.
  const Case cases[] = {
      {15869037, "security.credentials.DataAccessTokenScope",
       "[security.data_access.StandardDatScopeProto.dat_scope_extension] { "
       "api_scope_code: 4 }"},
      {16225877, "security.credentials.DataAccessTokenLoggingParams",
       "requester { scope: HOST host { host_name: 'h' } } usage: ADMIN"},
      {59329426, "security.credentials.IAMRequestExtension",
       "peer_attributes { token: 't' authority_selector: 's' }"},
      {17836516, "security.credentials.EndUserCredentialsProto",
       "credential { type: SIMPLE_SECRET simple_secret { label { type: "
       "INVITE } } } access_assertion: SINGLE_USER"},
      {17859795, "security.credentials.LoggableEndUserCredentialsProto",
       "iam_attributes { token_present: true } access_assertion: ANONYMOUS"},
      {16343551, "palomet.PalometArgs",
       "mint { signature_and_message: 'sig' one_hop_message: 'hop' }"},
      {17705363, "ostrel_mint.MintWrapper",
       "primary_user_id: 3 encoding_format: 2 experiment_ids: [1, 2]"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_id);
    // Finds the extension by container and number among the linked schemas, so an item whose
    // schema is not linked gives null.
    const auto* ext = pool->FindExtensionByNumber(
        ::proto2::bridge::MessageSet::descriptor(), c.type_id);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->message_type()->full_name(), c.type);
    // The types share this extension name, so the number and the message type are what tell the
    // items apart.
    EXPECT_EQ(ext->name(), "message_set_extension");
    std::unique_ptr<Message> item = FromText(c.type, c.text);
    ASSERT_NE(item, nullptr);
    // FromText accepts partial text, so completeness is checked here: the full serialize and parse
    // below need all required fields set.
    ASSERT_TRUE(item->IsInitialized());

    ::proto2::bridge::MessageSet set;
    // Reflection is used because the item's type is known only at run time. The generated factory
    // makes the submessage of the same class as item, and CopyFrom needs both to be of one type.
    set.GetReflection()
        ->MutableMessage(&set, ext, MessageFactory::generated_factory())
        ->CopyFrom(*item);
    const std::string wire = set.SerializeAsString();
    ::proto2::bridge::MessageSet back;
    ASSERT_TRUE(back.ParseFromString(wire));
    // An id that the parser does not know would also parse successfully and be kept as unknown
    // data. HasField proves that the item was decoded into its own type.
    ASSERT_TRUE(back.GetReflection()->HasField(back, ext));
    EXPECT_TRUE(MessageDifferencer::Equals(
        back.GetReflection()->GetMessage(back, ext), *item));
    EXPECT_EQ(back.SerializeAsString(), wire);
  }
}

}  // namespace
}  // namespace qcm::security::credentials

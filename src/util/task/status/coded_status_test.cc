/*
 * Checks coded statuses through their public functions: text forms, wire and text round trips,
 * conversion from wrapped errors, matching by canonical code, equality, extensions and
 * registration. Canonical statuses come from Newf or Error, while InSpace builds records directly
 * for the "testnet" space, whose code table differs from the canonical one. TestSpace registers
 * that space once per process, and tests that parse "testnet" from a proto depend on this. The
 * stack-trace switch is also process-wide, so the test that turns it on turns it off again.
 */
#include "util/task/status/coded_status.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devtools/api/buildinfo/buildinfo.pb.h"
#include "korvane/rpc/error_extension.pb.h"
#include "util/gofmt/format.h"

namespace qcm::util::task::status {
namespace {

using ::proto2::bridge::MessageSet;

// A network space of a test RPC layer: code 1 is a time-out, 2 temporary.
class TestNetSpace final : public NetSpace {
 public:
  Code CanonicalCode(const StatusRep& s) const override {
    // Code 1 maps to 4 and all others to 13, code 0 included. Code 2 is temporary by this space's
    // own answer although its canonical code is not UNAVAILABLE.
    return s.code() == 1 ? ::util::error::DEADLINE_EXCEEDED : ::util::error::INTERNAL;
  }
  std::string CodeText(Code code) const override {
    // Empty text for the remaining codes exercises the fallback to the decimal number.
    return code == 1 ? "timeout" : code == 2 ? "retry" : "";
  }
  std::string Name() const override { return "testnet"; }
  bool Temporary(const StatusRep& s) const override { return s.code() == 2; }
  bool Timeout(const StatusRep& s) const override { return s.code() == 1; }
};

const Space* TestSpace() {
  static const TestNetSpace space;
  static std::once_flag once;
  // A second RegisterSpace of the same name would stop the process, so the tests share one guarded
  // registration.
  std::call_once(once, [] {
    RegisterStatus();
    RegisterSpace(&space);
  });
  return &space;
}

// Newf makes only canonical statuses, so the record is built by hand. The final 0 means no
// canonical code is recorded, leaving the answer to the space until SetCanonicalCode is called.
qcm::Status InSpace(const Space* space, Code code, std::string msg) {
  return qcm::Status(std::make_shared<StatusRep>(space, code, std::move(msg), nullptr, 0));
}

TEST(CodedStatusTest, TextForms) {
  struct Case {
    Code code;
    std::string msg;
    std::string short_text;
    std::string text;
    Code canonical;
  };
  // Row 17 is outside the enum: it prints as a number and its canonical code is 2. Row 20 is a
  // valid enum value, so its long name is printed and the code is kept. Row 0 shows that the
  // message follows "OK".
  const std::vector<Case> cases = {
      {5, "x", "generic::not_found", "generic::not_found: x", 5},
      {17, "", "generic::17", "generic::17", 2},
      {20, "r",
       "generic::do_not_use_reserved_for_future_expansion_use_default_in_switch_instead_",
       "generic::do_not_use_reserved_for_future_expansion_use_default_in_switch_instead_: r",
       20},
      {0, "x", "OK", "OK: x", 0},
      {16, "who", "generic::unauthenticated", "generic::unauthenticated: who", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The message goes through "%s" so that its text is never read as a format.
    qcm::Status s = Newf(c.code, "%s", c.msg);
    EXPECT_EQ(ShortString(s), c.short_text);
    EXPECT_EQ(String(s), c.text);
    // StatusRep::Text builds its own View, so it is compared with String separately.
    EXPECT_EQ(s.Text(), c.text);
    EXPECT_EQ(CanonicalCode(s), c.canonical);
    EXPECT_EQ(SpaceName(s), "generic");
  }
  EXPECT_EQ(ShortString(qcm::Status()), "OK");
  EXPECT_EQ(String(qcm::Status()), "OK");
  EXPECT_EQ(SpaceName(qcm::Status()), "generic");
  EXPECT_EQ(CanonicalCode(qcm::Status()), 0);
  // CodeString keeps the enum's upper case, unlike the text forms above.
  EXPECT_EQ(CodeString(5), "NOT_FOUND");
  EXPECT_EQ(CodeString(17), "17");
  EXPECT_EQ(String(Newf(3, "bad %d of %q", 2, "x")), "generic::invalid_argument: bad 2 of \"x\"");
}

TEST(CodedStatusTest, CodeZeroIsNoError) {
  qcm::Status s = Newf(0, "x");
  // ok() tells only whether a record exists, not whether its code is 0.
  EXPECT_FALSE(s.ok());  // a status value, not yet an error
  EXPECT_TRUE(Err(s).ok());
  EXPECT_TRUE(Error(0, "whatever").ok());
  EXPECT_TRUE(Err(qcm::Status()).ok());
  qcm::Status e = Error(5, "gone");
  EXPECT_TRUE(e.SameAs(Err(e)));  // the error form is the record itself

  ::util::StatusProto p = Proto(s);
  // ToProto leaves code and space unset for code 0 but still writes the message.
  EXPECT_FALSE(p.has_code());
  EXPECT_FALSE(p.has_space());
  EXPECT_EQ(p.message(), "x");
  qcm::Status back = FromProto(p);
  EXPECT_EQ(String(back), "OK");
  // FromProto drops the message at code 0 yet returns a record, so AsStatusRep is not null here.
  EXPECT_EQ(AsStatusRep(back)->msg(), "");
}

TEST(CodedStatusTest, WireAndTextRoundTrips) {
  const Space* net = TestSpace();
  qcm::Status withext = Newf(5, "gone");
  ::util::StatusProto inner;
  inner.set_code(9);
  ASSERT_TRUE(SetExtension(&withext, ::util::message_set_extension, inner).ok());
  // Code 2 would give 13 by the space's own answer; recording 14 makes the two sources
  // distinguishable after the round trip.
  qcm::Status recorded = InSpace(net, 2, "busy");
  SetCanonicalCode(&recorded, 14);

  // The list covers a plain canonical code, one outside the enum, a foreign space without and with
  // a recorded code, extensions, and code 0 in a foreign space.
  const std::vector<qcm::Status> statuses = {
      Newf(5, "x"), Newf(17, ""), InSpace(net, 1, "slow"), recorded, withext,
      InSpace(net, 0, "zero code"),
  };
  for (const qcm::Status& s : statuses) {
    SCOPED_TRACE(String(s));
    ::util::StatusProto p = Proto(s);
    std::string wire;
    ASSERT_TRUE(p.SerializeToString(&wire));
    ::util::StatusProto parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(p, &text));
    ::util::StatusProto from_text;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &from_text));
    for (const ::util::StatusProto* q : {&parsed, &from_text}) {
      qcm::Status back = FromProto(*q);
      // Code 0 loses its message on the way back, so "OK: zero code" returns as plain "OK".
      EXPECT_EQ(String(back), AsStatusRep(s)->code() == 0 ? "OK" : String(s));
      if (AsStatusRep(s)->code() != 0) {
        EXPECT_EQ(CanonicalCode(back), CanonicalCode(s));
        // Equal but for the canonical code the wire form records.
        qcm::Status want = s;
        // FromProto records the canonical code that was sent. For testnet code 1 the original has
        // 0 recorded and the copy has 4, so the expected value is given the same code first. On
        // canonical statuses this call changes nothing.
        SetCanonicalCode(&want, CanonicalCode(s));
        EXPECT_TRUE(Equal(back, want));
      }
    }
  }

  // Exact wire form of a status of another space, with its canonical code.
  ::util::StatusProto p = Proto(InSpace(net, 1, "m"));
  EXPECT_EQ(p.code(), 1);
  EXPECT_EQ(p.space(), "testnet");
  // Nothing was recorded, so the 4 is the space's answer for code 1.
  EXPECT_EQ(p.canonical_code(), 4);
  std::string wire;
  ASSERT_TRUE(p.SerializeToString(&wire));
  // The code takes 2 bytes, the space 9, the message 3 and the canonical code 2, which makes the
  // 16 given as length.
  EXPECT_EQ(wire, std::string("\x08\x01\x12\x07testnet\x1a\x01m\x30\x04", 16));
  // A canonical status never sends a canonical code.
  EXPECT_FALSE(Proto(Newf(5, "x")).has_canonical_code());
  // The space name is written out even for the canonical space.
  EXPECT_EQ(Proto(Newf(5, "x")).space(), "generic");
  // A status of another space sends it even with code 0.
  EXPECT_TRUE(Proto(InSpace(net, 0, "")).has_canonical_code());
  // An absent status leaves the cleared message empty.
  EXPECT_EQ(Proto(qcm::Status()).ByteSizeLong(), 0u);
}

TEST(CodedStatusTest, FromProtoSpaces) {
  // Called for its side effect: without the registration the testnet rows would come back as
  // "invalid status" texts.
  TestSpace();
  struct Case {
    std::string proto_text;
    std::string want_text;
    Code want_canonical;
    std::string want_space;
  };
  // The first two rows use an unregistered space, without and with a canonical code, giving 2 and
  // 9. In the third, the 9 is ignored because the space is generic. For testnet, a received 14
  // beats the space's own answer, which is 4 for code 1 and 13 for code 3. The last row has no
  // code, so its message is dropped.
  const std::vector<Case> cases = {
      {"code: 7 space: 'foo' message: 'm'", "generic::unknown: invalid status foo::7: m", 2,
       "generic"},
      {"code: 7 space: 'foo' message: 'm' canonical_code: 9",
       "generic::failed_precondition: invalid status foo::7: m", 9, "generic"},
      {"code: 5 space: 'generic' canonical_code: 9 message: 'x'", "generic::not_found: x", 5,
       "generic"},
      {"code: 5 message: 'x'", "generic::not_found: x", 5, "generic"},
      {"code: 1 space: 'testnet' canonical_code: 14", "testnet::timeout", 14, "testnet"},
      {"code: 1 space: 'testnet'", "testnet::timeout", 4, "testnet"},
      {"code: 3 space: 'testnet'", "testnet::3", 13, "testnet"},
      {"space: 'foo' message: 'dropped'", "OK", 0, "generic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto_text);
    ::util::StatusProto p;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.proto_text, &p));
    qcm::Status s = FromProto(p);
    EXPECT_EQ(String(s), c.want_text);
    EXPECT_EQ(CanonicalCode(s), c.want_canonical);
    EXPECT_EQ(SpaceName(s), c.want_space);
  }
}

TEST(CodedStatusTest, FromErrorTexts) {
  qcm::Status nf = Error(5, "x");
  struct Case {
    std::string name;
    qcm::Status err;
    bool want_ok;
    std::string want_text;  // "" for an absent status
    bool same_record;
  };
  // Only the status itself comes back as the same record; wrapped ones are copies whose message is
  // the full outer text, so the code name appears twice. Code 0 fails both directly and wrapped.
  const std::vector<Case> cases = {
      {"nil", qcm::Status(), true, "", false},
      {"status itself", nf, true, "generic::not_found: x", true},
      {"wrapped", qcm::fmt::Errorf("p: %w", nf), true,
       "generic::not_found: p: generic::not_found: x", false},
      {"twice wrapped", qcm::fmt::Errorf("q: %w", qcm::fmt::Errorf("p: %w", nf)), true,
       "generic::not_found: q: p: generic::not_found: x", false},
      {"plain", qcm::Status::New("plain"), false, "", false},
      {"code 0 itself", Newf(0, "x"), false, "", false},
      {"wrapped code 0", qcm::fmt::Errorf("p: %w", Newf(0, "x")), false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, ok] = FromError(c.err);
    EXPECT_EQ(ok, c.want_ok);
    if (c.want_text.empty()) {
      EXPECT_TRUE(s.ok());
    } else {
      EXPECT_EQ(String(s), c.want_text);
      EXPECT_EQ(s.SameAs(c.err), c.same_record);
    }
  }

  // The copy keeps space, code, recorded canonical code and extensions.
  qcm::Status net = InSpace(TestSpace(), 2, "busy");
  // 10 differs from the 13 the space would answer, so finding it in the copy proves that the
  // recorded code was carried over.
  SetCanonicalCode(&net, 10);
  ::util::StatusProto inner;
  inner.set_message("detail");
  ASSERT_TRUE(SetExtension(&net, ::util::message_set_extension, inner).ok());
  auto [copy, ok] = FromError(qcm::fmt::Errorf("call: %w", net));
  ASSERT_TRUE(ok);
  // Code 2 prints as "retry"; the part after it is the whole text of the wrapping error.
  EXPECT_EQ(String(copy), "testnet::retry: call: testnet::retry: busy");
  EXPECT_EQ(CanonicalCode(copy), 10);
  auto ext = GetExtension(copy, ::util::message_set_extension);
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->message(), "detail");
}

TEST(CodedStatusTest, IsMatchesCanonicalCodesThroughChain) {
  qcm::Status nf = Error(5, "x");
  qcm::Status wrapped = qcm::fmt::Errorf("p: %w", nf);
  qcm::Status net = InSpace(TestSpace(), 1, "slow");  // canonical DEADLINE_EXCEEDED
  EXPECT_TRUE(nf.Is(CanonicalError(5)));
  EXPECT_FALSE(nf.Is(CanonicalError(4)));
  EXPECT_TRUE(wrapped.Is(CanonicalError(5)));
  // Matching uses the canonical code, so raw code 1 matches 4.
  EXPECT_TRUE(net.Is(CanonicalError(4)));
  EXPECT_FALSE(nf.Is(Error(5, "x")));  // only canonical targets match by code
  EXPECT_TRUE(ErrorIs(wrapped, CanonicalError(5)));
  EXPECT_FALSE(ErrorIs(wrapped, CanonicalError(4)));
  // A target that is not a CanonicalError never matches, even when it is the very status in the
  // chain.
  EXPECT_FALSE(ErrorIs(wrapped, nf));
  // CanonicalCode would read a plain error as 2, but ErrorIs wants a Statuser in the chain and
  // finds none.
  EXPECT_FALSE(ErrorIs(qcm::Status::New("plain"), CanonicalError(2)));
  // An absent error has no chain to walk, so even code 0 does not match.
  EXPECT_FALSE(ErrorIs(qcm::Status(), CanonicalError(0)));
}

TEST(CodedStatusTest, EqualityAndCanonical) {
  // Both sides reduce to code 0, the generic space and an empty message; whether a record exists
  // is not compared.
  EXPECT_TRUE(Equal(qcm::Status(), Newf(0, "")));
  EXPECT_FALSE(Equal(Newf(5, "a"), Newf(5, "b")));
  EXPECT_TRUE(ShallowEqual(Newf(5, "a"), Newf(5, "b")));
  EXPECT_FALSE(ShallowEqual(Newf(5, "a"), InSpace(TestSpace(), 5, "a")));
  qcm::Status a = Newf(5, "a");
  qcm::Status b = Newf(5, "a");
  ::util::StatusProto inner;
  inner.set_code(1);
  ASSERT_TRUE(SetExtension(&a, ::util::message_set_extension, inner).ok());
  // Only one side has an extension set, which is already a difference.
  EXPECT_FALSE(Equal(a, b));
  ASSERT_TRUE(SetExtension(&b, ::util::message_set_extension, inner).ok());
  // The two sets are separate objects, so this passes by content and not by pointer.
  EXPECT_TRUE(Equal(a, b));

  qcm::Status canon = Newf(5, "x");
  EXPECT_TRUE(Canonical(canon).SameAs(canon));
  EXPECT_TRUE(Canonical(qcm::Status()).ok());
  qcm::Status net = InSpace(TestSpace(), 2, "busy");
  ASSERT_TRUE(SetExtension(&net, ::util::message_set_extension, inner).ok());
  qcm::Status c = Canonical(net);
  // Code 2 becomes the space's canonical answer 13, INTERNAL, and the message is kept.
  EXPECT_EQ(String(c), "generic::internal: busy");
  EXPECT_TRUE(HasExtension(c, ::util::message_set_extension));
  // Canonical copies the extension set, whereas SetCanonicalCode shares it.
  EXPECT_NE(AsStatusRep(c)->message_set().get(), AsStatusRep(net)->message_set().get());

  // SetCanonicalCode does nothing to canonical statuses.
  qcm::Status before = canon;
  SetCanonicalCode(&canon, 9);
  // SameAs shows that no new record was made, not merely that the values are equal.
  EXPECT_TRUE(canon.SameAs(before));
}

TEST(CodedStatusTest, TimeoutAndTemporary) {
  // Canonical statuses are judged by the generic space: 4 is a time-out and 14 is temporary.
  EXPECT_TRUE(Timeout(Newf(4, "")));
  EXPECT_FALSE(Timeout(Newf(14, "")));
  EXPECT_TRUE(Temporary(Newf(14, "")));
  EXPECT_TRUE(Timeout(InSpace(TestSpace(), 1, "")));
  // The canonical code of testnet 2 is 13, so true can come only from the space's own Temporary.
  EXPECT_TRUE(Temporary(InSpace(TestSpace(), 2, "")));
  EXPECT_FALSE(Temporary(InSpace(TestSpace(), 1, "")));
}

TEST(CodedStatusTest, ExtensionErrors) {
  qcm::Status nil;
  ::util::StatusProto inner;
  // The error is the return value; the absent status passed in stays absent.
  EXPECT_EQ(SetExtension(&nil, ::util::message_set_extension, inner).Text(),
            "status: the current status is nil");
  EXPECT_EQ(GetExtension(nil, ::util::message_set_extension).status().Text(),
            "status: the current status is nil");
  EXPECT_FALSE(HasExtension(nil, ::util::message_set_extension));
  // A coded status without any extension set gives the other error, which separates "no status"
  // from "no extension".
  qcm::Status s = Newf(5, "x");
  EXPECT_EQ(GetExtension(s, ::util::message_set_extension).status().Text(),
            "proto: missing extension");
}

TEST(CodedStatusTest, StackTraceOption) {
  SetSaveStackTrace(true);
  qcm::Status s = Newf(5, "x");
  // Switched off right after the one status is made, because the setting would otherwise leak into
  // later tests. The pair works whether or not the flag has been declared yet.
  SetSaveStackTrace(false);
  // Only the start is compared, since the frames that follow depend on the build.
  EXPECT_THAT(AsStatusRep(s)->msg(), ::testing::StartsWith("x\n== STACK ==\n"));
  EXPECT_EQ(AsStatusRep(Newf(5, "x"))->msg(), "x");
}

TEST(CodedStatusTest, MessageSetWireBytes) {
  MessageSet ms;
  ms.MutableExtension(::util::message_set_extension)->set_code(5);
  ms.MutableExtension(::devtools::api::buildinfo::BuildInfo::message_set_extension)
      ->set_build_target("t");
  std::string wire;
  ASSERT_TRUE(ms.SerializeToString(&wire));
  // The first item takes 9 bytes and the second 12, hence the length 21. The items appear in
  // ascending order of type id.
  const std::string want(
      "\x0b"                        // group, field 1
      "\x10\xd7\x4e"                // type id 10071
      "\x1a\x02\x08\x05"            // StatusProto{code: 5}
      "\x0c"                        // end group
      "\x0b"                        // group, field 1
      "\x10\x89\x9d\xd8\x12"        // type id 39194249
      "\x1a\x03\x0a\x01t"           // BuildInfo{build_target: "t"}
      "\x0c",
      21);
  EXPECT_EQ(wire, want);
  MessageSet back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // Parsing the bytes back shows that the extension is recognized, not kept as unknown data.
  EXPECT_EQ(back.GetExtension(::util::message_set_extension).code(), 5);

  const auto* d = MessageSet::descriptor();
  EXPECT_TRUE(d->options().message_set_wire_format());
  // Message sets accept extension numbers from 4 up to 2147483646, far above the limit of
  // 536870911 for ordinary fields.
  for (int n : {4, 10071, 524999999, 525000000, 2147483646}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(d->IsExtensionNumber(n));
  }
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(d->IsExtensionNumber(n));
  }

  ::devtools::api::buildinfo::BuildInfo empty;
  EXPECT_EQ(empty.build_target(), "");
  EXPECT_EQ(empty.build_client_status(),
            ::devtools::api::buildinfo::BuildInfo::BUILD_CLIENT_STATUS_UNSPECIFIED);
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

TEST(CodedStatusTest, FromRpcStatus) {
  ::korvane::rpc::Status rpc;
  rpc.set_code(14);
  rpc.set_message("down");
  qcm::Status s = FromRpcStatus(rpc);
  EXPECT_EQ(String(s), "generic::unavailable: down");
  // Without a StatusProto detail, the whole RPC record is kept as an extension.
  auto ext = GetExtension(s, ::korvane::rpc::error_details_ext);
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->message(), "down");

  ::util::StatusProto inner;
  inner.set_code(5);
  inner.set_message("from detail");
  // A snapshot is packed so that rpc is not serialized into its own growing list of details.
  const ::korvane::rpc::Status copy = rpc;
  rpc.add_details()->PackFrom(copy);  // not a StatusProto: skipped
  rpc.add_details()->PackFrom(inner);
  // The detail wins over the outer code 14 and message "down".
  EXPECT_EQ(String(FromRpcStatus(rpc)), "generic::not_found: from detail");
  EXPECT_TRUE(FromRpcStatus(::korvane::rpc::Status()).ok());
}

TEST(CodedStatusDeathTest, DuplicateSpaceStopsProcess) {
  // The first registration happens in the parent process, and calling this again after other tests
  // is harmless. EXPECT_DEATH runs the duplicate in a child process, so the test program itself
  // goes on.
  RegisterStatus();
  EXPECT_DEATH(RegisterSpace(CanonicalSpace()),
               "util/task/status: duplicate RegisterSpace: generic");
}

}  // namespace
}  // namespace qcm::util::task::status

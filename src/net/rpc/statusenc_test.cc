/*
 * Pins the wire form of call statuses in both directions and the errors for unfit legacy stream
 * messages. Headers are written as protobuf text and parsed by Parse, and InSpace builds the
 * statuses, so the table tests compare plain values. The round-trip test then joins both
 * directions over many codes, messages and extensions. The fixture registers the spaces once
 * before the first test, and the test that fills the process-wide table of unknown names does so
 * in a child process.
 */
#include "net/rpc/statusenc.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "net/rpc/call.h"
#include "net/rpc/flags.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {
namespace {

namespace st = ::qcm::util::task::status;
namespace rs = ::qcm::net::rpc::rpcstatus;

// A registered space of its own, to show spaces other than the canonical
// and the framework's ones.
class OtherSpace final : public st::Space {
 public:
  // Maps code 1 to 3 and the rest to 13, so a canonical code worked out by the space can be told
  // from one carried in a header, such as the 7 in UnmarshalReadsEachForm.
  st::Code CanonicalCode(const st::StatusRep& s) const override {
    return s.code() == 1 ? 3 : 13;
  }
  std::string CodeText(st::Code) const override { return ""; }
  std::string Name() const override { return "encoding.Other"; }
};

// The static's initializer runs once, so the space is registered a single time however often this
// is called. The object is never deleted, because statuses only borrow their space.
const st::Space* Other() {
  static const OtherSpace* space = [] {
    auto* s = new OtherSpace;
    st::RegisterSpace(s);
    return s;
  }();
  return space;
}

class StatusEncoding : public ::testing::Test {
 protected:
  // Other() has to run before a header naming "encoding.Other" is decoded. Without it spaceNamed
  // would find no registered space and make an unknown one of that name, whose canonical code for
  // 1 would not be the 3 expected below.
  static void SetUpTestSuite() {
    RegisterRpc();
    Other();
  }
};

::RPC_Response Parse(const std::string& text) {
  ::RPC_Response r;
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A bad
  // text therefore fails the test but still returns whatever was parsed.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
  return r;
}

// A null space means the canonical one, which lets the round-trip table list it beside the others.
Status InSpace(const st::Space* space, st::Code code, std::string msg) {
  if (space == nullptr) return st::NewStatus(code, std::move(msg));
  return rs::NewStatus(space, code, std::move(msg));
}

// Compares whole headers, so a field written needlessly fails a case as much as a missing one.
// Presence counts as well: in the "zero app" case app_code must be set to 0, not left unset.
TEST_F(StatusEncoding, MarshalWritesEachSpaceItsWay) {
  struct Case {
    const char* name;
    Status status;
    // Matters only for code 0: "other space" passes true and still expects status 6, while "ok
    // streaming" expects 1.
    bool streaming;
    std::string want;
  } cases[] = {
      {"rpc deadline", InSpace(rs::RPCSpace(), 4, "late"), false,
       "status: 2 error_detail: 'late' error_code: 4"},
      {"rpc cancelled", InSpace(rs::RPCSpace(), 6, ""), false,
       "status: 7 error_code: 6"},
      {"app", InSpace(rs::AppSpace(), 7, "bad"), false,
       "status: 6 error_detail: 'bad' app_code: 7 canonical_code: 2"},
      {"zero app", InSpace(rs::ZeroAppSpace(), 1, "zero"), false,
       "status: 6 error_detail: 'zero' app_code: 0 canonical_code: 2"},
      {"canonical not found", st::NewStatus(5, "nf"), false,
       "status: 6 error_detail: 'nf' app_code: 5 error_code: 5 error_space: "
       "'generic' "
       "canonical_code: 5"},
      {"other space", InSpace(Other(), 1, "o"), true,
       "status: 6 error_detail: 'o' app_code: 1 error_code: 1 error_space: "
       "'encoding.Other' "
       "canonical_code: 3"},
      {"plain error", Status::New("boom"), false,
       "status: 6 error_detail: 'boom' app_code: 2 error_code: 2 error_space: "
       "'generic' "
       "canonical_code: 2"},
      {"ok final", OkStatus(), false, ""},
      {"ok streaming", OkStatus(), true, "status: 1"},
      {"code 0 with a message", st::NewStatus(0, "fine"), false,
       "error_detail: 'fine'"},
      {"code 0 streaming", st::NewStatus(0, "fine"), true,
       "status: 1 error_detail: 'fine'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::RPC_Response got;
    marshalStatus(&got, c.status, c.streaming);
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(got, Parse(c.want)))
        << got.ShortDebugString();
  }
}

TEST_F(StatusEncoding, MarshalClearsOnlyTheErrorFields) {
  ::RPC_Response r = Parse(
      "status: 3 error_detail: 'old' app_code: 9 error_code: 8 error_space: "
      "'kept' "
      "canonical_code: 11 error_payload {} seqno: 4");
  // An OK final status writes nothing of its own, so what is left in the header is exactly what
  // the clearing spares.
  marshalStatus(&r, OkStatus(), false);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      r, Parse("error_space: 'kept' canonical_code: 11 seqno: 4")))
      << r.ShortDebugString();
}

// The rows cover precedence as well as mapping. Status 2 beside app_code 3 reads as RPC code 4,
// because app_code counts only when the status is 6 or absent. Status 6 without an app_code reads
// the same as with app_code 0.
TEST_F(StatusEncoding, UnmarshalReadsEachForm) {
  struct Case {
    std::string resp;
    // When true, the loop checks nothing else of the row, so the remaining fields are only
    // fillers.
    bool ok;
    std::string space;
    st::Code code;
    // 0 means the canonical code is not checked for this row.
    st::Code canonical;
    std::string msg;
  } cases[] = {
      {"", true, "", 0, 0, ""},
      {"status: 0", true, "", 0, 0, ""},
      {"status: 1", true, "", 0, 0, ""},
      {"error_code: 0 status: 3", true, "", 0, 0, ""},
      {"status: 2", false, "RPC", 4, 0, ""},
      {"status: 3", false, "RPC", 2, 0, ""},
      {"status: 4", false, "RPC", 3, 0, ""},
      {"status: 5", false, "RPC", 5, 0, ""},
      {"status: 7", false, "RPC", 6, 0, ""},
      {"status: 8", false, "RPC", 7, 0, ""},
      {"status: 9", false, "RPC", 1, 0, ""},
      {"status: -4", false, "RPC", 1, 0, ""},
      {"status: 2 app_code: 3", false, "RPC", 4, 0, ""},
      {"status: 6 app_code: 0", false, "ZERO_APP", 1, 0, ""},
      {"status: 6", false, "ZERO_APP", 1, 0, ""},
      {"app_code: 12 error_detail: 'x'", false, "APP", 12, 0, "x"},
      {"status: 6 app_code: 12 canonical_code: 9", false, "APP", 12, 9, ""},
      {"error_code: 4 status: 2 error_detail: 'late'", false, "RPC", 4, 0,
       "late"},
      {"error_code: 5 error_space: 'generic' status: 6 app_code: 5", false,
       "generic", 5, 5, ""},
      // The canonical code of a canonical status is its code.
      {"error_code: 5 error_space: 'generic' canonical_code: 9", false,
       "generic", 5, 5, ""},
      {"error_code: 1 error_space: 'encoding.Other'", false, "encoding.Other",
       1, 3, ""},
      {"error_code: 1 error_space: 'encoding.Other' canonical_code: 7", false,
       "encoding.Other", 1, 7, ""},
      {"error_code: 3 error_space: 'Elsewhere' canonical_code: 9", false,
       "Elsewhere", 3, 9, ""},
      {"error_code: 3 error_space: 'Elsewhere'", false, "Elsewhere", 3, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resp);
    Status s = unmarshalStatus(Parse(c.resp));
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.Text();
      continue;
    }
    const st::StatusRep* rep = st::AsStatusRep(s);
    // ASSERT ends the test here, because the checks below dereference rep.
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(st::SpaceName(s), c.space);
    EXPECT_EQ(rep->code(), c.code);
    if (c.canonical != 0) {
      EXPECT_EQ(st::CanonicalCode(s), c.canonical);
    }
    EXPECT_EQ(rep->msg(), c.msg);
  }
}

TEST_F(StatusEncoding, UnknownSpacesAreBounded) {
  // A flood of new names from a peer shares one space past the limit; the
  // names seen before it keep theirs. Run in a child process, so that the
  // flood does not reach the other tests' names.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test binary afresh for the child, so its table of names begins
  // empty. The child reports through its exit code and its stderr line, and both must match. It
  // holds the first status across the flood to show that the borrowed space outlives it.
  EXPECT_EXIT(
      {
        ::RPC_Response r = Parse("error_code: 2 error_space: 'flood-first'");
        Status first = unmarshalStatus(r);
        for (int i = 0; i < 1100; ++i) {
          // 1100 names are enough to pass the limit of 1024: "flood-first" takes one slot, flood-0
          // to flood-1022 take the other 1023, and from flood-1023 on the names share "unknown".
          r.set_error_space("flood-" + std::to_string(i));
          static_cast<void>(unmarshalStatus(r));
        }
        r.set_error_space("flood-first");
        const bool firstKept =
            st::SpaceName(unmarshalStatus(r)) == "flood-first" &&
            st::SpaceName(first) == "flood-first";
        r.set_error_space("flood-late");
        const bool lateShared = st::SpaceName(unmarshalStatus(r)) == "unknown";
        std::fprintf(stderr, "first kept %d, late shared %d\n", firstKept,
                     lateShared);
        std::exit(firstKept && lateShared ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first kept 1, late shared 1");
}

// Runs 21 space and code pairs with three messages, with and without an extension, and with both
// streaming values, which makes 252 headers. A code has to be nonzero to take part, since code 0
// comes back as a plain OK.
TEST_F(StatusEncoding, RoundTripKeepsTheStatus) {
  ::util::StatusProto inner;
  inner.set_code(9);
  inner.set_message("inner");
  struct SpaceCase {
    const st::Space* space;  // null: canonical
    std::vector<st::Code> codes;
  } spaces[] = {
      {rs::RPCSpace(), {1, 2, 4, 13, 24, 100}},
      {rs::AppSpace(), {1, 2, 4, 13, 24, 100}},
      {rs::ZeroAppSpace(), {1}},  // its only code
      {nullptr, {1, 2, 5, 13, 16}},
      {Other(), {1, 2, 7}},
  };
  for (const SpaceCase& sc : spaces) {
    for (st::Code code : sc.codes) {
      // The empty message leaves error_detail unset, and the last one mixes non-ASCII, quotes and
      // a newline.
      for (const char* msg : {"", "went wrong", "caf\xc3\xa9 \"q\"\n"}) {
        for (bool ext : {false, true}) {
          Status s = InSpace(sc.space, code, msg);
          // Spaces other than RPC and the canonical one carry their
          // canonical code on the wire, so it comes back recorded.
          if (sc.space != nullptr && sc.space != rs::RPCSpace()) {
            // For example, Other's code 7 travels with canonical_code 13, so the original is given
            // a recorded 13 before the two are compared.
            st::SetCanonicalCode(&s, st::CanonicalCode(s));
          }
          if (ext) {
            // Extensions travel in error_payload, which marshalStatus sets only when the status
            // has a message set.
            ASSERT_TRUE(
                st::SetExtension(&s, ::util::message_set_extension, inner)
                    .ok());
          }
          SCOPED_TRACE(st::String(s) + (ext ? " +ext" : ""));
          // The flag must make no difference here, as it is looked at only for code 0.
          for (bool streaming : {false, true}) {
            ::RPC_Response r;
            marshalStatus(&r, s, streaming);
            Status back = unmarshalStatus(r);
            EXPECT_TRUE(st::Equal(back, s))
                << st::String(back) << " from " << r.ShortDebugString();
          }
        }
      }
    }
  }
}

// Several RPC codes can share one legacy number: 4 and 14 both give 2, which unmarshalStatus alone
// would read back as 4. That is why error_code travels beside the status.
TEST_F(StatusEncoding, LegacyStatusOfACall) {
  struct Case {
    Status status;
    int32_t want;
  } cases[] = {
      {OkStatus(), 0},
      {InSpace(rs::RPCSpace(), 4, ""), 2},
      {InSpace(rs::RPCSpace(), 14, ""), 2},
      {InSpace(rs::RPCSpace(), 6, ""), 7},
      {InSpace(rs::RPCSpace(), 7, ""), 8},
      {InSpace(rs::AppSpace(), 3, ""), 6},
      {st::NewStatus(5, ""), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(st::String(c.status));
    Call call;
    call.status = c.status;
    EXPECT_EQ(call.LegacyStatus(), c.want);
  }
}

TEST_F(StatusEncoding, LegacyStreamErrors) {
  EXPECT_EQ(legacyStreamError("").Text(), "incompatible legacy stream message");
  EXPECT_EQ(legacyStreamError("why").Text(),
            "incompatible legacy stream message: why");

  // Message types made here: one with both fields, one with only one.
  google::protobuf::FileDescriptorProto file;
  // Bytes fields are enough for these types, because mixedResultMessage looks at field names and
  // not at their types.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(name: "legacy_stream_test.proto"
           package: "lst"
           message_type {
             name: "Mixed"
             field {
               name: "stream_message"
               number: 1
               type: TYPE_BYTES
               label: LABEL_OPTIONAL
             }
             field {
               name: "result_message"
               number: 2
               type: TYPE_BYTES
               label: LABEL_OPTIONAL
             }
           }
           message_type {
             name: "StreamOnly"
             field {
               name: "stream_message"
               number: 1
               type: TYPE_BYTES
               label: LABEL_OPTIONAL
             }
           })pb",
      &file));
  google::protobuf::DescriptorPool pool;
  // BuildFile returns null when the description is invalid, and the lookups below would then have
  // no types to find.
  ASSERT_NE(pool.BuildFile(file), nullptr);
  // The order of these locals matters: they are destroyed in reverse, so the messages go before
  // the factory that made their types, and the factory before its pool.
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> mixed(
      factory.GetPrototype(pool.FindMessageTypeByName("lst.Mixed"))->New());
  std::unique_ptr<google::protobuf::Message> only(
      factory.GetPrototype(pool.FindMessageTypeByName("lst.StreamOnly"))
          ->New());

  EXPECT_TRUE(mixedResultMessage(*mixed).ok());
  EXPECT_EQ(mixedResultMessage(*only).Text(),
            "incompatible legacy stream message: underlying message must have "
            "StreamMessage and "
            "ResultMessage fields, got lst.StreamOnly");
  // A generated type with neither field is refused in the same way, and its name appears without a
  // package prefix.
  EXPECT_EQ(mixedResultMessage(::RPC_Response()).Text(),
            "incompatible legacy stream message: underlying message must have "
            "StreamMessage and "
            "ResultMessage fields, got RPC_Response");
}

}  // namespace
}  // namespace qcm::net::rpc

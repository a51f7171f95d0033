/*
 * Checks the status classifiers against a second, hand-written copy of the code table and against
 * statuses they must not claim. A change to a row in the implementation therefore has to be made
 * here too. The other tests cover wrapped errors, statuses of foreign spaces, values just outside
 * each range and repeated registration.
 */
#include "net/rpc/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

#include <string>

#include "util/task/status/coded_status.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::rpcstatus {
namespace {

namespace st = ::qcm::util::task::status;

// The fixed message is irrelevant to these tests, which look at the code and the space.
qcm::Status RPC(Code code) { return NewStatus(RPCSpace(), code, "m"); }

// One row per code: what each classification gives for an "RPC" status.
TEST(RPCSpace, CodeTable) {
  struct Row {
    Code code;
    // Empty for codes outside the table; the loop derives the expected CodeString text from that.
    const char* text;
    st::Code canonical;
    bool localized;
    bool persistent;
    Legacy legacy;
  };
  const Row rows[] = {
      {0, "OK", 2, false, false, 0},
      {1, "ERROR", 2, false, true, 4},
      {2, "CLIENT_ERROR", 13, false, true, 3},
      {3, "SERVER_ERROR", 13, true, false, 4},
      {4, "DEADLINE_EXCEEDED", 4, false, true, 2},
      {5, "UNREACHABLE", 14, true, false, 5},
      {6, "CANCELLED", 1, false, true, 7},
      {7, "STREAM_BROKEN", 14, true, false, 8},
      {8, "SERVER_ERROR (RateACLLimited)", 8, true, false, 4},
      {9, "SERVER_ERROR (RateACLRejected)", 8, true, true, 4},
      {10, "SERVER_ERROR (EarlyRejectedError)", 8, true, false, 4},
      {11, "CLIENT_ERROR (duplicate request)", 3, false, true, 3},
      {12, "CLIENT_ERROR (incomplete request)", 3, false, true, 3},
      {13, "CLIENT_ERROR (no such method)", 12, true, true, 3},
      {14, "SERVER_DEADLINE_EXCEEDED", 4, false, true, 2},
      {15, "CLIENT_ERROR (insufficient security)", 7, true, true, 3},
      {16, "CREDS_POLICY_REJECTED_ERROR", 7, false, true, 3},
      {17, "FLOW_CONTROL_DENY_RETRYABLE", 14, true, false, 3},
      {18, "FLOW_CONTROL_DENY_NONRETRYABLE", 9, false, true, 3},
      {19, "CLIENT_ERROR (dependency blocked)", 7, false, true, 3},
      {20, "SERVER ERROR (LabelACLRejected)", 7, false, true, 4},
      {21, "CLIENT ERROR (pellin delegation token is invalid)", 7, false, true,
       3},
      {22, "CLIENT ERROR (payload size > INT_MAX)", 3, false, true, 3},
      {23, "SERVER ERROR (payload size > INT_MAX)", 3, false, true, 4},
      {24, "CLIENT ERROR (payload size > requested max limit)", 9, false, true,
       3},
      // Outside the table: no text, UNKNOWN, neither flag, APP_ERROR.
      {25, "", 2, false, false, 6},
      {-1, "", 2, false, false, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    std::string text = r.text;
    // CodeString and CodeText differ only for unlisted codes: for 25 the first gives "unknown
    // status 25", the second stays empty.
    if (text.empty()) text = "unknown status " + std::to_string(r.code);
    EXPECT_EQ(CodeString(r.code), text);
    EXPECT_EQ(RPCSpace()->CodeText(r.code), r.text);
    qcm::Status s = RPC(r.code);
    // Goes through the general lookup, which reaches the space's own CanonicalCode because
    // NewStatus records none.
    EXPECT_EQ(st::CanonicalCode(s), r.canonical);
    EXPECT_EQ(IsLocalizedError(s), r.localized);
    EXPECT_EQ(IsPersistentError(s), r.persistent);
    EXPECT_EQ(ToLegacy(s), r.legacy);
    // Temporary is the exact opposite of persistent, also for 25 and -1, which have no row and so
    // count as temporary.
    EXPECT_EQ(st::Temporary(s), !r.persistent);
  }
}

TEST(RPCSpace, TimeoutAndTemporary) {
  // Codes 4 and 14 share a canonical code, so this shows that the time-out test goes by the "RPC"
  // code itself.
  struct Row {
    Code code;
    bool timeout;
    bool temporary;
  };
  // SERVER_DEADLINE_EXCEEDED is not a time-out of this call.
  const Row rows[] = {{4, true, false}, {14, false, false}, {5, false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(st::Timeout(RPC(r.code)), r.timeout);
    EXPECT_EQ(st::Temporary(RPC(r.code)), r.temporary);
  }
}

TEST(Legacy, Texts) {
  // Covers both ways to the fallback: 1 lies inside the range but has no text, while 9 and -1 lie
  // just outside it.
  const std::pair<Legacy, const char*> rows[] = {
      {0, "OK"},
      {1, "unknown legacy status 1"},
      {2, "DEADLINE_EXCEEDED"},
      {6, "APP_ERROR"},
      {8, "STREAM_BROKEN"},
      {9, "unknown legacy status 9"},
      {-1, "unknown legacy status -1"},
  };
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(LegacyString(code), text);
  }
}

TEST(Spaces, NamesAndTextForms) {
  EXPECT_EQ(RPCSpace()->Name(), "RPC");
  EXPECT_EQ(AppSpace()->Name(), "APP");
  EXPECT_EQ(ZeroAppSpace()->Name(), "ZERO_APP");
  EXPECT_EQ(SpaceString(RPCSpace()), "RPC-Space");
  EXPECT_EQ(SpaceString(AppSpace()), "APP-Space");
  EXPECT_EQ(SpaceString(ZeroAppSpace()), "ZERO_APP-Space");
  EXPECT_EQ(AppSpace()->CodeText(3), "");
  // The application code 3 is not taken for a canonical code; the space answers 2 whatever the
  // code is.
  EXPECT_EQ(st::CanonicalCode(NewStatus(AppSpace(), 3, "x")), 2);
}

TEST(Spaces, RegisteredByNameOnce) {
  RegisterRpcstatus();
  RegisterRpcstatus();  // a second call must not register twice
  EXPECT_EQ(st::FindSpace("RPC"), RPCSpace());
  EXPECT_EQ(st::FindSpace("APP"), AppSpace());
  EXPECT_EQ(st::FindSpace("ZERO_APP"), ZeroAppSpace());
}

TEST(Default, KeepsOnlyRPCStatuses) {
  // An OK status stays OK and the default code 3 is not applied.
  EXPECT_TRUE(Default(qcm::Status(), 3).ok());

  qcm::Status plain = Default(qcm::Status::New("boom"), 3);
  EXPECT_TRUE(IsCode(plain, 3));
  EXPECT_EQ(st::AsStatusRep(plain)->msg(), "boom");
  // Nothing is recorded, so the canonical code still comes from the space.
  EXPECT_EQ(st::AsStatusRep(plain)->recorded_canonical_code(), 0);

  qcm::Status cancelled = RPC(6);
  // The same status comes back, not a rebuilt equal one.
  EXPECT_TRUE(Default(cancelled, 3).SameAs(cancelled));
  // Wrapped, the RPC status is still found.
  EXPECT_TRUE(IsCode(Default(qcm::Status::Wrap("ctx", cancelled), 3), 6));

  // An application status is not passed through.
  qcm::Status app = NewStatus(AppSpace(), 6, "app failed");
  qcm::Status d = Default(app, 3);
  // The code 6 was chosen to equal CANCELLED in the "RPC" space; it must still be replaced by 3,
  // because the space decides.
  EXPECT_TRUE(IsCode(d, 3));
  // The new message is the full text of the old status, not just its msg.
  EXPECT_EQ(st::AsStatusRep(d)->msg(), app.Text());
}

TEST(IsCode, EmptyAndForeign) {
  EXPECT_TRUE(IsCode(qcm::Status(), 0));
  EXPECT_FALSE(IsCode(qcm::Status(), 4));
  EXPECT_TRUE(IsCode(RPC(4), 4));
  EXPECT_FALSE(IsCode(RPC(4), 14));
  EXPECT_FALSE(IsCode(NewStatus(AppSpace(), 4, "x"), 4));
  // A canonical status with code 4 is also foreign, though the number agrees.
  EXPECT_FALSE(IsCode(st::NewStatus(4, "x"), 4));
}

TEST(IsApplicationError, Spaces) {
  ApplicationError app = IsApplicationError(NewStatus(AppSpace(), 42, "bad"));
  EXPECT_TRUE(app.found);
  EXPECT_EQ(app.code, 42);
  EXPECT_EQ(app.message, "bad");

  ApplicationError zero =
      IsApplicationError(NewStatus(ZeroAppSpace(), 1, "zero"));
  EXPECT_TRUE(zero.found);
  // The status carries 1, but the reported application code is 0.
  EXPECT_EQ(zero.code, 0);
  EXPECT_EQ(zero.message, "zero");

  // The three ways to find nothing: no error, a coded status of another space, and an error with
  // no code.
  for (const qcm::Status& s : {qcm::Status(), RPC(5), qcm::Status::New("x")}) {
    SCOPED_TRACE(s.Text());
    ApplicationError none = IsApplicationError(s);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.message, "");
  }
}

TEST(ToLegacy, OtherSpaces) {
  EXPECT_EQ(ToLegacy(qcm::Status()), 0);
  EXPECT_EQ(ToLegacy(NewStatus(AppSpace(), 3, "x")), 6);
  EXPECT_EQ(ToLegacy(NewStatus(ZeroAppSpace(), 1, "x")), 6);
  // Canonical code 5 must not be read as the "RPC" code UNREACHABLE, whose legacy code happens to
  // be 5 as well.
  EXPECT_EQ(ToLegacy(st::NewStatus(5, "x")), 6);
}

TEST(UnknownSpace, KeepsNameOnly) {
  // Declared before the status, which points to it, so that it is destroyed after it.
  UnknownSpace space("Elsewhere");
  qcm::Status s = NewStatus(&space, 7, "far");
  EXPECT_EQ(st::SpaceName(s), "Elsewhere");
  EXPECT_EQ(space.CodeText(7), "");
  EXPECT_EQ(st::CanonicalCode(s), 2);
  // A code recorded on the status wins over the 2 that the space would give.
  st::SetCanonicalCode(&s, 5);
  EXPECT_EQ(st::CanonicalCode(s), 5);
  // The recorded canonical code has no influence on the legacy code.
  EXPECT_EQ(ToLegacy(s), 6);
}

}  // namespace
}  // namespace qcm::net::rpc::rpcstatus

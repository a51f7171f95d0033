/*
 * Classifies RPC statuses by looking their codes up in one constant table that gives text,
 * canonical code, two flags and legacy code. The three space objects are function-local statics,
 * and a status belongs to a space when its space pointer equals that object's address, so names
 * play no part in the tests. The classifiers other than ToLegacy first pull a coded status out of
 * the error with FromError, then check its space, then read the row. RegisterRpcstatus makes the
 * same objects findable by name.
 */
#include "net/rpc/rpcstatus/rpcstatus.h"

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace qcm::net::rpc::rpcstatus {
namespace {

namespace st = ::qcm::util::task::status;

// The fallback for statuses of other spaces, for codes outside the table and for rows whose
// canonical code is 0.
constexpr st::Code kCanonicalUnknown = 2;

// One table row. The texts view string literals, so a row can be handed out by pointer for the
// life of the process.
struct CodeInfo {
  std::string_view text;
  st::Code canonical;  // 0: none
  bool localized;
  bool persistent;
  // Also an index into kLegacyTexts, so it must stay within 0 to 8.
  Legacy legacy;
};

// Indexed by code. Codes 20 to 24 write their prefixes with a blank, as
// peers print them.
constexpr std::array<CodeInfo, 25> kCodes = {{
    {"OK", 0, false, false, 0},
    {"ERROR", 2, false, true, 4},
    {"CLIENT_ERROR", 13, false, true, 3},
    {"SERVER_ERROR", 13, true, false, 4},
    {"DEADLINE_EXCEEDED", 4, false, true, 2},
    {"UNREACHABLE", 14, true, false, 5},
    {"CANCELLED", 1, false, true, 7},
    {"STREAM_BROKEN", 14, true, false, 8},
    {"SERVER_ERROR (RateACLLimited)", 8, true, false, 4},
    {"SERVER_ERROR (RateACLRejected)", 8, true, true, 4},
    {"SERVER_ERROR (EarlyRejectedError)", 8, true, false, 4},
    {"CLIENT_ERROR (duplicate request)", 3, false, true, 3},
    {"CLIENT_ERROR (incomplete request)", 3, false, true, 3},
    {"CLIENT_ERROR (no such method)", 12, true, true, 3},
    {"SERVER_DEADLINE_EXCEEDED", 4, false, true, 2},
    {"CLIENT_ERROR (insufficient security)", 7, true, true, 3},
    {"CREDS_POLICY_REJECTED_ERROR", 7, false, true, 3},
    {"FLOW_CONTROL_DENY_RETRYABLE", 14, true, false, 3},
    {"FLOW_CONTROL_DENY_NONRETRYABLE", 9, false, true, 3},
    {"CLIENT_ERROR (dependency blocked)", 7, false, true, 3},
    {"SERVER ERROR (LabelACLRejected)", 7, false, true, 4},
    {"CLIENT ERROR (pellin delegation token is invalid)", 7, false, true, 3},
    {"CLIENT ERROR (payload size > INT_MAX)", 3, false, true, 3},
    {"SERVER ERROR (payload size > INT_MAX)", 3, false, true, 4},
    {"CLIENT ERROR (payload size > requested max limit)", 9, false, true, 3},
}};

// Legacy code 1 has no text.
constexpr std::array<std::string_view, 9> kLegacyTexts = {"OK",
                                                          "",
                                                          "DEADLINE_EXCEEDED",
                                                          "CLIENT_ERROR",
                                                          "SERVER_ERROR",
                                                          "UNREACHABLE",
                                                          "APP_ERROR",
                                                          "CANCELLED",
                                                          "STREAM_BROKEN"};

// Given to statuses that have no table row; it must match the position of "APP_ERROR" in
// kLegacyTexts.
constexpr Legacy kLegacyAppError = 6;

const CodeInfo* Info(st::Code code) {
  // The sign test has to come before the cast, which would turn -1 into a huge index. Code 24
  // gives the last row and 25 gives null.
  if (code < 0 || code >= static_cast<st::Code>(kCodes.size())) return nullptr;
  return &kCodes[static_cast<size_t>(code)];
}

class RPCSpaceImpl final : public st::NetSpace {
 public:
  st::Code CanonicalCode(const st::StatusRep& s) const override {
    // Other spaces number their codes differently, so a code 4 from elsewhere must not be read as
    // DEADLINE_EXCEEDED.
    if (s.space() != this) return kCanonicalUnknown;
    const CodeInfo* info = Info(s.code());
    // Row 0 has no canonical code, so a status built with code 0 yields 2 here.
    return info != nullptr && info->canonical != 0 ? info->canonical
                                                   : kCanonicalUnknown;
  }
  // An unlisted code gives an empty text here, while CodeString spells the number out.
  std::string CodeText(st::Code code) const override {
    const CodeInfo* info = Info(code);
    return info == nullptr ? std::string() : std::string(info->text);
  }
  std::string Name() const override { return "RPC"; }
  bool Temporary(const st::StatusRep& s) const override {
    if (s.space() != this) return false;
    const CodeInfo* info = Info(s.code());
    // A code without a row counts as temporary, since nothing marks it persistent: 25 gives true,
    // 4 gives false.
    return info == nullptr || !info->persistent;
  }
  bool Timeout(const st::StatusRep& s) const override {
    // Code 14 shares canonical code 4 with this one but does not count as a time-out.
    return s.space() == this && s.code() == kDeadlineExceeded;
  }
};

// "APP" and "ZERO_APP": no code texts, canonical code UNKNOWN.
class AppSpaceImpl final : public st::Space {
 public:
  explicit AppSpaceImpl(std::string name) : name_(std::move(name)) {}
  st::Code CanonicalCode(const st::StatusRep&) const override {
    return kCanonicalUnknown;
  }
  std::string CodeText(st::Code) const override { return std::string(); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// The status `err` carries, when it lies in `space`.
const st::StatusRep* RepIn(const qcm::Status& err, const st::Space* space) {
  auto [s, found] = st::FromError(err);
  if (!found) return nullptr;
  const st::StatusRep* rep = st::AsStatusRep(s);
  // Compares addresses, so a different space object with the same name does not match.
  return rep != nullptr && rep->space() == space ? rep : nullptr;
}

// The table entry of an "RPC" status, or null.
const CodeInfo* RPCInfo(const qcm::Status& err) {
  // Null has three causes: no coded status inside, a status of another space, or an "RPC" code
  // outside 0 to 24. The flag functions answer false for each of them.
  auto [s, found] = st::FromError(err);
  if (!found) return nullptr;
  const st::StatusRep* rep = st::AsStatusRep(s);
  if (rep == nullptr || rep->space() != RPCSpace()) return nullptr;
  return Info(rep->code());
}

}  // namespace

std::string CodeString(Code code) {
  const CodeInfo* info = Info(code);
  if (info == nullptr) return "unknown status " + std::to_string(code);
  return std::string(info->text);
}

std::string LegacyString(Legacy code) {
  // The range tests guard the index in the last test. Code 1 is in range but has an empty text, so
  // it takes the same fallback as 9 or -1.
  if (code < 0 || code >= static_cast<Legacy>(kLegacyTexts.size()) ||
      kLegacyTexts[static_cast<size_t>(code)].empty()) {
    return "unknown legacy status " + std::to_string(code);
  }
  return std::string(kLegacyTexts[static_cast<size_t>(code)]);
}

const st::NetSpace* RPCSpace() {
  // Built on the first call, with initialization that concurrent callers wait for. The address is
  // the space's identity, so this must remain the single instance.
  static const RPCSpaceImpl space;
  return &space;
}

const st::Space* AppSpace() {
  static const AppSpaceImpl space("APP");
  return &space;
}

const st::Space* ZeroAppSpace() {
  static const AppSpaceImpl space("ZERO_APP");
  return &space;
}

std::string SpaceString(const st::Space* space) {
  // An UnknownSpace that happens to be named "RPC" is a different object and gets the empty
  // string.
  if (space == RPCSpace()) return "RPC-Space";
  if (space == AppSpace()) return "APP-Space";
  if (space == ZeroAppSpace()) return "ZERO_APP-Space";
  return std::string();
}

st::Code UnknownSpace::CanonicalCode(const st::StatusRep&) const {
  return kCanonicalUnknown;
}

std::string UnknownSpace::CodeText(st::Code) const { return std::string(); }

// The status refers to the space by pointer, so a space that is not static must outlive the
// status. The recorded canonical code of 0 means none is stored, which leaves the answer to the
// space.
qcm::Status NewStatus(const st::Space* space, Code code, std::string msg) {
  return qcm::Status(std::make_shared<st::StatusRep>(space, code,
                                                     std::move(msg), nullptr,
                                                     /*canonical_code=*/0));
}

qcm::Status Default(const qcm::Status& err, Code code) {
  if (err.ok()) return qcm::Status();
  auto [s, found] = st::FromError(err);
  if (found) {
    const st::StatusRep* rep = st::AsStatusRep(s);
    // Returns the status found inside, not err itself, so text added by wrapping is dropped.
    if (rep != nullptr && rep->space() == RPCSpace()) return s;
  }
  // Here err's code and space are lost and only its text survives.
  return NewStatus(RPCSpace(), code, err.Text());
}

bool IsCode(const qcm::Status& err, Code code) {
  if (err.ok()) return code == 0;
  const st::StatusRep* rep = RepIn(err, RPCSpace());
  return rep != nullptr && rep->code() == code;
}

ApplicationError IsApplicationError(const qcm::Status& err) {
  if (err.ok()) return {};
  if (const st::StatusRep* rep = RepIn(err, AppSpace()); rep != nullptr) {
    return {rep->code(), rep->msg(), true};
  }
  if (const st::StatusRep* rep = RepIn(err, ZeroAppSpace()); rep != nullptr) {
    // The carried code is ignored and 0 reported; found is what tells this apart from an error
    // that is no application error.
    return {0, rep->msg(), true};
  }
  return {};
}

bool IsLocalizedError(const qcm::Status& err) {
  if (err.ok()) return false;
  const CodeInfo* info = RPCInfo(err);
  return info != nullptr && info->localized;
}

bool IsPersistentError(const qcm::Status& err) {
  if (err.ok()) return false;
  const CodeInfo* info = RPCInfo(err);
  return info != nullptr && info->persistent;
}

Legacy ToLegacy(const qcm::Status& status) {
  if (status.ok()) return 0;
  // Looks at the status directly, without the FromError step used above. An "APP" status with code
  // 4 gives 6, not the 2 of "RPC" code 4.
  const st::StatusRep* rep = st::AsStatusRep(status);
  if (rep == nullptr || rep->space() != RPCSpace()) return kLegacyAppError;
  const CodeInfo* info = Info(rep->code());
  return info == nullptr ? kLegacyAppError : info->legacy;
}

void RegisterRpcstatus() {
  static std::once_flag once;
  // Concurrent callers block until the first has finished, so each returns with the three spaces
  // registered.
  std::call_once(once, [] {
    st::RegisterSpace(RPCSpace());
    st::RegisterSpace(AppSpace());
    st::RegisterSpace(ZeroAppSpace());
  });
}

}  // namespace qcm::net::rpc::rpcstatus

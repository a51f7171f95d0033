/*
 * Converts a call's status to and from the fields of an RPC_Response header. marshalStatus chooses
 * the fields by the status's space, and unmarshalStatus finds the space and code again in order of
 * precedence: error_code with error_space first, then the legacy status, then app_code. Space
 * names read from a header go through spaceNamed, which falls back to a mutex-guarded table shared
 * by the whole process. The last two functions build the errors for message types that do not fit
 * a legacy stream.
 */
#include "net/rpc/statusenc.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {
namespace {

namespace st = ::qcm::util::task::status;
namespace rs = ::qcm::net::rpc::rpcstatus;

constexpr int32_t kLegacyAppError = 6;
constexpr st::Code kCanonicalUnknown = 2;

// Spaces named by peers but not registered here. A status only borrows its
// space, so each name gets one space that lives as long as the process. A
// peer choosing ever new names must not grow this without bound: past
// kMaxUnknownSpaces names, further ones share one space named "unknown".
constexpr size_t kMaxUnknownSpaces = 1024;

// Looks the name up before checking the limit, so a name stored earlier keeps its own space when
// the table is full. Entries are never erased, which lets statuses hold the returned pointer after
// the lock is released.
const st::Space* unknownSpaceNamed(const std::string& name) {
  struct Registry {
    ::qcm::Mutex mu;
    std::map<std::string, std::unique_ptr<rs::UnknownSpace>, std::less<>>
        spaces;
  };
  static ::qcm::util::nodestructor::NoDestructor<Registry> reg;
  static ::qcm::util::nodestructor::NoDestructor<rs::UnknownSpace> overflow(
      "unknown");
  ::qcm::MutexLock lock(&reg->mu);
  if (auto it = reg->spaces.find(name); it != reg->spaces.end())
    return it->second.get();
  if (reg->spaces.size() >= kMaxUnknownSpaces) return overflow.get();
  auto [it, inserted] =
      reg->spaces.emplace(name, std::make_unique<rs::UnknownSpace>(name));
  return it->second.get();
}

const st::Space* spaceNamed(const std::string& name) {
  if (name.empty()) return rs::RPCSpace();
  if (name == "generic") return st::CanonicalSpace();
  if (const st::Space* s = st::FindSpace(name)) return s;
  return unknownSpaceNamed(name);
}

}  // namespace

// The two numberings overlap without agreeing: legacy 2 becomes code 4 and legacy 7 becomes code
// 6. Unlisted numbers, negatives included, become kError.
int64_t legacyToRPCCode(int64_t legacy) {
  switch (legacy) {
    case 0:
    case 1:
      return rs::kOK;
    case 2:
      return rs::kDeadlineExceeded;
    case 3:
      return rs::kClientError;
    case 4:
      return rs::kServerError;
    case 5:
      return rs::kUnreachable;
    case 7:
      return rs::kCancelled;
    case 8:
      return rs::kStreamBroken;
    default:
      return rs::kError;
  }
}

void marshalStatus(::RPC_Response* resp, const Status& status,
                   bool streamingNotFinal) {
  resp->clear_error_code();
  resp->clear_error_detail();
  resp->clear_error_payload();
  resp->clear_app_code();
  resp->clear_status();

  // A plain error (not a coded status) is read as the canonical UNKNOWN
  // with the error's text, as the status library reads it everywhere.
  const st::StatusRep* rep = st::AsStatusRep(status);
  st::Code code = 0;
  std::string msg;
  if (rep != nullptr) {
    code = rep->code();
    msg = rep->msg();
  } else if (!status.ok()) {
    code = kCanonicalUnknown;
    msg = status.Text();
  }

  if (code != 0) {
    const st::Space* space = rep != nullptr ? rep->space() : nullptr;
    const int32_t code32 = static_cast<int32_t>(code);
    const int32_t canonical = static_cast<int32_t>(st::CanonicalCode(status));
    if (space == rs::RPCSpace()) {
      resp->set_error_code(code32);
      resp->set_status(static_cast<int32_t>(rs::ToLegacy(status)));
    } else if (space == rs::AppSpace()) {
      resp->set_app_code(code32);
      resp->set_status(kLegacyAppError);
      resp->set_canonical_code(canonical);
    } else if (space == rs::ZeroAppSpace()) {
      resp->set_app_code(0);
      resp->set_status(kLegacyAppError);
      resp->set_canonical_code(canonical);
    } else {
      // A plain error lands here too: its space is null and SpaceName yields "generic".
      // unmarshalStatus goes by error_code and does not read this app_code copy.
      resp->set_error_code(code32);
      resp->set_error_space(st::SpaceName(status));
      resp->set_canonical_code(canonical);
      resp->set_status(kLegacyAppError);
      resp->set_app_code(code32);
    }
  } else if (streamingNotFinal) {
    resp->set_status(kLegacyStreamingOK);
  }

  // Tests the status, not the code: NewStatus(0, "fine") still sends its text, which
  // unmarshalStatus drops because it reads code 0 as OK.
  if (!status.ok()) {
    if (!msg.empty()) resp->set_error_detail(msg);
    if (rep != nullptr && rep->message_set() != nullptr) {
      *resp->mutable_error_payload() = *rep->message_set();
    }
  }
}

Status unmarshalStatus(const ::RPC_Response& resp) {
  const st::Space* space = nullptr;
  st::Code code = 0;
  if (resp.has_error_code()) {
    // A present error_code decides alone, even at 0: error_code 0 with status 3 reads as OK.
    code = resp.error_code();
    space = spaceNamed(resp.error_space());
  } else if (resp.has_status() || !resp.has_app_code()) {
    const int64_t legacy = resp.status();
    if (legacy != kLegacyAppError) {
      code = legacyToRPCCode(legacy);
      space = rs::RPCSpace();
    }
  }
  if (space == nullptr) {  // legacy 6, or an app_code alone
    code = resp.app_code();
    space = rs::AppSpace();
    // Code 0 would be taken for success below, so an application error without a nonzero app_code
    // becomes code 1 in the zero-app space, undoing what marshalStatus writes for that space.
    if (code == 0) {
      code = 1;
      space = rs::ZeroAppSpace();
    }
  }
  if (code == 0) return OkStatus();

  st::Code canonical = 0;
  // A canonical status is its own canonical code, so generic code 5 with canonical_code 9 stays 5.
  if (space != st::CanonicalSpace() && resp.canonical_code() != 0) {
    canonical = resp.canonical_code();
  }
  std::shared_ptr<const ::proto2::bridge::MessageSet> ms;
  if (resp.has_error_payload()) {
    ms = std::make_shared<::proto2::bridge::MessageSet>(resp.error_payload());
  }
  return Status(std::make_shared<st::StatusRep>(
      space, code, resp.error_detail(), std::move(ms), canonical));
}

Status legacyStreamError(std::string_view text) {
  constexpr std::string_view kIncompatible =
      "incompatible legacy stream message";
  if (text.empty()) return Status::New(std::string(kIncompatible));
  return Status::New(fmt::Sprintf("%s: %s", kIncompatible, text));
}

Status mixedResultMessage(const google::protobuf::Message& m) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  // Checks names only; RecvProto checks the field's type once it has a decoded part to store.
  if (d->FindFieldByName("stream_message") != nullptr &&
      d->FindFieldByName("result_message") != nullptr) {
    return OkStatus();
  }
  return legacyStreamError(
      fmt::Sprintf("underlying message must have StreamMessage and "
                   "ResultMessage fields, got %s",
                   d->full_name()));
}

}  // namespace qcm::net::rpc

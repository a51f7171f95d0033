/*
 * Turns qcm::Status values into coded statuses and back. The read functions first flatten their
 * argument into a View, in which an absent status, a coded record and a foreign error look alike,
 * and a few helpers then compute text, canonical code or equality from that View. Changes build a
 * new StatusRep instead of touching the old one. The process-wide state is the space registry
 * behind its reader/writer lock and the stack-trace switch, which lives in an atomic until
 * RegisterStatus moves it to a flag. A foreign space has to be registered before FromProto can
 * restore its statuses.
 */
#include "util/task/status/coded_status.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <google/protobuf/util/message_differencer.h>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/stackdump/stackdump.h"
#include "util/nodestructor/no_destructor.h"

#include "korvane/rpc/error_extension.pb.h"

namespace qcm::util::task::status {
namespace {

using ::proto2::bridge::MessageSet;

constexpr Code kUnknown = ::util::error::UNKNOWN;

// Code is 64 bits wide, so the range is checked before the narrowing cast. Without that check
// 4294967301 (2^32 + 5) would narrow to 5 and pass for NOT_FOUND.
bool IsCanonicalEnumValue(Code code) {
  return code >= INT32_MIN && code <= INT32_MAX &&
         ::util::error::Code_IsValid(static_cast<int>(code));
}

class CanonicalSpaceImpl final : public NetSpace {
 public:
  Code CanonicalCode(const StatusRep& s) const override {
    if (!s.IsCanonical()) return kUnknown;
    // A number outside the enum is reported as UNKNOWN, so code 17 gives 2.
    return IsCanonicalEnumValue(s.code()) ? s.code() : kUnknown;
  }
  std::string CodeText(Code code) const override {
    // Answered before the lowercasing loop, which would turn the name into "ok".
    if (code == 0) return "OK";
    if (!IsCanonicalEnumValue(code)) return std::to_string(code);
    std::string name = ::util::error::Code_Name(static_cast<::util::error::Code>(code));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
  }
  std::string Name() const override { return "generic"; }
  bool Temporary(const StatusRep& s) const override {
    return s.code() == ::util::error::UNAVAILABLE;
  }
  bool Timeout(const StatusRep& s) const override {
    return s.code() == ::util::error::DEADLINE_EXCEEDED;
  }
};

// A canonical code seen as an error: the comparison target of Is/ErrorIs.
class CanonicalErrorRep final : public ErrorRep {
 public:
  // Keeps the code unchecked, so a target may hold a number that no status's canonical code
  // equals.
  explicit CanonicalErrorRep(Code code) : code_(code) {}
  Code code() const { return code_; }
  std::string Text() const override {
    return "canonical code " + CanonicalSpace()->CodeText(code_);
  }

 private:
  Code code_;
};

// A coded view of any qcm::Status: the record itself, or for another kind
// of error a canonical UNKNOWN status carrying its text.
struct View {
  const Space* space = nullptr;
  Code code = 0;
  std::string msg;
  const MessageSet* message_set = nullptr;
  Code canonical_code = 0;
  bool present = false;
  const StatusRep* rep = nullptr;
};

View ViewOf(const qcm::Status& s) {
  View v;
  // The default View of an absent status has code 0 and a null space, which is why such a status
  // reads as "OK" in space "generic".
  if (s.ok()) return v;
  v.present = true;
  if (const StatusRep* rep = AsStatusRep(s)) {
    v.rep = rep;
    v.space = rep->space();
    v.code = rep->code();
    v.msg = rep->msg();
    v.message_set = rep->message_set().get();
    v.canonical_code = rep->recorded_canonical_code();
    return v;
  }
  v.code = kUnknown;
  v.msg = s.Text();
  return v;
}

bool IsCanonicalSpace(const Space* space) {
  return space == nullptr || space == CanonicalSpace();
}

std::string SpaceNameOf(const Space* space) {
  return IsCanonicalSpace(space) ? CanonicalSpace()->Name() : space->Name();
}

// The canonical code of a view (see CanonicalCode).
Code CanonicalCodeOf(const View& v) {
  if (!v.present) return 0;
  if (IsCanonicalSpace(v.space)) return IsCanonicalEnumValue(v.code) ? v.code : kUnknown;
  if (v.canonical_code != 0) return v.canonical_code;
  if (v.rep != nullptr) return v.space->CanonicalCode(*v.rep);
  return kUnknown;
}

std::string ShortStringOf(const View& v) {
  // Code 0 is tested before the space is asked, so it prints as "OK" in every space.
  if (!v.present || v.code == 0) return "OK";
  const Space* space = IsCanonicalSpace(v.space) ? CanonicalSpace() : v.space;
  std::string text = space->CodeText(v.code);
  // A space may leave codes unnamed: with empty text for code 3, a space "testnet" prints
  // "testnet::3".
  if (text.empty()) text = std::to_string(v.code);
  return space->Name() + "::" + text;
}

std::string StringOf(const View& v) {
  std::string s = ShortStringOf(v);
  // The message is added even to code 0, so code 0 with message "x" prints "OK: x".
  if (v.present && !v.msg.empty()) s += ": " + v.msg;
  return s;
}

// Null stays null, because Equal tells a missing set from an empty one.
std::shared_ptr<const MessageSet> CopyOf(const MessageSet* ms) {
  if (ms == nullptr) return nullptr;
  return std::make_shared<const MessageSet>(*ms);
}

// Set before RegisterStatus declares the flag (and by tests).
std::atomic<bool>& SaveStackOverride() {
  static std::atomic<bool> on{false};
  return on;
}

// The flag util_status_save_stack_trace, once declared.
std::atomic<base::flag::BoolValue*>& SaveStackFlag() {
  static std::atomic<base::flag::BoolValue*> flag{nullptr};
  return flag;
}

struct Registry {
  std::shared_mutex mu;
  // The transparent comparator std::less<> lets FindSpace search with a string_view without
  // building a std::string.
  std::map<std::string, const Space*, std::less<>> spaces;
};

Registry& GetRegistry() {
  // Never destroyed: spaces are looked up until the very end of the process.
  static util::nodestructor::NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace

std::string CodeString(Code code) {
  if (IsCanonicalEnumValue(code)) {
    return ::util::error::Code_Name(static_cast<::util::error::Code>(code));
  }
  return std::to_string(code);
}

const NetSpace* CanonicalSpace() {
  static const CanonicalSpaceImpl space;
  return &space;
}

StatusRep::StatusRep(const Space* space, Code code, std::string msg,
                     std::shared_ptr<const MessageSet> message_set, Code canonical_code)
    : space_(space),
      code_(code),
      msg_(std::move(msg)),
      message_set_(std::move(message_set)),
      canonical_code_(canonical_code) {}

bool StatusRep::IsCanonical() const { return IsCanonicalSpace(space_); }

// Fills the View from the fields and leaves rep null, which is enough because StringOf never asks
// the space for a canonical code. No shared owner of the record is needed here.
std::string StatusRep::Text() const {
  View v;
  v.present = true;
  v.space = space_;
  v.code = code_;
  v.msg = msg_;
  return StringOf(v);
}

bool StatusRep::IsTarget(const qcm::Status& target) const {
  const auto* ce = dynamic_cast<const CanonicalErrorRep*>(target.rep());
  // GetStatus makes a second owner of this record so that the canonical code comes from the same
  // rules as for callers.
  return ce != nullptr && ce->code() == CanonicalCode(GetStatus());
}

// shared_from_this needs a record already owned by a shared_ptr; on one built on the stack it
// throws std::bad_weak_ptr.
qcm::Status StatusRep::GetStatus() const { return qcm::Status(shared_from_this()); }

const StatusRep* AsStatusRep(const qcm::Status& s) {
  return dynamic_cast<const StatusRep*>(s.rep());
}

// Before the flag is declared the value goes to the override, which RegisterStatus uses as the
// flag's default. Afterwards the flag alone is written and read.
void SetSaveStackTrace(bool on) {
  if (base::flag::BoolValue* flag = SaveStackFlag().load()) {
    flag->Set(on ? "true" : "false").IgnoreError();
  } else {
    SaveStackOverride().store(on);
  }
}

bool SaveStackTrace() {
  if (base::flag::BoolValue* flag = SaveStackFlag().load()) return flag->value();
  return SaveStackOverride().load();
}

qcm::Status NewStatus(Code code, std::string msg) {
  // Depth 1: the frames above Newf/Error, where the status is made.
  if (SaveStackTrace()) msg += "\n== STACK ==\n" + base::stackdump::CallerText(1);
  return qcm::Status(std::make_shared<StatusRep>(nullptr, code, std::move(msg), nullptr, 0));
}

qcm::Status Error(Code code, std::string msg) {
  // The message is dropped along with the code; NewStatus would keep both in a record.
  if (code == 0) return qcm::Status();
  return NewStatus(code, std::move(msg));
}

std::string SpaceName(const qcm::Status& s) { return SpaceNameOf(ViewOf(s).space); }

Code CanonicalCode(const qcm::Status& s) { return CanonicalCodeOf(ViewOf(s)); }

void SetCanonicalCode(qcm::Status* s, Code code) {
  const StatusRep* rep = AsStatusRep(*s);
  // The new record is complete before *s is assigned, so reading through rep, which points into
  // the old record, is valid. Both records share one extension set, which is possible because it
  // is const.
  if (rep == nullptr || rep->IsCanonical()) return;
  *s = qcm::Status(
      std::make_shared<StatusRep>(rep->space(), rep->code(), rep->msg(), rep->message_set(), code));
}

qcm::Status Canonical(const qcm::Status& s) {
  View v = ViewOf(s);
  if (!v.present) return s;
  // Returned even when its code is outside the enum: code 17 stays 17 here, although CanonicalCode
  // reports 2.
  if (v.rep != nullptr && IsCanonicalSpace(v.space)) return s;
  // A foreign error arrives here with code UNKNOWN, its text as message and no extensions.
  return qcm::Status(std::make_shared<StatusRep>(nullptr, CanonicalCodeOf(v), v.msg,
                                                 CopyOf(v.message_set), 0));
}

std::string ShortString(const qcm::Status& s) { return ShortStringOf(ViewOf(s)); }

std::string String(const qcm::Status& s) { return StringOf(ViewOf(s)); }

qcm::Status Err(const qcm::Status& s) {
  if (s.ok()) return s;
  const StatusRep* rep = AsStatusRep(s);
  // Holds for any space, and the message of such a record is lost.
  if (rep != nullptr && rep->code() == 0) return qcm::Status();
  return s;
}

bool Timeout(const qcm::Status& s) {
  View v = ViewOf(s);
  const Space* space = IsCanonicalSpace(v.space) ? CanonicalSpace() : v.space;
  // The space judges the raw record, so a recorded canonical code has no influence when it is a
  // NetSpace. An absent status or a foreign error has no record to hand over and falls through to
  // the canonical code, 0 or UNKNOWN, giving false.
  if (const auto* net = dynamic_cast<const NetSpace*>(space); net != nullptr && v.rep != nullptr) {
    return net->Timeout(*v.rep);
  }
  return CanonicalCodeOf(v) == ::util::error::DEADLINE_EXCEEDED;
}

bool Temporary(const qcm::Status& s) {
  View v = ViewOf(s);
  const Space* space = IsCanonicalSpace(v.space) ? CanonicalSpace() : v.space;
  if (const auto* net = dynamic_cast<const NetSpace*>(space); net != nullptr && v.rep != nullptr) {
    return net->Temporary(*v.rep);
  }
  return CanonicalCodeOf(v) == ::util::error::UNAVAILABLE;
}

bool Equal(const qcm::Status& a, const qcm::Status& b) {
  View va = ViewOf(a);
  View vb = ViewOf(b);
  if (va.code != vb.code) return false;
  // Names are compared, not pointers, so a null space equals the canonical instance.
  if (SpaceNameOf(va.space) != SpaceNameOf(vb.space)) return false;
  if (va.canonical_code != vb.canonical_code) return false;
  if (va.msg != vb.msg) return false;
  if (va.message_set == nullptr || vb.message_set == nullptr) {
    // With at least one side null, the pointers match only if both are. A status with an empty set
    // therefore differs from one without a set.
    return va.message_set == vb.message_set;
  }
  return google::protobuf::util::MessageDifferencer::Equals(*va.message_set, *vb.message_set);
}

bool ShallowEqual(const qcm::Status& a, const qcm::Status& b) {
  View va = ViewOf(a);
  View vb = ViewOf(b);
  return va.code == vb.code && SpaceNameOf(va.space) == SpaceNameOf(vb.space);
}

qcm::Status CanonicalError(Code code) {
  return qcm::Status(std::make_shared<CanonicalErrorRep>(code));
}

bool ErrorIs(const qcm::Status& err, const qcm::Status& target) {
  const auto* ce = dynamic_cast<const CanonicalErrorRep*>(target.rep());
  int steps = 0;
  // The step limit ends the walk even if a cause chain loops.
  for (qcm::Status e = err; !e.ok() && steps < 10000; e = e.Cause(), ++steps) {
    if (const auto* st = dynamic_cast<const Statuser*>(e.rep())) {
      // The first Statuser settles the result, match or not; causes below it are not examined.
      return ce != nullptr && ce->code() == CanonicalCode(st->GetStatus());
    }
  }
  return false;
}

std::pair<qcm::Status, bool> FromError(const qcm::Status& err) {
  // No error counts as a successful conversion, hence true with an absent status.
  if (err.ok()) return {qcm::Status(), true};
  if (const auto* st = dynamic_cast<const Statuser*>(err.rep())) {
    qcm::Status s = st->GetStatus();
    View v = ViewOf(s);
    // A carried status with code 0 is no error, so it is reported as not found.
    if (v.present && v.code != 0) return {s, true};
    return {qcm::Status(), false};
  }
  int steps = 0;
  for (qcm::Status e = err.Cause(); !e.ok() && steps < 10000; e = e.Cause(), ++steps) {
    const auto* st = dynamic_cast<const Statuser*>(e.rep());
    if (st == nullptr) continue;
    View v = ViewOf(st->GetStatus());
    // The walk ends at the first Statuser; if its code is 0, deeper causes are not tried.
    if (!v.present || v.code == 0) break;
    // The message becomes the outermost text, so context added by wrapping survives: not_found "x"
    // wrapped as "p: " yields message "p: generic::not_found: x". Space, code and recorded
    // canonical code come from the inner status.
    return {qcm::Status(std::make_shared<StatusRep>(v.space, v.code, err.Text(),
                                                    CopyOf(v.message_set), v.canonical_code)),
            true};
  }
  return {qcm::Status(), false};
}

void ToProto(const qcm::Status& s, ::util::StatusProto* out) {
  out->Clear();
  View v = ViewOf(s);
  if (!v.present) return;
  // With code 0 both code and space stay unset, while the message and extensions are still
  // written.
  if (v.code != 0) {
    // The wire field is 32 bits wide; larger codes are not representable.
    out->set_code(static_cast<int32_t>(v.code));
    out->set_space(SpaceNameOf(v.space));
  }
  // Sent even for code 0. It lets a receiver that lacks the space still classify the status.
  if (!IsCanonicalSpace(v.space)) {
    out->set_canonical_code(static_cast<int32_t>(CanonicalCodeOf(v)));
  }
  if (!v.msg.empty()) out->set_message(v.msg);
  if (v.message_set != nullptr) *out->mutable_message_set() = *v.message_set;
}

::util::StatusProto Proto(const qcm::Status& s) {
  ::util::StatusProto p;
  ToProto(s, &p);
  return p;
}

qcm::Status FromProto(const ::util::StatusProto& proto) {
  if (proto.code() == 0) {
    // The result is a record with code 0, not an absent status, so ok() is false on it until Err
    // is applied.
    return qcm::Status(std::make_shared<StatusRep>(nullptr, 0, "", nullptr, 0));
  }
  std::shared_ptr<const MessageSet> ms =
      proto.has_message_set() ? CopyOf(&proto.message_set()) : nullptr;
  const std::string& name = proto.space();
  if (name.empty() || name == CanonicalSpace()->Name()) {
    // A canonical code received along with the generic space is ignored, because the code is
    // already canonical.
    return qcm::Status(std::make_shared<StatusRep>(nullptr, proto.code(), proto.message(),
                                                   std::move(ms), 0));
  }
  if (const Space* space = FindSpace(name)) {
    return qcm::Status(std::make_shared<StatusRep>(space, proto.code(), proto.message(),
                                                   std::move(ms), proto.canonical_code()));
  }
  // The original space and code survive only in the message: foo code 7 with canonical code 9
  // becomes code 9 with "invalid status foo::7: ...".
  Code code = proto.canonical_code() != 0 ? proto.canonical_code() : kUnknown;
  return qcm::Status(std::make_shared<StatusRep>(
      nullptr, code,
      qcm::fmt::Sprintf("invalid status %s::%d: %s", name, proto.code(), proto.message()),
      std::move(ms), 0));
}

qcm::Status FromRpcStatus(const ::korvane::rpc::Status& rpc) {
  for (const google::protobuf::Any& detail : rpc.details()) {
    ::util::StatusProto proto;
    // UnpackTo returns false for a detail of another type, and the loop goes on. The first match
    // decides alone; the outer code and message are not consulted.
    if (detail.UnpackTo(&proto)) return FromProto(proto);
  }
  if (rpc.code() == 0) return qcm::Status();
  auto ms = std::make_shared<MessageSet>();
  *ms->MutableExtension(::korvane::rpc::error_details_ext) = rpc;
  return qcm::Status(std::make_shared<StatusRep>(nullptr, rpc.code(), rpc.message(),
                                                 std::move(ms), 0));
}

void RegisterSpace(const Space* space) {
  Registry& r = GetRegistry();
  std::unique_lock lock(r.mu);
  // Name runs while the lock is held, so an implementation must not call RegisterSpace or
  // FindSpace.
  std::string name = space->Name();
  if (!r.spaces.emplace(name, space).second) {
    // Released first so that nothing run by the panic can block on the registry.
    lock.unlock();
    base::exit::Panic("util/task/status: duplicate RegisterSpace: " + name);
  }
}

const Space* FindSpace(std::string_view name) {
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.spaces.find(name);
  // The pointer is used after the lock is gone, which works because entries are never removed and
  // registered spaces live forever.
  return it == r.spaces.end() ? nullptr : it->second;
}

void RegisterStatus() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::flag::RegisterFlag();
    // The override supplies the default, so a SetSaveStackTrace call made earlier carries over.
    base::flag::BoolValue* flag = base::flag::Bool(
        "util_status_save_stack_trace", SaveStackOverride().load(),
        "Save and display the full stack trace of the point of non-ok util statuses");
    // From this store on, SetSaveStackTrace and SaveStackTrace go to the flag.
    SaveStackFlag().store(flag);
    // Claims the name "generic", so a later space of that name stops the process. The once_flag
    // keeps a repeated RegisterStatus from doing so itself.
    RegisterSpace(CanonicalSpace());
  });
}

const qcm::Status& ErrNilStatus() {
  static const qcm::Status err = qcm::Status::New("status: the current status is nil");
  return err;
}

const qcm::Status& ErrMissingExtension() {
  static const qcm::Status err = qcm::Status::New("proto: missing extension");
  return err;
}

namespace internal {

std::shared_ptr<MessageSet> CopyMessageSet(const StatusRep& rep) {
  // Never returns null, so SetExtension can write to the result at once.
  if (rep.message_set() == nullptr) return std::make_shared<MessageSet>();
  return std::make_shared<MessageSet>(*rep.message_set());
}

// Space, code, message and recorded canonical code carry over unchanged; a null set removes the
// extensions.
qcm::Status WithMessageSet(const StatusRep& rep, std::shared_ptr<const MessageSet> ms) {
  return qcm::Status(std::make_shared<StatusRep>(rep.space(), rep.code(), rep.msg(),
                                                 std::move(ms), rep.recorded_canonical_code()));
}

}  // namespace internal
}  // namespace qcm::util::task::status

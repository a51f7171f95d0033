// Coded status values: a code within an error space, a message, an optional
// recorded canonical code and optional typed extensions in a MessageSet.
//
// A coded status is a qcm::Status whose record is a StatusRep. The absent
// status of the infrastructure is the OK qcm::Status (null). Unlike other
// errors, a coded status may hold code 0 ("OK: msg"); such a value is a
// status, not an error: Err() turns it into OK. Every function below accepts
// the absent status; a qcm::Status that is some other kind of error is read
// as a canonical status with code UNKNOWN and the error's text as message.
//
// The canonical space, named "generic", uses the codes of util.error.Code.
// Other packages register their own spaces (RegisterSpace) during
// registration; FromProto finds them again by name.
//
// Status records are immutable and safe to share between threads; the
// functions that "change" a status (SetCanonicalCode, SetExtension) replace
// the caller's qcm::Status with a changed copy. The space registry is guarded
// by a reader/writer lock.
#ifndef QCM_UTIL_TASK_STATUS_CODED_STATUS_H_
#define QCM_UTIL_TASK_STATUS_CODED_STATUS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "util/gofmt/format.h"
#include "korvane/rpc/status.pb.h"
#include "util/task/codes.pb.h"
#include "util/task/status.pb.h"
#include "util/task/status/status.h"

namespace qcm::util::task::status {

// A status code; its meaning depends on the space. 0 is OK in every space.
using Code = int64_t;

// The enum name of a canonical code ("NOT_FOUND"), or the decimal number.
std::string CodeString(Code code);

class StatusRep;

// An error space: the text of its codes and their canonical meaning.
// Implementations must be safe for concurrent use and live forever once
// registered.
class Space {
 public:
  virtual ~Space() = default;
  // The canonical code for a status of this space.
  virtual Code CanonicalCode(const StatusRep& status) const = 0;
  // The text of a code ("not_found"); empty text makes callers print the
  // decimal code.
  virtual std::string CodeText(Code code) const = 0;
  // The name the space is registered under.
  virtual std::string Name() const = 0;
};

// An error space that also tells time-outs and temporary failures.
class NetSpace : public Space {
 public:
  virtual bool Temporary(const StatusRep& status) const = 0;
  virtual bool Timeout(const StatusRep& status) const = 0;
};

// The canonical space ("generic"), one stateless process-wide instance.
const NetSpace* CanonicalSpace();

// Something that can give a status, such as an error of another package
// that carries one. Error records (ErrorRep subclasses) implement it so that
// FromError and ErrorIs find their status.
class Statuser {
 public:
  virtual ~Statuser() = default;
  // The status; OK (absent) is allowed.
  virtual qcm::Status GetStatus() const = 0;
};

// The record of a coded status. Made by Newf, FromProto, FromError and
// Canonical; read through the functions below.
class StatusRep final : public ErrorRep,
                        public Statuser,
                        public std::enable_shared_from_this<StatusRep> {
 public:
  // `space` null means the canonical space; it must outlive the record.
  StatusRep(const Space* space, Code code, std::string msg,
            std::shared_ptr<const ::proto2::bridge::MessageSet> message_set,
            Code canonical_code);

  // Null for the canonical space.
  const Space* space() const { return space_; }
  Code code() const { return code_; }
  const std::string& msg() const { return msg_; }
  // Null when the status has no extensions.
  const std::shared_ptr<const ::proto2::bridge::MessageSet>& message_set() const {
    return message_set_;
  }
  // The canonical code recorded for a status of another space; 0 for none.
  Code recorded_canonical_code() const { return canonical_code_; }
  // True for the canonical space (absent or the canonical instance).
  bool IsCanonical() const;

  // The status's String form.
  std::string Text() const override;
  // True when `target` is a CanonicalError whose code equals this status's
  // canonical code.
  bool IsTarget(const qcm::Status& target) const override;
  // The status itself (no copy).
  qcm::Status GetStatus() const override;

 private:
  const Space* space_;
  Code code_;
  std::string msg_;
  std::shared_ptr<const ::proto2::bridge::MessageSet> message_set_;
  Code canonical_code_;
};

// The StatusRep of `s` itself (not of its causes), or null.
const StatusRep* AsStatusRep(const qcm::Status& s);

// When set, Newf and Error append "\n== STACK ==\n" and the caller's stack
// to the message. Off by default; this is the flag
// util_status_save_stack_trace once RegisterStatus has declared it.
void SetSaveStackTrace(bool on);
bool SaveStackTrace();

// A new canonical status with `code` and message `msg` (the stack appended
// when SaveStackTrace()). Always a status, also for code 0.
qcm::Status NewStatus(Code code, std::string msg);

// As NewStatus, with the message formatted printf-style.
template <typename... A>
qcm::Status Newf(Code code, std::string_view format, const A&... args) {
  return NewStatus(code, qcm::fmt::Sprintf(format, args...));
}

// The error form of NewStatus(code, msg); OK for code 0.
qcm::Status Error(Code code, std::string msg);

// The name of the status's space; "generic" for canonical and absent ones.
std::string SpaceName(const qcm::Status& s);
// 0 for an absent status; the code (or UNKNOWN for a code the canonical enum
// lacks) for a canonical status; else the recorded canonical code, or the
// space's answer when none is recorded.
Code CanonicalCode(const qcm::Status& s);
// Records `code` on a status of another space; does nothing to a canonical
// or absent status.
void SetCanonicalCode(qcm::Status* s, Code code);
// Absent stays absent; a canonical status is returned as is; any other
// becomes a new canonical status with its canonical code, message and a deep
// copy of its extensions.
qcm::Status Canonical(const qcm::Status& s);
// "OK" for absent and code 0; else "space::codetext".
std::string ShortString(const qcm::Status& s);
// ShortString, then ": " and the message when there is one.
std::string String(const qcm::Status& s);
// The error form: OK for an absent status and for code 0, else `s` itself.
qcm::Status Err(const qcm::Status& s);
// Whether the status means a time-out or a temporary failure: the space's
// answer when it is a NetSpace, else canonical code DEADLINE_EXCEEDED or
// UNAVAILABLE respectively.
bool Timeout(const qcm::Status& s);
bool Temporary(const qcm::Status& s);

// All fields equal (code, space name, recorded canonical code, message,
// extensions as records); an absent status equals the all-zero one.
bool Equal(const qcm::Status& a, const qcm::Status& b);
// Codes and space names only.
bool ShallowEqual(const qcm::Status& a, const qcm::Status& b);

// A comparison target standing for a canonical code: Is(CanonicalError(c))
// is true for a status whose canonical code is c.
qcm::Status CanonicalError(Code code);
// The first error in err's cause chain that carries a status (a Statuser);
// true when there is one and its canonical code equals the code of
// `target`, a CanonicalError. Other error kinds delegate IsTarget to this.
bool ErrorIs(const qcm::Status& err, const qcm::Status& target);

// The status carried by `err`:
//  - OK gives (absent, true);
//  - an error that is itself a Statuser gives its status and true when that
//    is a non-OK status, else (absent, false), without looking further;
//  - else the first Statuser in the cause chain with a non-OK status gives
//    a copy of that status whose message is err's whole text, and true;
//  - else (absent, false).
std::pair<qcm::Status, bool> FromError(const qcm::Status& err);

// Fills `out` (cleared first) with the wire form of `s`.
void ToProto(const qcm::Status& s, ::util::StatusProto* out);
::util::StatusProto Proto(const qcm::Status& s);
// Rebuilds a status from its wire form. A code of 0 gives an OK status with
// nothing else; an unregistered space gives a canonical status with the
// received canonical code (UNKNOWN when none) and the message
// "invalid status <space>::<code>: <message>".
qcm::Status FromProto(const ::util::StatusProto& proto);

// The status carried by an RPC platform status record: the first detail
// that unpacks as a StatusProto, rebuilt with FromProto; without one, a
// canonical status with the record's code and message whose extensions hold
// a copy of the whole record under korvane.rpc.error_details_ext. OK (absent)
// for code 0 without such a detail.
qcm::Status FromRpcStatus(const ::korvane::rpc::Status& rpc);

// Files `space` under its Name. A name filed twice is a programming error:
// the process stops with "util/task/status: duplicate RegisterSpace: <name>".
void RegisterSpace(const Space* space);
// The space filed under `name`, or null.
const Space* FindSpace(std::string_view name);

// Declares the flag util_status_save_stack_trace and registers the
// canonical space. Idempotent.
void RegisterStatus();

// The error of extension calls on an absent status.
const qcm::Status& ErrNilStatus();
// The error for an extension that is not set.
const qcm::Status& ErrMissingExtension();

namespace internal {
// A mutable deep copy of the status's MessageSet (empty when it has none).
std::shared_ptr<::proto2::bridge::MessageSet> CopyMessageSet(const StatusRep& rep);
// `rep` with its MessageSet replaced.
qcm::Status WithMessageSet(const StatusRep& rep,
                           std::shared_ptr<const ::proto2::bridge::MessageSet> ms);
}  // namespace internal

// Sets the extension `id` of the status's MessageSet to a copy of `value`
// (creating the set when absent). Errors: ErrNilStatus for an absent status
// or one that is not a coded status.
template <typename Id, typename M>
qcm::Status SetExtension(qcm::Status* s, const Id& id, const M& value) {
  const StatusRep* rep = AsStatusRep(*s);
  if (rep == nullptr) return ErrNilStatus();
  std::shared_ptr<::proto2::bridge::MessageSet> ms = internal::CopyMessageSet(*rep);
  ms->MutableExtension(id)->CopyFrom(value);
  *s = internal::WithMessageSet(*rep, std::move(ms));
  return qcm::Status();
}

// A copy of the extension `id`. Errors: ErrNilStatus for an absent status,
// ErrMissingExtension when the extension is not set.
template <typename Id>
auto GetExtension(const qcm::Status& s, const Id& id)
    -> qcm::StatusOr<std::decay_t<decltype(std::declval<::proto2::bridge::MessageSet>()
                                               .GetExtension(id))>> {
  const StatusRep* rep = AsStatusRep(s);
  if (rep == nullptr) return ErrNilStatus();
  if (rep->message_set() == nullptr || !rep->message_set()->HasExtension(id)) {
    return ErrMissingExtension();
  }
  return rep->message_set()->GetExtension(id);
}

// Whether the extension `id` is set; false for an absent status.
template <typename Id>
bool HasExtension(const qcm::Status& s, const Id& id) {
  const StatusRep* rep = AsStatusRep(s);
  return rep != nullptr && rep->message_set() != nullptr &&
         rep->message_set()->HasExtension(id);
}

}  // namespace qcm::util::task::status

#endif  // QCM_UTIL_TASK_STATUS_CODED_STATUS_H_

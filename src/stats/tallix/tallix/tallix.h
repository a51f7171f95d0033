// The tag context of a request: a Handle with the request's originator,
// caller, method and stats tags, kept in the request's context under
// TallixKey().
//
// Tags travel as an encoded tag string: each tag is 0x02, the key, 0x03 and
// the value, one after the other, with nothing else (no count, no
// terminator). Decoding cleans keys to [A-Za-z0-9+_*] and values to
// printable ASCII, one "_" per other character (a multi-byte UTF-8
// character, or an invalid byte, counts as one), and drops tags with an
// empty key or value. Malformed parts never fail an operation: the walk
// goes on with the next tag, and a string with malformed parts draws one
// warning, about the first, with the number of the others.
//
// The package's tables (metadata index, reserved keys, key character table)
// are built by RegisterTallix; the propagated and layer-local key sets by its
// start-up hook. All are read without locking afterwards. A Handle is never
// changed after it is built; any number of tasks may read it.
#ifndef QCM_STATS_TALLIX_TALLIX_TALLIX_H_
#define QCM_STATS_TALLIX_TALLIX_TALLIX_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flag/value.h"
#include "context/contextkey/contextkey.h"
#include "net/rpc/tallix-context.pb.h"
#include "stats/tallix/proto/tag_metadata.pb.h"
#include "stats/tallix/proto/tag_set.pb.h"
#include "util/task/status/status.h"
#include "util/time/rate/rate.h"

namespace qcm::stats::tallix::tallix {

// Registers the package: its flags, the metadata index (a damaged built-in
// table stops the process), the reserved keys, the retired flags, the
// start-up hook that builds the key sets, the key character table and the
// detach rule of TallixKey(). Idempotent.
void RegisterTallix();

// The context key under which a request's `const Handle*` is stored.
const context::contextkey::Key& TallixKey();

struct Tag {
  std::string Key;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// Receives the text of one warning about a malformed tag string.
using WarnFunc = std::function<void(const std::string& message)>;
// Writes the warning as a WARNING log line.
void LogWarning(const std::string& message);
// Drops the warning.
void NoWarning(const std::string& message);

// Decodes `s`, cleaning keys and values; `warn` gets one message when `s`
// has malformed parts: the first part's warning, followed by " (and N more
// malformed parts)" when there are others. Empty when no tag survives.
std::vector<Tag> ParseTagsString(std::string_view s, const WarnFunc& warn);

struct SanitizedTag {
  std::string key;
  std::string value;
  bool ok = false;  // false, with both texts empty, for an empty key or value
};
SanitizedTag TrySanitizeKeyValue(std::string_view key, std::string_view value);

// The tag context of one request. Read-only once built.
class Handle {
 public:
  struct Fields {
    std::string originator;
    std::string caller;
    std::string method;
    std::string incomingMethod;
    std::string tags;     // the request's own tags, encoded
    std::string rpcTags;  // the tags of the incoming RPC, encoded
    // A ready header message; when set, Proto returns it as it is.
    std::optional<::rpc::TallixContext> proto;
  };

  explicit Handle(Fields f) : f_(std::move(f)) {}

  const std::string& Originator() const { return f_.originator; }
  const std::string& Caller() const { return f_.caller; }
  const std::string& Method() const { return f_.method; }
  const std::string& IncomingMethod() const { return f_.incomingMethod; }
  const std::string& InternalTagString() const { return f_.tags; }

  // The decoded own tags (or, without any, those of `proto`), warnings
  // logged. Empty when there are no valid tags.
  std::vector<Tag> Tags() const;

  // The header message for an outgoing call: `proto` when set; none when
  // both the originator and the own tags are empty; else a new message with
  // the originator and the tags that may be carried.
  std::optional<::rpc::TallixContext> Proto() const;

  // The propagated tags as a record of at most 4096 bytes of keys and
  // values (two more bytes counted per pair); none when Proto is none or
  // carries no valid tag. With `excludePersonalData` only keys whose
  // metadata entry exists and does not mark personal data are kept.
  std::optional<::stats_tallix::TagSetProto> TagSetProto(
      bool excludePersonalData) const;

  // The request criticality from the first usable "cidc" tag, and whether
  // one was found.
  std::pair<int64_t, bool> InternalCriticalityFromTags() const;

 private:
  std::string encodedTags() const;
  std::pair<int64_t, bool> criticalityFromTag(std::string_view key,
                                              std::string_view value) const;

  Fields f_;
};

// The value of the flag tallix_default_tags: "K1:V1|K2:V2|...".
class DefaultTagsFlag : public ::qcm::base::flag::Value {
 public:
  std::any Get() const override { return String(); }
  // Parses `text`; a reserved key is refused with "-tallix_default_tags: tag
  // %s must not be set" and the previous value stays. Parts without exactly
  // one ":" are ignored; of several "cidc" parts the last counts.
  Status Set(std::string_view text) override;
  std::string String() const override;

  // The accepted tags, sorted by key.
  std::vector<Tag> tags() const;

 private:
  mutable std::mutex mu_;
  std::string val_;        // guarded by mu_
  std::vector<Tag> tags_;  // guarded by mu_
};

// Key-set look-ups; false before the start-up hook ran.
bool IsPropagated(std::string_view key);
bool IsLayerLocal(std::string_view key);
// The metadata entry of `key`, or null.
const ::stats_tallix::TagMetadata* FindMetadata(std::string_view key);

namespace internal {

// The decoder beneath ParseTagsString: `onCount` (may be null) gets the
// number of 0x02 bytes from the first one on; `onTag` gets each valid tag
// and returns false to stop; `warn` gets the one warning, as
// ParseTagsString says, once the walk has ended.
void parseTagsStringCallback(
    std::string_view s, const WarnFunc& warn,
    const std::function<void(size_t)>* onCount,
    const std::function<bool(std::string_view, std::string_view)>& onTag);

// (propagated, layer-local) encoded strings for an outgoing call.
std::pair<std::string, std::string> tagsForPropagation(std::string_view rpcTags,
                                                       std::string_view tags);

// The text a warning quotes for `s`: all of it when short, else a prefix
// and the total length.
std::string QuoteBounded(std::string_view s);
inline constexpr size_t kMaxQuotedBytes = 256;

// Replaces the metadata index (tests).
void SetMetadataForTest(const ::stats_tallix::TagMetadataCollection& c);
// Runs the start-up hook that builds the key sets.
void BuildKeySets();
// The clock of the criticality warning's gate (tests); null restores it.
void SetClockForTest(std::function<util::time::rate::Time()> now);
// Forgets the criticality warning's gate (tests).
void ResetCriticalityGateForTest();

}  // namespace internal

}  // namespace qcm::stats::tallix::tallix

#endif  // QCM_STATS_TALLIX_TALLIX_TALLIX_H_

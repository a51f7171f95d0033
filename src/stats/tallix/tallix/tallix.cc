/*
 * Decodes, cleans and re-encodes request tag strings, and decides which tags go out with the next
 * call. RegisterTallix fills the shared State, and BuildKeySets later derives the propagated and
 * layer-local key sets from the metadata index, the registered keys and a flag. One walker,
 * parseTagsStringCallback, splits a string and hands cleaned tags to a callback; listing tags,
 * building outgoing headers and finding the criticality are all callbacks on it. Handle picks the
 * string to walk. Only the criticality gate and the default-tags flag take a lock here.
 */
#include "stats/tallix/tallix/tallix.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/retiredflag/retiredflag.h"
#include "context/detach/detach.h"
#include "stats/tallix/builtindata/builtindata.h"
#include "stats/tallix/layerlocal/layerlocal.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::stats::tallix::tallix {
namespace {

namespace rate = util::time::rate;
namespace log = ::qcm::base::log;

constexpr char kTagStart = '\x02';
constexpr char kTagSep = '\x03';
constexpr size_t kMaxReservedTags = 256;
constexpr size_t kMaxTagSetBytes = 4096;
// Stands for "no usable number seen" in criticalityFromTag. A criticality therefore has to be
// below 2147483647 to count, although pieces are parsed as 64-bit integers.
constexpr int64_t kNoCriticality = std::numeric_limits<int32_t>::max();

constexpr context::contextkey::Key kTallixKey("tallix");

// Package state: written by RegisterTallix and the start-up hook before any
// request, read without locking afterwards.
struct State {
  bool registered = false;
  std::unordered_map<std::string, ::stats_tallix::TagMetadata> index;
  std::unordered_set<std::string> reserved;
  std::array<bool, 256> key_chars{};
  // Absent until the start-up hook ran.
  std::optional<std::unordered_set<std::string>> propagated;
  std::optional<std::unordered_set<std::string>> layer_local;
  // Null until RegisterTallix has run; BuildKeySets checks for that before it reads the flag.
  const ::qcm::base::flag::StringListValue* layer_local_flag = nullptr;
  DefaultTagsFlag* default_tags = nullptr;
};

State& GetState() {
  // A function-local static is built on the first call, so code that runs during static
  // initialization can use it whatever the order of the source files.
  static util::nodestructor::NoDestructor<State> s;
  return *s;
}

// Limits how often the unusable-criticality warning is logged. `mu` guards the two other fields; a
// null `gate` is built on next use, and an empty `now` means the real clock.
struct Gate {
  std::mutex mu;
  std::unique_ptr<rate::Sometimes> gate;
  std::function<rate::Time()> now;
};

Gate& CriticalityGate() {
  static util::nodestructor::NoDestructor<Gate> g;
  return *g;
}

// Bytes from 0x80 up stay false, and so do 0x02 and 0x03, so a cleaned key cannot contain a tag
// delimiter.
void FillKeyChars(std::array<bool, 256>& t) {
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '+' || c == '_' || c == '*';
  }
}

// The byte length of the UTF-8 character at the start of `s` (non-empty),
// and whether it is valid; an invalid sequence counts as one byte.
std::pair<size_t, bool> DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second-byte ranges refuse what the lead byte alone lets through: overlong forms
    // after 0xE0 and 0xF0, surrogates after 0xED, and code points above U+10FFFF after 0xF4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  // The size test comes first, so `b(1)` is not read past the end. A cut-off sequence such as E2
  // 82 yields {1, false}; the caller then moves on one byte and judges 82 by itself.
  if (s.size() < n || b(1) < lo || b(1) > hi) return {1, false};
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {1, false};
  }
  return {n, true};
}

// Rewrites `s` with one "_" for every character `allowed` refuses; each
// multi-byte character and each invalid byte is one character.
template <typename Allowed>
std::string Replace(std::string_view s, Allowed allowed) {
  std::string out;
  out.reserve(s.size());
  // DecodeRune returns a length of at least 1, so the loop ends. For example "a", E2 82 AC, "b"
  // becomes "a_b", while the cut-off E2 82 becomes "__".
  while (!s.empty()) {
    auto [n, valid] = DecodeRune(s);
    if (n == 1 && valid && allowed(static_cast<unsigned char>(s[0]))) {
      out.push_back(s[0]);
    } else {
      out.push_back('_');
    }
    s.remove_prefix(n);
  }
  return out;
}

// Space is allowed and 0x7F is not. The tag delimiters lie below 0x20, so a cleaned value can be
// encoded again without breaking the string apart.
bool IsValueChar(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// The warnings of one tag string. Tag strings come with requests, so a
// hostile one may hold a malformed part in every byte: only the first
// warning is written, with the number of the others, once the walk ends.
class Warnings {
 public:
  explicit Warnings(const WarnFunc& warn) : warn_(warn) {}
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  // Notes one malformed part; `message` makes its text, asked only for
  // the first.
  template <typename Message>
  void Add(Message message) {
    // Building the text only once keeps the cost down, since each message may quote up to 256
    // bytes of input.
    if (more_++ == 0) first_ = message();
  }
  // Writes the one warning, if any.
  void Write() {
    if (more_ == 0) return;
    if (more_ > 1) {
      // The first part is already described in the text, so three malformed parts read "(and 2
      // more malformed parts)".
      first_ += fmt::Sprintf(" (and %d more malformed parts)", more_ - 1);
    }
    warn_(first_);
  }

 private:
  // Held by reference, so the function passed in has to outlive this object;
  // parseTagsStringCallback keeps both within one call.
  const WarnFunc& warn_;
  std::string first_;
  int64_t more_ = 0;  // the parts noted, the first included
};

// Handles the text between two 0x02 bytes. It needs exactly one separator: "a" and "a 0x03 b 0x03
// c" are both noted as malformed. A tag with an empty key or value is dropped without a warning.
// `stop` is only ever set to true, so the caller has to clear it first.
void parseTag(
    std::string_view tag, Warnings& warnings,
    const std::function<bool(std::string_view, std::string_view)>& onTag,
    bool* stop) {
  size_t sep = tag.find(kTagSep);
  if (sep == std::string_view::npos ||
      tag.find(kTagSep, sep + 1) != std::string_view::npos) {
    warnings.Add([&] {
      return "tallix: skipping invalid tag: " + internal::QuoteBounded(tag);
    });
    return;
  }
  SanitizedTag t = TrySanitizeKeyValue(tag.substr(0, sep), tag.substr(sep + 1));
  if (!t.ok) return;
  if (!onTag(t.key, t.value)) *stop = true;
}

// Writes one tag in the encoded form: key "a" with value "1" appends the bytes 02 61 03 31. The
// text is not escaped, so callers must pass cleaned keys and values, as the walker delivers them.
void copyToBufferIfNonEmptyValue(std::string_view key, std::string_view value,
                                 std::string* buffer) {
  if (value.empty()) return;
  buffer->push_back(kTagStart);
  buffer->append(key);
  buffer->push_back(kTagSep);
  buffer->append(value);
}

// Parses one "?"-separated piece as a signed decimal integer, the whole of
// it.
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars refuses a leading plus, so it is removed by hand. The second test is needed
  // because "+-5" would otherwise be read as -5.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow sets `ec`, and leftover text such as the "x" in "12x" leaves `end` short; both count
  // as no number.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return v;
}

// Keeps empty pieces and returns at least one: "a||b" split at "|" gives "a", "" and "b", and an
// empty text gives a single empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

void BuildIndex(const ::stats_tallix::TagMetadataCollection& c) {
  State& st = GetState();
  st.index.clear();
  st.index.reserve(c.tag_metadata_size());
  for (const ::stats_tallix::TagMetadata& e : c.tag_metadata()) {
    // When the collection lists a key twice, the later entry replaces the earlier one.
    st.index[e.key()] = e;
  }
}

}  // namespace

const context::contextkey::Key& TallixKey() { return kTallixKey; }

void LogWarning(const std::string& message) {
  log::Warningf("%s", message);
}

void NoWarning(const std::string&) {}

namespace internal {

std::string QuoteBounded(std::string_view s) {
  if (s.size() <= kMaxQuotedBytes) return fmt::Quote(s);
  // Bounds the size of a log line: a 300-byte string is quoted by its first 256 bytes, followed by
  // "... (300 bytes)".
  return fmt::Quote(s.substr(0, kMaxQuotedBytes)) + "... (" +
         std::to_string(s.size()) + " bytes)";
}

void parseTagsStringCallback(
    std::string_view s, const WarnFunc& warn,
    const std::function<void(size_t)>* onCount,
    const std::function<bool(std::string_view, std::string_view)>& onTag) {
  if (s.empty()) return;
  Warnings warnings(warn);
  const auto malformed = [&] {
    return "tallix: malformed tracking tags: " + QuoteBounded(s);
  };
  size_t first = s.find(kTagStart);
  if (first == std::string_view::npos) {
    warnings.Add(malformed);
    warnings.Write();
    return;
  }
  // Text before the first 0x02 costs a warning but not the tags: the walk starts at that 0x02 and
  // ignores what precedes it.
  if (first != 0) warnings.Add(malformed);
  std::string_view rest = s.substr(first);
  if (onCount != nullptr && *onCount) {
    (*onCount)(static_cast<size_t>(std::count(rest.begin(), rest.end(), kTagStart)));
  }
  bool stop = false;
  // At the top of each round `rest` begins with 0x02. Given two tags, the first round takes the
  // bytes up to the second 0x02 and leaves `rest` pointing at it; without another 0x02, `rest`
  // becomes empty and the walk ends. A callback that stops the walk early also leaves later
  // malformed parts unnoted.
  while (!rest.empty() && !stop) {
    rest.remove_prefix(1);  // the 0x02
    size_t end = rest.find(kTagStart);
    std::string_view tag = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (tag.empty()) {
      warnings.Add(
          [&] { return "tallix: empty tracking tag in " + QuoteBounded(s); });
      continue;
    }
    parseTag(tag, warnings, onTag, &stop);
  }
  warnings.Write();
}

// Merges the request's own tags with those of the incoming RPC. Own tags are sorted into two
// strings by their key; incoming ones follow in the propagated string unless an own tag has the
// same key.
std::pair<std::string, std::string> tagsForPropagation(std::string_view rpcTags,
                                                       std::string_view tags) {
  std::vector<Tag> own = ParseTagsString(tags, LogWarning);
  std::string propagated;
  propagated.reserve(rpcTags.size() + tags.size());
  std::string layer_local;
  layer_local.reserve(tags.size());
  std::unordered_set<std::string> seen;
  seen.reserve(own.size());
  for (const Tag& t : own) {
    // The propagated set is asked first, so a key in both sets goes out once, in the propagated
    // string.
    if (IsPropagated(t.Key)) {
      copyToBufferIfNonEmptyValue(t.Key, t.Value, &propagated);
    } else if (IsLayerLocal(t.Key)) {
      copyToBufferIfNonEmptyValue(t.Key, t.Value, &layer_local);
    }
    // Recorded even when the tag went into neither string: an own tag that may not be carried
    // still hides the incoming tag with the same key.
    seen.insert(t.Key);
  }
  parseTagsStringCallback(
      rpcTags, LogWarning, nullptr,
      [&](std::string_view key, std::string_view value) {
        if (!seen.contains(std::string(key))) {
          copyToBufferIfNonEmptyValue(key, value, &propagated);
        }
        return true;
      });
  return {std::move(propagated), std::move(layer_local)};
}

// Changes the index only. The propagated and layer-local sets keep their old contents until
// BuildKeySets runs again.
void SetMetadataForTest(const ::stats_tallix::TagMetadataCollection& c) {
  BuildIndex(c);
}

// Builds both sets in local variables and stores them at the end, so IsPropagated and IsLayerLocal
// answer from the earlier state until then. It reads the index, so the metadata has to be loaded
// first.
void BuildKeySets() {
  State& st = GetState();
  std::unordered_set<std::string> propagated;
  std::unordered_set<std::string> layer_local;
  for (const auto& [key, entry] : st.index) {
    if (std::find(entry.allow_propagation_via().begin(),
                  entry.allow_propagation_via().end(),
                  ::stats_tallix::TagPropagation::RPC) !=
        entry.allow_propagation_via().end()) {
      propagated.insert(key);
    }
  }
  std::vector<std::string> keys = layerlocal::RegisteredTags();
  std::unordered_set<std::string> registered;
  for (const std::string& k : keys) {
    // A key registered twice in code ends the process here. Keys from the flag are added after
    // this check, so repeating one of them is harmless: the set simply keeps it once.
    if (!registered.insert(k).second) {
      log::Exitf(
          "The tag %q was registered more than once with "
          "layerlocal.RegisterTags. Tags must be registered at most once with "
          "layerlocal.RegisterTags. See "
          "https://docs.quilvex.com/tallix/propagation for how to propagate "
          "tags.",
          k);
    }
  }
  if (st.layer_local_flag != nullptr) {
    for (std::string& k : st.layer_local_flag->value()) keys.push_back(std::move(k));
  }
  for (const std::string& k : keys) {
    auto it = st.index.find(k);
    // Registration alone is not enough. A key with no metadata entry, or without the marker, is
    // left out with a warning and start-up goes on.
    if (it != st.index.end() && it->second.is_layer_local()) {
      layer_local.insert(k);
    } else {
      log::Warningf(
          "The tag %q is registered as layer-local, but does not have the "
          "is_layer_local marker set in tags_metadata.textproto. Skipping.",
          k);
    }
  }
  st.propagated = std::move(propagated);
  st.layer_local = std::move(layer_local);
}

void SetClockForTest(std::function<rate::Time()> now) {
  Gate& g = CriticalityGate();
  std::lock_guard lock(g.mu);
  g.now = std::move(now);
}

// The next unusable criticality value builds a new gate. A clock set with SetClockForTest stays in
// place.
void ResetCriticalityGateForTest() {
  Gate& g = CriticalityGate();
  std::lock_guard lock(g.mu);
  g.gate = nullptr;
}

}  // namespace internal

std::vector<Tag> ParseTagsString(std::string_view s, const WarnFunc& warn) {
  std::vector<Tag> tags;
  // Sized from the count of tag starts, up to a bound: a hostile string of
  // nothing but tag starts holds no tag at all.
  std::function<void(size_t)> on_count = [&tags](size_t n) {
    tags.reserve(std::min<size_t>(n + 1, kMaxReservedTags));
  };
  internal::parseTagsStringCallback(
      s, warn, &on_count, [&tags](std::string_view k, std::string_view v) {
        tags.push_back(Tag{std::string(k), std::string(v)});
        return true;
      });
  return tags;
}

SanitizedTag TrySanitizeKeyValue(std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) return {};
  const std::array<bool, 256>& table = GetState().key_chars;
  // Starts from plain copies and rewrites a text only when it holds a refused character. `ok`
  // stays true even if the whole key turns into underscores.
  SanitizedTag t{std::string(key), std::string(value), true};
  const auto key_char = [&table](unsigned char c) { return table[c]; };
  if (!std::all_of(key.begin(), key.end(),
                   [&](char c) { return key_char(static_cast<unsigned char>(c)); })) {
    t.key = Replace(key, key_char);
  }
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return IsValueChar(static_cast<unsigned char>(c)); })) {
    t.value = Replace(value, IsValueChar);
  }
  return t;
}

bool IsPropagated(std::string_view key) {
  const State& st = GetState();
  return st.propagated.has_value() && st.propagated->contains(std::string(key));
}

bool IsLayerLocal(std::string_view key) {
  const State& st = GetState();
  return st.layer_local.has_value() &&
         st.layer_local->contains(std::string(key));
}

// The pointer leads into the index itself, so it is valid only until the index is rebuilt, as
// SetMetadataForTest does.
const ::stats_tallix::TagMetadata* FindMetadata(std::string_view key) {
  const State& st = GetState();
  auto it = st.index.find(std::string(key));
  return it == st.index.end() ? nullptr : &it->second;
}

// ---- Handle ----

std::string Handle::encodedTags() const {
  if (!f_.tags.empty()) return f_.tags;
  if (f_.proto.has_value()) {
    // Two encoded strings can simply be joined, because each tag carries its own start byte and
    // there is no count or terminator to correct.
    return f_.proto->tracking_tag() + f_.proto->layer_local_tracking_tag();
  }
  return "";
}

std::vector<Tag> Handle::Tags() const {
  return ParseTagsString(encodedTags(), LogWarning);
}

std::optional<::rpc::TallixContext> Handle::Proto() const {
  if (f_.proto.has_value()) return f_.proto;
  // Incoming RPC tags alone do not produce a message; they are merged in only once there is an
  // originator or an own tag.
  if (f_.originator.empty() && f_.tags.empty()) return std::nullopt;
  ::rpc::TallixContext c;
  if (!f_.originator.empty()) c.set_originator(f_.originator);
  if (!f_.rpcTags.empty() || !f_.tags.empty()) {
    auto [propagated, layer_local] =
        internal::tagsForPropagation(f_.rpcTags, f_.tags);
    c.set_tracking_tag(propagated);
    if (!layer_local.empty()) c.set_layer_local_tracking_tag(layer_local);
  }
  return c;
}

std::optional<::stats_tallix::TagSetProto> Handle::TagSetProto(
    bool excludePersonalData) const {
  std::optional<::rpc::TallixContext> p = Proto();
  if (!p.has_value()) return std::nullopt;
  // Reads only the propagated string, so layer-local tags stay out of the record.
  std::vector<Tag> tags = ParseTagsString(p->tracking_tag(), NoWarning);
  if (tags.empty()) return std::nullopt;
  ::stats_tallix::TagSetProto record;
  size_t total = 0;
  for (const Tag& t : tags) {
    if (excludePersonalData) {
      const ::stats_tallix::TagMetadata* m = FindMetadata(t.Key);
      // A key without metadata is treated like one marked as personal data. If this drops every
      // tag, the caller gets an empty record and not nullopt.
      if (m == nullptr || m->contains_pii()) continue;
    }
    size_t next = total + t.Key.size() + t.Value.size() + 2;
    // Ends the record at the first tag that does not fit, without trying smaller ones after it.
    // With 4090 bytes used, a 3-byte key and a 2-byte value make 4097, which is over the limit.
    if (next > kMaxTagSetBytes) break;
    ::stats_tallix::TagSetProto::KeyValue* kv = record.add_tag();
    kv->set_key(t.Key);
    kv->set_value(t.Value);
    total = next;
  }
  return record;
}

std::pair<int64_t, bool> Handle::InternalCriticalityFromTags() const {
  std::string tags = encodedTags();
  if (tags.empty()) return {0, false};
  std::pair<int64_t, bool> found{0, false};
  internal::parseTagsStringCallback(
      tags, LogWarning, nullptr,
      [&](std::string_view key, std::string_view value) {
        found = criticalityFromTag(key, value);
        // Walks on while nothing usable is found, so a "cidc" tag without a valid number does not
        // hide a later one that has it.
        return !found.second;
      });
  return found;
}

std::pair<int64_t, bool> Handle::criticalityFromTag(
    std::string_view key, std::string_view value) const {
  if (key != "cidc") return {0, false};
  int64_t min = kNoCriticality;
  // Takes the smallest usable number and ignores the other pieces: "7?3?x" gives 3. Only when no
  // piece is usable does the code below warn.
  for (const std::string& piece : Split(value, '?')) {
    std::optional<int64_t> v = ParseInt(piece);
    if (v.has_value() && *v < min) min = *v;
  }
  if (min != kNoCriticality) return {min, true};
  Gate& g = CriticalityGate();
  rate::Time now;
  rate::Sometimes* gate;
  {
    // Covers building the gate and reading the clock. An installed clock function runs under this
    // lock, so it must not call SetClockForTest or ResetCriticalityGateForTest.
    std::lock_guard lock(g.mu);
    if (g.gate == nullptr) {
      g.gate = std::make_unique<rate::Sometimes>();
      g.gate->Interval = std::chrono::seconds(60);
    }
    gate = g.gate.get();
    now = g.now ? g.now() : rate::Now();
  }
  gate->DoAt(now, [&] {
    log::Warningf(
        "Failed to parse Tallix criticality value from %q (caller %v, method "
        "%v)",
        value, f_.caller, f_.method);
  });
  return {0, false};
}

// ---- DefaultTagsFlag ----

Status DefaultTagsFlag::Set(std::string_view text) {
  const State& st = GetState();
  std::vector<Tag> tags;
  std::optional<Tag> cidc;
  for (const std::string& part : Split(text, '|')) {
    std::vector<std::string> kv = Split(part, ':');
    if (kv.size() != 2) continue;
    // Returns before any member is touched, which is how a refused text leaves the previous value
    // in place.
    if (st.reserved.contains(kv[0])) {
      return Status::New("-tallix_default_tags: tag " + kv[0] +
                         " must not be set");
    }
    if (kv[0] == "cidc") {
      // Held apart so that a later "cidc" part overwrites an earlier one, while other repeated
      // keys are all kept. "b:2|cidc:1|a:1|cidc:9" ends up as a:1, b:2, cidc:9.
      cidc = Tag{kv[0], kv[1]};
    } else {
      tags.push_back(Tag{kv[0], kv[1]});
    }
  }
  if (cidc.has_value()) tags.push_back(std::move(*cidc));
  // The sort is stable, so repeated keys keep the order in which they were written.
  std::stable_sort(tags.begin(), tags.end(),
                   [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
  // Parsing is finished by now, so the lock covers only the two assignments and readers see text
  // and tags that belong together.
  std::lock_guard lock(mu_);
  val_ = std::string(text);
  tags_ = std::move(tags);
  return Status();
}

std::string DefaultTagsFlag::String() const {
  std::lock_guard lock(mu_);
  return val_;
}

std::vector<Tag> DefaultTagsFlag::tags() const {
  std::lock_guard lock(mu_);
  return tags_;
}

// ---- Registration ----

void RegisterTallix() {
  State& st = GetState();
  if (st.registered) return;
  st.registered = true;
  st.layer_local_flag = ::qcm::base::flag::StringList(
      "tallix_layer_local_tags", {},
      "List of tag keys to propagate in this binary besides global "
      "propagation tags. Tags which appear in this list are accepted by this "
      "binary from incoming RPC and propagate downsteam, but only if they "
      "also have is_local_layer metadata set. See "
      "https://docs.quilvex.com/tallix/layer-local-tags. This flag only takes "
      "effect at initialization.");
  StatusOr<::stats_tallix::TagMetadataCollection> table =
      builtindata::TagMetadata();
  if (!table.ok()) {
    // Only a damaged build gets here: nothing can run without the table.
    std::fprintf(stderr, "tallix: built-in tag metadata: %s\n",
                 table.status().Text().c_str());
    std::exit(2);
  }
  BuildIndex(*table);
  // DefaultTagsFlag::Set checks against this set, so it has to be filled before the flag's text is
  // parsed. "cidc" is not in it and may be given as a default tag.
  st.reserved = {"originator", "caller", "method", "cid", "TallixInternal"};
  ::qcm::base::retiredflag::NewBool("tallix_replace_tag_if_key_present");
  ::qcm::base::retiredflag::NewBool("tallix_add_incoming_method_tag");
  ::qcm::base::korvane::RegisterInit(internal::BuildKeySets);
  // Until this has run the table is all false, and TrySanitizeKeyValue would turn every key into
  // underscores.
  FillKeyChars(st.key_chars);
  context::detach::RegisterPreserveFunc(&kTallixKey, [](const std::any& v) {
    // The cast matches only the exact stored type, so a context has to hold a `const Handle*`; a
    // plain `Handle*` yields the empty result below. Only the pointer is passed on, so the Handle
    // has to outlive the detached context.
    if (const auto* h = std::any_cast<const Handle*>(&v)) {
      return std::make_pair(std::any(*h), std::function<void()>());
    }
    return std::make_pair(std::any(), std::function<void()>());
  });
  st.default_tags = ::qcm::base::flag::Var(
      std::make_unique<DefaultTagsFlag>(), "tallix_default_tags",
      "A set of tags added to all tallix.Handles.  Has the form "
      "K1:V1|K2:V2|..., where Ki is a tag key and Vi is its value.");
  ::qcm::base::flag::Bool(
      "tallix_default_tags_replace", true,
      "If true, default tags replace incoming tags with matching tag key "
      "rather than appending values.\n\t\t Note: setting this to true "
      "overrides tallix_default_tags_insert_if_not_present.");
  ::qcm::base::flag::Bool("tallix_default_tags_insert_if_not_present", false,
                   "If true, each default tag is only inserted if there is no "
                   "matching tag key in the incoming tags.");
}

}  // namespace qcm::stats::tallix::tallix

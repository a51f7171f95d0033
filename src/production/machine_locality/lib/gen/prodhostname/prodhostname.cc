/*
 * Matches a host name in one left-to-right pass and notes component offsets as the state changes,
 * so nothing is backtracked or copied. ClassOf folds each byte into a class, and BuildTable
 * expands the class rows at compile time into a table indexed by state and raw byte. Parse walks
 * that table, opening or closing a span whenever a step enters or leaves a group of states. Spans
 * still open when the input ends are closed afterwards, and the combined spans are then derived
 * from the simple ones. The state numbers in the helpers and in Parse must therefore change
 * together with the rows.
 */
#include "production/machine_locality/lib/gen/prodhostname/prodhostname.h"

#include <array>
#include <memory>

#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::production::machine_locality::lib::gen::prodhostname {
namespace {

// Byte classes of the transition rows.
enum Class : uint8_t { kOther, kLetter, kDash, kZero, kNonZero, kDot, kColon, kNumClasses };

// Next state by class, one row per state; 0 is the dead state, 1 the start.
// States 1-12: basename letters (7-11 may take the long form's '-');
// 13-14: letters after '-'; 15-18: the number (16, 18: a lone '0');
// 19: suffix; 20: domain; 21: ':'; 22-23: port number.
constexpr uint8_t kRows[24][kNumClasses] = {
    //       other letter '-' '0' '1'-'9' '.' ':'
    /* 0 */ {0, 0, 0, 0, 0, 0, 0},
    /* 1 */ {0, 2, 0, 0, 0, 0, 0},
    /* 2 */ {0, 3, 0, 0, 0, 0, 0},
    /* 3 */ {0, 4, 0, 0, 0, 0, 0},
    /* 4 */ {0, 5, 0, 18, 17, 0, 0},
    /* 5 */ {0, 6, 0, 18, 17, 0, 0},
    /* 6 */ {0, 7, 0, 18, 17, 0, 0},
    /* 7 */ {0, 8, 13, 18, 17, 0, 0},
    /* 8 */ {0, 9, 13, 18, 17, 0, 0},
    /* 9 */ {0, 10, 13, 18, 17, 0, 0},
    /* 10 */ {0, 11, 13, 18, 17, 0, 0},
    /* 11 */ {0, 12, 13, 18, 17, 0, 0},
    /* 12 */ {0, 12, 0, 18, 17, 0, 0},
    /* 13 */ {0, 14, 0, 0, 0, 0, 0},
    /* 14 */ {0, 14, 0, 16, 15, 0, 0},
    /* 15 */ {0, 19, 19, 15, 15, 20, 21},
    /* 16 */ {0, 19, 19, 0, 0, 20, 21},
    /* 17 */ {0, 19, 19, 17, 17, 20, 21},
    /* 18 */ {0, 19, 19, 0, 0, 20, 21},
    /* 19 */ {0, 19, 19, 19, 19, 20, 21},
    /* 20 */ {0, 20, 20, 20, 20, 20, 21},
    /* 21 */ {0, 0, 0, 23, 22, 0, 0},
    /* 22 */ {0, 0, 0, 22, 22, 0, 0},
    /* 23 */ {0, 0, 0, 0, 0, 0, 0},
};

// Takes an int so that BuildTable can pass 0 to 255; bytes above ASCII fall through to kOther,
// which leads to the dead state from every row.
constexpr Class ClassOf(int c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return kLetter;
  if (c == '-') return kDash;
  if (c == '0') return kZero;
  if (c >= '1' && c <= '9') return kNonZero;
  if (c == '.') return kDot;
  if (c == ':') return kColon;
  return kOther;
}

// The full 24 x 256 transition table.
constexpr std::array<std::array<uint8_t, 256>, 24> BuildTable() {
  std::array<std::array<uint8_t, 256>, 24> t{};
  for (int s = 0; s < 24; ++s) {
    for (int c = 0; c < 256; ++c) t[s][c] = kRows[s][ClassOf(c)];
  }
  return t;
}
constexpr auto kTable = BuildTable();

// State 21 is left out because a ':' must be followed by a port number.
constexpr bool Accepts(int state) {
  return (state >= 15 && state <= 20) || state == 22 || state == 23;
}
constexpr bool InNumber(int state) { return state >= 15 && state <= 18; }

Status TooBig() {
  static const util::nodestructor::NoDestructor<Status> s(Status::New("input too big"));
  return *s;
}

}  // namespace

std::string ParseError::Text() const {
  return fmt::Sprintf("parse error at offset %d", offset_);
}

// For "abc12-x.foo:80" the spans are number 3-5, suffix 5-7, domain 7-11 and port 11-14, giving
// basename 0-5, host_part 0-7 and cluster 0-2.
StatusOr<Positions> Parse(std::string_view name) {
  if (name.size() > kMaxInputLength) return TooBig();
  Positions p;
  int state = 1;
  int16_t dash = -1;  // offset of the long form's '-'
  for (size_t i = 0; i < name.size(); ++i) {
    const auto at = static_cast<int16_t>(i);
    // The cast to uint8_t keeps bytes of 0x80 and above from becoming negative indexes where char
    // is signed.
    const int next = kTable[state][static_cast<uint8_t>(name[i])];
    if (next == 0) return Status(std::make_shared<ParseError>(at));
    // Only the '-' of the long form leads to state 13; a '-' after the number goes to 19 and
    // begins the suffix, so it leaves dash alone.
    if (next == 13) dash = at;
    // Both number forms share these tests, since moving from 17 to 17 or from 15 to 15 stays
    // inside the group and keeps the first offset.
    if (InNumber(next) && !InNumber(state)) p.number.start = at;
    if (InNumber(state) && !InNumber(next)) p.number.end = at;
    if (next == 19 && state != 19) p.suffix.start = at;
    if (state == 19 && next != 19) p.suffix.end = at;
    if (next == 20 && state != 20) p.domain.start = at;
    if (state == 20 && next != 20) p.domain.end = at;
    if (next == 21) p.port.start = at;
    state = next;
  }
  const auto len = static_cast<int16_t>(name.size());
  // Input that stops early is reported at its length: "ab" gives offset 2, and an empty name gives
  // 0.
  if (!Accepts(state)) return Status(std::make_shared<ParseError>(len));
  if (InNumber(state)) p.number.end = len;
  if (state == 19) p.suffix.end = len;
  if (state == 20) p.domain.end = len;
  // Past the acceptance check this can only be 22 or 23.
  if (state >= 21) p.port.end = len;
  // Every accepting state lies at or beyond the number, so number.end is set by now on each
  // successful path.
  p.basename = {0, p.number.end};
  // "abcdef-gh1" has its dash at 6 and so cluster 0-6. The int16_t{2} keeps the conditional from
  // widening to int, which the braces would reject as narrowing.
  p.cluster = {0, dash >= 0 ? dash : int16_t{2}};
  p.host_part = {0, p.suffix.empty() ? p.number.end : p.suffix.end};
  return p;
}

}  // namespace qcm::production::machine_locality::lib::gen::prodhostname

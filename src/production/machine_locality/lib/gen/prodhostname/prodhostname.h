// The production host-name matcher: a 24-state table run over the name's
// bytes, recording where each component starts and ends.
//
// Grammar (ASCII letters and digits only, except where named):
//   name     = basename [suffix] [domain] [port]
//   basename = 3+ letters number | 6-10 letters '-' 1+ letters number
//   number   = '0' | [1-9][0-9]*
//   suffix   = (letter | '-') (letter | digit | '-')*
//   domain   = '.' (letter | digit | '-' | '.')*
//   port     = ':' number
//
// Thread-safe: Parse uses only its arguments and constant tables.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_GEN_PRODHOSTNAME_PRODHOSTNAME_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_GEN_PRODHOSTNAME_PRODHOSTNAME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::production::machine_locality::lib::gen::prodhostname {

// Names longer than this are refused before matching: every offset fits a
// signed 16-bit span.
inline constexpr size_t kMaxInputLength = 32767;

// A component's byte offsets in the name; absent components are empty.
struct Span {
  int16_t start = 0;
  int16_t end = 0;
  bool empty() const { return start >= end; }
  std::string_view Of(std::string_view name) const {
    return empty() ? std::string_view() : name.substr(start, end - start);
  }
  bool operator==(const Span&) const = default;
};

// Where each component lies in a matched name.
struct Positions {
  Span basename;   // number included
  Span host_part;  // basename and suffix
  Span cluster;    // short form: first two letters; long form: before '-'
  Span number;
  Span suffix;  // first character included
  Span domain;  // leading '.' included
  Span port;    // ':' included
};

// The matcher's error: the offset of the byte that cannot continue a host
// name, or the input length when the name ends too early. Text: "parse error
// at offset N".
class ParseError : public ErrorRep {
 public:
  explicit ParseError(int16_t offset) : offset_(offset) {}
  std::string Text() const override;
  int16_t offset() const { return offset_; }

 private:
  int16_t offset_;
};

// Matches `name`. Errors: "input too big" over kMaxInputLength bytes, else a
// ParseError.
StatusOr<Positions> Parse(std::string_view name);

}  // namespace qcm::production::machine_locality::lib::gen::prodhostname

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_GEN_PRODHOSTNAME_PRODHOSTNAME_H_

// Printf-style formatting with the verbs of the system's format texts.
//
// Verbs: %v (default form), %s, %q (double-quoted with backslash escapes),
// %d %x %X %o %b %c (integers; %x/%X of a string give its bytes in hex),
// %e %f %g (floats), %t (bool), %T (the value's type name), %w (an error's
// text; Errorf also keeps that error as the result's cause) and %%. Flags
// "-", "+", "0", " ", "#", widths and precisions work as in Go's fmt: widths
// count characters, not bytes. Mismatches are written into the text, not
// thrown: "%!d(string=x)", "%!v(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)".
//
// Arguments are captured as Arg values: integers, floats, bools, strings,
// Status (an error; OK prints as "<nil>"), and any type with a
// `std::string String() const` member (a "stringer").
#ifndef QCM_UTIL_GOFMT_FORMAT_H_
#define QCM_UTIL_GOFMT_FORMAT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::fmt {

class Arg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kError, kStringer };

  Arg(bool v) : kind_(Kind::kBool), type_("bool"), b_(v) {}  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>,
                             int> = 0>
  Arg(T v) : type_(IntTypeName<T>()) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  // A lone char is a byte value (Go's byte is uint8).
  Arg(char c) : kind_(Kind::kUint), type_("uint8"), u_(static_cast<unsigned char>(c)) {}  // NOLINT
  Arg(double v) : kind_(Kind::kFloat), type_("float64"), f_(v) {}  // NOLINT
  Arg(float v) : kind_(Kind::kFloat), type_("float32"), f_(v) {}  // NOLINT
  Arg(const char* s) : kind_(Kind::kString), type_("string"), s_(s ? s : "") {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kString), type_("string"), s_(s) {}  // NOLINT
  Arg(const std::string& s) : kind_(Kind::kString), type_("string"), s_(s) {}  // NOLINT
  Arg(const Status& e) : kind_(Kind::kError), type_("error"), e_(e) {}  // NOLINT
  template <typename T, std::enable_if_t<!std::is_integral_v<T> &&
                                             !std::is_convertible_v<const T&, std::string_view> &&
                                             !std::is_same_v<T, Status>,
                                         int> = 0>
  Arg(const T& v) : kind_(Kind::kStringer), type_("stringer"), s_(v.String()) {}  // NOLINT

  // A value whose %T and %v forms are given explicitly.
  static Arg Typed(std::string type_name, std::string text) {
    Arg a{std::string_view(text)};
    a.kind_ = Kind::kStringer;
    a.type_ = std::move(type_name);
    return a;
  }

  Kind kind() const { return kind_; }
  const std::string& type_name() const { return type_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool bool_value() const { return b_; }
  const std::string& string_value() const { return s_; }
  const Status& error_value() const { return e_; }

 private:
  template <typename T>
  static const char* IntTypeName() {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int" : sizeof(T) == 2 ? "int16" : "int8";
    } else {
      return sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8";
    }
  }

  Kind kind_;
  std::string type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string s_;
  Status e_;
};

using Args = std::vector<Arg>;

// Formats `format` with `args`.
std::string Format(std::string_view format, std::span<const Arg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, list);
  }
}

// An error with the formatted text; the first %w argument that is an error
// becomes its cause (reachable through Status::Is and Status::As).
Status ErrorfArgs(std::string_view format, std::span<const Arg> args);

template <typename... A>
Status Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return ErrorfArgs(format, list);
  }
}

// Go's strconv.Quote: double quotes, backslash escapes for the quote, the
// backslash and non-printable characters; invalid UTF-8 bytes as \xHH.
std::string Quote(std::string_view s);
// As Quote, but every non-ASCII character is escaped too (%+q).
std::string QuoteASCII(std::string_view s);
// The shortest text that reads back to `v` (as float32 when bits is 32), in
// exponent form ("1e+06") when the decimal exponent is below -4 or 6 and
// above, else in decimal form; "+Inf", "-Inf", "NaN" for the specials.
std::string FormatFloatShortest(double v, int bits = 64);

}  // namespace qcm::fmt

#endif  // QCM_UTIL_GOFMT_FORMAT_H_

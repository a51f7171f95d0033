// Flag values: the Value interface and the value kinds of the flag set.
//
// A Value parses a command-line text into its held value (Set) and shows it
// as text (String). Every built-in kind is safe to read from any task while
// another task Sets it: scalars are atomics, texts and lists sit behind a
// mutex and are read as copies.
#ifndef QCM_BASE_FLAG_VALUE_H_
#define QCM_BASE_FLAG_VALUE_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/task/status/status.h"

namespace qcm::base::flag {

// The interface of a flag's value.
class Value {
 public:
  virtual ~Value() = default;
  // The current value, dynamically typed (bool, int64_t, uint64_t, double,
  // std::string, std::vector<std::string>, or a kind's own type); empty for
  // kinds that hold nothing to give.
  virtual std::any Get() const = 0;
  // Parses `text` into the value; returns the parse error.
  virtual Status Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // True when the flag takes no argument (-b means -b=true).
  virtual bool IsBoolFlag() const { return false; }
  // A short name of the kind for the XML listing; empty when it has none.
  virtual std::string TypeDescription() const { return ""; }
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  bool value() const { return v_.load(std::memory_order_relaxed); }
  std::any Get() const override { return value(); }
  // "1", "t", "T", "TRUE", "true", "True" and the false forms; any other
  // text fails and leaves false.
  Status Set(std::string_view text) override;
  std::string String() const override { return value() ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string TypeDescription() const override { return "bool"; }

 private:
  std::atomic<bool> v_;
};

// A signed 64-bit integer: optional sign, decimal, 0x hexadecimal, 0o or
// leading-0 octal, 0b binary, underscores between digits. On a syntax error
// the value becomes 0, out of range the nearest limit.
class Int64Value : public Value {
 public:
  explicit Int64Value(int64_t v) : v_(v) {}
  int64_t value() const { return v_.load(std::memory_order_relaxed); }
  std::any Get() const override { return value(); }
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(value()); }
  std::string TypeDescription() const override { return "int64"; }

 private:
  std::atomic<int64_t> v_;
};

// As Int64Value; only the type description differs.
class IntValue : public Int64Value {
 public:
  using Int64Value::Int64Value;
  std::string TypeDescription() const override { return "int"; }
};

// As Int64Value without a sign.
class Uint64Value : public Value {
 public:
  explicit Uint64Value(uint64_t v) : v_(v) {}
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }
  std::any Get() const override { return value(); }
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(value()); }
  std::string TypeDescription() const override { return "uint64"; }

 private:
  std::atomic<uint64_t> v_;
};

// A 64-bit float; String is the shortest text that reads back the same.
class Float64Value : public Value {
 public:
  explicit Float64Value(double v) : v_(v) {}
  double value() const { return v_.load(std::memory_order_relaxed); }
  std::any Get() const override { return value(); }
  Status Set(std::string_view text) override;
  std::string String() const override;
  // The XML listing has always shown floats as "string".
  std::string TypeDescription() const override { return "string"; }

 private:
  std::atomic<double> v_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  std::string value() const;
  std::any Get() const override { return value(); }
  // Never fails.
  Status Set(std::string_view text) override;
  std::string String() const override { return value(); }
  std::string TypeDescription() const override { return "string"; }

 private:
  mutable std::mutex mu_;
  std::string v_;  // guarded by mu_
};

// A comma-separated list: Set replaces the list by the text split at every
// "," (the empty text gives one empty element).
class StringListValue : public Value {
 public:
  explicit StringListValue(std::vector<std::string> v) : v_(std::move(v)) {}
  std::vector<std::string> value() const;
  std::any Get() const override { return value(); }
  Status Set(std::string_view text) override;
  std::string String() const override;  // elements joined with ","
  std::string TypeDescription() const override {
    return "comma delimited string";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> v_;  // guarded by mu_
};

// A repeated flag: each Set appends one element. String is empty for an
// empty list, else "[a b]".
class MultiStringValue : public Value {
 public:
  explicit MultiStringValue(std::vector<std::string> v) : v_(std::move(v)) {}
  std::vector<std::string> value() const;
  std::any Get() const override { return value(); }
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeDescription() const override { return "repeated string"; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> v_;  // guarded by mu_
};

// The platform's number and boolean parsers, with their error texts
// ("strconv.ParseInt: parsing \"x\": invalid syntax"). On error the value is
// what the kinds above store: 0 or false on bad syntax, the nearest limit
// out of range.
struct ParsedInt {
  int64_t value = 0;
  Status error;
};
struct ParsedUint {
  uint64_t value = 0;
  Status error;
};
struct ParsedFloat {
  double value = 0;
  Status error;
};
struct ParsedBool {
  bool value = false;
  Status error;
};
// Base 0: the prefixes 0x, 0o, 0b, a leading 0 for octal, and underscores.
ParsedInt ParseInt(std::string_view text);
ParsedUint ParseUint(std::string_view text);
ParsedFloat ParseFloat(std::string_view text);
ParsedBool ParseBool(std::string_view text);
// Base 10 only (an optional sign and digits, nothing else) into a signed
// number of `bits` bits; `func` names the parser in the error texts
// ("strconv.Atoi: ...").
ParsedInt ParseDecimal(std::string_view text, int bits,
                       std::string_view func = "ParseInt");

}  // namespace qcm::base::flag

#endif  // QCM_BASE_FLAG_VALUE_H_

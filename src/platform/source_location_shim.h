// std::source_location for clang releases whose builtins libstdc++ 12 does
// not recognise (clang before 15, which the libFuzzer builds use): the build
// force-includes this header there so the logging and catalog headers
// compile. A no-op where the standard library provides the type.
#ifndef QCM_PLATFORM_SOURCE_LOCATION_SHIM_H_
#define QCM_PLATFORM_SOURCE_LOCATION_SHIM_H_

#include <cstdint>
#include <version>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* func = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t col = __builtin_COLUMN()) noexcept {
    source_location l;
    l.file_ = file;
    l.func_ = func;
    l.line_ = line;
    l.col_ = col;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return func_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return col_; }

 private:
  const char* file_ = "";
  const char* func_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t col_ = 0;
};
}  // namespace std
#endif

#endif  // QCM_PLATFORM_SOURCE_LOCATION_SHIM_H_

// The import path and function name of a declaring call site.
//
// A package's import path is the directory of its source file below src/
// ("base/log/log.cc" -> "base/log"); the directory that holds the program's
// entry point is the package "main" instead (SetMainPackage). Call sites are
// taken from std::source_location, which the declaring operations default to
// their caller's location, so the results are those of the code that made
// the declaration.
//
// Thread-safety: SetMainPackage is called on the main task before any
// declaration; the queries may then run on any task.
#ifndef QCM_BASE_IMPORTPATH_IMPORTPATH_H_
#define QCM_BASE_IMPORTPATH_IMPORTPATH_H_

#include <source_location>
#include <string>
#include <string_view>

namespace qcm::base::importpath {

// Marks the package (directory) of `where` as the entry package, whose
// import path is "main". The program's main file calls it first thing:
//   importpath::SetMainPackage(std::source_location::current());
void SetMainPackage(const std::source_location& where);
// The same by directory ("migrate"); an empty text marks no package.
void SetMainPackageDir(std::string_view dir);

// The import path of the package holding `where`: "main" for the entry
// package, else the source file's directory; "???" when the file names no
// directory.
std::string ImportPath(const std::source_location& where);

// The import path of the package whose source directory is `dir`.
std::string ImportPathOfDir(std::string_view dir);

// The qualified name of the function at `where`: its import path, ".", and
// the function's unqualified name ("base/log.RegisterLog", "main.main").
std::string FunctionName(const std::source_location& where);

// The unqualified name of a function from a compiler's pretty signature such
// as "void qcm::migrate::RegisterMain()" or "int main(int, char**)"; empty
// when the signature names none.
std::string_view BareFunctionName(std::string_view sig);

// Names in the alternative symbol encoding of a second compiler toolchain
// ("korvane3_..." and "korvane3..z2f..."), decoded to the Unicode text they
// stand for.
//
// DemanglePackagePath: a name beginning with "korvane3_1" is decoded by
// V3Demangle, one beginning with "korvane3..z2f" by V2Demangle; any other
// name has every "_" replaced by "/".
std::string DemanglePackagePath(std::string_view name);
// "_0".."_9", "_a", "_b", "_c", "__" stand for . / * , { } [ ] ( ) " blank ;
// and _; "_x", "_u", "_U" with 2, 4 or 8 hexadecimal digits for that code
// point. Any other escape leaves the whole name unchanged.
std::string V3Demangle(std::string_view name);
// "..z", "..u", "..U" with 2, 4 or 8 hexadecimal digits stand for that code
// point; a ".." with too few characters after it, or followed by another
// letter, stays as it is; bad digits (or U+FFFD) leave the whole name
// unchanged.
std::string V2Demangle(std::string_view name);

}  // namespace qcm::base::importpath

#endif  // QCM_BASE_IMPORTPATH_IMPORTPATH_H_

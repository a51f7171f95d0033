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

}  // namespace qcm::base::importpath

#endif  // QCM_BASE_IMPORTPATH_IMPORTPATH_H_

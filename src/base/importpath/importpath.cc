#include "base/importpath/importpath.h"

#include <mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::base::importpath {
namespace {

struct MainPackage {
  std::mutex mu;
  std::string dir;  // guarded by mu
};

MainPackage& Main() {
  static util::nodestructor::NoDestructor<MainPackage> m;
  return *m;
}

std::string_view DirOf(std::string_view file) {
  size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return {};
  return file.substr(0, slash);
}

// The unqualified name of a function from a compiler's pretty signature such
// as "void qcm::migrate::RegisterMain()" or "int main(int, char**)".
std::string_view BareFunctionName(std::string_view sig) {
  int depth = 0;
  size_t start = 0;
  size_t end = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      end = i;
      break;
    } else if (depth == 0 && c == ':' && i + 1 < sig.size() && sig[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  if (start > end) start = end;
  return sig.substr(start, end - start);
}

}  // namespace

void SetMainPackage(const std::source_location& where) {
  SetMainPackageDir(DirOf(where.file_name()));
}

void SetMainPackageDir(std::string_view dir) {
  std::lock_guard lock(Main().mu);
  Main().dir = std::string(dir);
}

std::string ImportPathOfDir(std::string_view dir) {
  if (dir.empty()) return "???";
  std::lock_guard lock(Main().mu);
  if (!Main().dir.empty() && dir == Main().dir) return "main";
  return std::string(dir);
}

std::string ImportPath(const std::source_location& where) {
  return ImportPathOfDir(DirOf(where.file_name()));
}

std::string FunctionName(const std::source_location& where) {
  std::string name = ImportPath(where);
  std::string_view fn = BareFunctionName(where.function_name());
  if (!fn.empty()) {
    name.push_back('.');
    name.append(fn);
  }
  return name;
}

}  // namespace qcm::base::importpath

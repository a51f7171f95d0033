#include "base/stackdump/stackdump.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

// Keeps the compiler from turning the preceding call into a tail call, which
// would drop the calling frame and shift every depth by one.
#define QCM_NO_TAIL_CALL() asm volatile("" ::: "memory")

namespace qcm::base::stackdump {
namespace {

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

int CollectPC(void* data, uintptr_t pc) {
  // libbacktrace reports the address inside the call instruction; keep the
  // return address, as the lists of this package are documented to hold.
  if (pc != 0 && pc != ~uintptr_t{0}) static_cast<std::vector<uintptr_t>*>(data)->push_back(pc + 1);
  return 0;
}

// Return addresses starting `skip` frames above the caller of this function.
__attribute__((noinline)) std::vector<uintptr_t> CollectPCs(int skip) {
  std::vector<uintptr_t> out;
  out.reserve(256);
  if (skip >= 0) backtrace_simple(State(), skip + 1, CollectPC, IgnoreError, &out);
  QCM_NO_TAIL_CALL();
  return out;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
    if (status == 0 && d) return d.get();
  }
  return name;
}

// Source paths relative to the repository's package root, as __FILE__ gives
// them, so stacks name the same paths as log lines.
std::string RelativePath(std::string_view path) {
  constexpr std::string_view kRoot = QCM_SOURCE_ROOT;
  if (path.starts_with(kRoot)) {
    path.remove_prefix(kRoot.size());
    if (path.starts_with("src/")) path.remove_prefix(4);
  }
  return std::string(path);
}

struct PcInfo {
  std::vector<Frame>* frames;
  uintptr_t pc;
};

int CollectFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* info = static_cast<PcInfo*>(data);
  if (file == nullptr && function == nullptr) return 0;
  Frame f;
  f.function = Demangle(function);
  f.file = file ? RelativePath(file) : "";
  f.line = line;
  f.pc = info->pc;
  f.inlined = true;  // cleared below for the last frame of this pc
  info->frames->push_back(std::move(f));
  return 0;
}

struct SymInfo {
  std::string name;
  uintptr_t entry = 0;
};

void CollectSym(void* data, uintptr_t pc, const char* symname, uintptr_t symval, uintptr_t symsize) {
  auto* s = static_cast<SymInfo*>(data);
  if (symname != nullptr) s->name = Demangle(symname);
  s->entry = symval;
}

// The name without its trailing parameter list (and qualifiers after it).
std::string_view BaseName(std::string_view name) {
  size_t close = name.rfind(')');
  if (close == std::string_view::npos || name.empty()) return name;
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      // "(anonymous namespace)" is part of the name, not a parameter list.
      if (name.substr(i).starts_with("(anonymous namespace)")) return name;
      return name.substr(0, i);
    }
  }
  return name;
}

bool IsRuntimeSupport(const Frame& f) {
  static constexpr std::string_view kPrefixes[] = {
      "__libc_start", "_start", "start_thread", "__clone", "clone3", "execute_native_thread_routine",
      "std::thread::_State_impl", "std::__invoke", "std::thread::_Invoker"};
  for (std::string_view p : kPrefixes) {
    if (std::string_view(f.function).starts_with(p)) return true;
  }
  return false;
}

// Unqualified names with a known source file belong to C support code
// compiled with debug information, not to the program. Inlined calls carry
// the bare name that debug information records, so they are exempt.
bool IsUnqualified(const Frame& f) {
  std::string_view base = BaseName(f.function);
  return !f.inlined && !f.file.empty() && base.find("::") == std::string_view::npos &&
         base.find('.') == std::string_view::npos && base != "main";
}

void AppendHex(std::string* out, uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(v));
  out->append(buf);
}

std::string HeaderLine() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "thread %ld [running]:\n", static_cast<long>(syscall(SYS_gettid)));
  return buf;
}

// The stack text of the given return addresses: header, then two lines per
// frame (inlined calls included), nothing left out.
std::string TextOf(const std::vector<uintptr_t>& pcs) {
  std::string out = HeaderLine();
  for (const Frame& f : Symbolize(pcs)) {
    if (f.function.empty() && f.file.empty()) {
      out += "??\n\tpc=0x";
      AppendHex(&out, f.pc);
      out += "\n";
      continue;
    }
    out += f.function.empty() ? "??" : f.function;
    if (f.function.find('(') == std::string::npos) out += "(...)";
    out += "\n\t";
    out += f.file.empty() ? "??" : f.file;
    out += ":" + std::to_string(f.line);
    if (!f.inlined && f.entry != 0) {
      out += " +0x";
      AppendHex(&out, f.pc + 1 - f.entry);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::vector<Frame> Symbolize(const std::vector<uintptr_t>& pcs) {
  std::vector<Frame> frames;
  for (uintptr_t ret : pcs) {
    uintptr_t pc = ret - 1;
    size_t first = frames.size();
    PcInfo info{&frames, pc};
    backtrace_pcinfo(State(), pc, CollectFrame, IgnoreError, &info);
    SymInfo sym;
    backtrace_syminfo(State(), pc, CollectSym, IgnoreError, &sym);
    if (frames.size() == first) {
      Frame f;
      f.function = sym.name;
      f.pc = pc;
      f.entry = sym.entry;
      frames.push_back(std::move(f));
      continue;
    }
    Frame& outer = frames.back();
    outer.inlined = false;
    outer.entry = sym.entry;
    // The symbol table has the qualified name; debug information often
    // holds only the bare one.
    if (!sym.name.empty()) outer.function = sym.name;
  }
  return frames;
}

std::string FormatFrames(const std::vector<Frame>& frames) {
  std::string out;
  out.reserve(4096);
  uintptr_t remembered = 0;
  for (const Frame& f : frames) {
    if (IsRuntimeSupport(f) || IsUnqualified(f)) continue;
    bool has_pos = !f.file.empty() || f.line != 0;
    if (f.inlined && has_pos) {
      out.append(BaseName(f.function));
      out += "(...)\n\t" + f.file + ":" + std::to_string(f.line) + "\n";
      if (remembered == 0) remembered = f.pc;
    } else if (f.entry != 0 && has_pos) {
      uintptr_t pc = remembered != 0 ? remembered : f.pc;
      out.append(BaseName(f.function));
      out += "()\n\t" + f.file + ":" + std::to_string(f.line) + " +0x";
      AppendHex(&out, pc - f.entry + 1);
      out += "\n";
      remembered = 0;
    } else {
      out += f.function + "\n\tpc=0x";
      AppendHex(&out, f.pc);
      out += "\n";
    }
  }
  return out;
}

std::string Stack::String() const { return FormatFrames(Symbolize(pc)); }

__attribute__((noinline)) std::vector<uintptr_t> CallerPC(int depth) {
  std::vector<uintptr_t> pcs = CollectPCs(depth + 1);
  QCM_NO_TAIL_CALL();
  return pcs;
}

__attribute__((noinline)) Stack Caller(int depth) {
  Stack s{CollectPCs(depth + 1)};
  QCM_NO_TAIL_CALL();
  return s;
}

__attribute__((noinline)) std::string CallerText(int depth) {
  // The text begins with this function's own frame, which pruning removes.
  std::string text = PruneFrames(TextOf(CollectPCs(0)), depth + 1);
  QCM_NO_TAIL_CALL();
  return text;
}

__attribute__((noinline)) ArgStack CallerWithArgs(int depth) {
  std::vector<uintptr_t> pcs = CollectPCs(0);
  ArgStack s;
  s.text = PruneFrames(TextOf(pcs), depth + 1);
  size_t skip = depth < 0 ? 0 : static_cast<size_t>(depth) + 1;
  if (skip < pcs.size()) s.pc.assign(pcs.begin() + static_cast<ptrdiff_t>(skip), pcs.end());
  QCM_NO_TAIL_CALL();
  return s;
}

namespace {

bool SamePath(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (b.empty() || !a.ends_with(b)) return false;
  return a.size() == b.size() || a[a.size() - b.size() - 1] == '/';
}

}  // namespace

__attribute__((noinline)) ArgStack CallerWithArgsAt(int depth,
                                                    std::string_view file,
                                                    int line,
                                                    int* found_depth) {
  std::vector<uintptr_t> pcs = CollectPCs(0);
  const size_t first = depth < 0 ? 0 : static_cast<size_t>(depth) + 1;
  std::vector<Frame> frames = Symbolize(pcs);
  size_t physical = 0;  // the program counter that frames[k] belongs to
  for (size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    if (physical >= first && f.line == line && SamePath(f.file, file)) {
      ArgStack s;
      s.text = PruneFrames(TextOf(pcs), static_cast<int>(k));
      s.pc.assign(pcs.begin() + static_cast<ptrdiff_t>(physical), pcs.end());
      *found_depth = static_cast<int>(physical) - 1;
      return s;
    }
    if (!f.inlined) ++physical;
  }
  *found_depth = depth;
  ArgStack s;
  s.text = PruneFrames(TextOf(pcs), depth + 1);
  if (first < pcs.size())
    s.pc.assign(pcs.begin() + static_cast<ptrdiff_t>(first), pcs.end());
  QCM_NO_TAIL_CALL();
  return s;
}

std::string PruneFrames(std::string_view text, int n) {
  size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos) return std::string(text);
  size_t pos = header_end + 1;
  long lines = 2L * (n < 0 ? 0 : n);
  while (lines > 0 && pos < text.size()) {
    if (text[pos] == '\n') break;  // blank line: the end of this thread's text
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = nl + 1;
    --lines;
  }
  std::string out(text.substr(0, header_end + 1));
  out.append(text.substr(pos));
  return out;
}

}  // namespace qcm::base::stackdump

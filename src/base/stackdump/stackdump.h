// Capture of the calling thread's stack, as program counters (formatted
// later) and as stack text cut to begin at a chosen caller.
//
// Depth convention of every capture operation: depth 0 designates the caller
// of the operation, depth n the function n frames above it. Program counters
// count physical frames; the stack text lists inlined calls as frames of
// their own, so its depth counts those too.
//
// All functions are thread-safe. Symbolising needs the executable's debug
// information; without it frames print as "pc=0x..." lines.
#ifndef QCM_BASE_STACKDUMP_STACKDUMP_H_
#define QCM_BASE_STACKDUMP_STACKDUMP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qcm::base::stackdump {

// A captured stack: return addresses, innermost frame first.
struct Stack {
  std::vector<uintptr_t> pc;

  // The frames, one function line and one "\tfile:line +0xoffset" line
  // each; inlined calls are frames of their own ("name(...)").
  std::string String() const;
};

// A captured stack as text (header line, then two lines per frame) with the
// program counters of the same frames. Prints as its text.
struct ArgStack {
  std::string text;
  std::vector<uintptr_t> pc;

  std::string String() const { return text; }
};

// Return addresses from the caller at `depth` outward.
std::vector<uintptr_t> CallerPC(int depth);
// The same as a Stack.
Stack Caller(int depth);
// The thread's stack text: the header line, then the frames from the caller
// at `depth` outward.
std::string CallerText(int depth);
// Text and program counters, both beginning at the caller at `depth`.
ArgStack CallerWithArgs(int depth);

// As CallerWithArgs(depth), but beginning at the first frame at or above
// `depth` whose position is file:line (a call site given explicitly, which
// lies an unknown number of frames above the caller, behind wrappers).
// `file` matches a frame's path when one ends with the other at a "/".
// `*found_depth` gets that frame's depth in program counters, or `depth`
// when no frame matches (then the result is CallerWithArgs(depth)).
ArgStack CallerWithArgsAt(int depth, std::string_view file, int line,
                          int* found_depth);

// Cuts `n` frames (two lines each) after the header line of a stack text.
// Stops early at the end of the text or at a blank line (the end of one
// thread's text). A text without a line feed is returned unchanged.
std::string PruneFrames(std::string_view text, int n);

// One symbolised frame of a program counter.
struct Frame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
  uintptr_t pc = 0;      // the address looked up (return address - 1)
  uintptr_t entry = 0;   // function entry address; 0 for an inlined call
  bool inlined = false;  // an inlined call: no function record of its own
};

// The frames of a list of return addresses, inlined calls expanded
// (innermost first), with nothing left out.
std::vector<Frame> Symbolize(const std::vector<uintptr_t>& pcs);

// Formats frames as Stack::String does (runtime-support frames left out).
std::string FormatFrames(const std::vector<Frame>& frames);

}  // namespace qcm::base::stackdump

#endif  // QCM_BASE_STACKDUMP_STACKDUMP_H_

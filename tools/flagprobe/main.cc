// flagprobe: a test program on the process foundation. It declares flags of
// every kind (as its entry package, so they are important), one flag of
// another package and a retired flag, registers start-up hooks that print
// their names, and after start-up prints every value and the remaining
// arguments. Environment switches drive the paths that end the process:
//   FLAGPROBE_REDEFINE=x|version|version-other  redeclare a flag
//   FLAGPROBE_INIT_TWICE=1                      call korvane::Init twice
//   FLAGPROBE_WAIT_FLUSH=1     wait past the start-up flusher's delay
//   FLAGPROBE_LOG=1            register the logging package (its exit hook
//                              replaces the probe's own)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <string>
#include <thread>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/retiredflag/retiredflag.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "util/gofmt/format.h"

namespace {

namespace base = qcm::base;
namespace flag = qcm::base::flag;

void Out(const std::string& s) { std::fputs(s.c_str(), stdout); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  base::importpath::SetMainPackage(std::source_location::current());
  flag::SetOSArgs(argc, argv);
  base::korvane::RegisterKorvane();
  const bool with_log = Env("FLAGPROBE_LOG") == "1";
  if (with_log) base::log::RegisterLog();
  qcm::dravik::dravikletlib::RegisterDravikletlib();
  base::retiredflag::RegisterRetiredflag();
  if (!with_log) {
    base::exit::SetExitHook([] { std::fputs("exit hook ran\n", stderr); });
  }

  const std::string redefine = Env("FLAGPROBE_REDEFINE");
  if (redefine == "version") {
    flag::CommandLine().VarAt(std::make_unique<flag::BoolValue>(false),
                              "version",
                              "print version and build info and exit",
                              "base/log", "base/log.RegisterLog");
  }
  auto* x = flag::Int64("x", 0, "an int64");
  auto* i = flag::Int("i", 7, "an int");
  auto* u = flag::Uint64("u", 0, "a uint64");
  auto* b = flag::Bool("b", false, "a bool");
  auto* nobody =
      flag::Bool("nobody", false, "a bool whose name begins with no");
  auto* s = flag::String("s", "say \"hi\"", "a string");
  auto* f = flag::Float64("f", 1e6, "a float");
  auto* l = flag::StringList("l", {"a", "b"}, "a list");
  auto* m = flag::MultiString("m", {}, "a repeated string");
  flag::CommandLine().VarAt(std::make_unique<flag::StringValue>("o"),
                            "other_flag", "declared <elsewhere> & \"quoted\"\n",
                            "xq/probe", "xq/probe.init");
  flag::CommandLine().VarAt(std::make_unique<flag::IntValue>(3), "xq_level",
                            "probe level", "xq/probe", "xq/probe.init");
  base::retiredflag::NewBool("oldflag");
  base::retiredflag::NewBool("olderflag");
  if (redefine == "x") flag::Int64("x", 1, "again");
  auto* version =
      flag::Bool("version", false, "Print version information and exit");
  if (redefine == "version-other") {
    flag::CommandLine().VarAt(std::make_unique<flag::BoolValue>(false),
                              "version", "other", "xq/probe", "xq/probe.init");
  }

  base::korvane::RegisterInit([] {
    Out("hook A\n");
    base::korvane::RegisterInit([] { Out("hook late\n"); });
  });
  base::korvane::RegisterInit([] { Out("hook B\n"); });
  base::korvane::RegisterInit([] { Out("hook C\n"); });

  base::korvane::OnFlush([] { Out("flush hook ran\n"); });

  base::korvane::Init();
  if (Env("FLAGPROBE_WAIT_FLUSH") == "1") {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  }
  if (Env("FLAGPROBE_INIT_TWICE") == "1") base::korvane::Init();

  Out(qcm::fmt::Sprintf(
      "x=%d i=%d u=%d b=%v nobody=%v s=%q f=%s l=%q m=%q version=%v\n",
      x->value(), i->value(), u->value(), b->value(), nobody->value(),
      s->value(), f->String(), l->String(), m->String(), version->value()));
  std::string rest;
  for (const std::string& a : flag::Args()) rest += " " + qcm::fmt::Quote(a);
  Out("args:" + rest + "\n");
  std::string retired;
  for (const std::string& r : base::retiredflag::Given()) retired += " " + r;
  Out("retired:" + retired + "\n");
  base::exit::Exit(0);
}

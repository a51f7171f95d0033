// locality-lookup: runs the tool's registration list and start-up, then
// prints the machine locality value of KEY for KIND as one line: the value's
// one-line text form (stringval: "ab") or "error: " and the error's text.
// KIND is a kind's name in any case or its number. With -watch_seconds=N it
// looks up again every second for N seconds and prints a line whenever the
// answer changes.
#include <chrono>
#include <cstdio>
#include <source_location>
#include <string>
#include <thread>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/korvane/korvane.h"
#include "lookup_line.h"
#include "migrate/init_list.h"
#include "production/machine_locality/lib/machinelocality/machinelocality.h"

int main(int argc, char** argv) {
  namespace base = qcm::base;
  namespace ml = qcm::production::machine_locality::lib::machinelocality;
  base::importpath::SetMainPackage(std::source_location::current());
  base::flag::SetOSArgs(argc, argv);
  qcm::migrate::RegisterAll();
  auto* watch = base::flag::Int64(
      "watch_seconds", 0,
      "look up every second for this many seconds, printing each change");
  base::korvane::Init();
  if (base::flag::NArg() != 2) {
    std::fprintf(stderr, "usage: locality-lookup [flags] KEY KIND\n");
    base::exit::Exit(2);
  }
  const std::string key = base::flag::Arg(0);
  qcm::StatusOr<ml::Kind> kind = qcm::tools::ParseKind(base::flag::Arg(1));
  if (!kind.ok()) {
    std::fprintf(stderr, "locality-lookup: %s\n", kind.status().Text().c_str());
    base::exit::Exit(2);
  }
  std::string last = qcm::tools::LookupLine(ml::Lookup(key, *kind));
  std::printf("%s\n", last.c_str());
  std::fflush(stdout);
  for (int64_t i = 0; i < watch->value(); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string line = qcm::tools::LookupLine(ml::Lookup(key, *kind));
    if (line == last) continue;
    last = line;
    std::printf("%s\n", last.c_str());
    std::fflush(stdout);
  }
  base::exit::Exit(0);
}

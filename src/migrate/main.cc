// Entry point of quilvex-cse-migrate.
#include <source_location>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/korvane/korvane.h"
#include "migrate/flags.h"
#include "migrate/init_list.h"
#include "migrate/tool.h"
#include "platform/allocator/allocator.h"

int main(int argc, char** argv) {
  namespace base = qcm::base;
  // First, before any thread: one large message after another reuses the
  // pages of the one before.
  qcm::platform::allocator::KeepLargeBlocksForReuse();
  // This directory is the entry package: its flags are the tool's own.
  base::importpath::SetMainPackage(std::source_location::current());
  base::flag::SetOSArgs(argc, argv);
  qcm::migrate::RegisterAll();
  qcm::migrate::DeclareVersionFlag();
  // An empty command line answers with the usage listing (status 2).
  if (base::flag::OSArgs().size() == 1) {
    std::vector<std::string> args = base::flag::OSArgs();
    args.push_back("-help");
    base::flag::SetOSArgs(std::move(args));
  }
  base::korvane::Init();
  // Every way out runs the exit hook; static destructors never run.
  base::exit::Exit(qcm::migrate::RunTool());
}

// libFuzzer target for the PST adapter: the input is written to a file and
// streamed as the migration engine would, through both passes, building and
// serializing every message. Catches crashes, hangs and unbounded growth on
// damaged archives.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "apps/security/cse/decrypter/msg/msg.h"
#include "migrate/pstreader/pstreader.h"

namespace {

namespace pstreader = ::qcm::migrate::pstreader;

const std::string& Path() {
  static const std::string* p = new std::string(
      "/tmp/pstreader_fuzz_" + std::to_string(::getpid()) + ".pst");
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    qcm::apps::security::cse::decrypter::msg::RegisterMsg();
    // libFuzzer leaves through exit() when its time is up: take the scratch
    // archive along so runs do not pile files up in /tmp.
    std::atexit([] { std::remove(Path().c_str()); });
    return true;
  }();
  (void)once;
  {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
  }
  pstreader::Reader r(Path());
  r.SetBoundarySource([](std::span<uint8_t> b) {
    for (uint8_t& x : b) x = 0x5A;
  });
  pstreader::MessageStream s = r.Stream();
  size_t bytes = 0;
  while (std::optional<qcm::migrate::message::OrError> v =
             s.messages.Receive()) {
    if (v->ok()) bytes += (*v)->Raw().size();
  }
  s.group.Wait().IgnoreError();
  (void)bytes;
  return 0;
}

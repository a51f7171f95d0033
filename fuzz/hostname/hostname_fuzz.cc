// Host-name matching and classification, and the task handle and host-port
// texts of the cluster environment, on arbitrary bytes. The first byte picks
// the input (host name, task handle, DRAVIK_TASK_HOSTPORTS); the rest is the
// text. Parsed components must lie inside the name, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dravik/dravikletlib/dravikletlib.h"
#include "production/machine_locality/lib/classifyhostname/classifyhostname.h"
#include "production/machine_locality/lib/prodhostname/prodhostname.h"

namespace {

namespace ph = ::qcm::production::machine_locality::lib::prodhostname;

void CheckSpan(const ph::Span& s, size_t size) {
  if (s.start < 0 || s.end < 0 || static_cast<size_t>(s.end) > size)
    __builtin_trap();
  if (!s.empty() && s.start > s.end) __builtin_trap();
}

void HostName(const std::string& name) {
  ph::ProdHostname h = ph::ProdHostname::NewProdHostname(name);
  if (h.error().ok()) {
    const auto& p = h.positions();
    for (const ph::Span* s : {&p.basename, &p.host_part, &p.cluster, &p.number,
                              &p.suffix, &p.domain, &p.port}) {
      CheckSpan(*s, name.size());
    }
    if (!h.Basename().ok() || !h.Cluster().ok()) __builtin_trap();
    if (p.host_part.end < p.basename.end) __builtin_trap();
  } else if (h.Basename().ok()) {
    __builtin_trap();
  }
  (void)h.Suffix();
  (void)h.Domain();
  (void)qcm::production::machine_locality::lib::classifyhostname::
      ClassifyHostname(name);
  (void)qcm::production::machine_locality::lib::classifyhostname::
      ClassifyDomainName(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      HostName(text);
      break;
    case 1:
      (void)qcm::dravik::dravikletlib::ParseTaskHandle(text);
      break;
    default:
      // The environment holds no NUL: the value ends at the first one.
      setenv("DRAVIK_TASK_HOSTPORTS", text.c_str(), 1);
      (void)qcm::dravik::dravikletlib::TaskHostPorts();
      break;
  }
  return 0;
}

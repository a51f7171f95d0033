/*
 * Ties each class to its text name and its schema enum value through one constant table. Parsing
 * scans the table by name, while formatting and schema conversion scan it by value through Find.
 * ClassValue adds an atomic holder on top of the same functions. The schema check in
 * RegisterNetqos stands apart: the table lookups do not depend on it.
 */
#include "net/base/netqos/netqos.h"

#include <google/protobuf/descriptor.h>

#include <mutex>

#include "base/exit/exit.h"
#include "util/gofmt/format.h"

namespace qcm::net::base::netqos {
namespace {

namespace qos = ::net_base::qos;

struct Named {
  const char* name;
  Class c;
  qos::TrafficClass traffic;
};

constexpr Named kClasses[] = {
    {"BE1", Class::BE1, qos::BE1},    {"BE0", Class::BE0, qos::BE0},
    {"LLQ", Class::LLQ, qos::LLQ},    {"AF1", Class::AF1, qos::AF1},
    {"LLQ1", Class::LLQ1, qos::LLQ1}, {"AF2", Class::AF2, qos::AF2},
    {"LLQ2", Class::LLQ2, qos::LLQ2}, {"AF3", Class::AF3, qos::AF3},
    {"AF4", Class::AF4, qos::AF4},    {"NC0", Class::NC0, qos::NC0},
    {"NC1", Class::NC1, qos::NC1},
};

const Named* Find(Class c) {
  for (const Named& n : kClasses) {
    if (n.c == c) return &n;
  }
  return nullptr;
}

constexpr const char* kSchemaFiles[] = {"net/base/qos.proto",
                                        "net/base/service_class.proto"};

}  // namespace

void RegisterNetqos() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
    for (const char* file : kSchemaFiles) {
      // Asking the generated pool for a file also builds its descriptors; null means that no
      // linked code registered that path.
      if (pool->FindFileByName(file) == nullptr) {
        ::qcm::base::exit::Panic(
            std::string("net/base/netqos: schema not linked: ") + file);
      }
    }
  });
}

StatusOr<Class> ParseClass(std::string_view name) {
  for (const Named& n : kClasses) {
    if (name == n.name) return n.c;
  }
  return fmt::Errorf("netqos: unknown class %q", std::string(name));
}

std::string String(Class c) {
  if (const Named* n = Find(c)) return n->name;
  // Reached for octets outside the table; the cast makes the value print as a hex number, so 255
  // gives "UNKNOWN QOS ff".
  return fmt::Sprintf("UNKNOWN QOS %x", static_cast<unsigned>(c));
}

::net_base::qos::TrafficClass TrafficClass(Class c) {
  const Named* n = Find(c);
  // The enum number cannot be had by casting the octet: AF3 is 96 as a Class but 3 in the schema.
  return n != nullptr ? n->traffic : qos::BE0;
}

Status ClassValue::Set(std::string_view text) {
  StatusOr<Class> c = ParseClass(text);
  if (!c.ok()) return c.status();
  // Stored only after a successful parse, so bad text leaves the old class. Relaxed order is
  // enough because no other data is published with it.
  c_.store(*c, std::memory_order_relaxed);
  return OkStatus();
}

std::string ClassValue::String() const { return netqos::String(value()); }

}  // namespace qcm::net::base::netqos

// Quality-of-service classes of network connections and calls: names, the
// parser, the conversion to the schema's TrafficClass, and a flag value.
//
// Thread-safety: the functions are pure; a ClassValue is safe to read while
// another task sets it.
#ifndef QCM_NET_BASE_NETQOS_NETQOS_H_
#define QCM_NET_BASE_NETQOS_NETQOS_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/flag/value.h"
#include "net/base/qos.pb.h"
#include "util/task/status/status.h"

namespace qcm::net::base::netqos {

// An IP traffic-class octet: a differentiated-services code point shifted
// left by two bits. Values outside the named ones can be held.
enum class Class : uint8_t {
  BE1 = 0,
  BE0 = 16,
  LLQ = 20,
  AF1 = 32,
  LLQ1 = 52,
  AF2 = 64,
  LLQ2 = 84,
  AF3 = 96,
  AF4 = 128,
  NC0 = 208,
  NC1 = 224,
};

// Registers the two QoS schema files (building them); idempotent.
void RegisterNetqos();

// The class of one of the eleven names, compared exactly; any other text
// gives `netqos: unknown class "TEXT"`.
StatusOr<Class> ParseClass(std::string_view name);

// The class's name, or "UNKNOWN QOS %x" for a value without one.
std::string String(Class c);

// The schema enum of the class; BE0 for a value without a name.
::net_base::qos::TrafficClass TrafficClass(Class c);

// A Class as a flag value. A rejected Set keeps the held class.
class ClassValue : public ::qcm::base::flag::Value {
 public:
  explicit ClassValue(Class c = Class::BE1) : c_(c) {}
  Class value() const { return c_.load(std::memory_order_relaxed); }
  std::any Get() const override { return value(); }
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::atomic<Class> c_;
};

}  // namespace qcm::net::base::netqos

#endif  // QCM_NET_BASE_NETQOS_NETQOS_H_

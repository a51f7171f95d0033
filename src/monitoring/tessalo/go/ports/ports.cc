/*
 * Keeps one mutex-guarded map from string to int that stays unallocated until RegisterPorts runs;
 * both entry points reach it through GetTable and lock before they look at the pointer.
 */
#include "monitoring/tessalo/go/ports/ports.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/nodestructor/no_destructor.h"

namespace qcm::monitoring::tessalo::go::ports {
namespace {

struct Table {
  std::mutex mu;
  std::unique_ptr<std::map<std::string, int>> ports;  // null until made
};

Table& GetTable() {
  static util::nodestructor::NoDestructor<Table> t;
  return *t;
}

}  // namespace

void RegisterPorts() {
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  // A repeated call finds the map and leaves it alone.
  if (t.ports == nullptr) t.ports = std::make_unique<std::map<std::string, int>>();
}

size_t Size() {
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  return t.ports == nullptr ? 0 : t.ports->size();
}

}  // namespace qcm::monitoring::tessalo::go::ports

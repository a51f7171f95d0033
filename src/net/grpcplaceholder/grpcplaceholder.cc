/*
 * Keeps one map of entries behind a shared mutex: Add takes it exclusively, Find shares it and
 * returns a pointer used after the lock is gone.
 */
#include "net/grpcplaceholder/grpcplaceholder.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::grpcplaceholder {

namespace {

struct Table {
  std::shared_mutex mu;
  // Node-based, so Find's pointers stay valid as entries are added.
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
};

// Built on first use, so Add can run during static initialisation of another source file.
Table& GetTable() {
  static util::nodestructor::NoDestructor<Table> t;
  return *t;
}

}  // namespace

void Add(std::string_view full_name, Entry entry) {
  Table& t = GetTable();
  std::unique_lock lock(t.mu);
  auto& slot = t.entries[std::string(full_name)];
  // A new name gets its own allocation; a known name is assigned in place, keeping the Entry's
  // address.
  if (slot == nullptr) {
    slot = std::make_unique<Entry>(std::move(entry));
  } else {
    *slot = std::move(entry);
  }
}

const Entry* Find(std::string_view full_name) {
  Table& t = GetTable();
  std::shared_lock lock(t.mu);
  auto it = t.entries.find(full_name);
  return it == t.entries.end() ? nullptr : it->second.get();
}

}  // namespace qcm::net::grpcplaceholder

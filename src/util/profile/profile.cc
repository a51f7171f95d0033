/*
 * Keeps a process-wide table of named profiles, each a locked set of object addresses. Creation
 * and lookup hold the table's lock and return plain pointers, which stay valid because entries are
 * never removed.
 */
#include "util/profile/profile.h"

#include <map>
#include <memory>

#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::util::profile {

namespace {

struct Registry {
  ::qcm::Mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Profile>, std::less<>> profiles;
};

Registry& Reg() {
  static nodestructor::NoDestructor<Registry> reg;
  return *reg;
}

}  // namespace

void Profile::Add(const void* object) {
  ::qcm::MutexLock lock(&mu_);
  if (!live_.insert(object).second) {
    base::log::Fatalf("profile: Add of object already in profile %s", name_);
  }
}

void Profile::Remove(const void* object) {
  ::qcm::MutexLock lock(&mu_);
  live_.erase(object);
}

size_t Profile::Count() const {
  ::qcm::MutexLock lock(&mu_);
  return live_.size();
}

Profile* NewProfile(std::string_view name) {
  Registry& r = Reg();
  ::qcm::MutexLock lock(&r.mu);
  // A new entry holds a null pointer until it is filled below; the lock hides that state from
  // lookups.
  auto [it, inserted] = r.profiles.try_emplace(std::string(name));
  if (!inserted) {
    base::log::Fatalf("profile: NewProfile name already in use: %s", name);
  }
  it->second = std::make_unique<Profile>(std::string(name));
  return it->second.get();
}

Profile* Lookup(std::string_view name) {
  Registry& r = Reg();
  ::qcm::MutexLock lock(&r.mu);
  auto it = r.profiles.find(name);
  return it == r.profiles.end() ? nullptr : it->second.get();
}

std::vector<std::string> Names() {
  Registry& r = Reg();
  ::qcm::MutexLock lock(&r.mu);
  std::vector<std::string> out;
  // Map order makes the result sorted.
  for (const auto& [name, p] : r.profiles) out.push_back(name);
  return out;
}

}  // namespace qcm::util::profile

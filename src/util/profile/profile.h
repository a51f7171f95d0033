// Named process profiles: each tracks a set of live objects (added when the
// object is made, removed when it is closed), so a debugging aid can count
// what is alive. Profiles are created once under a unique name and live for
// the rest of the process.
//
// Thread-safe: the registry and each profile lock their own mutex.
#ifndef QCM_UTIL_PROFILE_PROFILE_H_
#define QCM_UTIL_PROFILE_PROFILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/sync/mutex.h"

namespace qcm::util::profile {

class Profile {
 public:
  explicit Profile(std::string name) : name_(std::move(name)) {}
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  const std::string& Name() const { return name_; }
  // Adds a live object; adding one twice is a FATAL line naming the profile.
  void Add(const void* object);
  // Removes an object; removing one that is absent does nothing.
  void Remove(const void* object);
  size_t Count() const;

 private:
  const std::string name_;
  mutable ::qcm::Mutex mu_;
  std::unordered_set<const void*> live_;  // guarded by mu_
};

// Creates the profile `name`; a name used twice is a FATAL line
// "profile: NewProfile name already in use: NAME".
Profile* NewProfile(std::string_view name);
// The profile of that name, or null.
Profile* Lookup(std::string_view name);
// The names of every profile, sorted.
std::vector<std::string> Names();

}  // namespace qcm::util::profile

#endif  // QCM_UTIL_PROFILE_PROFILE_H_

/*
 * Creates one port picker on the first registration and publishes it through a static pointer.
 * That pointer is null until then, so registration must come before the first lookup.
 */
#include "net/util/portpicker/portpicker.h"

#include <unistd.h>

#include <chrono>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::util::portpicker {
namespace {

Picker*& Instance() {
  static Picker* p = nullptr;
  return p;
}

}  // namespace

void RegisterPortpicker() {
  static std::once_flag once;
  std::call_once(once, [] {
    static ::qcm::util::nodestructor::NoDestructor<Picker> picker;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Adding the process id gives processes that read the same clock value different seeds.
    picker->rng.seed(static_cast<uint64_t>(ns) +
                     static_cast<uint64_t>(::getpid()));
    picker->recycle_log.Interval = std::chrono::seconds(1);
    Instance() = picker.get();
  });
}

Picker& ThePicker() { return *Instance(); }

}  // namespace qcm::net::util::portpicker

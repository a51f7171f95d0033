// The process-wide state of a picker of free ports: the ports handed out,
// the queue of returned ports, a random source and a rate-limited recycling
// log. Created at registration; nothing in this program picks a port.
//
// Thread-safety: the picker's fields are guarded by its mutex.
#ifndef QCM_NET_UTIL_PORTPICKER_PORTPICKER_H_
#define QCM_NET_UTIL_PORTPICKER_PORTPICKER_H_

#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "util/time/rate/rate.h"

namespace qcm::net::util::portpicker {

struct Lease {
  int port = 0;
};

struct Picker {
  std::mutex mu;
  std::map<int, bool> m;  // guarded by mu: ports handed out
  std::deque<Lease> q;    // guarded by mu: returned ports
  std::mt19937_64 rng;    // guarded by mu
  ::qcm::util::time::rate::Sometimes recycle_log;
};

// Creates the process-wide picker; idempotent.
void RegisterPortpicker();

// The process-wide picker (RegisterPortpicker must have run).
Picker& ThePicker();

}  // namespace qcm::net::util::portpicker

#endif  // QCM_NET_UTIL_PORTPICKER_PORTPICKER_H_

// A manager on the fake clock, for the package's tests.
#ifndef QCM_NET_RPC_RPCSTATS_TESTCLOCK_TEST_H_
#define QCM_NET_RPC_RPCSTATS_TESTCLOCK_TEST_H_

#include <chrono>
#include <memory>

#include "absl/time/time.h"
#include "net/rpc/rpcstats/manager.h"
#include "stats/base/timeseries/timeseries.h"
#include "util/time/clock/clock.h"

namespace qcm::net::rpc::rpcstats {

// The series' clock over the fake clock.
class FakeSeriesClock final : public stats::base::timeseries::Clock {
 public:
  absl::Time Time() const override { return absl::FromChrono(fake.Now()); }
  void Advance(absl::Duration d) { fake.Advance(absl::ToChronoNanoseconds(d)); }

  ::qcm::util::time::clock::FakeClock fake{
      std::chrono::system_clock::from_time_t(1'700'000'000)};
};

// A fresh manager whose statistics start now on a fake clock.
struct TestManager {
  explicit TestManager(Manager::Options o = {}) {
    o.start_time = clock.Time();
    m = std::make_unique<Manager>(&clock, std::move(o));
  }
  FakeSeriesClock clock;
  std::unique_ptr<Manager> m;
};

inline Key SentKey(std::string service, std::string method) {
  return Key{kStatSent, std::move(service), "peer:1", std::move(method), ""};
}

}  // namespace qcm::net::rpc::rpcstats

#endif  // QCM_NET_RPC_RPCSTATS_TESTCLOCK_TEST_H_

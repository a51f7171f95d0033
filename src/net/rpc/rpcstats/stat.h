// Statistics records of finished RPC calls: the key a call is filed under,
// the `Stat` record (sums, extremes and counts by legacy status) and the
// `Bucket` cell the time series keep, which counts itself as live in its
// manager while it holds a record.
//
// Thread-safety: none; the statistics node that owns a record or bucket
// serialises access to it.
#ifndef QCM_NET_RPC_RPCSTATS_STAT_H_
#define QCM_NET_RPC_RPCSTATS_STAT_H_

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "stats/base/timeseries/timeseries.h"

namespace qcm::net::rpc::rpcstats {

// Directions of `Key::StatType`.
inline constexpr char kStatSent[] = "S";
inline constexpr char kStatReceived[] = "R";
// The wildcard of every key field.
inline constexpr char kAny[] = "*";

struct Key {
  std::string StatType;  // kStatSent or kStatReceived
  std::string ServiceName;
  std::string PeerAddress;
  std::string Command;
  std::string Role;

  // The five fields joined by "$".
  std::string String() const;
  auto operator<=>(const Key&) const = default;
  bool operator==(const Key&) const = default;
};

// Slots of `Stat::Counts`: one per legacy status 0-8, then the call count.
inline constexpr int kNumCountSlots = 10;
inline constexpr int kCallCountSlot = 9;
inline constexpr int kOKSlot = 0;
inline constexpr int kAppErrorSlot = 6;
using Counts = std::array<int64_t, kNumCountSlots>;

// MinElapsed of a cleared record.
inline constexpr absl::Duration kClearedMinElapsed =
    absl::Nanoseconds(9'000'000'000'000'000'000);

// One call (no `Counts`; `Status` is its legacy status) or many.
class Stat final : public stats::base::timeseries::Observable {
 public:
  // A cleared many-call record.
  static Stat Cleared();
  // The record of one call of duration `d` and legacy status `status`, as
  // the recorder builds it: every duration field holds `d`.
  static Stat SingleCall(int64_t status, absl::Duration d,
                         int64_t request_bytes = 0, int64_t response_bytes = 0);

  int64_t Status = 0;  // legacy status 0-8 of a one-call record
  absl::Duration Elapsed;
  absl::Duration MinElapsed;
  absl::Duration MaxElapsed;
  absl::Duration ServerElapsed;
  int64_t RequestBytes = 0;
  int64_t ResponseBytes = 0;
  std::optional<rpcstats::Counts> Counts;

  // Observable; an argument of another kind stops the process.
  void Add(const Observable& other) override;
  void Clear() override;
  void CopyFrom(const Observable& other) override;
  void Multiply(double ratio) override;

  void AddStat(const Stat& other);
  void CopyFromStat(const Stat& other);
  // slot 9 of the counts (1 for a one-call record).
  int64_t CallCount() const;
  // Calls whose status is 2-8 (application errors included).
  int64_t CountAllErrors() const;
  // "%d-%d-%d-%d-%d-%d-%d-%v".
  std::string String() const;

 private:
  void ConvertToMultipleStat();
};

// A time-series cell. Live while it holds a record; every live bucket is
// counted in `*counter`, which must outlive the bucket.
class Bucket final : public stats::base::timeseries::Observable {
 public:
  explicit Bucket(std::atomic<int64_t>* counter) : counter_(counter) {}
  ~Bucket() override;
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Adds a `Stat`, or the record of another bucket.
  void Add(const Observable& other) override;
  void Clear() override;
  void CopyFrom(const Observable& other) override;
  void Multiply(double ratio) override;

  // A fresh bucket that is not live, counting toward the same counter.
  std::unique_ptr<Bucket> New() const;
  bool live() const { return stat_.has_value(); }
  const std::optional<Stat>& stat() const { return stat_; }

 private:
  void InitBucket();

  std::atomic<int64_t>* counter_;
  std::optional<Stat> stat_;
};

}  // namespace qcm::net::rpc::rpcstats

#endif  // QCM_NET_RPC_RPCSTATS_STAT_H_

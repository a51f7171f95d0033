/*
 * Merges finished calls into records and tallies how many time-series cells hold one. A Stat
 * without Counts stands for one call; the first merge or scaling turns it into a many-call record,
 * after which sums, extremes and slots grow together. A Bucket creates its Stat on the first value
 * and drops it on Clear, moving the shared counter by one each time.
 */
#include "net/rpc/rpcstats/stat.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/log/log.h"

namespace qcm::net::rpc::rpcstats {
namespace {

using stats::base::timeseries::Observable;

// Goes through double and truncates toward zero: 3 ns at 0.5 becomes 1 ns. Above 2^53 ns, about
// 104 days, single nanoseconds can be lost.
absl::Duration Scale(absl::Duration d, double ratio) {
  return absl::Nanoseconds(static_cast<int64_t>(
      static_cast<double>(absl::ToInt64Nanoseconds(d)) * ratio));
}

int64_t Scale(int64_t v, double ratio) {
  return static_cast<int64_t>(static_cast<double>(v) * ratio);
}

// Slot 9 is excluded because it holds the call count; a status of 9 would otherwise be counted
// there twice.
bool ValidSlot(int64_t status) {
  return status >= 0 && status < kCallCountSlot;
}

}  // namespace

std::string Key::String() const {
  return absl::StrCat(StatType, "$", ServiceName, "$", PeerAddress, "$",
                      Command, "$", Role);
}

Stat Stat::Cleared() {
  Stat s;
  // Without this the record would have no Counts and so stand for one call of status 0.
  s.Clear();
  return s;
}

Stat Stat::SingleCall(int64_t status, absl::Duration d, int64_t request_bytes,
                      int64_t response_bytes) {
  Stat s;
  s.Status = status;
  s.Elapsed = s.MinElapsed = s.MaxElapsed = s.ServerElapsed = d;
  s.RequestBytes = request_bytes;
  s.ResponseBytes = response_bytes;
  return s;
}

void Stat::ConvertToMultipleStat() {
  // Makes repeated conversion harmless; a second pass would reset the slots to a single call.
  if (Counts) return;
  Counts.emplace();
  Counts->fill(0);
  (*Counts)[kCallCountSlot] = 1;
  // A status outside 0-8 still counts as a call, in no status slot.
  if (ValidSlot(Status)) (*Counts)[Status] = 1;
}

void Stat::Add(const Observable& other) {
  const auto* s = dynamic_cast<const Stat*>(&other);
  CHECK(s != nullptr) << "rpcstats: Stat.Add of a value that is not a Stat";
  AddStat(*s);
}

void Stat::AddStat(const Stat& other) {
  // Must come before the slots are touched, so that this record's own call is in them. Adding a
  // status 6 call to a status 0 call leaves 1 in slots 0 and 6, and 2 in slot 9.
  ConvertToMultipleStat();
  Elapsed += other.Elapsed;
  ServerElapsed += other.ServerElapsed;
  RequestBytes += other.RequestBytes;
  ResponseBytes += other.ResponseBytes;
  // A cleared record has a huge minimum, so the first real call replaces it, and merging in a
  // cleared record changes nothing.
  MinElapsed = std::min(MinElapsed, other.MinElapsed);
  MaxElapsed = std::max(MaxElapsed, other.MaxElapsed);
  if (other.Counts) {
    for (int i = 0; i < kNumCountSlots; ++i) (*Counts)[i] += (*other.Counts)[i];
  } else {
    if (ValidSlot(other.Status)) ++(*Counts)[other.Status];
    ++(*Counts)[kCallCountSlot];
  }
}

void Stat::Clear() {
  Elapsed = MaxElapsed = ServerElapsed = absl::ZeroDuration();
  RequestBytes = ResponseBytes = 0;
  MinElapsed = kClearedMinElapsed;
  // The slots are zeroed, not removed: a record without them would count as one call.
  Counts.emplace();
  Counts->fill(0);
}

void Stat::CopyFrom(const Observable& other) {
  const auto* s = dynamic_cast<const Stat*>(&other);
  CHECK(s != nullptr)
      << "rpcstats: Stat.CopyFrom of a value that is not a Stat";
  CopyFromStat(*s);
}

void Stat::CopyFromStat(const Stat& other) {
  Elapsed = other.Elapsed;
  MinElapsed = other.MinElapsed;
  MaxElapsed = other.MaxElapsed;
  ServerElapsed = other.ServerElapsed;
  RequestBytes = other.RequestBytes;
  ResponseBytes = other.ResponseBytes;
  Counts = other.Counts;
  // Status has meaning only for a one-call record, so a many-call source leaves the old value in
  // place.
  if (!other.Counts) Status = other.Status;
}

void Stat::Multiply(double ratio) {
  ConvertToMultipleStat();
  Elapsed = Scale(Elapsed, ratio);
  MinElapsed = Scale(MinElapsed, ratio);
  MaxElapsed = Scale(MaxElapsed, ratio);
  ServerElapsed = Scale(ServerElapsed, ratio);
  RequestBytes = Scale(RequestBytes, ratio);
  ResponseBytes = Scale(ResponseBytes, ratio);
  // Each slot is truncated separately, so the status slots can add up to less than the call count:
  // 1, 1 and 2 at 0.5 become 0, 0 and 1.
  for (int64_t& c : *Counts) c = Scale(c, ratio);
}

int64_t Stat::CallCount() const {
  return Counts ? (*Counts)[kCallCountSlot] : 1;
}

int64_t Stat::CountAllErrors() const {
  // Status 1 is not an error, and a status outside 0-8 is a call but no error.
  if (!Counts) return Status >= 2 && Status <= 8 ? 1 : 0;
  int64_t n = 0;
  for (int i = 2; i <= 8; ++i) n += (*Counts)[i];
  return n;
}

std::string Stat::String() const {
  std::string counts =
      Counts ? absl::StrCat("[", absl::StrJoin(*Counts, " "), "]") : "[]";
  return absl::StrCat(Status, "-", absl::ToInt64Nanoseconds(Elapsed), "-",
                      absl::ToInt64Nanoseconds(MinElapsed), "-",
                      absl::ToInt64Nanoseconds(MaxElapsed), "-",
                      absl::ToInt64Nanoseconds(ServerElapsed), "-",
                      RequestBytes, "-", ResponseBytes, "-", counts);
}

Bucket::~Bucket() {
  if (live()) counter_->fetch_sub(1, std::memory_order_relaxed);
}

void Bucket::InitBucket() {
  // Keeps the counter at one per live bucket, however often values are added.
  if (live()) return;
  counter_->fetch_add(1, std::memory_order_relaxed);
  stat_ = Stat::Cleared();
}

void Bucket::Add(const Observable& other) {
  if (const auto* s = dynamic_cast<const Stat*>(&other)) {
    InitBucket();
    stat_->AddStat(*s);
    return;
  }
  const auto* b = dynamic_cast<const Bucket*>(&other);
  CHECK(b != nullptr)
      << "rpcstats: bucket.Add of a value that is neither a Stat nor a bucket";
  // An empty source does not make this bucket live, whereas CopyFrom empties the target.
  if (!b->stat_) return;
  InitBucket();
  stat_->AddStat(*b->stat_);
}

void Bucket::Clear() {
  // Without this check, clearing twice would subtract twice.
  if (!live()) return;
  stat_.reset();
  counter_->fetch_sub(1, std::memory_order_relaxed);
}

void Bucket::CopyFrom(const Observable& other) {
  const Stat* s = dynamic_cast<const Stat*>(&other);
  if (s == nullptr) {
    const auto* b = dynamic_cast<const Bucket*>(&other);
    CHECK(b != nullptr) << "rpcstats: bucket.CopyFrom of a value that is "
                           "neither a Stat nor a bucket";
    if (!b->stat_) {
      Clear();
      return;
    }
    s = &*b->stat_;
  }
  InitBucket();
  stat_->CopyFromStat(*s);
}

void Bucket::Multiply(double ratio) {
  if (stat_) stat_->Multiply(ratio);
}

std::unique_ptr<Bucket> Bucket::New() const {
  return std::make_unique<Bucket>(counter_);
}

}  // namespace qcm::net::rpc::rpcstats

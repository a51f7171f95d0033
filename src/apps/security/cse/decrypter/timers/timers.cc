/*
 * Keeps a running nanosecond total per name and renders the totals as text, with the registry's
 * mutex held for both. Totals are cut to milliseconds only when printed, so small durations still
 * add up across calls.
 */
#include "apps/security/cse/decrypter/timers/timers.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "util/gofmt/format.h"

namespace qcm::apps::security::cse::decrypter::timers {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, int64_t, std::less<>> nanos;  // guarded by mu
};

Registry& Reg() {
  // Never deleted, so a call made during static destruction still finds a live registry.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void Increase(std::string_view name, std::chrono::nanoseconds d) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.nanos.find(name);
  if (it == r.nanos.end()) it = r.nanos.emplace(std::string(name), 0).first;
  it->second += d.count();
}

std::string Sorted() {
  std::vector<std::string> lines;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    lines.reserve(r.nanos.size());
    for (const auto& [name, ns] : r.nanos) {
      lines.push_back(fmt::Sprintf("%s: %d\n", name, ns / 1000000));
    }
  }
  // Map order compares names alone, which can differ from line order: "a.b: 1" sorts before "a: 1"
  // because '.' is below ':'.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

}  // namespace qcm::apps::security::cse::decrypter::timers

/*
 * Keeps named event counts in one process-wide map. Up, Value and Sorted all reach it through Reg
 * and hold its mutex while they touch it.
 */
#include "apps/security/cse/counters/counters.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "util/gofmt/format.h"

namespace qcm::apps::security::cse::counters {
namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, uint64_t, std::less<>> counts;  // guarded by mu
};

Registry& Reg() {
  // Never deleted, so code running during static destruction can still count.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void Up(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.counts.find(name);
  if (it == r.counts.end()) it = r.counts.emplace(std::string(name), 0).first;
  ++it->second;
}

uint64_t Value(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.counts.find(name);
  return it == r.counts.end() ? 0 : it->second;
}

std::string Sorted() {
  std::vector<std::string> lines;
  {
    // The lock covers only the copying into lines; sorting and joining run without it, so they do
    // not hold up Up.
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    lines.reserve(r.counts.size());
    for (const auto& [name, n] : r.counts)
      lines.push_back(fmt::Sprintf("%s: %d\n", name, n));
  }
  // Whole lines compare differently from names when one name is a prefix
  // of another ("a.b: 1" vs "a: 2").
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

}  // namespace qcm::apps::security::cse::counters

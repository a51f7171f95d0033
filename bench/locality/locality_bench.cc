// Longest-prefix search of the locality trie against a std::map searched
// prefix by prefix (the peer), on the same keys: 100k host keys and 100k
// address prefixes. The trie should be at least as fast; bytes per entry
// are printed beside.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "production/machine_locality/lib/iptools/iptools.h"
#include "production/machine_locality/lib/qp/qp.h"

namespace {

namespace qp = ::qcm::production::machine_locality::lib::qp;
namespace iptools = ::qcm::production::machine_locality::lib::iptools;
using Map = std::map<std::string, int, std::less<>>;

struct Set {
  const char* name;
  std::vector<std::string> keys;     // stored
  std::vector<std::string> queries;  // searched
};

std::string Letters(std::mt19937& rng, size_t n) {
  std::string s(n, 'a');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

Set HostKeys(std::mt19937& rng, size_t n) {
  Set s{"host keys", {}, {}};
  std::vector<std::string> clusters;
  for (int i = 0; i < 2000; ++i)
    clusters.push_back(Letters(rng, 2 + rng() % 7));
  for (size_t i = 0; i < n; ++i) {
    std::string k =
        clusters[rng() % clusters.size()] + std::to_string(rng() % 100);
    if (rng() % 2) k += "-" + Letters(rng, 3);
    s.keys.push_back(k);
    s.queries.push_back(k + "." + Letters(rng, 4) + ".prod.korvane.com");
  }
  return s;
}

std::string Bytes(std::mt19937& rng, size_t n) {
  std::string b(n, '\0');
  for (char& c : b) c = static_cast<char>(rng());
  return b;
}

Set AddressPrefixes(std::mt19937& rng, size_t n) {
  Set s{"address prefixes", {}, {}};
  for (size_t i = 0; i < n; ++i) {
    const bool v6 = rng() % 4 == 0;
    const std::string ip = Bytes(rng, v6 ? 16 : 4);
    const std::string key = *iptools::IPEncodedString(ip);
    const size_t bits = v6 ? 32 + rng() % 97 : 8 + rng() % 25;
    s.keys.push_back(key.substr(0, bits + 1));
    s.queries.push_back(key);
  }
  return s;
}

// Nanoseconds per search over all queries in one round.
template <typename F>
double NsPerSearch(const std::vector<std::string>& queries, F search,
                   size_t* hits) {
  size_t h = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& q : queries) h += search(q);
  const std::chrono::duration<double, std::nano> d =
      std::chrono::steady_clock::now() - start;
  *hits = h;
  return d.count() / static_cast<double>(queries.size());
}

size_t MapBytes(const Map& m) {
  // A red-black node: three pointers and a colour, then the key and value.
  size_t b = sizeof(Map);
  for (const auto& [k, v] : m) {
    b += 4 * sizeof(void*) + sizeof(std::pair<const std::string, int>);
    if (k.capacity() > 15) b += k.capacity() + 1;
  }
  return b;
}

void Run(const Set& s) {
  qp::Trie<int> trie;
  Map map;
  for (size_t i = 0; i < s.keys.size(); ++i) {
    trie.Set(s.keys[i], static_cast<int>(i));
    map[s.keys[i]] = static_cast<int>(i);
  }
  // Rounds alternate between the two, best of five each, so that a busy
  // machine slows both alike.
  auto trie_search = [&](std::string_view q) {
    return trie.LongestPrefix(q) ? 1 : 0;
  };
  auto map_search = [&](std::string_view q) {
    for (size_t n = q.size() + 1; n-- > 0;) {
      if (map.find(q.substr(0, n)) != map.end()) return 1;
    }
    return 0;
  };
  size_t trie_hits = 0, map_hits = 0;
  double trie_ns = 1e100, map_ns = 1e100;
  for (int round = 0; round < 5; ++round) {
    trie_ns =
        std::min(trie_ns, NsPerSearch(s.queries, trie_search, &trie_hits));
    map_ns = std::min(map_ns, NsPerSearch(s.queries, map_search, &map_hits));
  }
  std::printf("%-17s %zu keys (%zu distinct), %zu searches\n", s.name,
              s.keys.size(), map.size(), s.queries.size());
  std::printf("  trie      %8.1f ns/search  %6.1f bytes/entry\n", trie_ns,
              static_cast<double>(trie.MemoryBytes()) /
                  static_cast<double>(map.size()));
  std::printf(
      "  std::map  %8.1f ns/search  %6.1f bytes/entry\n", map_ns,
      static_cast<double>(MapBytes(map)) / static_cast<double>(map.size()));
  std::printf(
      "  map/trie time ratio %.2f (>= 1: the trie is at least as fast)%s\n",
      map_ns / trie_ns, trie_hits == map_hits ? "" : "  HITS DIFFER");
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  Run(HostKeys(rng, 100000));
  Run(AddressPrefixes(rng, 100000));
  return 0;
}

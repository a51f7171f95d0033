// Locality data on arbitrary bytes. The first byte picks the input: a data
// file (decoded as the file of the kind the second byte names, then looked
// up with keys cut from the rest), trie keys (NUL-separated, stored and
// searched against a brute-force search over a map), or a network text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/korvane/korvane.h"
#include "production/machine_locality/lib/iptools/iptools.h"
#include "production/machine_locality/lib/machinelocality/machinelocality.h"
#include "production/machine_locality/lib/qp/qp.h"

namespace {

namespace ml = ::qcm::production::machine_locality::lib::machinelocality;
namespace iptools = ::qcm::production::machine_locality::lib::iptools;

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t nul = s.find('\0', start);
    out.push_back(s.substr(start, nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

void DataFile(std::string_view data) {
  if (data.empty()) return;
  const auto kind = static_cast<ml::Kind>(static_cast<int8_t>(data[0]));
  data.remove_prefix(1);
  auto loaded = ml::DecodeDataFile(data, kind, "fuzz.pb");
  if (!loaded.ok()) return;
  if (loaded->trie == nullptr) __builtin_trap();
  for (size_t n = 0; n <= data.size() && n < 64; n += 7) {
    (void)ml::LookupIn(*loaded->trie, data.substr(0, n), kind);
  }
}

void TrieKeys(std::string_view data) {
  qcm::production::machine_locality::lib::qp::Trie<int> trie;
  std::map<std::string, int, std::less<>> oracle;
  const std::vector<std::string_view> keys = Split(data);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto old = trie.Set(keys[i], static_cast<int>(i));
    auto it = oracle.find(keys[i]);
    if (old.has_value() != (it != oracle.end())) __builtin_trap();
    if (old && *old != it->second) __builtin_trap();
    oracle[std::string(keys[i])] = static_cast<int>(i);
  }
  for (std::string_view q : keys) {
    for (size_t extra = 0; extra < 2; ++extra) {
      const std::string query = std::string(q) + std::string(extra, 'a');
      auto m = trie.LongestPrefix(query);
      bool found = false;
      for (size_t n = query.size() + 1; n-- > 0;) {
        auto it = oracle.find(std::string_view(query).substr(0, n));
        if (it == oracle.end()) continue;
        if (!m || m->key != it->first || *m->value != it->second)
          __builtin_trap();
        found = true;
        break;
      }
      if (!found && m) __builtin_trap();
    }
  }
}

void Network(std::string_view text) {
  auto key = iptools::ParseIPNetToEncodedString(text);
  if (key.ok() && (key->empty() || key->size() > 129)) __builtin_trap();
  auto addr = iptools::IPEncodedString(text);
  if (addr.ok() && addr->size() != 33 && addr->size() != 129) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines go straight to the (absent) sinks instead of piling up in the
  // buffer held for start-up.
  qcm::base::korvane::SetStartupStateForTest(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  switch (data[0] % 3) {
    case 0:
      DataFile(rest);
      break;
    case 1:
      TrieKeys(rest);
      break;
    default:
      Network(rest);
      break;
  }
  return 0;
}

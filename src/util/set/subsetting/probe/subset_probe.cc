// subset-probe: computes backend subsets for cases read from standard
// input, one per line:
//
//   ALGORITHM TOTAL SIZE INDEX FRONTEND_ID DOWN
//
// ALGORITHM is "deterministic" or "grindle"; DOWN is a comma-separated list
// of backend numbers or "-" for none. For each case it prints the subset,
// numbers joined by single blanks (an empty line for none). The subsetter
// carries the given frontend id and no size fraction. A line that does not
// parse is reported on standard error, prints nothing, and makes the exit
// status 1.
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/flag/value.h"
#include "util/set/subsetting/deterministic/deterministic.h"
#include "util/set/subsetting/grindle/grindle.h"

namespace {

namespace subsetting = ::qcm::util::set::subsetting;

// Larger backend counts are refused rather than allocated.
constexpr int64_t kMaxTotal = int64_t{1} << 24;

bool ParseNumber(const std::string& text, int64_t& out) {
  qcm::base::flag::ParsedInt n = qcm::base::flag::ParseDecimal(text, 64);
  if (!n.error.ok()) return false;
  out = n.value;
  return true;
}

// Parses and runs one case; an error text when the line is bad.
std::string RunCase(const std::string& line, std::string& out) {
  std::istringstream in(line);
  std::string algo, total, size, index, id, down, extra;
  if (!(in >> algo >> total >> size >> index >> id >> down) || (in >> extra)) {
    return "want 6 fields: ALGORITHM TOTAL SIZE INDEX FRONTEND_ID DOWN";
  }
  subsetting::subset::Params p;
  int64_t frontend_id = 0;
  if (!ParseNumber(total, p.TotalSize)) return "bad TOTAL " + total;
  if (p.TotalSize > kMaxTotal) return "TOTAL too large: " + total;
  if (!ParseNumber(size, p.SubsetSize)) return "bad SIZE " + size;
  if (!ParseNumber(index, p.FrontendIndex)) return "bad INDEX " + index;
  if (!ParseNumber(id, frontend_id)) return "bad FRONTEND_ID " + id;
  if (down != "-") {
    std::istringstream d(down);
    for (std::string item; std::getline(d, item, ',');) {
      int64_t v = 0;
      if (!ParseNumber(item, v)) return "bad DOWN entry " + item;
      p.Down.push_back(v);
    }
    if (down.back() == ',') return "bad DOWN entry (empty)";
  }
  std::unique_ptr<subsetting::subset::Subsetter> s;
  if (algo == "deterministic") {
    auto d = std::make_unique<subsetting::deterministic::BalancedSubsetter>();
    d->FrontendID = frontend_id;
    s = std::move(d);
  } else if (algo == "grindle") {
    auto g = std::make_unique<subsetting::grindle::BalancedSubsetter>();
    g->FrontendID = static_cast<uint64_t>(frontend_id);
    s = std::move(g);
  } else {
    return "unknown ALGORITHM " + algo;
  }
  out.clear();
  for (int64_t b : s->Subset(p)) {
    if (!out.empty()) out += ' ';
    out += std::to_string(b);
  }
  return "";
}

}  // namespace

int main() {
  int status = 0;
  int64_t lineno = 0;
  for (std::string line; std::getline(std::cin, line);) {
    ++lineno;
    std::string out;
    std::string err = RunCase(line, out);
    if (!err.empty()) {
      std::cerr << "subset-probe: line " << lineno << ": " << err << "\n";
      status = 1;
      continue;
    }
    std::cout << out << "\n";
  }
  return status;
}

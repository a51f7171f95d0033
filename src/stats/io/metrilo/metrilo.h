// Exported variables and the two pages that show them and the process's
// flags. Any package may publish a named variable (`Publish`); `/metrilo`
// prints the published variables as text or HTML and can read and set
// flags; `/grobelz` lists, reads and sets flags. Setting a flag through a
// page needs the "admin" label, the page's enable flag, the allow and deny
// lists, and a name outside the fixed list of never-settable flags.
//
//   static ::qcm::util::nodestructor::NoDestructor<metrilo::Int> errors;
//   metrilo::Publish("rpc-binary-log-errors", errors.get());
//   errors->Add(1);
//
// Thread-safe: publishing, counter updates and page requests may come from
// any task.
#ifndef QCM_STATS_IO_METRILO_METRILO_H_
#define QCM_STATS_IO_METRILO_METRILO_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "net/httpbase/httpbase.h"

namespace qcm::stats::io::metrilo {

// An exported variable: its current value as text.
class Var {
 public:
  virtual ~Var() = default;
  virtual std::string String() const = 0;
  // A copy of the variable (a snapshot of its value).
  virtual std::unique_ptr<Var> clone() const = 0;
};

// Optional: a variable that documents itself (shown by output=htmldoc).
class Docer {
 public:
  virtual ~Docer() = default;
  virtual std::string Doc() const = 0;
};

// A signed 64-bit counter; a new one reads 0. Updates are atomic.
class Int final : public Var {
 public:
  Int() = default;
  explicit Int(int64_t v) : i_(v) {}
  void Add(int64_t n) { i_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { i_.store(n, std::memory_order_relaxed); }
  int64_t Get() const { return i_.load(std::memory_order_relaxed); }
  std::string String() const override { return std::to_string(Get()); }
  std::unique_ptr<Var> clone() const override {
    return std::make_unique<Int>(Get());
  }

 private:
  std::atomic<int64_t> i_{0};
};

// A published entry.
struct KeyValue {
  std::string Key;
  const Var* Value;
};

// Publishes `v` under `name`. `v` is borrowed and must live for the rest of
// the process (a NoDestructor or static). One variable may be published
// under several names; a name published twice stops the process with the
// FATAL line "Reuse of metrilo name:NAME", attributed to `where`.
void Publish(std::string_view name, const Var* v,
             std::source_location where = std::source_location::current());

// The variable published under `name`, or null.
const Var* Get(std::string_view name);
// The published entries in publication order.
std::vector<KeyValue> All();

// Whether a flag may be set from a page: 0 /metrilo, 1 /grobelz, 2 the
// server status service's flag setter (not part of this program).
bool CanChangeFlag(std::string_view name, int page);

// The /metrilo page.
void Handler(net::httpbase::ResponseWriter& w,
             const net::httpbase::HttpRequest& r);
// The /grobelz page.
void GrobelzHandler(net::httpbase::ResponseWriter& w,
                    const net::httpbase::HttpRequest& r);

// Declares the five flags, parses the error page (a failure stops
// start-up), and registers /grobelz and /metrilo on the process-wide
// handler table with their help lines; idempotent.
void RegisterMetrilo();

namespace internal {
// The error reply of both pages: status 500 and the error page.
void ReplyError(net::httpbase::ResponseWriter& w, std::string_view message);
// Go's %#q: back quotes when the text can be written so on one line, else
// a double-quoted escaped text.
std::string BackQuote(std::string_view s);
}  // namespace internal

}  // namespace qcm::stats::io::metrilo

#endif  // QCM_STATS_IO_METRILO_METRILO_H_

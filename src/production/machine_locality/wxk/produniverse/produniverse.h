// Production universes: the table of universes built into the program,
// decoded once at registration, and lookup by id.
//
// Thread-safe: after RegisterProduniverse the table is only read.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_WXK_PRODUNIVERSE_PRODUNIVERSE_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_WXK_PRODUNIVERSE_PRODUNIVERSE_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "production/machine_locality/wxk/universe.pb.h"
#include "util/task/status/status.h"

namespace qcm::production::machine_locality::wxk::produniverse {

// A universe id.
using ID = std::string;

// One production universe.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual produniverse::ID ID() const = 0;
  // True exactly for the maker's default universe (id "qwo").
  virtual bool IsKorvane() const = 0;
  virtual std::string Label() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string ScopeID() const = 0;
};

// Decodes the built-in table; idempotent.
void RegisterProduniverse();

// The universe with exactly that id (valid for the life of the process);
// null without an error for an id the table lacks; the table's decoding
// error when it did not decode.
StatusOr<const Interface*> ByID(std::string_view id);

namespace internal {

// A decoded table: rows filed by id, a later row replacing an earlier one of
// the same id; or the decoding error (with an empty table).
struct Table {
  std::map<std::string, std::unique_ptr<const Interface>, std::less<>> by_id;
  Status error;
};
Table Decode(std::string_view data);
StatusOr<const Interface*> Find(const Table& table, std::string_view id);

// The encoded built-in table (generated from universes.textproto).
std::string_view AugmentedProdUniverses();

}  // namespace internal

}  // namespace qcm::production::machine_locality::wxk::produniverse

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_WXK_PRODUNIVERSE_PRODUNIVERSE_H_

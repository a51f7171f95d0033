/*
 * Parses an encoded table of production universes into objects filed by id and answers lookups
 * from it. Registration and lookup both reach the built-in table through one function-local
 * static, so whichever runs first does the decoding. A parse error is kept inside the table, where
 * it surfaces again at each lookup instead of at registration.
 */
#include "production/machine_locality/wxk/produniverse/produniverse.h"

#include "net/proto2/protodeps/protodeps.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::production::machine_locality::wxk::produniverse {
namespace {

using ::production::machine_locality::wxk::Universe;
using ::production::machine_locality::wxk::Universes;

class ProtoBasedUniverse : public Interface {
 public:
  explicit ProtoBasedUniverse(Universe data) : data_(std::move(data)) {}
  produniverse::ID ID() const override { return data_.id(); }
  bool IsKorvane() const override { return data_.id() == "qwo"; }
  std::string Label() const override { return data_.label(); }
  std::string Name() const override { return data_.name(); }
  std::string ScopeID() const override { return data_.scope_id(); }

 private:
  Universe data_;
};

const internal::Table& BuiltIn() {
  // Initialisation of the static runs once even under concurrent first calls. The table is not
  // destroyed at exit, so pointers handed out by ByID stay usable there too.
  static util::nodestructor::NoDestructor<internal::Table> table(
      internal::Decode(internal::AugmentedProdUniverses()));
  return *table;
}

}  // namespace

void RegisterProduniverse() { BuiltIn(); }

StatusOr<const Interface*> ByID(std::string_view id) {
  return internal::Find(BuiltIn(), id);
}

namespace internal {

Table Decode(std::string_view data) {
  Table t;
  Universes all;
  Status err = net::proto2::protodeps::Unmarshal(data, &all);
  if (!err.ok()) {
    t.error = fmt::Errorf("proto.Unmarshal(augmentedProdUniverses): %w", err);
    return t;
  }
  for (Universe& u : *all.mutable_universe()) {
    // Copied first because moving u away leaves its id unspecified.
    std::string id = u.id();
    t.by_id[id] = std::make_unique<ProtoBasedUniverse>(std::move(u));
  }
  return t;
}

StatusOr<const Interface*> Find(const Table& table, std::string_view id) {
  if (!table.error.ok()) return table.error;
  auto it = table.by_id.find(id);
  return it == table.by_id.end() ? nullptr : it->second.get();
}

}  // namespace internal

}  // namespace qcm::production::machine_locality::wxk::produniverse

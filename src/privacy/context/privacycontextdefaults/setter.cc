// The product-id setter marker: a fingerprint of the cluster job that
// supplied a request's product id.
#include <cstdlib>

#include "dravik/dravikletlib/dravikletlib.h"
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"
#include "util/gofmt/format.h"
#include "util/hash/fingerprint2011/fingerprint2011.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::privacy::context::privacycontextdefaults {

namespace {

// Unset and empty variables both come back as "", so callers need one test for both. Building a
// std::string straight from a null getenv result would be undefined behaviour.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Reads the environment on each call and caches nothing. The handle is checked first so that
// running outside the cluster gets its own error.
StatusOr<std::string> ComputeKuri() {
  if (Env("DRAVIK_TASK_HANDLE").empty()) {
    return fmt::Errorf("Not running under draviklet");
  }
  std::string user = dravik::dravikletlib::DravikUser();
  std::string job = dravik::dravikletlib::DravikJob();
  std::string cell = Env("DRAVIK_PHYSICAL_CELL");
  if (user.empty() || job.empty() || cell.empty()) {
    return fmt::Errorf("Failed to construct kuri");
  }
  return "dravikjob://" + user + ":" + job + ":" + cell;
}

// Later changes to the environment have no effect, and an early failure lasts for the life of the
// process.
StatusOr<uint32_t> CurrentJobKuriHashed() {
  // Computed once, error included; concurrent first callers wait for it.
  static const util::nodestructor::NoDestructor<StatusOr<uint32_t>> result(
      []() -> StatusOr<uint32_t> {
        StatusOr<std::string> kuri = ComputeKuri();
        if (!kuri.ok()) return kuri.status();
        return static_cast<uint32_t>(util::hash::fingerprint2011::Hash(*kuri));
      }());
  return *result;
}

Status SetProductIDAttributeSetter(::privacy::context::PrivacyContext* pc) {
  static const util::nodestructor::NoDestructor<Status> disabled(
      fmt::Errorf("ddt_set_product_id_setter_hash is disabled"));
  if (!internal::SetterHashEnabled()) return *disabled;
  // Presence is tested, not the value, so a product id of 0 can be marked.
  if (pc == nullptr || !pc->has_prequest() ||
      !pc->prequest().has_origin_associated_product_id()) {
    return fmt::Errorf("Setting pid setter kuri with no pid in PC");
  }
  StatusOr<uint32_t> hash = CurrentJobKuriHashed();
  if (!hash.ok()) return hash.status();
  // The setter is created only once the hash is known, so a failure leaves the context untouched.
  auto* setter = pc->mutable_prequest()->mutable_privacy_attributes_setter();
  // Drops a tlq_service value left by an earlier setter.
  setter->Clear();
  setter->set_prequest_origin_associated_product_id_setter_job(*hash);
  return OkStatus();
}

}  // namespace qcm::privacy::context::privacycontextdefaults

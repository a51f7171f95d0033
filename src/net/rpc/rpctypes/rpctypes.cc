#include "net/rpc/rpctypes/rpctypes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <utility>

#include "util/base64url/base64url.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::rpctypes {
namespace {

namespace pb = ::google::protobuf;

// Field numbers of MachineCertDigest.
constexpr int kDigestValue = 1;
constexpr int kDigestAlgorithm = 2;
constexpr int kSHA256 = 0;
constexpr int64_t kFailedPrecondition = 9;

}  // namespace

std::string TokenUnitString(TokenUnit unit) {
  switch (unit) {
    case TokenUnit::kMessage:
      return "MESSAGE";
    case TokenUnit::kByte:
      return "BYTE";
    case TokenUnit::kByteGrace:
      return "BYTEGRACE";
  }
  return "UNKNOWN";
}

StatusOr<Peer> Peer::MakeDelegatedPeer(std::string delegated_user,
                                       int64_t delegated_user_ostrel_id) const {
  if (primary_peer != nullptr) {
    return Status::New(
        "cannot create delegated peer from a peer that is itself delegated");
  }
  Peer p;
  p.primary_peer = std::make_shared<const Peer>(*this);
  p.user = std::move(delegated_user);
  p.user_ostrel_id = delegated_user_ostrel_id;
  p.primary_role = primary_role;
  p.primary_role_ostrel_id = primary_role_ostrel_id;
  return p;
}

Status Peer::LegacyPopulateDelegatedFields() {
  if (primary_peer == nullptr) {
    return util::task::status::Error(
        kFailedPrecondition,
        "LegacyPopulateDelegatedFields must be called on a delegated peer");
  }
  const Peer& p = *primary_peer;
  path = p.path;
  dravik_cell = p.dravik_cell;
  is_dravik_job = p.is_dravik_job;
  task = p.task;
  job = p.job;
  authenticated_host = p.authenticated_host;
  unauthenticated_host = p.unauthenticated_host;
  security_tags = p.security_tags;
  instance_info = p.instance_info;
  return Status();
}

std::string Peer::CertFingerprint() const {
  if (machine_certificate_digest == nullptr) return "";
  const pb::Message& m = *machine_certificate_digest;
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* algorithm = d->FindFieldByNumber(kDigestAlgorithm);
  if (algorithm != nullptr &&
      algorithm->type() == pb::FieldDescriptor::TYPE_ENUM &&
      !algorithm->is_repeated() && r->GetEnumValue(m, algorithm) != kSHA256) {
    return "";
  }
  const pb::FieldDescriptor* value = d->FindFieldByNumber(kDigestValue);
  if (value == nullptr || value->type() != pb::FieldDescriptor::TYPE_BYTES ||
      value->is_repeated()) {
    return "";
  }
  std::string out = util::base64url::Encode(r->GetString(m, value));
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return out;
}

}  // namespace qcm::net::rpc::rpctypes

/*
 * Builds and completes delegated peer records, renders a machine certificate digest as text and
 * names token units. MakeDelegatedPeer leaves the new peer mostly empty but pointing at a snapshot
 * of its delegator. LegacyPopulateDelegatedFields then reads that snapshot, so it works only on a
 * peer that has one.
 */
#include "net/rpc/rpctypes/rpctypes.h"

#include <google/protobuf/unknown_field_set.h>

#include <utility>

#include "util/base64url/base64url.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::rpctypes {
namespace {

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
  // Sits after the switch because a TokenUnit cast from an integer can hold a value that no case
  // matches, such as 0.
  return "UNKNOWN";
}

StatusOr<Peer> Peer::MakeDelegatedPeer(std::string delegated_user,
                                       int64_t delegated_user_ostrel_id) const {
  if (primary_peer != nullptr) {
    return Status::New(
        "cannot create delegated peer from a peer that is itself delegated");
  }
  Peer p;
  // A full copy, so later changes to this peer do not reach the delegate and the delegate may
  // outlive it.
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
  // User, roles, realm, credentials type and user type are not copied, so the delegate keeps its
  // own values for them.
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
  const ::security_pelra_l2::MachineCertDigest& d = *machine_certificate_digest;
  if (d.algorithm() != ::security_pelra_l2::MachineCertDigest::SHA256) {
    return "";
  }
  // An algorithm this build does not know is kept among the unknown fields
  // while algorithm() answers the default, SHA256; such a digest is not one.
  const google::protobuf::UnknownFieldSet& unknown =
      d.GetReflection()->GetUnknownFields(d);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() ==
        ::security_pelra_l2::MachineCertDigest::kAlgorithmFieldNumber) {
      return "";
    }
  }
  std::string out = util::base64url::Encode(d.value());
  // The URL-safe and standard alphabets differ in just these two characters: the bytes fb ff
  // encode as "-_8" and leave here as "+/8".
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return out;
}

}  // namespace qcm::net::rpc::rpctypes

/*
 * Checks token unit names, peer delegation and certificate fingerprints. The delegation tests
 * start from the peer built by Primary, derive a delegate and then compare it before and after
 * LegacyPopulateDelegatedFields. The fingerprint test parses digests from raw bytes, because an
 * unknown algorithm has to pass through the protobuf parser to end up among the unknown fields.
 */
#include "net/rpc/rpctypes/rpctypes.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::rpctypes {
namespace {

TEST(TokenUnit, Texts) {
  // Covers the values just outside the named range, 0 and 4, and the largest the underlying type
  // can hold.
  const std::pair<uint8_t, const char*> rows[] = {
      {0, "UNKNOWN"},   {1, "MESSAGE"}, {2, "BYTE"},
      {3, "BYTEGRACE"}, {4, "UNKNOWN"}, {255, "UNKNOWN"},
  };
  for (const auto& [v, text] : rows) {
    SCOPED_TRACE(v);
    EXPECT_EQ(TokenUnitString(static_cast<TokenUnit>(v)), text);
  }
}

// Gives the fields it sets values that differ from their defaults, so that a test can tell a
// copied field from one left empty. The primary peer and the certificate digest stay unset.
Peer Primary() {
  Peer p;
  p.path = "/cell/job";
  p.dravik_cell = "xy";
  p.is_dravik_job = true;
  p.user = "svc";
  p.user_ostrel_id = 11;
  p.task = 3;
  p.job = "job";
  p.authenticated_host = "h1";
  p.unauthenticated_host = "h2";
  p.primary_role = "role";
  p.primary_role_ostrel_id = 12;
  p.security_realm = "realm";
  p.security_tags = {"t1"};
  p.creds_type = ::security_pelra_l2::CREDS_TYPE_REGULAR;
  p.user_type = ::security_pelra_l2::OLVQ_USER_PERSON;
  p.instance_info = std::make_shared<const ::security_pelra_l2::InstanceInfo>();
  p.psp_version = 2;
  p.revocation_ids = {7};
  return p;
}

TEST(Peer, DelegationCopiesOnlyWhatItShould) {
  StatusOr<Peer> d = Primary().MakeDelegatedPeer("alice", 99);
  ASSERT_TRUE(d.ok());
  // A mutable copy, since LegacyPopulateDelegatedFields changes the peer in place.
  Peer peer = *d;
  ASSERT_NE(peer.primary_peer, nullptr);
  EXPECT_EQ(peer.primary_peer->user, "svc");
  EXPECT_EQ(peer.user, "alice");
  EXPECT_EQ(peer.user_ostrel_id, 99);
  EXPECT_EQ(peer.primary_role, "role");
  EXPECT_EQ(peer.primary_role_ostrel_id, 12);
  // Still empty at this point, which shows that the values checked further down come from the
  // populate call and not from the delegation itself.
  EXPECT_EQ(peer.path, "");
  EXPECT_EQ(peer.security_realm, "");

  ASSERT_TRUE(peer.LegacyPopulateDelegatedFields().ok());
  EXPECT_EQ(peer.path, "/cell/job");
  EXPECT_EQ(peer.dravik_cell, "xy");
  EXPECT_TRUE(peer.is_dravik_job);
  EXPECT_EQ(peer.task, 3);
  EXPECT_EQ(peer.job, "job");
  EXPECT_EQ(peer.authenticated_host, "h1");
  EXPECT_EQ(peer.unauthenticated_host, "h2");
  EXPECT_EQ(peer.security_tags, std::vector<std::string>{"t1"});
  // Identity of the delegate stays its own.
  EXPECT_EQ(peer.user, "alice");
  EXPECT_EQ(peer.security_realm, "");
  ASSERT_NE(peer.instance_info, nullptr);
  // Compares pointers, not contents: the delegate shares the primary's message instead of cloning
  // it.
  EXPECT_EQ(peer.instance_info, peer.primary_peer->instance_info);
  EXPECT_EQ(peer.creds_type, ::security_pelra_l2::CREDS_TYPE_UNSPECIFIED);
  EXPECT_EQ(peer.user_type, ::security_pelra_l2::USER_TYPE_UNSPECIFIED);
  EXPECT_EQ(peer.psp_version, 0);
  EXPECT_TRUE(peer.revocation_ids.empty());
}

TEST(Peer, DelegationErrors) {
  StatusOr<Peer> d = Primary().MakeDelegatedPeer("alice", 1);
  ASSERT_TRUE(d.ok());
  // The first delegate already has a primary peer, so delegation stops after one level.
  StatusOr<Peer> twice = d->MakeDelegatedPeer("bob", 2);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.status().Text(),
            "cannot create delegated peer from a peer that is itself "
            "delegated");

  Peer plain = Primary();
  Status s = plain.LegacyPopulateDelegatedFields();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(util::task::status::CanonicalCode(s), 9);
  EXPECT_EQ(util::task::status::AsStatusRep(s)->msg(),
            "LegacyPopulateDelegatedFields must be called on a delegated peer");
  // The check for a primary peer comes before the first assignment, so a failed call leaves the
  // record as it was.
  EXPECT_EQ(plain.path, "/cell/job");
}

TEST(Peer, CertFingerprint) {
  using ::security_pelra_l2::MachineCertDigest;
  // Digests as they arrive on the wire: value 0xfb 0xff (field 1), then
  // the algorithm (field 2) if any.
  struct Row {
    const char* name;
    // Built with explicit lengths below, since some rows contain zero bytes at which a plain C
    // string would end.
    std::string wire;
    const char* want;
  } rows[] = {
      // The standard alphabet's "+" and "/", and no padding.
      {"no algorithm", std::string("\x0a\x02\xfb\xff", 4), "+/8"},
      {"SHA256", std::string("\x0a\x02\xfb\xff\x10\x00", 6), "+/8"},
      {"unknown algorithm", std::string("\x0a\x02\xfb\xff\x10\x01", 6), ""},
      {"unknown algorithm after SHA256",
       std::string("\x10\x00\x0a\x02\xfb\xff\x10\x07", 8), ""},
      {"empty value", std::string("\x10\x00", 2), ""},
  };
  Peer p;
  // No digest is set yet, so this covers the null pointer.
  EXPECT_EQ(p.CertFingerprint(), "");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = std::make_shared<MachineCertDigest>();
    // Parsing succeeds for the unknown algorithms too; they are rejected later, by
    // CertFingerprint.
    ASSERT_TRUE(m->ParseFromString(r.wire));
    p.machine_certificate_digest = std::move(m);
    EXPECT_EQ(p.CertFingerprint(), r.want);
  }
}

}  // namespace
}  // namespace qcm::net::rpc::rpctypes

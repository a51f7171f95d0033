#include "net/rpc/rpctypes/rpctypes.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>

#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::rpctypes {
namespace {

namespace pb = ::google::protobuf;

TEST(TokenUnit, Texts) {
  const std::pair<uint8_t, const char*> rows[] = {
      {0, "UNKNOWN"},   {1, "MESSAGE"}, {2, "BYTE"},
      {3, "BYTEGRACE"}, {4, "UNKNOWN"}, {255, "UNKNOWN"},
  };
  for (const auto& [v, text] : rows) {
    SCOPED_TRACE(v);
    EXPECT_EQ(TokenUnitString(static_cast<TokenUnit>(v)), text);
  }
}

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
  p.creds_type = 1;
  p.psp_version = 2;
  p.revocation_ids = {7};
  return p;
}

TEST(Peer, DelegationCopiesOnlyWhatItShould) {
  StatusOr<Peer> d = Primary().MakeDelegatedPeer("alice", 99);
  ASSERT_TRUE(d.ok());
  Peer peer = *d;
  ASSERT_NE(peer.primary_peer, nullptr);
  EXPECT_EQ(peer.primary_peer->user, "svc");
  EXPECT_EQ(peer.user, "alice");
  EXPECT_EQ(peer.user_ostrel_id, 99);
  EXPECT_EQ(peer.primary_role, "role");
  EXPECT_EQ(peer.primary_role_ostrel_id, 12);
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
  EXPECT_EQ(peer.creds_type, 0);
  EXPECT_EQ(peer.psp_version, 0);
  EXPECT_TRUE(peer.revocation_ids.empty());
}

TEST(Peer, DelegationErrors) {
  StatusOr<Peer> d = Primary().MakeDelegatedPeer("alice", 1);
  ASSERT_TRUE(d.ok());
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
  EXPECT_EQ(plain.path, "/cell/job");
}

TEST(Peer, CertFingerprint) {
  pb::FileDescriptorProto file;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"pb(name: "digest_test.proto"
           package: "t"
           message_type {
             name: "MachineCertDigest"
             field {
               name: "value"
               number: 1
               type: TYPE_BYTES
               label: LABEL_OPTIONAL
             }
             field {
               name: "algorithm"
               number: 2
               type: TYPE_ENUM
               type_name: ".t.MachineCertDigest.Algorithm"
               label: LABEL_OPTIONAL
             }
             enum_type {
               name: "Algorithm"
               value { name: "SHA256" number: 0 }
               value { name: "OTHER" number: 1 }
             }
           })pb",
      &file));
  pb::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  const pb::Descriptor* d = pool.FindMessageTypeByName("t.MachineCertDigest");
  pb::DynamicMessageFactory factory(&pool);
  auto digest = [&](std::string value, int algorithm, bool set_algorithm) {
    std::shared_ptr<pb::Message> m(factory.GetPrototype(d)->New());
    m->GetReflection()->SetString(m.get(), d->FindFieldByNumber(1), value);
    if (set_algorithm) {
      m->GetReflection()->SetEnumValue(m.get(), d->FindFieldByNumber(2),
                                       algorithm);
    }
    return std::shared_ptr<const pb::Message>(m);
  };

  Peer p;
  EXPECT_EQ(p.CertFingerprint(), "");
  // 0xfb 0xff: the standard alphabet's "+" and "/", and no padding.
  p.machine_certificate_digest = digest("\xfb\xff", 0, false);
  EXPECT_EQ(p.CertFingerprint(), "+/8");
  p.machine_certificate_digest = digest("\xfb\xff", 0, true);
  EXPECT_EQ(p.CertFingerprint(), "+/8");
  p.machine_certificate_digest = digest("\xfb\xff", 1, true);
  EXPECT_EQ(p.CertFingerprint(), "");
}

}  // namespace
}  // namespace qcm::net::rpc::rpctypes

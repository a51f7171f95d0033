#include "net/rpc/wire/logcopy.h"

#include <gtest/gtest.h>

#include <string>

namespace qcm::net::rpc::wire {
namespace {

// The traffic key (21) leaves every logged copy, listed or not; listed
// fields leave it too; numbers the message lacks are skipped; the original
// keeps everything.
TEST(LogCopyTest, ChannelOptionsLoseListedFieldsAndTheTrafficKey) {
  struct Case {
    const char* what;
    std::vector<int64_t> sensitive;
    bool keeps_label;
  };
  const Case cases[] = {
      {"nothing listed", {}, true},
      {"key listed", {21}, true},
      {"label listed", {10}, false},
      {"unknown and out-of-range numbers", {99, -1, 1LL << 40, 12}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::RPC_ClientChannelOptions client;
    client.mutable_psp_peer_tx_key()->set_key("secret-key");
    client.mutable_netmon_remote_label()->set_label("me");
    client.set_sequence_number(3);
    for (int64_t n : c.sensitive) client.add_sensitive_options(n);
    const std::string before = client.SerializeAsString();

    ::RPC_ClientChannelOptions copy = LoggableClientChannelOptions(client);
    EXPECT_FALSE(copy.has_psp_peer_tx_key());
    EXPECT_EQ(copy.has_netmon_remote_label(), c.keeps_label);
    EXPECT_EQ(copy.sequence_number(), 3);
    EXPECT_EQ(copy.DebugString().find("secret-key"), std::string::npos);
    EXPECT_EQ(client.SerializeAsString(), before);

    ::RPC_ServerChannelOptions server;
    server.mutable_psp_peer_tx_key()->set_key("secret-key");
    server.mutable_netmon_remote_label()->set_label("me");
    for (int64_t n : c.sensitive) server.add_sensitive_options(n == 10 ? 9 : n);
    ::RPC_ServerChannelOptions server_copy =
        LoggableServerChannelOptions(server);
    EXPECT_FALSE(server_copy.has_psp_peer_tx_key());
    EXPECT_EQ(server_copy.has_netmon_remote_label(), c.keeps_label);
    EXPECT_TRUE(server.has_psp_peer_tx_key());
  }
}

TEST(LogCopyTest, AuthMessageLosesItsToken) {
  ::RPC_AuthMessage m;
  m.set_session_id(9);
  m.set_protocol("p");
  m.set_token("tok");
  m.set_error_detail("why");
  ::RPC_AuthMessage copy = LoggableAuthMessage(m);
  EXPECT_FALSE(copy.has_token());
  EXPECT_EQ(copy.session_id(), 9u);
  EXPECT_EQ(copy.error_detail(), "why");
  EXPECT_EQ(m.token(), "tok");
}

TEST(LogCopyTest, LoggedRequestLosesTheDecryptedExtensions) {
  ::RPC_Request req;
  req.set_method("/S.M");
  req.set_encrypted_extensions("decrypted secrets");
  ::RPC_LogEntry entry;
  entry.set_type(::RPC_LogEntry::SERVER_REQUEST);
  entry.set_bytes(0);
  *entry.mutable_request() = LoggableRequest(req);
  EXPECT_FALSE(entry.request().has_encrypted_extensions());
  EXPECT_EQ(entry.request().method(), "/S.M");
  EXPECT_EQ(entry.SerializeAsString().find("decrypted"), std::string::npos);
  EXPECT_EQ(req.encrypted_extensions(), "decrypted secrets");
}

}  // namespace
}  // namespace qcm::net::rpc::wire

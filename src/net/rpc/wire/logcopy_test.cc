/*
 * Checks that each redacted copy loses its secrets and keeps its other fields, and that the source
 * message is left as it was. The tests plant recognisable text and then look for it through
 * presence accessors, in the printed text and in serialized bytes. The searches matter for values
 * held as unknown fields, which have no accessor. Client and server options run through the same
 * cases, since both go through one template.
 */
#include "net/rpc/wire/logcopy.h"

#include <google/protobuf/unknown_field_set.h>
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
    // False only for the case that lists the label's own number.
    bool keeps_label;
  };
  // The last case holds numbers that must not disturb the label: -1 and 1LL << 40 fail the range
  // test, and 12 is reserved in the client options.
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
    // A snapshot of the whole message, so the comparison after the call covers fields that have no
    // check of their own.
    const std::string before = client.SerializeAsString();

    ::RPC_ClientChannelOptions copy = LoggableClientChannelOptions(client);
    EXPECT_FALSE(copy.has_psp_peer_tx_key());
    EXPECT_EQ(copy.has_netmon_remote_label(), c.keeps_label);
    EXPECT_EQ(copy.sequence_number(), 3);
    // Looks through the whole printed copy, so the key would also be found if it survived outside
    // its own field.
    EXPECT_EQ(copy.DebugString().find("secret-key"), std::string::npos);
    EXPECT_EQ(client.SerializeAsString(), before);

    ::RPC_ServerChannelOptions server;
    server.mutable_psp_peer_tx_key()->set_key("secret-key");
    server.mutable_netmon_remote_label()->set_label("me");
    // The label is field 9 in the server options but 10 in the client's, so 10 is translated and
    // the other numbers pass unchanged.
    for (int64_t n : c.sensitive) server.add_sensitive_options(n == 10 ? 9 : n);
    ::RPC_ServerChannelOptions server_copy =
        LoggableServerChannelOptions(server);
    EXPECT_FALSE(server_copy.has_psp_peer_tx_key());
    EXPECT_EQ(server_copy.has_netmon_remote_label(), c.keeps_label);
    EXPECT_TRUE(server.has_psp_peer_tx_key());
  }
}

// A field this schema does not know stays in a parsed message as an
// unknown field, which the text form prints by its number.
template <typename Options>
Options withUnknownField(int number, const std::string& value) {
  Options o;
  o.set_sequence_number(1);
  google::protobuf::UnknownFieldSet* u =
      o.GetReflection()->MutableUnknownFields(&o);
  u->AddLengthDelimited(number, value);
  // The round trip through bytes lets the parser itself file the value as unknown, as it would for
  // a message from a peer with a newer schema.
  Options parsed;
  EXPECT_TRUE(parsed.ParseFromString(o.SerializeAsString()));
  return parsed;
}

// A listed number clears its field whether or not this schema knows it;
// an unknown field that is not listed stays.
TEST(LogCopyTest, UnknownListedFieldsLeaveTheCopy) {
  // Generic parameters let one body serve both message types. `options` is taken by value, so
  // listing 60 here does not change the caller's message.
  auto check = [](auto options, auto copyOf) {
    // Shows that the text form prints the secret before the call; otherwise its absence from the
    // copy would prove nothing.
    EXPECT_NE(options.DebugString().find("SECRET-KEY"), std::string::npos);
    options.add_sensitive_options(60);
    const auto copy = copyOf(options);
    EXPECT_EQ(copy.DebugString().find("SECRET-KEY"), std::string::npos);
    EXPECT_NE(copy.DebugString().find("61: \"kept\""), std::string::npos);
    EXPECT_EQ(copy.sequence_number(), 1);
    EXPECT_NE(options.DebugString().find("SECRET-KEY"), std::string::npos);
  };
  auto client = withUnknownField<::RPC_ClientChannelOptions>(60, "SECRET-KEY");
  // Field 61 is present but not listed. Without it, code that wiped the whole unknown set would
  // pass too.
  client.GetReflection()->MutableUnknownFields(&client)->AddLengthDelimited(
      61, "kept");
  check(client, LoggableClientChannelOptions);
  auto server = withUnknownField<::RPC_ServerChannelOptions>(60, "SECRET-KEY");
  server.GetReflection()->MutableUnknownFields(&server)->AddLengthDelimited(
      61, "kept");
  check(server, LoggableServerChannelOptions);
}

// What log lines print of a header: no extensions, no privacy context, in
// the header or in its stream header.
TEST(LogCopyTest, LoggedResponseLosesExtensionsAndPrivacyContext) {
  ::RPC_Response r;
  r.set_id(5);
  r.set_error_detail("why");
  // Calling a mutable accessor is enough to mark a submessage present, even an empty one, which is
  // all the has_ checks need.
  r.mutable_response_extensions();
  r.mutable_privacy_context();
  r.mutable_stream_header()->set_sequence(2);
  r.mutable_stream_header()->mutable_privacy_context();
  const ::RPC_Response copy = LoggableResponse(r);
  EXPECT_FALSE(copy.has_response_extensions());
  EXPECT_FALSE(copy.has_privacy_context());
  EXPECT_FALSE(copy.stream_header().has_privacy_context());
  EXPECT_EQ(copy.stream_header().sequence(), 2);
  EXPECT_EQ(copy.error_detail(), "why");
  EXPECT_TRUE(r.has_privacy_context());
  // `r` still has its nested privacy context, because LoggableResponse worked on a copy, so this
  // call has something to clear.
  EXPECT_FALSE(LoggableStreamHeader(r.stream_header()).has_privacy_context());
}

// Clearing is limited to the token: the session id and error detail survive in the copy, and the
// source keeps its token.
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
  // A request with just a method has nothing to remove; setting the extensions below flips the
  // answer.
  EXPECT_FALSE(RequestHasUnloggable(req));
  req.set_encrypted_extensions("decrypted secrets");
  EXPECT_TRUE(RequestHasUnloggable(req));
  ::RPC_LogEntry entry;
  entry.set_type(::RPC_LogEntry::SERVER_REQUEST);
  entry.set_bytes(0);
  *entry.mutable_request() = LoggableRequest(req);
  EXPECT_FALSE(entry.request().has_encrypted_extensions());
  EXPECT_EQ(entry.request().method(), "/S.M");
  // Searches the entry's serialized bytes, so the text would be found in whichever field it had
  // ended up.
  EXPECT_EQ(entry.SerializeAsString().find("decrypted"), std::string::npos);
  EXPECT_EQ(req.encrypted_extensions(), "decrypted secrets");
}

}  // namespace
}  // namespace qcm::net::rpc::wire

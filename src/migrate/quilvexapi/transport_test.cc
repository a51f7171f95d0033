/*
 * Checks the transport at two levels. URL handling and the retry rules run on tables and made-up
 * responses, with no network and no real sleeping. The client tests send real requests, some to
 * closed or refused addresses and the others to a local emulator with its own CA, and judge reuse
 * and resending by counters kept on both sides. Tests with an emulator close the clients that hold
 * live connections first, then stop the servers and delete the directory.
 */
#include "migrate/quilvexapi/transport.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mailservice-emulator/dropping_proxy.h"
#include "mailservice-emulator/emulator.h"
#include "util/testutil/tempdir.h"

namespace qcm::migrate::quilvexapi {
namespace {

using std::chrono::milliseconds;

// Inputs are treated as raw bytes: the two-byte UTF-8 letter gives two escapes, and "%2F" is
// escaped again, so that decoding once returns the original text.
TEST(EscapePathSegmentTest, NothingLeavesItsSegment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"alice@example.com", "alice%40example%2Ecom"},
      {"../x", "%2E%2E%2Fx"},
      {"..", "%2E%2E"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"18c0000000000001", "18c0000000000001"},
      {"%2F", "%252F"},
      {"sp ace+", "sp%20ace%2B"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePathSegment(c.in), c.out);
  }
}

TEST(IsHttpsUrlTest, OnlyAbsoluteHttps) {
  EXPECT_TRUE(IsHttpsUrl("https://127.0.0.1:8443/"));
  EXPECT_TRUE(IsHttpsUrl("HTTPS://host/token"));
  EXPECT_FALSE(IsHttpsUrl("http://host/"));
  EXPECT_FALSE(IsHttpsUrl("https://"));
  EXPECT_FALSE(IsHttpsUrl("https:///path"));
  EXPECT_FALSE(IsHttpsUrl("file:///etc/passwd"));
}

TEST(RetryTest, WhatIsRetried) {
  auto resp = [](long status) {
    return StatusOr<HttpResponse>(HttpResponse{status, "", {}});
  };
  // permanent keeps its default of false here, so only never_sent decides between the two kinds of
  // call.
  auto fail = [](bool never_sent) {
    return StatusOr<HttpResponse>(
        Status(std::make_shared<TransportError>("x", never_sent)));
  };
  struct Case {
    const char* name;
    StatusOr<HttpResponse> result;
    // The expected answers of Retryable for kRead and for kMutating.
    bool read, mutating;
  } cases[] = {
      {"200", resp(200), false, false},
      {"404", resp(404), false, false},
      {"429", resp(429), true, true},
      {"500", resp(500), true, false},
      {"502", resp(502), true, false},
      {"503", resp(503), true, false},
      {"504", resp(504), true, false},
      {"501", resp(501), false, false},
      {"connect failed", fail(true), true, true},
      {"reset mid-request", fail(false), true, false},
      {"certificate not trusted",
       StatusOr<HttpResponse>(
           Status(std::make_shared<TransportError>("x", true, true))),
       false, false},
      {"other error", StatusOr<HttpResponse>(Status::New("quota")), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Retryable(CallKind::kRead, c.result), c.read);
    EXPECT_EQ(Retryable(CallKind::kMutating, c.result), c.mutating);
  }
}

// max_retries stays at its default of 3. The backoff runs 100, 200, 400 ms: the first wait is 100,
// the second is replaced by the 60 s the server asks for and cut to 5000, and the third is 400 cut
// to 250. The 200 never shows, because doubling goes on during the Retry-After wait.
TEST(RetryTest, BoundedBackoffHonouringRetryAfter) {
  std::vector<milliseconds> waits;
  RetryPolicy p;
  p.initial_backoff = milliseconds(100);
  p.max_backoff = milliseconds(250);
  p.max_retry_after = milliseconds(5000);
  p.sleep = [&](milliseconds d) { waits.push_back(d); };
  int calls = 0;
  auto r = WithRetries(CallKind::kRead, p, [&]() -> StatusOr<HttpResponse> {
    ++calls;
    HttpResponse res{503, "", {}};
    // Only the second answer carries the header, so the third wait shows that the backoff resumes.
    if (calls == 2) res.retry_after_seconds = 60;
    return res;
  });
  // A 503 that outlasts the retries is still an ok result: the caller has to look at the status.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(calls, 4);  // the first attempt and 3 retries
  EXPECT_THAT(waits,
              ::testing::ElementsAre(milliseconds(100), milliseconds(5000),
                                     milliseconds(250)));
}

TEST(HttpsClientTest, RefusesPlainHttpWithoutSending) {
  auto c = HttpsClient::New({});
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Send({"GET", "http://127.0.0.1:1/", {}, "", ""});
  ASSERT_FALSE(r.ok());
  // The exact text tells this refusal from a failed connection to the same port.
  EXPECT_EQ(r.status().Text(), "refusing a non-https address");
}

// Relies on nothing listening on port 1 of the loopback address. The refused connection gives
// CURLE_COULDNT_CONNECT, which NeverSent lists, so even this POST could be repeated.
TEST(HttpsClientTest, ConnectionRefusedIsNeverSent) {
  auto c = HttpsClient::New({});
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Send(
      {"POST", "https://127.0.0.1:1/x", {}, "{}", "application/json"});
  ASSERT_FALSE(r.ok());
  const TransportError* e = r.status().As<TransportError>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->never_sent());
}

namespace emu = tools::mailservice_emulator;

// Options of an emulator with one mailbox, in a directory of its own.
emu::Options OneUser() {
  emu::Options o;
  // Each caller removes this directory at the end of its test.
  o.dir = ::qcm::util::testutil::MakeTempDir();
  o.users = {"alice@example.com"};
  // Placed outside o.dir's own path, since that directory belongs to a single test.
  o.key_cache = ::qcm::util::testutil::SharedCacheDir() + "/emulator-keys";
  return o;
}

TEST(HttpsClientTest, KeepsItsConnectionAliveAndVerifiesThePeer) {
  emu::Options o = OneUser();
  auto e = emu::Emulator::Start(o);
  ASSERT_TRUE(e.ok()) << e.status().Text();
  const std::string url =
      (*e)->api_root() + "quilvex/v1/users/alice%40example%2Ecom/labels";

  auto trusted = HttpsClient::New({(*e)->files().ca_cert});
  ASSERT_TRUE(trusted.ok());
  // Three requests with one connection opened show that the later two reused the first one's. A
  // 401 is enough here, as Send reports any HTTP answer as a success.
  for (int i = 0; i < 3; ++i) {
    auto r = (*trusted)->Send({"GET", url, {}, "", ""});
    ASSERT_TRUE(r.ok()) << r.status().Text();
    EXPECT_EQ(r->status, 401);  // no token, but an answer
  }
  EXPECT_EQ((*trusted)->connections_opened(), 1);

  // Empty settings select the system store, which does not know the emulator's CA. The failure has
  // to be permanent, or WithRetries would keep trying a peer that cannot verify.
  auto untrusted = HttpsClient::New({});
  ASSERT_TRUE(untrusted.ok());
  auto r = (*untrusted)->Send({"GET", url, {}, "", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().Text(), ::testing::HasSubstr("certificate"));
  EXPECT_TRUE(r.status().As<TransportError>()->permanent());

  // The name must match too: the certificate is for 127.0.0.1 and localhost.
  auto wrong_name = HttpsClient::New({(*e)->files().ca_cert});
  std::string other = "https://127.0.0.2:" + std::to_string((*e)->port()) + "/";
  r = (*wrong_name)->Send({"GET", other, {}, "", ""});
  EXPECT_FALSE(r.ok());
  // Close the kept-alive connections before the server stops.
  trusted->reset();
  wrong_name->reset();
  e->reset();
  std::filesystem::remove_all(o.dir);
}

TEST(HttpsClientTest, PostWhoseAnswerDiedIsNotSentAgain) {
  // The POST leaves on a kept-alive connection, reaches the server, and the
  // connection dies before the answer: libcurl would send it again on a
  // fresh connection; the server would then carry it out twice.
  emu::Options o = OneUser();
  auto e = emu::Emulator::Start(o);
  ASSERT_TRUE(e.ok()) << e.status().Text();
  // The limit is 32768 bytes, half of the 65536-byte body posted below; the GET before it has no
  // body.
  auto proxy = emu::DroppingProxy::Start((*e)->port(), 32 << 10);
  ASSERT_TRUE(proxy.ok()) << proxy.status().Text();
  const std::string url =
      "https://127.0.0.1:" + std::to_string((*proxy)->port()) +
      "/quilvex/v1/users/alice%40example%2Ecom/labels";
  auto c = HttpsClient::New({(*e)->files().ca_cert});
  ASSERT_TRUE(c.ok());
  // Opens the connection that the POST then reuses. libcurl resends by itself only when a reused
  // connection dies, so without this step the case would not arise.
  auto r = (*c)->Send({"GET", url, {}, "", ""});
  ASSERT_TRUE(r.ok()) << r.status().Text();

  HttpRequest post{
      "POST", url, {}, std::string(64 << 10, ' '), "application/json"};
  r = (*c)->Send(post);
  ASSERT_FALSE(r.ok());
  const TransportError* t = r.status().As<TransportError>();
  ASSERT_NE(t, nullptr);
  // The body had begun to leave, so the failure must not claim otherwise: with never_sent true,
  // Retryable would allow a mutating call to go out twice.
  EXPECT_FALSE(t->never_sent());
  EXPECT_FALSE(Retryable(CallKind::kMutating, r));
  EXPECT_EQ((*proxy)->dropped(), 1);
  // One call on the server's side proves both that the POST arrived and that it was not repeated.
  EXPECT_EQ((*e)->MutatingCalls(), 1);

  // The next request goes out on a new connection.
  r = (*c)->Send(post);
  ASSERT_TRUE(r.ok()) << r.status().Text();
  EXPECT_EQ((*e)->MutatingCalls(), 2);
  c->reset();
  proxy->reset();
  e->reset();
  std::filesystem::remove_all(o.dir);
}

TEST(HttpsClientTest, ClientsOfOnePoolShareConnectionsAndTheCaStore) {
  emu::Options o = OneUser();
  auto e = emu::Emulator::Start(o);
  ASSERT_TRUE(e.ok()) << e.status().Text();
  // A copy, so that the test can delete the bundle without touching the emulator's own file.
  const std::string ca = o.dir + "/ca-copy.pem";
  std::filesystem::copy_file((*e)->files().ca_cert, ca);
  auto pool = ConnectionPool::New({ca});
  ASSERT_TRUE(pool.ok());
  const std::string path = "quilvex/v1/users/alice%40example%2Ecom/labels";
  const std::string port = std::to_string((*e)->port());

  auto first = HttpsClient::New({ca}, *pool);
  ASSERT_TRUE(first.ok());
  auto r = (*first)->Send(
      {"GET", "https://127.0.0.1:" + port + "/" + path, {}, "", ""});
  ASSERT_TRUE(r.ok()) << r.status().Text();
  // Hands the easy handle back to the pool; the open connection stays in the share handle for the
  // next client.
  first->reset();

  // The bundle was read once, when the pool was made.
  std::filesystem::remove(ca);
  // The settings name a file that is gone by now, which does no harm because a pool is passed in.
  auto second = HttpsClient::New({ca}, *pool);
  ASSERT_TRUE(second.ok());
  r = (*second)->Send(
      {"GET", "https://127.0.0.1:" + port + "/" + path, {}, "", ""});
  ASSERT_TRUE(r.ok()) << r.status().Text();
  EXPECT_EQ((*second)->connections_opened(), 0);  // the first one's
  // A new connection (another host name) verifies against the same store.
  r = (*second)->Send(
      {"GET", "https://localhost:" + port + "/" + path, {}, "", ""});
  ASSERT_TRUE(r.ok()) << r.status().Text();
  EXPECT_EQ((*second)->connections_opened(), 1);
  // One handshake for the first client and one for "localhost"; the reused connection added none.
  EXPECT_EQ((*e)->TlsHandshakes(), 2);
  second->reset();
  // Drops the last reference to the pool, which closes its kept-alive connections before the
  // emulator stops.
  pool->reset();
  e->reset();
  std::filesystem::remove_all(o.dir);
}

}  // namespace
}  // namespace qcm::migrate::quilvexapi

#include "net/rpc/stream.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "net/rpc/call.h"
#include "net/rpc/callctx.h"
#include "net/rpc/client.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/clientstream.h"
#include "net/rpc/conn.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing.h"
#include "net/rpc/loopback_testutil.h"
#include "net/rpc/message.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/testchannel/testchannel.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testecho/testecho.h"
#include "net/rpc/testpeer/bidi.h"
#include "net/rpc/testpeer/testpeer.h"
#include "net/rpc/testpoints/testpoints.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/sanitizers.h"
#include "util/testutil/tempdir.h"

namespace qcm::net::rpc {
namespace {

using ::rpc::StreamHeader;
using ::rpc::testecho::EchoRequest;
using rpctypes::TokenUnit;
namespace st = ::qcm::util::task::status;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A status's message without its space and code.
std::string Msg(const Status& s) {
  const st::StatusRep* r = st::AsStatusRep(s);
  return r != nullptr ? r->msg() : s.Text();
}

StreamHeader H(std::string_view text) {
  StreamHeader h;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &h)) << text;
  return h;
}

std::string Encoded(std::string_view payload) {
  EchoRequest r;
  r.set_payload(std::string(payload));
  return r.SerializeAsString();
}

MessagePtr Packet(std::string_view bytes) {
  MessagePtr m = msgalloc(bytes.size());
  if (!bytes.empty()) std::memcpy(m->buf.data(), bytes.data(), bytes.size());
  m->buf.resize(bytes.size());
  m->pay = m->buf.view();
  return m;
}

// Keeps every packet a stream's sender task hands on.
class Recorder {
 public:
  streamTransport transport() {
    return {[this](const StreamHeader& h, MessagePtr p, decompressCharge*) {
              std::lock_guard<std::mutex> l(mu_);
              headers_.push_back(h);
              payloads_.push_back(p != nullptr ? std::string(p->pay) : std::string());
              msgfree(p);
              cv_.notify_all();
              return Status();
            },
            {}};
  }
  // Waits until `n` packets were sent.
  std::vector<StreamHeader> wait(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return headers_.size() >= n; });
    return headers_;
  }
  std::vector<StreamHeader> headers() {
    std::lock_guard<std::mutex> l(mu_);
    return headers_;
  }
  int64_t granted() {
    int64_t sum = 0;
    for (const StreamHeader& h : headers()) sum += h.tokens();
    return sum;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamHeader> headers_;
  std::vector<std::string> payloads_;
};

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rpcstatus::RegisterRpcstatus();
    RegisterRpc();
  }
  void TearDown() override {
    setDecompressionBudget(kDefaultDecompressionBudget);
    ASSERT_TRUE(::qcm::base::flag::Set("rpc_enable_grace_mode", "true").ok());
    ASSERT_TRUE(
        ::qcm::base::flag::Set("rpc_server_allows_safe_client_flow_control_token_config", "true")
            .ok());
  }

  // One stream whose packets go to `rec_`.
  std::shared_ptr<streamImpl> Standalone(bool server, TokenUnit unit, int64_t clientTokens,
                                         int64_t serverTokens) {
    auto s = std::make_shared<streamImpl>(&call_, server, nullptr, unit, clientTokens, serverTokens,
                                          rec_.transport());
    if (server) s->serverReady();
    return s;
  }

  Recorder rec_;
  Call call_;
};

// Reads `n` messages' payloads, then (unless `end` is empty) the error that
// follows them, twice: "EOF" or the status text.
void ExpectReceived(streamImpl& s, const std::vector<std::string>& want, std::string_view end) {
  for (const std::string& w : want) {
    EchoRequest r;
    ASSERT_TRUE(s.RecvProto(&r).ok());
    EXPECT_EQ(r.payload(), w);
  }
  if (end.empty()) return;
  for (int i = 0; i < 2; ++i) {
    EchoRequest r;
    Status e = s.RecvProto(&r);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.Text().find(end), std::string::npos) << e.Text();
  }
}

// What the receive path makes of incoming packets on the server side of a
// BYTE stream configured with 100/100 tokens.
TEST_F(StreamTest, ServerReceivePath) {
  struct In {
    const char* header;  // nullptr: no stream header
    const char* payload;
  };
  struct Case {
    const char* name;
    bool safe;  // rpc_server_allows_safe_client_flow_control_token_config
    std::vector<In> in;
    std::vector<bool> done;
    std::vector<std::string> received;
    const char* end;  // "" while the stream is open
    bool quota;       // SendQuota's second value
    int64_t tokens;   // SendQuota's first value
  };
  const std::vector<Case> cases = {
      {"first sequence 1", true, {{"sequence: 1", "a"}}, {true}, {}, "stream out of order: want 0 got 1",
       false, 0},
      {"second out of order", true, {{"", "a"}, {"sequence: 2", "b"}}, {false, true}, {"a"},
       "stream out of order: want 1 got 2", false, 0},
      {"no header: sequence 0, no flow control", true, {{nullptr, "a"}, {"sequence: 1", "b"}},
       {false, false}, {"a", "b"}, "", false, 0},
      {"BYTEGRACE client on a BYTE stream, safe", true,
       {{"initial_client_tokens: 10 initial_server_tokens: 20 token_unit: BYTEGRACE", "a"}}, {false},
       {"a"}, "", true, 20},
      {"MESSAGE client on a BYTE stream, safe", true,
       {{"initial_client_tokens: 10 initial_server_tokens: 20 token_unit: MESSAGE", "a"}}, {true},
       {}, "client token unit: MESSAGE semantics doesn't match server's: BYTE", true, 20},
      {"older form message_based_tokens, safe", true,
       {{"initial_client_tokens: 10 message_based_tokens: true", "a"}}, {true}, {},
       "client token unit: MESSAGE semantics doesn't match server's: BYTE", false, -1},
      {"BYTEGRACE client on a BYTE stream, strict", false,
       {{"initial_client_tokens: 10 initial_server_tokens: 20 token_unit: BYTEGRACE", "a"}}, {true},
       {}, "client token unit: BYTEGRACE doesn't match server's: BYTE", true, 20},
      {"client asks more than the stream permits, strict", false,
       {{"initial_client_tokens: 200 initial_server_tokens: 20 token_unit: BYTE", "a"}}, {true}, {},
       "client requests 200 initial tokens but server permits at most 100", true, 0},
      {"-1/-1 units unchecked, strict", false, {{"token_unit: MESSAGE", "a"}}, {false}, {"a"}, "",
       false, 0},
      {"-1/-1 units unchecked, safe", true, {{"token_unit: MESSAGE", "a"}}, {false}, {"a"}, "", false,
       0},
      {"end_of_stream OK after its data", true,
       {{"", "a"}, {"sequence: 1 end_of_stream: true", "b"}, {"sequence: 2", "c"}},
       {false, true, true}, {"a", "b"}, "EndOfStream received with status OK", false, 0},
      {"end_of_stream with the peer's status", true,
       {{"end_of_stream: true pure_control_message: true status { code: 5 space: 'RPC' "
         "message: 'gone' }",
         ""}},
       {true}, {}, "gone", false, 0},
      {"end_of_data, then the end every time", true,
       {{"", "a"}, {"sequence: 1 end_of_data: true", "b"}}, {false, true}, {"a", "b"}, "EOF", false,
       0},
      {"data after end_of_data is dropped", true,
       {{"end_of_data: true pure_control_message: true", ""}, {"sequence: 1", "late"}}, {true, true},
       {}, "EOF", false, 0},
      {"peer beyond its credit", true,
       {{"initial_client_tokens: 3 token_unit: BYTE", "a"}, {"sequence: 1", "b"}}, {false, true},
       {"a"}, "stream flow control violated: peer sent 3 tokens with 0 left", false, 0},
      {"a grant on the first message counts", true,
       {{"initial_server_tokens: 5 initial_client_tokens: 5 token_unit: BYTE tokens: 7", "a"}},
       {false}, {"a"}, "", true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(::qcm::base::flag::Set("rpc_server_allows_safe_client_flow_control_token_config",
                                       c.safe ? "true" : "false")
                    .ok());
    Recorder rec;
    Call call;
    streamImpl s(&call, true, nullptr, TokenUnit::kByte, 100, 100, rec.transport());
    s.serverReady();
    for (size_t i = 0; i < c.in.size(); ++i) {
      StreamHeader h = c.in[i].header != nullptr ? H(c.in[i].header) : StreamHeader();
      EXPECT_EQ(s.recvIncoming(c.in[i].header != nullptr ? &h : nullptr,
                               Packet(*c.in[i].payload ? Encoded(c.in[i].payload) : "")),
                c.done[i])
          << i;
    }
    const rpctypes::SendQuotaInfo q = s.SendQuota();
    EXPECT_EQ(q.present, c.quota);
    if (q.present) {
      EXPECT_EQ(q.quota, c.tokens);
    }
    ExpectReceived(s, c.received, c.end);
    if (std::string_view(c.end).find("EOF") == std::string_view::npos && *c.end) {
      // An abort tells the peer why, in a pure control message.
      std::vector<StreamHeader> out = rec.wait(1);
      EXPECT_TRUE(out.back().end_of_stream());
      EXPECT_TRUE(out.back().pure_control_message());
    }
  }
}

// A peer that sends more than the application takes ends the stream once
// the receive queue is full, counting what each message holds: large
// payloads without flow control, and empty messages, which cost no token in
// BYTE units (a peer granted window 0).
TEST_F(StreamTest, ReceiveQueueIsBoundedByWhatItHolds) {
  struct Case {
    const char* name;
    int64_t clientTokens;  // the peer's window
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"16 MiB messages, no flow control", -1,
       Encoded(std::string(
           kDefaultMaxQueuedBytes / 4 - kQueuedEntryOverhead - 5, 'x'))},
      {"empty messages, window 0", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Call call;
    streamImpl s(&call, true, nullptr, TokenUnit::kByte, 100, 100,
                 rec.transport());
    s.serverReady();
    MessagePtr probe = Packet(c.payload);
    const int64_t fit =
        kDefaultMaxQueuedBytes / queuedCost(receivedPayload(probe));
    for (int64_t seq = 0; seq <= fit; ++seq) {
      StreamHeader h;
      h.set_sequence(seq);
      if (seq == 0) {
        h.set_initial_client_tokens(c.clientTokens);
        h.set_token_unit(StreamHeader::BYTE);
      }
      ASSERT_EQ(s.recvIncoming(&h, Packet(c.payload)), seq == fit) << seq;
    }
    EXPECT_EQ(Msg(s.finalStatus()), "stream aborted: not enough tokens");
    // What was queued before the refusal is still delivered.
    for (int64_t i = 0; i < fit; ++i) {
      EchoRequest r;
      ASSERT_TRUE(s.RecvProto(&r).ok()) << i;
    }
    EchoRequest r;
    EXPECT_EQ(Msg(s.RecvProto(&r)), "stream aborted: not enough tokens");
  }
}

// A compressed message waits in the queue as it arrived: the decoded bytes
// its arrival was admitted for are let go once it is queued, and it is
// decoded again when the application takes it, admitted through the
// budget. What it became stays charged until the next RecvProto; a refused
// decode ends the stream with the budget's status.
TEST_F(StreamTest, CompressedMessageIsDecodedWhenTaken) {
  EchoRequest big;
  big.set_payload(std::string(1 << 20, 'c'));
  const std::string plain = big.SerializeAsString();
  std::string packed;
  ASSERT_TRUE(compressPayload(kFormatZstd, plain, packed).ok());
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the budget refuses the decode" : "admitted");
    std::shared_ptr<streamImpl> s =
        Standalone(true, TokenUnit::kMessage, -1, -1);
    ::RPC_Request hdr;
    hdr.set_payload_format(kFormatZstd);
    hdr.set_original_payload_size(static_cast<int32_t>(plain.size()));
    MessagePtr m = Packet(packed);
    ASSERT_TRUE(finishUnpackRPC(nullptr, *m, hdr).ok());
    ASSERT_GE(decompressionHeld(), static_cast<int64_t>(plain.size()));
    StreamHeader h;
    EXPECT_FALSE(s->recvIncoming(&h, std::move(m)));
    EXPECT_EQ(decompressionHeld(), 0);
    if (refused) setDecompressionBudget(plain.size() / 2);
    EchoRequest got;
    const Status st = s->RecvProto(&got);
    if (refused) {
      EXPECT_TRUE(rpcstatus::IsCode(st, rpcstatus::kEarlyRejected))
          << st.Text();
      EXPECT_EQ(s->finalStatus().Text(), st.Text());
      EXPECT_EQ(decompressionHeld(), 0);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.Text();
    EXPECT_EQ(got.payload(), big.payload());
    EXPECT_EQ(decompressionHeld(), static_cast<int64_t>(got.SpaceUsedLong()));
    h.set_sequence(1);
    EXPECT_FALSE(s->recvIncoming(&h, Packet(Encoded("plain"))));
    ASSERT_TRUE(s->RecvProto(&got).ok());
    EXPECT_EQ(decompressionHeld(), 0);
  }
}

// Holds every packet its stream's sender task hands on until released.
class Gate {
 public:
  streamTransport transport() {
    return {[this](const StreamHeader&, MessagePtr p, decompressCharge*) {
              std::unique_lock<std::mutex> l(mu_);
              ++held_;
              cv_.notify_all();
              cv_.wait(l, [&] { return open_; });
              msgfree(p);
              return Status();
            },
            {}};
  }
  void waitHeld(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return held_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

// The outgoing queue of a stream whose peer takes nothing is bounded: once
// full, a blocking send waits until the queue drains (or the stream ends)
// and a non-blocking one fails, instead of queuing without end.
TEST_F(StreamTest, FullOutgoingQueueMakesSendWait) {
  struct Case {
    const char* name;
    bool abort;  // else the peer starts taking packets
    const char* want;
  };
  const std::vector<Case> cases = {
      {"the queue drains", false, ""},
      {"the stream is aborted", true, "stream aborted: gone"},
  };
  EchoRequest m;
  m.set_payload(std::string(5 << 20, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Call call;
    streamImpl s(&call, false, nullptr, TokenUnit::kMessage, -1, -1,
                 gate.transport());
    // The first message leaves the queue for the held transport.
    ASSERT_TRUE(s.SendProto(m).ok());
    gate.waitHeld(1);
    MessagePtr one = msgalloc(m.ByteSizeLong());
    const int64_t fit = kDefaultMaxQueuedBytes / queuedCost(*one);
    msgfree(one);
    for (int64_t i = 0; i < fit; ++i) ASSERT_TRUE(s.SendProto(m).ok()) << i;
    EXPECT_EQ(s.NonBlockingSendProto(m).Text(), "not enough tokens");

    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> sent;
    std::jthread sender([&] {
      Status e = s.SendProto(m);
      std::lock_guard<std::mutex> l(mu);
      sent = e;
      cv.notify_all();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_FALSE(sent.has_value()) << "a send past the full queue returned";
    }
    if (c.abort) {
      s.Abort(Status::New("gone"));
    }
    gate.open();
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return sent.has_value(); });
    EXPECT_EQ(sent->ok() ? "" : Msg(*sent), c.want);
  }
}

// Credit given back as the application takes messages, per unit, batched
// until a half window and flushed with the close.
TEST_F(StreamTest, CreditBackPerUnit) {
  struct Case {
    TokenUnit unit;
    std::vector<std::string> payloads;
    int64_t want;
  };
  const std::string ten = Encoded("12345678");  // 10 bytes
  const std::vector<Case> cases = {
      {TokenUnit::kMessage, {ten, ten, ""}, 3},
      {TokenUnit::kByte, {ten, ten, ""}, 20},
      {TokenUnit::kByte, {""}, 0},
      {TokenUnit::kByteGrace, {ten}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rpctypes::TokenUnitString(c.unit));
    Recorder rec;
    Call call;
    // Client side: the server's sending is flow-controlled with 1000.
    streamImpl s(&call, false, nullptr, c.unit, -1, 1000, rec.transport());
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      StreamHeader h;
      h.set_sequence(static_cast<int64_t>(i));
      ASSERT_FALSE(s.recvIncoming(&h, Packet(c.payloads[i])));
      EchoRequest r;
      ASSERT_TRUE(s.RecvProto(&r).ok());
    }
    ASSERT_TRUE(s.CloseSend().ok());
    EXPECT_EQ(rec.granted(), c.want);
    const std::vector<StreamHeader> out = rec.headers();
    EXPECT_TRUE(out.back().end_of_data());
    // The client's first packet carries its flow-control set-up.
    EXPECT_EQ(out.front().sequence(), 0);
    EXPECT_EQ(out.front().initial_server_tokens(), 1000);
    EXPECT_EQ(out.front().initial_client_tokens(), -1);
    EXPECT_EQ(static_cast<int>(out.front().token_unit()), static_cast<int>(c.unit));
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].sequence(), static_cast<int64_t>(i));
  }
}

// MESSAGE grants wait for half the window (or the threshold) to fill; the
// credit the application adds itself counts towards it.
TEST_F(StreamTest, GrantsBatchAtThreshold) {
  struct Case {
    int64_t threshold;  // 0: none set
    int64_t added;      // AddRecvQuota before the takes
    int takes;          // messages taken before the grant
  };
  for (const Case& c : std::vector<Case>{{0, 0, 8}, {3, 0, 3}, {16, 3, 13}, {0, 7, 1}}) {
    SCOPED_TRACE(testing::Message() << c.threshold << " " << c.added);
    Recorder rec;
    Call call;
    streamImpl s(&call, false, nullptr, TokenUnit::kMessage, -1, 16, rec.transport());
    if (c.threshold > 0) s.SetRecvQuotaUpdateThreshold(c.threshold);
    if (c.added > 0) s.AddRecvQuota(c.added);
    for (int i = 0; i < c.takes; ++i) {
      StreamHeader h;
      h.set_sequence(i);
      ASSERT_FALSE(s.recvIncoming(&h, Packet("")));
      EchoRequest r;
      ASSERT_TRUE(s.RecvProto(&r).ok());
    }
    const std::vector<StreamHeader> out = rec.wait(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].pure_control_message());
    EXPECT_EQ(out[0].tokens(), c.added + c.takes);
  }
}

// Sending against the credit: blocking and non-blocking, BYTE and grace.
TEST_F(StreamTest, SendCredit) {
  struct Case {
    const char* name;
    TokenUnit unit;
    bool grace;
    int64_t initial;  // the client's initial tokens
    int64_t grant;    // received before the send
    bool blocking;
    size_t size;      // encoded bytes
    const char* err;  // "" for success
    bool aborted;
    int64_t quota;    // after the send
  };
  const std::vector<Case> cases = {
      {"grace: credit 1, 100 B", TokenUnit::kByteGrace, true, 1, 0, true, 100, "", false, -99},
      {"grace off: more than the limit", TokenUnit::kByteGrace, false, 1, 0, true, 100,
       "not enough tokens", true, 1},
      {"BYTE 50, blocking 51 B", TokenUnit::kByte, true, 50, 0, true, 51, "not enough tokens", true,
       50},
      {"BYTE 50 + 10, non-blocking 51 B", TokenUnit::kByte, true, 50, 10, false, 51, "", false, 9},
      {"BYTE 50, non-blocking 51 B short", TokenUnit::kByte, true, 50, 0, false, 51,
       "not enough tokens", false, 50},
      {"MESSAGE 1, non-blocking", TokenUnit::kMessage, true, 1, 0, false, 500, "", false, 0},
      {"MESSAGE 0, non-blocking", TokenUnit::kMessage, true, 0, 0, false, 5, "not enough tokens",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(::qcm::base::flag::Set("rpc_enable_grace_mode", c.grace ? "true" : "false").ok());
    Recorder rec;
    Call call;
    streamImpl s(&call, false, nullptr, c.unit, c.initial, -1, rec.transport());
    if (c.grant > 0) {
      StreamHeader h;
      h.set_tokens(c.grant);
      h.set_pure_control_message(true);
      ASSERT_FALSE(s.recvIncoming(&h, Packet("")));
    }
    EchoRequest m;
    m.set_payload(std::string(c.size - 2 - (c.size > 129 ? 1 : 0), 'x'));
    ASSERT_EQ(m.ByteSizeLong(), c.size);
    Status e = c.blocking ? s.SendProto(m) : s.NonBlockingSendProto(m);
    EXPECT_EQ(e.ok() ? "" : Msg(e), c.err);
    EXPECT_EQ(s.SendQuota().quota, c.quota);
    Status next = s.NonBlockingSendProto(EchoRequest());
    if (c.aborted) {
      EXPECT_EQ(Msg(next), "stream aborted: not enough tokens");
    } else {
      EXPECT_FALSE(next.Text().find("aborted") != std::string::npos) << next.Text();
    }
  }
}

// Grace mode: a negative credit holds the next send until grants lift it
// above zero.
TEST_F(StreamTest, GraceCreditGoesNegative) {
  auto s = Standalone(false, TokenUnit::kByteGrace, 1, -1);
  EchoRequest m;
  m.set_payload(std::string(98, 'x'));
  ASSERT_TRUE(s->SendProto(m).ok());
  EXPECT_EQ(s->SendQuota().quota, -99);
  EXPECT_EQ(s->NonBlockingSendProto(m).Text(), "not enough tokens");
  StreamHeader h = H("tokens: 99 pure_control_message: true");
  ASSERT_FALSE(s->recvIncoming(&h, Packet("")));
  EXPECT_EQ(s->NonBlockingSendProto(m).Text(), "not enough tokens");
  h = H("sequence: 1 tokens: 1 pure_control_message: true");
  ASSERT_FALSE(s->recvIncoming(&h, Packet("")));
  EXPECT_TRUE(s->NonBlockingSendProto(m).ok());
  EXPECT_EQ(s->SendQuota().quota, -99);
}

// Credit from the peer saturates at INT64_MAX, and so do the grants the
// sender task adds up.
TEST_F(StreamTest, GrantsSaturate) {
  EXPECT_EQ(saturatingAdd(kMax - 5, 10), kMax);
  EXPECT_EQ(saturatingAdd(-99, 100), 1);
  auto s = Standalone(false, TokenUnit::kByte, 0, 0);
  for (int64_t i = 0; i < 2; ++i) {
    StreamHeader h;
    h.set_sequence(i);
    h.set_tokens(kMax - 5);
    h.set_pure_control_message(true);
    ASSERT_FALSE(s->recvIncoming(&h, Packet("")));
  }
  EXPECT_EQ(s->SendQuota().quota, kMax);

  s->SetRecvQuotaUpdateThreshold(kMax);
  s->AddRecvQuota(kMax - 1);
  s->AddRecvQuota(kMax - 1);
  const std::vector<StreamHeader> out = rec_.wait(1);
  EXPECT_EQ(out[0].tokens(), kMax);
}

// A client stream's call may send its request again after its connection
// failed only while the stream sent nothing beyond the request and got
// nothing back; while such a resend runs, the packet after the request
// waits, so it cannot reach the peer before the resent request.
TEST_F(StreamTest, ResendOnlyBeforeTheSecondPacket) {
  {
    auto s = Standalone(false, TokenUnit::kMessage, -1, -1);
    EXPECT_TRUE(s->mayResend());
    ASSERT_TRUE(s->SendProto(EchoRequest()).ok());
    rec_.wait(1);
    EXPECT_TRUE(s->mayResend());
    int runs = 0;
    EXPECT_TRUE(s->resendIfFresh([&] {
      ++runs;
      ASSERT_TRUE(s->SendProto(EchoRequest()).ok());
      EXPECT_EQ(rec_.headers().size(), 1u);
    }));
    const std::vector<StreamHeader> out = rec_.wait(2);
    EXPECT_EQ(out[1].sequence(), 1);
    EXPECT_FALSE(s->mayResend());
    EXPECT_FALSE(s->resendIfFresh([&] { ++runs; }));
    EXPECT_EQ(runs, 1);
  }
  auto s = Standalone(false, TokenUnit::kMessage, -1, -1);
  StreamHeader h;
  h.set_pure_control_message(true);
  {
    ::qcm::MutexLock l(&call_.mu);
    ASSERT_FALSE(s->recvIncoming(&h, Packet("")));
  }
  EXPECT_FALSE(s->mayResend());
  EXPECT_FALSE(s->resendIfFresh([] { ADD_FAILURE() << "resent after a reply"; }));
}

// Abort and CloseSend in the states they meet.
TEST_F(StreamTest, AbortAndCloseSendTwice) {
  {
    auto s = Standalone(false, TokenUnit::kMessage, -1, -1);
    s->Abort(Status::New("first"));
    s->Abort(Status::New("second"));
    EchoRequest r;
    EXPECT_EQ(Msg(s->RecvProto(&r)), "stream aborted: first");
    EXPECT_EQ(Msg(s->SendProto(r)), "stream aborted: first");
    EXPECT_EQ(Msg(s->CloseSend()), "stream aborted: first");
    s->waitSenderDone();
    ASSERT_EQ(rec_.headers().size(), 1u);
    EXPECT_EQ(Msg(st::FromProto(rec_.headers()[0].status())), "stream aborted: first");
  }
  {
    Recorder rec;
    Call call;
    streamImpl s(&call, false, nullptr, TokenUnit::kMessage, -1, -1, rec.transport());
    EXPECT_TRUE(s.CloseSend().ok());
    EXPECT_EQ(s.CloseSend().Text(), "stream closed");
    EXPECT_EQ(s.SendProto(EchoRequest()).Text(), "stream closed");
    // The peer's end of data finishes the stream; Abort changes nothing then.
    StreamHeader h = H("end_of_data: true pure_control_message: true");
    EXPECT_TRUE(s.recvIncoming(&h, Packet("")));
    s.waitSenderDone();
    s.Abort(Status::New("late"));
    EchoRequest r;
    EXPECT_EQ(s.RecvProto(&r).Text(), ErrEOF().Text());
    EXPECT_EQ(rec.headers().size(), 1u);
  }
  {
    // CloseSend once the receiving side is closed finishes the stream.
    Recorder rec;
    Call call;
    streamImpl s(&call, false, nullptr, TokenUnit::kMessage, -1, -1, rec.transport());
    StreamHeader h = H("end_of_data: true pure_control_message: true");
    EXPECT_TRUE(s.recvIncoming(&h, Packet("")));
    EXPECT_TRUE(s.SendProto(EchoRequest()).ok());
    EXPECT_TRUE(s.CloseSend().ok());
    s.waitSenderDone();
    EXPECT_EQ(rec.headers().size(), 2u);
  }
}

// The status an abort records for each kind of error.
TEST_F(StreamTest, AbortStatus) {
  struct Case {
    Status in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {::qcm::context::Canceled(), "CANCELLED"},
      {::qcm::context::DeadlineExceeded(), "DEADLINE_EXCEEDED"},
      {Status::New("boom"), "stream aborted: boom"},
      {st::NewStatus(st::Code(5), "missing"), "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Text());
    EXPECT_NE(streamImpl::abortStatus(c.in).Text().find(c.want), std::string::npos)
        << streamImpl::abortStatus(c.in).Text();
  }
  EXPECT_TRUE(streamImpl::abortStatus(::qcm::context::Canceled())
                  .SameAs(streamImpl::abortStatus(::qcm::context::Canceled())));
  EXPECT_EQ(st::SpaceName(streamImpl::abortStatus(Status::New("x"))), "ZERO_APP");
  EXPECT_EQ(st::CanonicalCode(streamImpl::abortStatus(Status::New("x"))), 2);
}

TEST_F(StreamTest, TextForms) {
  auto s = Standalone(false, TokenUnit::kByte, 42, -1);
  EXPECT_EQ(s->HTML().html, "<i>RPC: [Stream Flow] Available Tokens:42</i>");
  EXPECT_EQ(s->String(), "rpc.streamImpl(rpc.Call(not started, server))");
  EXPECT_TRUE(s->IsQuotaBytes());
  EXPECT_FALSE(s->Peer().present);
  rpctypes::Peer p;
  p.user = "olvq";
  s->initPeer("1.2.3.4:5", p);
  EXPECT_TRUE(s->Peer().present);
  EXPECT_EQ(s->Peer().peer->user, "olvq");
  EXPECT_EQ(s->Peer().address, "1.2.3.4:5");
}

// A client's legacy-streaming responses as stream headers.
TEST_F(StreamTest, StreamingResponse) {
  struct Case {
    const char* name;
    const char* resp;  // nullptr: no response
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no response", nullptr, "end_of_data: true pure_control_message: false"},
      {"own header", "stream_header { sequence: 3 tokens: 4 }", "sequence: 3 tokens: 4"},
      {"not final", "final_response: false seqno: 2", "sequence: 2"},
      {"final", "seqno: 5", "sequence: 5 end_of_data: true pure_control_message: false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::RPC_Response r;
    if (c.resp != nullptr) {
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.resp, &r));
    }
    Call call;
    StreamHeader got = streamingResponse(call, c.resp != nullptr ? &r : nullptr);
    EXPECT_EQ(got.ShortDebugString(), H(c.want).ShortDebugString());
  }
  ::RPC_Response r;
  marshalStatus(&r, st::NewStatus(st::Code(5), "gone"), false);
  Call call;
  StreamHeader got = streamingResponse(call, &r);
  EXPECT_TRUE(got.end_of_stream());
  EXPECT_TRUE(got.pure_control_message());
  EXPECT_NE(st::FromProto(got.status()).Text().find("gone"), std::string::npos);
}

// ---- Two streams wired back to back in process.

class Pair {
 public:
  Pair(TokenUnit unit, int64_t window)
      : client_(std::make_shared<streamImpl>(&ccall_, false, nullptr, unit, window, window,
                                             link(false))),
        server_(std::make_shared<streamImpl>(&scall_, true, nullptr, unit, window, window,
                                             link(true))) {}
  ~Pair() {
    {
      std::unique_lock<std::shared_mutex> l(linkMu_);
      linked_ = false;
    }
    client_.reset();
    server_.reset();
  }
  streamImpl& client() { return *client_; }
  streamImpl& server() { return *server_; }

 private:
  streamTransport link(bool fromServer) {
    return {[this, fromServer](const StreamHeader& h, MessagePtr p,
                               decompressCharge*) {
              std::shared_lock<std::shared_mutex> l(linkMu_);
              if (!linked_) {
                msgfree(p);
                return Status();
              }
              if (p == nullptr) p = msgalloc(0);
              if (fromServer) {
                ::qcm::MutexLock cl(&ccall_.mu);
                client_->recvIncoming(&h, std::move(p));
              } else {
                server_->recvIncoming(&h, std::move(p));
              }
              return Status();
            },
            {}};
  }

  Call ccall_;
  Call scall_;
  std::shared_mutex linkMu_;
  bool linked_ = true;
  std::shared_ptr<streamImpl> client_;
  std::shared_ptr<streamImpl> server_;
};

// The echo handler: every message back until the client's end.
Status EchoHandler(rpctypes::Stream* s) {
  for (;;) {
    EchoRequest r;
    Status e = s->RecvProto(&r);
    if (e.Is(ErrEOF())) return Status();
    if (!e.ok()) return e;
    if (Status se = s->SendProto(r); !se.ok()) return se;
  }
}

TEST_F(StreamTest, EchoInProcessPerUnit) {
  struct Case {
    TokenUnit unit;
    int64_t window;
  };
  for (const Case& c : std::vector<Case>{
           {TokenUnit::kMessage, 2}, {TokenUnit::kByte, 300}, {TokenUnit::kByteGrace, 50}}) {
    SCOPED_TRACE(rpctypes::TokenUnitString(c.unit));
    Pair p(c.unit, c.window);
    std::jthread server([&] { p.server().serverHandler(EchoHandler); });
    constexpr int kN = 200;
    std::jthread sender([&] {
      for (int i = 0; i < kN; ++i) {
        EchoRequest r;
        r.set_payload(std::string(i % 120, 'a' + i % 26));
        ASSERT_TRUE(p.client().SendProto(r).ok()) << i;
      }
      ASSERT_TRUE(p.client().CloseSend().ok());
    });
    for (int i = 0; i < kN; ++i) {
      EchoRequest r;
      ASSERT_TRUE(p.client().RecvProto(&r).ok()) << i;
      ASSERT_EQ(r.payload(), std::string(i % 120, 'a' + i % 26));
    }
    EchoRequest r;
    EXPECT_TRUE(p.client().RecvProto(&r).Is(ErrEOF()));
    sender.join();
    server.join();
    p.client().waitSenderDone();
    p.server().waitSenderDone();
  }
}

TEST_F(StreamTest, AbortTravelsBothWays) {
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient);
    Pair p(TokenUnit::kMessage, 4);
    std::jthread server([&] {
      p.server().serverHandler([&](rpctypes::Stream* s) -> Status {
        if (!fromClient) return testpeer::EchoBidi(context::Background(), {}, s);
        EchoRequest r;
        Status e;
        while ((e = s->RecvProto(&r)).ok()) {
        }
        EXPECT_EQ(Msg(e), "stream aborted: client gave up");
        return Status();
      });
    });
    EchoRequest req;
    req.set_abort_after(1);
    ASSERT_TRUE(p.client().SendProto(req).ok());
    if (fromClient) p.client().Abort(Status::New("client gave up"));
    ::rpc::testecho::EchoResponse r;
    if (!fromClient) {
      ASSERT_TRUE(p.client().RecvProto(&r).ok());
    }
    EXPECT_EQ(Msg(p.client().RecvProto(&r)),
              fromClient ? "stream aborted: client gave up" : "stream aborted: " + Msg(testpeer::AbortedAfter(1)));
    server.join();
  }
}

int64_t ThreadCPUNanos(pthread_t t) {
  clockid_t id;
  EXPECT_EQ(pthread_getcpuclockid(t, &id), 0);
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Sends `n` messages on `s` from a task; `blockedAfter` of them go out,
// then the task must sleep on its condition (its CPU time stays near zero
// over 200 ms) until `release` lets the peer grant more credit.
void ExpectBlockedSenderSleeps(rpctypes::Stream& s, int n, int blockedAfter,
                               const std::function<void()>& release) {
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;
  std::jthread sender([&] {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(s.SendProto(EchoRequest()).ok());
      std::lock_guard<std::mutex> l(mu);
      ++sent;
      cv.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return sent == blockedAfter; });
  }
  const pthread_t t = sender.native_handle();
  const int64_t before = ThreadCPUNanos(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t used = ThreadCPUNanos(t) - before;
  EXPECT_LT(used, 50'000'000) << "a blocked sender should sleep, not spin";
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(sent, blockedAfter);
  }
  release();
  sender.join();
  EXPECT_EQ(sent, n);
}

// A sender out of credit sleeps on its condition: its thread burns no CPU
// until the peer's RecvProto grants more.
TEST_F(StreamTest, BlockedSenderWaitsWithoutSpinning) {
  Pair p(TokenUnit::kMessage, 1);
  p.server().serverReady();
  ExpectBlockedSenderSleeps(p.client(), 2, 1, [&] {
    EchoRequest r;
    ASSERT_TRUE(p.server().RecvProto(&r).ok());
  });
}

// ---- Over loopback TCP and unix sockets, against the test peer.

class LoopbackTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    rpcstatus::RegisterRpcstatus();
    RegisterRpc();
  }
  void SetUp() override {
    std::string listen = "tcp:127.0.0.1:0";
    if (GetParam() == "unix") {
      listen = "unix:" + ::qcm::util::testutil::UnixSocketPath("peer");
    }
    testpeer::PeerOptions po;
    po.maxFormat = kFormatZstd;  // for clients that turn zstd on
    auto p = testpeer::TestPeer::Listen(listen, po);
    ASSERT_TRUE(p.ok()) << p.status().Text();
    peer_ = std::move(*p);
    addr_ = peer_->Addr();
    addr_ = addr_.substr(addr_.find(':') + 1);
    Connect();
  }
  void TearDown() override {
    setMaxConnQueuedBytes(kDefaultMaxConnQueuedBytes);
    ASSERT_TRUE(::qcm::base::flag::Set(
                    "rpc_server_allows_safe_client_flow_control_token_config",
                    "true")
                    .ok());
    ASSERT_TRUE(
        ::qcm::base::flag::Set("rpc_zstd_compression_enabled", "false").ok());
    if (cc_ != nullptr) {
      EXPECT_TRUE(cc_->Close().ok());
    }
    peer_.reset();
  }
  // (Re)connects `client_` on a channel of its own, with the flags now set.
  void Connect() {
    if (cc_ != nullptr) {
      EXPECT_TRUE(cc_->Close().ok());
    }
    ClientConnOptions o;
    o.protocol = GetParam();
    o.target = addr_;
    cc_ = testchannel::NewStaticChannel(std::move(o), {addr_});
    cc_->netAddrConn(addr_);
    client_.ClientInit(cc_, &testecho::EchoService());
  }
  std::unique_ptr<ClientStream> Open(
      std::string_view name, std::optional<int64_t> window = {},
      const std::vector<CallOptionPtr>& opts = {}) {
    auto s = OpenStream(client_, context::Background(), name, opts,
                        streamWindow{window});
    EXPECT_TRUE(s.ok()) << s.status().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::string addr_;
  std::unique_ptr<testpeer::TestPeer> peer_;
  std::shared_ptr<ClientConn> cc_;
  Client client_;
};

TEST_P(LoopbackTest, EchoPerUnit) {
  struct Case {
    std::string_view stream;
    std::optional<int64_t> window;
  };
  // A window of -1 turns flow control off, in every unit.
  for (const Case& c : std::vector<Case>{{testecho::kBidiMessage, 2},
                                         {testecho::kBidiByte, 400},
                                         {testecho::kBidiByteGrace, 50},
                                         {testecho::kBidiByte, std::nullopt},
                                         {testecho::kBidiMessage, -1},
                                         {testecho::kBidiByte, -1},
                                         {testecho::kBidiByteGrace, -1}}) {
    SCOPED_TRACE(c.stream);
    std::unique_ptr<ClientStream> s = Open(c.stream, c.window);
    ASSERT_NE(s, nullptr);
    constexpr int kN = 100;
    std::jthread sender([&] {
      for (int i = 0; i < kN; ++i) {
        EchoRequest r;
        r.set_payload(std::string(i % 120, 'a' + i % 26));
        ASSERT_TRUE(s->SendProto(r).ok()) << i;
      }
      ASSERT_TRUE(s->CloseSend().ok());
    });
    for (int i = 0; i < kN; ++i) {
      ::rpc::testecho::EchoResponse r;
      ASSERT_TRUE(s->RecvProto(&r).ok()) << i;
      ASSERT_EQ(r.payload(), std::string(i % 120, 'a' + i % 26));
      ASSERT_EQ(r.seq(), i);
    }
    ::rpc::testecho::EchoResponse r;
    EXPECT_TRUE(s->RecvProto(&r).Is(ErrEOF()));
    sender.join();
    EXPECT_TRUE(s->impl().finalStatus().ok());
  }
}

// The peer aborts after the count the client asked for; the client's own
// abort ends the peer's stream (its handler sees the abort and ends the
// call, after which a new stream on the same channel still works).
TEST_P(LoopbackTest, AbortTravelsBothWays) {
  {
    std::unique_ptr<ClientStream> s = Open(testecho::kBidiMessage);
    ASSERT_NE(s, nullptr);
    EchoRequest req;
    req.set_abort_after(2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(s->SendProto(req).ok());
    ::rpc::testecho::EchoResponse r;
    ASSERT_TRUE(s->RecvProto(&r).ok());
    ASSERT_TRUE(s->RecvProto(&r).ok());
    EXPECT_EQ(Msg(s->RecvProto(&r)), "stream aborted: " + Msg(testpeer::AbortedAfter(2)));
    EXPECT_EQ(Msg(s->SendProto(req)), "stream aborted: " + Msg(testpeer::AbortedAfter(2)));
  }
  {
    std::unique_ptr<ClientStream> s = Open(testecho::kBidiByte);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->SendProto(EchoRequest()).ok());
    ::rpc::testecho::EchoResponse r;
    ASSERT_TRUE(s->RecvProto(&r).ok());
    s->Abort(Status::New("client gave up"));
    EXPECT_EQ(Msg(s->RecvProto(&r)), "stream aborted: client gave up");
    // The client's call ends once the peer answered the abort.
    s.reset();
  }
  std::unique_ptr<ClientStream> s = Open(testecho::kBidiMessage);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SendProto(EchoRequest()).ok());
  ::rpc::testecho::EchoResponse r;
  EXPECT_TRUE(s->RecvProto(&r).ok());
  EXPECT_TRUE(s->CloseSend().ok());
  EXPECT_TRUE(s->RecvProto(&r).Is(ErrEOF()));
}

// A window of 1 message: the peer's echo task blocks on its second answer
// while the client reads nothing, so the client's fourth send waits for
// credit, asleep, until the client reads.
TEST_P(LoopbackTest, BlockedSenderWaitsWithoutSpinning) {
  std::unique_ptr<ClientStream> s = Open(testecho::kBidiMessage, 1);
  ASSERT_NE(s, nullptr);
  ExpectBlockedSenderSleeps(*s, 4, 3, [&] {
    for (int i = 0; i < 4; ++i) {
      ::rpc::testecho::EchoResponse r;
      ASSERT_TRUE(s->RecvProto(&r).ok());
      EXPECT_EQ(r.seq(), i);
    }
  });
  EXPECT_TRUE(s->CloseSend().ok());
}

// The peer refuses a flow-control set-up beyond its stream's own window
// when it does not trust clients' set-ups; the refusal ends the client's
// stream.
TEST_P(LoopbackTest, PeerRefusesTheSetup) {
  ASSERT_TRUE(::qcm::base::flag::Set(
                  "rpc_server_allows_safe_client_flow_control_token_config",
                  "false")
                  .ok());
  std::unique_ptr<ClientStream> s = Open(testecho::kBidiMessage, 200);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SendProto(EchoRequest()).ok());
  ::rpc::testecho::EchoResponse r;
  const Status got = s->RecvProto(&r);
  EXPECT_TRUE(rpcstatus::IsCode(got, 13)) << got.Text();
  EXPECT_EQ(Msg(got),
            "client requests 200 initial tokens but server permits at most 16");
}

// A stream whose tasks the system refuses fails to open with that refusal,
// its call ended; once tasks start again, streams open and echo.
TEST_P(LoopbackTest, StreamWhoseTaskCannotStartFailsToOpen) {
  struct row {
    const char* name;
    int after;  // task starts that succeed first
  };
  // A stream that echoes once; it also brings the connection and the
  // peer's tasks up first, so that the starts refused below are the
  // client stream's own.
  auto echoes = [&] {
    std::unique_ptr<ClientStream> s = Open(testecho::kBidiMessage);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->SendProto(EchoRequest()).ok());
    ::rpc::testecho::EchoResponse echo;
    EXPECT_TRUE(s->RecvProto(&echo).ok());
    EXPECT_TRUE(s->CloseSend().ok());
    EXPECT_TRUE(s->RecvProto(&echo).Is(ErrEOF()));
  };
  echoes();
  for (const row& r : {row{"sender task", 0}, row{"call task", 1}}) {
    SCOPED_TRACE(r.name);
    testpoints::TaskStart().FailNext(1, r.after);
    auto s = OpenStream(client_, context::Background(), testecho::kBidiMessage);
    testpoints::TaskStart().FailNext(0);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(rpcstatus::IsCode(s.status(), rpcstatus::kUnreachable))
        << s.status().Text();
    EXPECT_EQ(Msg(s.status()),
              "rpc: cannot start a task: Resource temporarily unavailable");
    echoes();
  }
}

TEST_P(LoopbackTest, UnknownStream) {
  auto s = OpenStream(client_, context::Background(), "NoSuchStream");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(Msg(s.status()), "unknown stream NoSuchStream");
}

// A stream handler that answers nothing: it counts the streams it served
// and the messages they brought, and refuses every stream after the first.
struct SilentCounts {
  std::mutex mu;
  std::condition_variable cv;
  int streams = 0;
  int messages = 0;
};
SilentCounts& Silent() {
  static SilentCounts* c = new SilentCounts;
  return *c;
}
Status SilentSink(const context::Context&, const std::any&, rpctypes::Stream* stream) {
  SilentCounts& c = Silent();
  {
    std::lock_guard<std::mutex> l(c.mu);
    if (++c.streams > 1) return Status::New("stream served twice");
  }
  for (;;) {
    EchoRequest req;
    Status e = stream->RecvProto(&req);
    if (!e.ok()) return e.Is(ErrEOF()) ? Status() : e;
    std::lock_guard<std::mutex> l(c.mu);
    ++c.messages;
    c.cv.notify_all();
  }
}

// A stream whose connection fails after it sent messages beyond its request
// ends with the connection's error; its request is not sent again on a new
// connection, where the peer would take the stream's later messages for
// out of order ones.
TEST_P(LoopbackTest, StreamIsNotResentPastItsRequest) {
  {
    std::lock_guard<std::mutex> l(Silent().mu);
    Silent().streams = Silent().messages = 0;
  }
  testecho::FindStream(testecho::kBidiMessage)->handler = &SilentSink;
  struct Restore {
    ~Restore() { testpeer::SetBidiHandlers(); }
  } restore;
  {
    std::unique_ptr<ClientStream> s = Open(testecho::kBidiMessage);
    ASSERT_NE(s, nullptr);
    // Fewer than half the peer's window of 16: no credit comes back.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->SendProto(EchoRequest()).ok());
    {
      std::unique_lock<std::mutex> l(Silent().mu);
      Silent().cv.wait(l, [] { return Silent().messages >= 3; });
    }
    auto [nc, made] = cc_->netAddrConn(addr_);
    ASSERT_NE(nc, nullptr);
    nc->close(rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                                   "dropped by the test"));
    ::rpc::testecho::EchoResponse r;
    const Status got = s->RecvProto(&r);
    EXPECT_TRUE(rpcstatus::IsCode(got, rpcstatus::kUnreachable)) << got.Text();
  }
  std::lock_guard<std::mutex> l(Silent().mu);
  EXPECT_EQ(Silent().streams, 1);
}

// A client that speaks streams packet by packet on its own connection to
// the peer, as a hostile one may: it opens streams with the flow-control
// set-up it likes, sends what it likes and reads only when asked to.
class RawStreams {
 public:
  explicit RawStreams(const std::string& addr) {
    auto d = dialAddress(addr, {});
    EXPECT_TRUE(d.ok()) << d.status().Text();
    if (d.ok()) d_ = std::move(*d);
  }
  bool ok() const { return d_ != nullptr; }

  // Opens stream `id` on the Echo stream `name` with the initial tokens the
  // client announces (-1: none) in the stream's unit; the request carries
  // the first message, an empty EchoRequest (0 bytes).
  void open(uint64_t id, std::string_view name, int64_t clientTokens,
            int64_t serverTokens) {
    ::RPC_Request h;
    h.set_id(id);
    h.set_method("/Echo." + std::string(name));
    StreamHeader* sh = h.mutable_stream_header();
    sh->set_initial_client_tokens(clientTokens);
    sh->set_initial_server_tokens(serverTokens);
    sh->set_token_unit(name == testecho::kBidiMessage ? StreamHeader::MESSAGE
                                                      : StreamHeader::BYTE);
    write(pack(h, ""));
    next_[id] = 1;
  }
  // Sends `n` messages of the encoded `payload` on stream `id`; a payload
  // compressed already in `format` states its size as `stated`.
  void send(uint64_t id, int64_t n, std::string_view payload,
            int format = kFormatNone, int64_t stated = -1) {
    std::string batch;
    for (int64_t i = 0; i < n; ++i) {
      ::RPC_Request h;
      h.set_type(::RPC_Request::STREAM_MESSAGE);
      h.set_id(id);
      h.mutable_stream_header()->set_sequence(next_[id]++);
      if (format != kFormatNone) {
        h.set_payload_format(format);
        h.set_original_payload_size(stated);
        batch += loopbacktest::rawPacket(h, payload);
      } else {
        batch += pack(h, payload);
      }
      if (batch.size() >= (1 << 20)) {
        write(batch);
        batch.clear();
      }
    }
    write(batch);
  }
  // Reads the peer's packets until one of stream `id` that `want` accepts;
  // false when none comes within 10 s. The ends of streams seen meanwhile
  // are kept.
  bool await(uint64_t id,
             const std::function<bool(const StreamHeader&)>& want) {
    d_->src->SetDeadline(std::chrono::steady_clock::now() +
                         std::chrono::seconds(10));
    for (;;) {
      readRPCReq r = d_->c->startReadRPC(std::make_unique<::RPC_Response>());
      Status err = r.err;
      if (err.ok()) err = finishUnpackRPC(d_->c->authInfo(), *r.msg, *r.hdr);
      msgfree(r.msg);
      if (!err.ok()) {
        ADD_FAILURE() << "reading stream " << id << ": " << err.Text();
        return false;
      }
      const auto& hdr = static_cast<const ::RPC_Response&>(*r.hdr);
      if (hdr.type() != ::RPC_Request::STREAM_MESSAGE) continue;
      const StreamHeader& sh = hdr.stream_header();
      if (sh.end_of_stream())
        ended_[hdr.id()] = Msg(st::FromProto(sh.status()));
      if (!sh.pure_control_message()) ++data_[hdr.id()];
      if (hdr.id() == id && want(sh)) return true;
    }
  }
  // The end of stream `id`: its status message; "" when it did not end.
  std::string awaitEnd(uint64_t id) {
    await(id, [](const StreamHeader& h) { return h.end_of_stream(); });
    return ended_.contains(id) ? ended_[id] : "";
  }
  bool awaitEcho(uint64_t id) {
    return await(
        id, [](const StreamHeader& h) { return !h.pure_control_message(); });
  }
  // The streams seen ending, with their statuses' messages.
  const std::map<uint64_t, std::string>& ended() const { return ended_; }
  // The data messages of stream `id` read so far.
  int64_t data(uint64_t id) { return data_[id]; }

 private:
  static std::string pack(::RPC_Request h, std::string_view payload) {
    std::string buf;
    packRequest r;
    r.header = &h;
    r.payloadBytes = payload;
    StatusOr<packResult> res = packPacket(r, buf);
    EXPECT_TRUE(res.ok()) << res.status().Text();
    return res.ok() ? std::string(res->packet) : std::string();
  }
  void write(std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(d_->fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      b.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::unique_ptr<dialedConn> d_;
  std::map<uint64_t, int64_t> next_;  // the next sequence number per stream
  std::map<uint64_t, std::string> ended_;
  std::map<uint64_t, int64_t> data_;
};

// A client that sends more than the peer's handler takes ends the stream
// once the queued messages reach the bound, counting what each one holds:
// empty messages (which cost no token in BYTE units, so a window of 0 does
// not stop them), and streams that stay below their own bound but pass the
// connection's together. The connection and its other streams go on, and
// the peer's memory stays within the bound.
TEST_P(LoopbackTest, FloodingClientEndsItsStreamWithinTheQueueBound) {
  struct Case {
    const char* name;
    std::string_view stream;
    int64_t clientTokens;
    int64_t serverTokens;  // the handler blocks once they are used up
    uint64_t streams;
    int64_t messages;  // per stream
    size_t payload;    // bytes per message
    uint64_t ended;    // the stream that ends
    int64_t bound;
  };
  const std::vector<Case> cases = {
      {"empty messages on a BYTE stream with window 0", testecho::kBidiByte, 0,
       100, 1, 300000, 0, 1, kDefaultMaxQueuedBytes},
      {"three streams of 45 MiB on one connection", testecho::kBidiMessage,
       1 << 20, 0, 3, 720, 60 << 10, 3, kDefaultMaxConnQueuedBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawStreams raw(peer_->Addr());
    ASSERT_TRUE(raw.ok());
    for (uint64_t id = 1; id <= c.streams; ++id) {
      raw.open(id, c.stream, c.clientTokens, c.serverTokens);
    }
    const std::string payload =
        c.payload == 0 ? "" : Encoded(std::string(c.payload, 'p'));
    std::string end;
    const std::optional<int64_t> growth = loopbacktest::PeakRSSGrowth([&] {
      for (uint64_t id = 1; id <= c.streams; ++id)
        raw.send(id, c.messages, payload);
      end = raw.awaitEnd(c.ended);
    });
    EXPECT_EQ(end, "stream aborted: not enough tokens");
    EXPECT_EQ(raw.ended().size(), 1u) << "other streams ended too";
    if (growth.has_value()) {
      EXPECT_LT(*growth, c.bound + (32 << 20));
    }
    // A new stream on the same connection echoes.
    raw.open(100, testecho::kBidiMessage, 10, 10);
    EXPECT_TRUE(raw.awaitEcho(100));
  }
}

// A client that turns the peer's flow control off and reads nothing while
// it sends: the peer's echo handler waits on its full outgoing queue
// instead of queuing every answer, and the stream ends once its receive
// queue is full too, so the peer holds at most the two queues' bound.
TEST_P(LoopbackTest, UnreadEchoesWaitInABoundedQueue) {
  RawStreams raw(peer_->Addr());
  ASSERT_TRUE(raw.ok());
  raw.open(1, testecho::kBidiMessage, -1, -1);
  const std::string payload = Encoded(std::string(120 << 10, 'e'));
  std::string end;
  const std::optional<int64_t> growth = loopbacktest::PeakRSSGrowth([&] {
    raw.send(1, 2000, payload);
    end = raw.awaitEnd(1);  // takes the echoes that were queued
  });
  EXPECT_EQ(end, "stream aborted: not enough tokens");
  // Echoes that filled the outgoing queue came before the end.
  EXPECT_GT(raw.data(1), kDefaultMaxQueuedBytes / (256 << 10));
  if (growth.has_value()) {
    EXPECT_LT(*growth, 2 * kDefaultMaxQueuedBytes + (48 << 20));
  }
}

// Under the sanitizers the heavy cases below run smaller (their resident
// memory is not measured there).
int64_t Scaled(int64_t n) {
  return ::qcm::util::testutil::kSanitizerReservesAddressSpace ? n / 8 : n;
}

// Sets a call's payload format before it starts.
class requestFormat final : public CallOption {
 public:
  explicit requestFormat(int format) : format_(format) {}
  Status before(Call& c) override {
    c.request_format = format_;
    return Status();
  }
  void after(Call&) override {}

 private:
  const int format_;
};

// The Echo streams' handler while a test holds them: it waits until the
// test opens the gate, then echoes as the test peer does. A stream settles
// once its handler failed, or took a message with a payload and then either
// queued its echo or found no credit or room for it (it then waits, settled
// already). `settled` counts those streams, `waited` the ones whose echo
// waited, `refused` the ones the decompression budget refused, `echoed` the
// echoes sent; `queues` are the stream queue totals of the connection a
// handler last served.
struct HeldEchoes {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int settled = 0;
  int waited = 0;
  int refused = 0;
  int64_t echoed = 0;
  std::shared_ptr<streamQueueTotals> queues;

  // What the handlers reported.
  struct Seen {
    int waited = 0;
    int refused = 0;
    std::shared_ptr<streamQueueTotals> queues;
  };

  // Installs the handler on `streams`; the test peer's comes back (and the
  // gate opens for the handlers still waiting) when the holder goes.
  class Holder {
   public:
    explicit Holder(std::vector<std::string_view> streams, bool open) {
      HeldEchoes& h = Get();
      {
        std::lock_guard<std::mutex> l(h.mu);
        h.open = open;
        h.settled = 0;
        h.waited = 0;
        h.refused = 0;
        h.echoed = 0;
        h.queues = nullptr;
      }
      for (std::string_view name : streams)
        testecho::FindStream(name)->handler = &Handler;
    }
    ~Holder() {
      Open();
      testpeer::SetBidiHandlers();
      HeldEchoes& h = Get();
      std::lock_guard<std::mutex> l(h.mu);
      h.queues = nullptr;
    }
    void Open() {
      HeldEchoes& h = Get();
      std::lock_guard<std::mutex> l(h.mu);
      h.open = true;
      h.cv.notify_all();
    }
    // Wait (a minute at most) until `n` streams settled, or until `n`
    // echoes were sent.
    bool WaitSettled(int n) {
      HeldEchoes& h = Get();
      std::unique_lock<std::mutex> l(h.mu);
      return h.cv.wait_for(l, std::chrono::minutes(1),
                           [&] { return h.settled >= n; });
    }
    bool WaitEchoed(int64_t n) {
      HeldEchoes& h = Get();
      std::unique_lock<std::mutex> l(h.mu);
      return h.cv.wait_for(l, std::chrono::minutes(1),
                           [&] { return h.echoed >= n; });
    }
    Seen seen() {
      HeldEchoes& h = Get();
      std::lock_guard<std::mutex> l(h.mu);
      return {h.waited, h.refused, h.queues};
    }
  };

 private:
  static HeldEchoes& Get() {
    static HeldEchoes* h = new HeldEchoes;
    return *h;
  }
  static Status Handler(const context::Context& ctx, const std::any&,
                        rpctypes::Stream* s) {
    HeldEchoes& h = Get();
    {
      std::unique_lock<std::mutex> l(h.mu);
      if (Call* const* c = ctx.ValueAs<Call*>(&InboundCallKey());
          c != nullptr && *c != nullptr && (*c)->conn != nullptr) {
        h.queues = (*c)->conn->streamQueues();
      }
      if (!h.cv.wait_for(l, std::chrono::minutes(1), [&] { return h.open; }))
        return Status::New("the gate stayed shut");
    }
    bool settled = false;
    auto settle = [&](int HeldEchoes::*also) {
      if (std::exchange(settled, true)) return;
      std::lock_guard<std::mutex> l(h.mu);
      ++h.settled;
      if (also != nullptr) ++(h.*also);
      h.cv.notify_all();
    };
    // The stream ends with `e`: the budget's refusal of one of its messages
    // (when it was taken, or on arrival, which aborts the stream) counts.
    auto fail = [&](const Status& e) {
      settle(rpcstatus::IsCode(e, rpcstatus::kEarlyRejected)
                 ? &HeldEchoes::refused
                 : nullptr);
      return e;
    };
    for (int32_t n = 0;; ++n) {
      EchoRequest req;
      Status e = s->RecvProto(&req);
      if (e.Is(ErrEOF())) return Status();
      if (!e.ok()) return fail(e);
      const bool payload = !req.payload().empty();
      ::rpc::testecho::EchoResponse resp;
      resp.set_payload(req.payload());
      resp.set_seq(n);
      // An echo without credit or room fails at once here, so the stream
      // settles before its handler waits.
      Status se = s->NonBlockingSendProto(resp);
      if (se.Is(ErrNotEnoughTokens())) {
        if (payload) settle(&HeldEchoes::waited);
        se = s->SendProto(resp);
      }
      if (!se.ok()) return fail(se);
      if (payload) settle(nullptr);
      std::lock_guard<std::mutex> l(h.mu);
      ++h.echoed;
      h.cv.notify_all();
    }
  }
};

// An upload of compressed messages while the peer's handler waits, then
// takes them one by one: each waits in the peer's queue as it arrived and
// is decoded (and charged) only when the handler takes it, so no number of
// them exhausts the decompression budget, with flow control or without.
TEST_P(LoopbackTest, CompressedUploadIsEchoedWhole) {
  ASSERT_TRUE(
      ::qcm::base::flag::Set("rpc_zstd_compression_enabled", "true").ok());
  Connect();
  const int64_t n = Scaled(300);
  EchoRequest req;
  req.set_payload(std::string(Scaled(1 << 20), 'z'));
  for (int64_t window : {int64_t{-1}, int64_t{64}}) {
    SCOPED_TRACE(window);
    HeldEchoes::Holder held({testecho::kBidiMessage}, false);
    std::unique_ptr<ClientStream> s =
        Open(testecho::kBidiMessage, window,
             {std::make_shared<requestFormat>(kFormatZstd)});
    ASSERT_NE(s, nullptr);
    // As many as the window lets out while the handler waits.
    const int64_t first = window < 0 ? n : std::min(n, window);
    for (int64_t i = 0; i < first; ++i)
      ASSERT_TRUE(s->SendProto(req).ok()) << i;
    held.Open();
    std::jthread sender([&] {
      for (int64_t i = first; i < n; ++i)
        ASSERT_TRUE(s->SendProto(req).ok()) << i;
      ASSERT_TRUE(s->CloseSend().ok());
    });
    for (int64_t i = 0; i < n; ++i) {
      ::rpc::testecho::EchoResponse r;
      const Status got = s->RecvProto(&r);
      ASSERT_TRUE(got.ok()) << i << ": " << got.Text();
      ASSERT_EQ(r.payload().size(), req.payload().size());
    }
    ::rpc::testecho::EchoResponse r;
    EXPECT_TRUE(s->RecvProto(&r).Is(ErrEOF()));
  }
}

// BYTE-unit streams whose client keeps inside its window are never cut
// short for what their messages cost in the queues: small messages are kept
// at their own size beyond a fixed entry. The client sends every message
// while the peer's handler waits, so the peer's queue holds them all; then
// the handler echoes them all before the client reads, so the client's
// queue does.
TEST_P(LoopbackTest, InWindowByteStreamsAreAllQueued) {
  struct Case {
    const char* name;
    int64_t window;
    int64_t messages;
    size_t encoded;  // bytes of each EchoRequest
  };
  const std::vector<Case> cases = {
      {"200,000 of 20 bytes", 8 << 20, 200000, 20},
      {"1,200 of 33 KiB", 48 << 20, 1200, 33 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldEchoes::Holder held({testecho::kBidiByte}, false);
    std::unique_ptr<ClientStream> s =
        Open(testecho::kBidiByte, Scaled(c.window));
    ASSERT_NE(s, nullptr);
    EchoRequest req;
    // One tag byte and a length of one byte (20) or three (33 KiB).
    req.set_payload(std::string(c.encoded - (c.encoded < 128 ? 2 : 4), 'p'));
    ASSERT_EQ(req.ByteSizeLong(), c.encoded);
    const int64_t n = Scaled(c.messages);
    for (int64_t i = 0; i < n; ++i) {
      const Status sent = s->SendProto(req);
      ASSERT_TRUE(sent.ok()) << i << ": " << sent.Text();
    }
    held.Open();
    ASSERT_TRUE(held.WaitEchoed(n));
    for (int64_t i = 0; i < n; ++i) {
      ::rpc::testecho::EchoResponse r;
      const Status got = s->RecvProto(&r);
      ASSERT_TRUE(got.ok()) << i << ": " << got.Text();
      ASSERT_EQ(r.seq(), i);
    }
    ASSERT_TRUE(s->CloseSend().ok());
    ::rpc::testecho::EchoResponse r;
    EXPECT_TRUE(s->RecvProto(&r).Is(ErrEOF()));
  }
}

// Streams that each bring one small compressed message decoding to a large
// Echo request, whose echoes the client never reads, each opened once the
// one before it settled. The handlers' decodes are admitted through the
// connection's budget account and what they hold stays charged, so the
// later streams are refused; the echoes wait within the connection's
// outgoing bound, lowered here to room for one (an echo counts twice), so
// the handlers after the first wait for room, holding their request and
// its echo. What the peer holds is checked in its own counts, not in the
// process's resident size, which shows as much what the allocator kept of
// freed decodes. The peer serves honest calls meanwhile.
TEST_P(LoopbackTest, UnreadEchoesOfCompressedMessagesStayBounded) {
  constexpr int64_t kConnBound = 24 << 20;
  setMaxConnQueuedBytes(kConnBound);
  HeldEchoes::Holder held({testecho::kBidiMessage}, true);
  const int streams = static_cast<int>(Scaled(64));
  EchoRequest big;
  big.set_payload(std::string(8 << 20, '\0'));
  const std::string plain = big.SerializeAsString();
  const auto decoded = static_cast<int64_t>(plain.size());
  std::string packed;
  ASSERT_TRUE(compressPayload(kFormatZstd, plain, packed).ok());
  RawStreams raw(peer_->Addr());
  ASSERT_TRUE(raw.ok());
  for (int id = 1; id <= streams; ++id) {
    raw.open(id, testecho::kBidiMessage, -1, -1);
    raw.send(id, 1, packed, kFormatZstd, decoded);
    ASSERT_TRUE(held.WaitSettled(id)) << "stream " << id;
  }
  const HeldEchoes::Seen seen = held.seen();
  EXPECT_GT(seen.waited, 0) << "no echo waited for room";
  EXPECT_GT(seen.refused, 0) << "the budget refused no stream";
  ASSERT_NE(seen.queues, nullptr);
  EXPECT_LE(seen.queues->sent(), kConnBound);
  // Each decode was admitted only while the process held at most the budget
  // with it; the handler admitted last then came to hold its request and
  // its echo, about the decoded size each, charged without refusal. Every
  // handler waiting for room holds both, charged.
  const int64_t charged = decompressionHeld();
  EXPECT_LE(charged, decompressionBudget() + 2 * decoded);
  EXPECT_GE(charged, seen.waited * 2 * decoded);
  std::unique_ptr<ClientStream> s = Open(testecho::kBidiByteGrace);
  ASSERT_NE(s, nullptr);
  EchoRequest honest;
  honest.set_payload("honest");
  ASSERT_TRUE(s->SendProto(honest).ok());
  ::rpc::testecho::EchoResponse r;
  ASSERT_TRUE(s->RecvProto(&r).ok());
  EXPECT_EQ(r.payload(), "honest");
  EXPECT_TRUE(s->CloseSend().ok());
}

// Many connections whose streams queue empty messages while the handlers
// wait: each queued message costs a fixed few hundred bytes, not a pooled
// buffer and a packet record.
TEST_P(LoopbackTest, QueuedEmptyMessagesCostTheirEntryAlone) {
  HeldEchoes::Holder held({testecho::kBidiByte}, false);
  const int conns = 16;
  const int64_t n = Scaled(52000);
  std::vector<std::unique_ptr<RawStreams>> raws;
  const std::optional<int64_t> growth = loopbacktest::PeakRSSGrowth([&] {
    for (int i = 0; i < conns; ++i) {
      raws.push_back(std::make_unique<RawStreams>(peer_->Addr()));
      RawStreams& raw = *raws.back();
      ASSERT_TRUE(raw.ok());
      for (uint64_t id : {1, 2}) {
        raw.open(id, testecho::kBidiByte, 1 << 20, 1 << 20);
        raw.send(id, n, "");
      }
      // The peer reads a connection's packets in order: once this stream
      // echoes, the others' messages are queued.
      raw.open(3, testecho::kBidiMessage, 10, 10);
      EXPECT_TRUE(raw.awaitEcho(3));
    }
  });
  for (auto& raw : raws) EXPECT_TRUE(raw->ended().empty());
  if (growth.has_value()) {
    EXPECT_LT(*growth, int64_t{480} << 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, LoopbackTest, ::testing::Values("tcp", "unix"));

}  // namespace
}  // namespace qcm::net::rpc

// The binary log's event hook on hand-built calls: which events are logged
// and how, the payload cut, the peer fields and their errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/rpc/binlogqueue.h"
#include "net/rpc/call.h"
#include "net/rpc/config.h"
#include "net/rpc/flags.h"
#include "net/rpc/hooks.h"
#include "util/testutil/scoped_flag.h"

namespace qcm::net::rpc {
namespace {

using ::qcm::util::testutil::ScopedFlag;

// Collects the records a queue writes, decoded.
class Records {
 public:
  // The returned function holds a pointer to this object, so the Records must outlive the queue it
  // is given to.
  logQueue::WriteFn fn() {
    return [this](const logEntry& e) {
      // The queue calls this on its writer thread while the test reads from its own, hence the
      // lock here and in the getters.
      std::lock_guard l(mu_);
      got_.emplace_back();
      EXPECT_TRUE(got_.back().ParseFromString(e.buf));
      // The ids are kept beside the entry because the hook puts them on the logEntry, not in the
      // encoded message.
      ids_.push_back({e.traceID, e.callID});
    };
  }
  std::vector<::RPC_LogEntry> got() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ids() {
    std::lock_guard l(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<::RPC_LogEntry> got_;
  std::vector<std::pair<uint64_t, uint64_t>> ids_;
};

class BinaryLogHookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite's set-up can run more than once in a process, for instance when the tests are
    // repeated; the registration must not.
    static std::once_flag once;
    std::call_once(once, [] { RegisterRpc(); });
  }
  void SetUp() override {
    // The two types of a method differ, and so do the three of a stream, so the payload type in a
    // record shows which field of the description the hook read.
    method_.argument_type = &::RPC_Request::default_instance();
    method_.result_type = &::RPC_Response::default_instance();
    stream_.client_message_type = &::RPC_LogEntry::default_instance();
    stream_.server_message_type = &::RPC_Response::default_instance();
    stream_.legacy_mixed_result_type = &::RPC_Request::default_instance();
  }

  // Runs the hook for one event on a fresh call; the record, if any.
  std::optional<::RPC_LogEntry> Run(hookEvent event, Call& call,
                                    std::string_view pay, int64_t payLen = -1) {
    // Declared outside the block so that the queue, and with it the writer thread, is gone before
    // the records are read and destroyed.
    Records r;
    {
      logQueue q(r.fn());
      rpctrace::Payload p;
      p.KeepCopy(pay);
      // A negative payLen means the length of pay itself; any other value stands for a payload
      // whose full length differs from the bytes at hand.
      p.PayLen = payLen < 0 ? static_cast<int64_t>(pay.size()) : payLen;
      internal::binaryLogHookTo(q, event, call, p);
      // Records are written on another thread; Flush waits until those queued so far have reached
      // r.
      q.Flush();
    }
    std::vector<::RPC_LogEntry> got = r.got();
    EXPECT_LE(got.size(), 1u);
    if (got.empty()) return std::nullopt;
    return got[0];
  }

  MethodDesc method_;
  StreamDesc stream_;
};

// Each row gives an event, the description on the call and log_started before it, then the
// expected record and log_started after it. The rows cover client responses both with and without
// a logged request.
TEST_F(BinaryLogHookTest, EventTable) {
  enum Desc { kNone, kMethod, kStream, kMixedStream };
  struct Case {
    hookEvent event;
    Desc desc;
    bool startedBefore;
    int32_t kind;  // -1: nothing logged
    bool request;
    std::string type;
    bool startedAfter;
  } cases[] = {
      {kClientCallStarted, kMethod, false, -1, false, "", false},
      {kClientCallFinished, kMethod, true, -1, false, "", true},
      {kClientRequestSent, kMethod, false, kClientRequest, true, "RPC_Request",
       true},
      {kClientRequestSent, kStream, false, kStreamClientRequest, true,
       "RPC_LogEntry", true},
      {kClientRequestSent, kNone, false, -1, false, "", false},
      {kStreamMessageReceived, kStream, false, -1, false, "", false},
      {kStreamMessageReceived, kStream, true, kStreamClientResponse, false,
       "RPC_Response", true},
      {kStreamMessageReceived, kMethod, true, kClientResponse, false,
       "RPC_Response", true},
      {kClientResponseReceived, kMethod, false, -1, false, "", false},
      {kClientResponseReceived, kMethod, true, kClientResponse, false,
       "RPC_Response", true},
      {kServerRequestReceived, kMethod, false, kServerRequest, true,
       "RPC_Request", false},
      {kServerRequestReceived, kStream, false, kStreamServerRequest, true,
       "RPC_LogEntry", false},
      {kServerResponseSent, kStream, false, kStreamServerResponse, false,
       "RPC_Response", false},
      {kServerResponseSent, kMixedStream, false, kStreamServerResponse, false,
       "RPC_Request", false},
      {kServerResponseSent, kMethod, false, kServerResponse, false,
       "RPC_Response", false},
      {kServerCallFinished, kNone, false, kServerResponse, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "event " << c.event << " desc " << c.desc << " started "
                 << c.startedBefore);
    StreamDesc mixed = stream_;
    // Only this bit makes the hook read legacy_mixed_result_type, so the row expects RPC_Request
    // where the plain stream gives RPC_Response.
    mixed.optional_fields = StreamDesc::kLegacyMixedResultTypeBit;
    Call call;
    call.md = c.desc == kMethod ? &method_ : nullptr;
    call.sd = c.desc == kStream        ? &stream_
              : c.desc == kMixedStream ? &mixed
                                       : nullptr;
    call.log_started = c.startedBefore;
    call.remote_addr = "10.1.2.3:443";
    call.req.set_method("Svc.M");
    call.resp.set_error_detail("bad");
    std::optional<::RPC_LogEntry> e = Run(c.event, call, "abc");
    // Checked for unlogged events as well: a request without any description must leave the flag
    // false, and a finished call must not reset it.
    EXPECT_EQ(call.log_started, c.startedAfter);
    if (c.kind < 0) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type(), c.kind);
    EXPECT_EQ(e->payload(), "abc");
    EXPECT_EQ(e->bytes(), 3);
    // An unset field reads as the empty string, which is what the kServerCallFinished row without
    // a method expects.
    EXPECT_EQ(e->payload_type(), c.type);
    EXPECT_EQ(e->has_request(), c.request);
    EXPECT_EQ(e->has_response(), !c.request);
    if (c.request) {
      EXPECT_EQ(e->request().method(), "Svc.M");
      EXPECT_EQ(e->peer_port(), 443);
    } else {
      EXPECT_EQ(e->response().error_detail(), "bad");
      // The address is set on every call, so a missing port shows that the hook leaves the peer
      // out of responses.
      EXPECT_FALSE(e->has_peer_port());
    }
  }
}

// The reader decrypts a request's encrypted extensions in place; the
// binary log records the request without them, and the call keeps them.
TEST_F(BinaryLogHookTest, DecryptedExtensionsStayOutOfTheRecord) {
  // Client and server requests share the code that lends the header, so both must go through the
  // log copy.
  for (hookEvent event : {kServerRequestReceived, kClientRequestSent}) {
    SCOPED_TRACE(event);
    Call call;
    call.md = &method_;
    call.remote_addr = "10.1.2.3:443";
    call.req.set_method("Svc.M");
    call.req.set_encrypted_extensions("DECRYPTED-SECRET");
    std::optional<::RPC_LogEntry> e = Run(event, call, "abc");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->request().method(), "Svc.M");
    EXPECT_FALSE(e->request().has_encrypted_extensions());
    // Searching the encoded bytes also catches the text if it ended up in some other field of the
    // record.
    EXPECT_EQ(e->SerializeAsString().find("DECRYPTED-SECRET"),
              std::string::npos);
    // The stripping must work on a copy: the call still needs its extensions after the hook has
    // run.
    EXPECT_EQ(call.req.encrypted_extensions(), "DECRYPTED-SECRET");
  }
}

TEST_F(BinaryLogHookTest, PayloadIsCutToTheLoggingSize) {
  const std::string big(1000, 'q');
  MethodDesc zero = method_;
  // The bit makes the 0 below an explicit limit; without it the limit would come from the
  // logging-size flag, as in the first case.
  zero.optional_fields = MethodDesc::kClientLoggingBit;
  zero.client_logging = 0;
  struct Case {
    const char* name;
    const MethodDesc* md;
    const char* full;
    size_t kept;
  } cases[] = {
      {"default", &method_, "", 256},
      {"method limit 0", &zero, "", 0},
      {"full client requests", &zero, "client_request", 1000},
  };
  // The last case reuses the method with limit 0 and still keeps all 1000 bytes, because logSize
  // looks at the full-messages flag before it looks at the description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFlag full("rpc_log_full_messages", c.full);
    Call call;
    call.md = c.md;
    call.remote_addr = "10.1.2.3:443";
    std::optional<::RPC_LogEntry> e = Run(kClientRequestSent, call, big);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->payload(), big.substr(0, c.kept));
    // A limit of 0 leaves the field absent rather than present and empty.
    EXPECT_EQ(e->has_payload(), c.kept > 0);
    // Reports the length before the cut in all three cases, even where no payload is kept.
    EXPECT_EQ(e->bytes(), 1000);
  }
}

// A negative logging size keeps no payload bytes; it must not become a
// limit above every payload's length.
TEST_F(BinaryLogHookTest, NegativeLoggingSizeKeepsNoPayload) {
  struct Case {
    const char* flag;
    hookEvent event;
  } cases[] = {
      {"rpc_client_logging_size", kClientRequestSent},
      {"rpc_server_logging_size", kServerRequestReceived},
  };
  // The method sets no logging bits, so the limit comes from the flag: the client one for the
  // first event, the server one for the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    ScopedFlag size(c.flag, "-1");
    Call call;
    call.md = &method_;
    call.remote_addr = "10.1.2.3:443";
    std::optional<::RPC_LogEntry> e = Run(c.event, call, "secret payload");
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->has_payload());
    // The 14 characters of "secret payload" are still counted although none of them is kept.
    EXPECT_EQ(e->bytes(), 14);
  }
}

// Covers plain and mapped IPv4, IPv6, a missing port, and three addresses that cannot be recorded:
// a socket path, an empty string and a port that is no number.
TEST_F(BinaryLogHookTest, PeerFieldsAndErrors) {
  struct Case {
    std::string addr;
    std::optional<int64_t> ip;
    std::string ip46;
    std::optional<int32_t> port;
    int64_t errors;
  } cases[] = {
      {"10.1.2.3:443", 0x0302010A, std::string("\x0a\x01\x02\x03", 4), 443, 0},
      {"[::ffff:10.1.2.3]:80", 0x0302010A, std::string("\x0a\x01\x02\x03", 4),
       80, 0},
      {"[2001:db8::1]:80", std::nullopt,
       std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 80, 0},
      {"10.1.2.3", 0x0302010A, std::string("\x0a\x01\x02\x03", 4), 0, 0},
      {"/tmp/rpc.sock", std::nullopt, "", std::nullopt, 1},
      {"", std::nullopt, "", std::nullopt, 1},
      {"10.1.2.3:http", std::nullopt, "", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Call call;
    call.md = &method_;
    call.remote_addr = c.addr;
    call.id = 77;
    call.span.TraceID = 88;
    // The counter belongs to the whole process and keeps the errors of earlier cases, so only the
    // difference is compared.
    const int64_t errors = BinaryLogErrors().Get();
    std::optional<::RPC_LogEntry> e = Run(kClientRequestSent, call, "x");
    EXPECT_EQ(BinaryLogErrors().Get() - errors, c.errors);
    ASSERT_TRUE(e.has_value());  // logged, with or without the peer
    EXPECT_EQ(e->has_peer_ip(), c.ip.has_value());
    if (c.ip) {
      EXPECT_EQ(e->peer_ip(), *c.ip);
      // The low byte holds the first octet, 10, which pins the byte order independently of the
      // table's constants.
      EXPECT_EQ(e->peer_ip() & 0xFF, 10);
    }
    EXPECT_EQ(e->peer_ip46(), c.ip46);
    // An address without a port has the field set to 0, while a rejected address has no port field
    // at all.
    EXPECT_EQ(e->has_peer_port(), c.port.has_value());
    if (c.port) {
      EXPECT_EQ(e->peer_port(), *c.port);
    }
  }
}

// Sends three events through one queue and expects two records, since the hook reads its flags
// anew for each event.
TEST_F(BinaryLogHookTest, IdsTypesAndSwitches) {
  Records r;
  {
    logQueue q(r.fn());
    Call call;
    call.md = &method_;
    call.remote_addr = "10.1.2.3:443";
    call.id = 5;
    call.span.TraceID = 6;
    rpctrace::Payload p;
    // Goes first because it sets log_started; without it the response below would be dropped for
    // that reason and not test the type switch.
    internal::binaryLogHookTo(q, kClientRequestSent, call, p);
    {
      ScopedFlag types("rpc_binarylog_log_payload_types", "false");
      internal::binaryLogHookTo(q, kClientResponseReceived, call, p);
    }
    {
      ScopedFlag off("rpc_binarylog", "false");
      // The call is still marked as started here, so only the rpc_binarylog switch can keep this
      // event out of the log.
      internal::binaryLogHookTo(q, kClientResponseReceived, call, p);
    }
    q.Flush();
  }
  std::vector<::RPC_LogEntry> got = r.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload_type(), "RPC_Request");
  // The payload was left empty, so the field must be absent and not an empty string.
  EXPECT_FALSE(got[0].has_payload());
  EXPECT_FALSE(got[1].has_payload_type());
  // The pair is trace id first, then call id; distinct values reveal a swap.
  EXPECT_EQ(r.ids()[0], (std::pair<uint64_t, uint64_t>{6, 5}));
}

}  // namespace
}  // namespace qcm::net::rpc

#include "net/rpc/writerlist.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "context/context.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/rwwatcher.h"
#include "net/rpc/testpoints/testpoints.h"
#include "util/sync/signal.h"

namespace qcm::net::rpc {
namespace {

namespace rpc = ::qcm::net::rpc;

// Writes to one end of a socket pair; optionally announces that a write
// began and fails the packets equal to `fail_on`. With `now`, it also takes
// packets without waiting (as a socket does), else it leaves every packet
// to the list's writer task.
class SocketWriter : public PacketWriter {
 public:
  SocketWriter(int fd, bool now) : fd_(fd), now_(now) {}
  Status Write(std::string_view b) override {
    if (writing) writing->Close();
    if (!fail_on.empty() && b == fail_on) return Status::New("refused");
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::New(std::string("send: ") + std::strerror(errno));
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return OkStatus();
  }
  StatusOr<size_t> WriteNow(std::span<const std::string_view> parts) override {
    if (!now_) return size_t{0};
    if (writing) writing->Close();
    {
      std::lock_guard l(mu);
      now_calls.push_back(parts.size());
      now_threads.push_back(std::this_thread::get_id());
    }
    size_t take = 0;
    while (take < parts.size() && (fail_on.empty() || parts[take] != fail_on))
      ++take;
    if (take == 0) return Status::New("refused");
    return sendNow(fd_, parts.first(take));
  }
  void ShutdownWrite() override { ::shutdown(fd_, SHUT_WR); }
  std::shared_ptr<Signal> writing;
  std::string fail_on;
  std::mutex mu;
  std::vector<size_t> now_calls;  // packets per WriteNow
  std::vector<std::thread::id> now_threads;

 private:
  int fd_;
  bool now_;
};

WritePacket Packet(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  return WritePacket{owned, *owned};
}

// Every case runs twice: with a writer that takes packets at once (the
// waiting task writes) and with one that leaves them to the writer task.
class WriterList : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    write_fd_ = fds[0];
    read_fd_ = fds[1];
    writer_ = std::make_unique<SocketWriter>(write_fd_, GetParam());
  }
  void TearDown() override {
    ::shutdown(write_fd_, SHUT_RDWR);  // unblocks a writer still writing
    list_.reset();
    ::close(write_fd_);
    ::close(read_fd_);
  }

  // Reads exactly `n` bytes (fails the test on an early end).
  std::string ReadN(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(read_fd_, out.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ADD_FAILURE() << "read ended after " << got << " of " << n;
        out.resize(got);
        return out;
      }
      got += static_cast<size_t>(r);
    }
    return out;
  }

  // Reads until the writing side ends (fails the test on a read error).
  std::string ReadToEnd() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ADD_FAILURE() << std::strerror(errno);
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int write_fd_ = -1, read_fd_ = -1;
  std::unique_ptr<SocketWriter> writer_;
  std::unique_ptr<rpc::WriterList> list_ = std::make_unique<rpc::WriterList>();
};

// Larger than a socket pair's buffer, so its write blocks until read.
constexpr size_t kBig = 8 << 20;

TEST_P(WriterList, PacketsWrittenWholeInQueueOrder) {
  const std::string a(kBig, 'a'), b(kBig, 'b');
  const context::Context ctx;
  list_->EnqueueWrite(writer_.get(), Packet(""));  // writes nothing
  auto ta = list_->write(ctx, writer_.get(), Packet(a), nullptr, false);
  auto tb = list_->write(ctx, writer_.get(), Packet(b), nullptr, false);
  ASSERT_TRUE(ta.ok() && tb.ok());
  std::string got;
  std::thread reader([&] { got = ReadN(2 * kBig); });
  EXPECT_TRUE(list_->wait(ctx, *ta, nullptr).ok());
  EXPECT_TRUE(list_->wait(ctx, *tb, nullptr).ok());
  reader.join();
  EXPECT_TRUE(got == a + b) << "the packets were interleaved or reordered";
  EXPECT_TRUE(list_->Write(ctx, writer_.get(), Packet(""), nullptr).ok());
}

// A packet's shared tail follows its own bytes on the wire, and its
// trailer (its own bytes after the tail, a signature say) follows the tail,
// whether the socket takes them at once or the writer task resumes them
// part way.
TEST_P(WriterList, SharedTailFollowsEachPacketsOwnBytes) {
  auto tail = std::make_shared<const std::string>(kBig, 't');
  auto packet = [&](const std::string& head, const std::string& trailer) {
    auto own = std::make_shared<const std::string>(head + trailer);
    const std::string_view v = *own;
    return WritePacket{own, v.substr(0, head.size()), tail, *tail,
                       v.substr(head.size())};
  };
  const context::Context ctx;
  auto ta = list_->write(ctx, writer_.get(), packet("first", "-signed"),
                         nullptr, false);
  auto tb = list_->write(ctx, writer_.get(), packet("second", ""), nullptr,
                         false);
  ASSERT_TRUE(ta.ok() && tb.ok());
  std::string got;
  std::thread reader([&] { got = ReadN(2 * kBig + 18); });
  EXPECT_TRUE(list_->wait(ctx, *ta, nullptr).ok());
  EXPECT_TRUE(list_->wait(ctx, *tb, nullptr).ok());
  reader.join();
  EXPECT_TRUE(got == "first" + *tail + "-signed" + "second" + *tail)
      << "a tail or trailer was cut, moved or written twice";
}

// When the system refuses the writer task, the write waiting for it fails
// with that refusal, the connection's writing ends (its peer sees the end,
// not a packet cut short for good) and later writes fail the same way.
TEST_P(WriterList, RefusedWriterTaskFailsTheWritesAndEndsTheWriting) {
  testpoints::TaskStart().FailNext(1);
  const Status st = list_->Write(context::Background(), writer_.get(),
                                 Packet(std::string(kBig, 'a')), nullptr);
  testpoints::TaskStart().FailNext(0);
  EXPECT_EQ(st.Text(),
            "RPC::UNREACHABLE: rpc: cannot start a task: Resource temporarily "
            "unavailable");
  EXPECT_LT(ReadToEnd().size(), kBig);
  const Status late = list_->Write(context::Background(), writer_.get(),
                                   Packet("late"), nullptr);
  EXPECT_EQ(late.Text(), st.Text());
}

// A packet whose time limit or context ends while it waits behind a packet
// the reader has not taken is never written; later packets still are.
TEST_P(WriterList, TimeoutBeforeStartSkipsPacket) {
  struct Row {
    const char* name;
    bool by_context;     // the context ends instead of the time-out signal
    bool ended_at_call;  // already ended when the write is asked for
  };
  const Row rows[] = {
      {"time-out signal while queued", false, false},
      {"context end while queued", true, false},
      {"time-out signal already closed", false, true},
      {"context already done", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string head(kBig, 'h');
    list_->EnqueueWrite(writer_.get(), Packet(head));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto timeout = std::make_shared<Signal>();
    auto end = [&, cancel = cancel] {
      if (r.by_context) {
        cancel();
      } else {
        timeout->Close();
      }
    };
    Status st;
    if (r.ended_at_call) {
      end();
      st = list_->Write(ctx, writer_.get(), Packet("skipped"), timeout);
    } else {
      auto t =
          list_->write(ctx, writer_.get(), Packet("skipped"), timeout, false);
      ASSERT_TRUE(t.ok());
      end();
      st = list_->wait(ctx, *t, timeout);
    }
    EXPECT_TRUE(st.Is(ErrTimeoutWaitingToWrite())) << st.Text();
    EXPECT_EQ(st.Text(), "timeout waiting to write");
    std::string got;
    std::thread reader([&] { got = ReadN(kBig + 5); });
    EXPECT_TRUE(list_
                    ->Write(context::Background(), writer_.get(),
                            Packet("after"), nullptr)
                    .ok());
    reader.join();
    EXPECT_TRUE(got == head + "after");
    cancel();
  }
}

// The reader stalls while a large packet is on the socket: the waiter gives
// up with "timeout while writing" and drops its bytes, while the writer task
// still reads them from the shared storage until the reader drains.
TEST_P(WriterList, StalledReaderTimesOutWhileWriting) {
  writer_->writing = std::make_shared<Signal>();
  std::string expect(kBig, '\0');
  for (size_t i = 0; i < expect.size(); ++i)
    expect[i] = static_cast<char>(i * 7);
  WritePacket pkt = Packet(expect);
  auto timeout = std::make_shared<Signal>();
  Status st;
  std::thread waiter([&] {
    st = list_->Write(context::Background(), writer_.get(), std::move(pkt),
                      timeout);
  });
  writer_->writing->Wait();
  timeout->Close();
  waiter.join();
  EXPECT_TRUE(st.Is(ErrTimeoutWhileWriting()));
  EXPECT_EQ(st.Text(), "timeout while writing");
  // Only the writer task holds the bytes now (the caller's copy moved into
  // the ticket, which the waiter cleared).
  list_->EnqueueWrite(writer_.get(), Packet("next"));
  std::string got = ReadN(kBig + 4);
  EXPECT_TRUE(got == expect + "next");
}

TEST_P(WriterList, WriteErrorGoesToItsOwnWaiterOnly) {
  writer_->fail_on = "bad";
  const context::Context ctx;
  Status bad = list_->Write(ctx, writer_.get(), Packet("bad"), nullptr);
  EXPECT_EQ(bad.Text(), "refused");
  EXPECT_TRUE(list_->Write(ctx, writer_.get(), Packet("good"), nullptr).ok());
  EXPECT_EQ(ReadN(4), "good");
}

// Framed packets from many tasks, some waiting and some enqueue-only: the
// reader sees every frame whole, and each task's frames in its own order.
TEST_P(WriterList, ManyWritersFramesArriveWhole) {
  constexpr int kThreads = 8, kPerThread = 200;
  auto frame = [](int thread, int seq) {
    const size_t body =
        1 + static_cast<size_t>((thread * 131 + seq * 17) % 3000);
    std::string f(8 + body, static_cast<char>('A' + thread));
    const uint32_t len = static_cast<uint32_t>(body);
    std::memcpy(f.data(), &len, 4);
    const uint16_t t16 = static_cast<uint16_t>(thread),
                   s16 = static_cast<uint16_t>(seq);
    std::memcpy(f.data() + 4, &t16, 2);
    std::memcpy(f.data() + 6, &s16, 2);
    return f;
  };
  std::thread reader([&] {
    int next[kThreads] = {};
    for (int n = 0; n < kThreads * kPerThread; ++n) {
      std::string h = ReadN(8);
      if (h.size() != 8) return;
      uint32_t len;
      uint16_t t, s;
      std::memcpy(&len, h.data(), 4);
      std::memcpy(&t, h.data() + 4, 2);
      std::memcpy(&s, h.data() + 6, 2);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(s, next[t]) << "thread " << t;
      next[t] = s + 1;
      std::string body = ReadN(len);
      EXPECT_TRUE(h + body == frame(t, s)) << "frame " << t << "/" << s;
    }
  });
  std::vector<std::thread> ths;
  for (int t = 0; t < kThreads; ++t) {
    ths.emplace_back([&, t] {
      for (int s = 0; s < kPerThread; ++s) {
        if (t % 2 == 0) {
          list_->EnqueueWrite(writer_.get(), Packet(frame(t, s)));
        } else {
          EXPECT_TRUE(list_
                          ->Write(context::Background(), writer_.get(),
                                  Packet(frame(t, s)), nullptr)
                          .ok());
        }
      }
    });
  }
  for (auto& th : ths) th.join();
  reader.join();
}

// Close writes what was queued before it and then keeps every later packet
// off the socket: a write fails with the closed error, an enqueue-only one
// is dropped.
TEST_P(WriterList, NothingIsWrittenAfterClose) {
  list_->EnqueueWrite(writer_.get(), Packet("queued"));
  list_->Close();
  const Status late = list_->Write(context::Background(), writer_.get(),
                                   Packet("late"), nullptr);
  EXPECT_TRUE(late.Is(ErrWriterClosed())) << late.Text();
  EXPECT_EQ(late.Text(), "use of closed network connection");
  list_->EnqueueWrite(writer_.get(), Packet("late"));
  ::shutdown(write_fd_, SHUT_WR);
  EXPECT_EQ(ReadToEnd(), "queued");
}

// An idle list's packet is written by the task that waits for it, and what
// queued up before that task came to wait goes out in the same write.
class WriterListNow : public WriterList {};

TEST_P(WriterListNow, WaitingTaskWritesQueuedPacketsAtOnce) {
  const context::Context ctx;
  auto ta = list_->write(ctx, writer_.get(), Packet("a"), nullptr, false);
  auto tb = list_->write(ctx, writer_.get(), Packet("bb"), nullptr, false);
  list_->EnqueueWrite(writer_.get(), Packet(""));
  ASSERT_TRUE(ta.ok() && tb.ok());
  EXPECT_TRUE(list_->wait(ctx, *tb, nullptr).ok());
  EXPECT_TRUE(list_->wait(ctx, *ta, nullptr).ok());
  EXPECT_TRUE(list_->Write(ctx, writer_.get(), Packet("ccc"), nullptr).ok());
  EXPECT_EQ(ReadN(6), "abbccc");
  std::lock_guard l(writer_->mu);
  EXPECT_EQ(writer_->now_calls, (std::vector<size_t>{2, 1}));
  for (std::thread::id id : writer_->now_threads)
    EXPECT_EQ(id, std::this_thread::get_id());
}

// The socket takes only part of a batch's first packet: the packet behind
// it has not started, so its waiter giving up skips it.
TEST_P(WriterListNow, PacketLeftByAFullSocketIsSkippedOnTimeout) {
  writer_->writing = std::make_shared<Signal>();
  const std::string a(kBig, 'a');
  const context::Context ctx;
  auto timeout = std::make_shared<Signal>();
  auto ta = list_->write(ctx, writer_.get(), Packet(a), nullptr, false);
  auto tb = list_->write(ctx, writer_.get(), Packet("b"), timeout, false);
  ASSERT_TRUE(ta.ok() && tb.ok());
  std::thread closer([&] {
    writer_->writing->Wait();
    timeout->Close();
  });
  const Status st = list_->wait(ctx, *tb, timeout);
  closer.join();
  EXPECT_EQ(st.Text(), "timeout waiting to write");
  std::string got;
  std::thread reader([&] { got = ReadN(kBig + 5); });
  EXPECT_TRUE(list_->wait(ctx, *ta, nullptr).ok());
  EXPECT_TRUE(list_->Write(ctx, writer_.get(), Packet("after"), nullptr).ok());
  reader.join();
  EXPECT_TRUE(got == a + "after") << "the skipped packet was written";
}

// A write error ends the first packet of a batch only; the packets behind
// it are still written.
TEST_P(WriterList, ErrorInABatchEndsItsFirstPacketOnly) {
  writer_->fail_on = "bad";
  const context::Context ctx;
  auto ta = list_->write(ctx, writer_.get(), Packet("bad"), nullptr, false);
  auto tb = list_->write(ctx, writer_.get(), Packet("good"), nullptr, false);
  ASSERT_TRUE(ta.ok() && tb.ok());
  EXPECT_EQ(list_->wait(ctx, *ta, nullptr).Text(), "refused");
  EXPECT_TRUE(list_->wait(ctx, *tb, nullptr).ok());
  EXPECT_EQ(ReadN(4), "good");
}

// A socket writer shut down for writing ends the write under way at once,
// though the peer never reads, and fails every later write, so that a
// connection whose reader has ended joins its writer whatever the peer
// does.
TEST(SocketWriterShutdown, EndsTheWriteUnderWayAndLaterOnes) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<PacketWriter>(int fd)> make;
  } cases[] = {
      {"FdWriter", [](int fd) { return std::make_unique<FdWriter>(fd); }},
      {"connReadWriteWatcher",
       [](int fd) {
         return std::make_unique<connReadWriteWatcher>(::dup(fd), "l", "r");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::unique_ptr<PacketWriter> w = c.make(fds[0]);
    rpc::WriterList list;
    Status big;
    Signal written;
    std::thread writer([&] {
      big = list.Write(context::Background(), w.get(),
                       Packet(std::string(kBig, 'a')), nullptr);
      written.Close();
    });
    // Under way: the peer holds what the socket took, and reads nothing.
    int queued = 0;
    while (::ioctl(fds[1], FIONREAD, &queued) == 0 && queued == 0)
      std::this_thread::yield();
    w->ShutdownWrite();
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!written.Closed() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!written.Closed()) {
      ADD_FAILURE() << "the write under way went on";
      ::shutdown(fds[1], SHUT_RDWR);
    }
    writer.join();
    EXPECT_FALSE(big.ok());
    EXPECT_FALSE(
        list.Write(context::Background(), w.get(), Packet("late"), nullptr)
            .ok());
    list.Close();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterList, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WritesNow" : "TaskOnly";
                         });
INSTANTIATE_TEST_SUITE_P(Writers, WriterListNow, ::testing::Values(true));

}  // namespace
}  // namespace qcm::net::rpc

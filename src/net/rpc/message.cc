#include "net/rpc/message.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log/log.h"
#include "net/proto2/protodeps/protodeps.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

namespace log = ::qcm::base::log;

Buffer Buffer::New(size_t capacity, size_t n) {
  Buffer b;
  b.storage = std::make_shared_for_overwrite<char[]>(capacity);
  b.cap = capacity;
  b.len = n;
  return b;
}

int BufferClassFor(size_t n) {
  if (n <= kMinBufferClass) return 0;
  if (n > kMaxBufferClass) return -1;
  // The class of n is the exponent of the next power of two, less 10.
  return static_cast<int>(std::bit_width(n - 1)) - 10;
}

int BufferClassOf(size_t capacity) {
  // (Not std::has_single_bit: without a popcount instruction it is a
  // library call on the free path.)
  if (capacity < kMinBufferClass || capacity > kMaxBufferClass ||
      (capacity & (capacity - 1)) != 0) {
    return -1;
  }
  return std::countr_zero(capacity) - 10;
}

namespace {

// Where a view points inside `b`, the capacity left from its start (as a
// slice of the buffer would have); -1 when it is not inside.
int64_t CapacityWithin(std::string_view v, const Buffer& b) {
  if (b.absent() || v.data() == nullptr) return -1;
  const char* start = b.data();
  const char* end = start + b.cap;
  if (v.data() < start || v.data() > end) return -1;
  return end - v.data();
}

void PrintBytes(std::string& out, std::string_view name, const char* data, size_t len,
                size_t cap, bool absent) {
  out += name;
  if (absent) {
    out += "(nil)";
  } else if (cap == 0) {
    out += "(0,0,0)";
  } else {
    out += fmt::Sprintf("(%#x,%d,%d)", reinterpret_cast<uintptr_t>(data), len, cap);
  }
}

void PrintView(std::string& out, std::string_view name, std::string_view v, const message& m) {
  int64_t cap = CapacityWithin(v, m.buf);
  if (cap < 0) cap = CapacityWithin(v, m.zbuf);
  if (cap < 0) cap = static_cast<int64_t>(v.size());
  PrintBytes(out, name, v.data(), v.size(), static_cast<size_t>(cap), v.data() == nullptr);
}

// The payload record with its field names. The payload bytes are the
// application's data (they may hold credentials) and log lines show only
// their count.
std::string PayloadText(const rpctrace::Payload& p) {
  return fmt::Sprintf("{Pay:(%d bytes) PayLen:%d WirePayLen:%d WireLen:%d}", p.Pay.size(),
                      p.PayLen, p.WirePayLen, p.WireLen);
}

}  // namespace

std::string message::String() const {
  std::string out = fmt::Sprintf("message(%#x){", reinterpret_cast<uintptr_t>(this));
  PrintBytes(out, "buf", buf.data(), buf.len, buf.cap, buf.absent());
  PrintBytes(out, ",zbuf", zbuf.data(), zbuf.len, zbuf.cap, zbuf.absent());
  PrintView(out, ",hdr", hdr, *this);
  PrintView(out, ",pay", pay, *this);
  PrintView(out, ",tok", delegation_token, *this);
  out += fmt::Sprintf(",checksum=%t,signed=%t,encrypted=%t,wireSecurityLevel=%s,boosted=%t,hd=%s}",
                      checksum, is_signed, encrypted,
                      ::qcm::net::proto2::protodeps::EnumText(wire_security_level), privacy_boosted,
                      PayloadText(hd));
  return out;
}

bool BufferPool::popClass(int cls, Buffer& b) {
  if (!bufs_[cls].pop(b)) return false;
  if (b.cap >= BufferClassCapacity(cls)) return true;
  log::V(1).Infof("BUG: found buf size %d in buffer cache for size %d", b.cap,
                  BufferClassCapacity(cls));
  b = Buffer{};
  return false;
}

Buffer BufferPool::bufalloc(size_t n) {
  const int cls = BufferClassFor(n);
  const size_t cap = BufferCapacityFor(n);
  if (cls < 0) return Buffer::New(cap, n);
  Buffer b;
  if (popClass(cls, b)) {
    b.len = n;
    log::V(3).Infof("bufalloc(%d): reuse %d", n, cap);
    return b;
  }
  log::V(3).Infof("bufalloc(%d): new %d", n, cap);
  return Buffer::New(cap, n);
}

void BufferPool::buffree(Buffer& b) {
  if (b.absent()) return;
  const int cls = BufferClassOf(b.cap);
  // A buffer someone else still holds (a writer that outlived a timed-out
  // write) must not be handed out again; it is freed by its last holder.
  // Neither may a charged one: its charge would stay with it in the ring.
  if (cls >= 0 && !b.charged && b.storage.use_count() == 1) bufs_[cls].push(b);
  b = Buffer{};
}

MessagePtr BufferPool::msgalloc(size_t n) { return record(bufalloc(n)); }

MessagePtr BufferPool::msgallocForRead(size_t n, size_t first) {
  const int cls = BufferClassFor(n);
  Buffer b;
  if (n > first && cls >= 0 && popClass(cls, b)) {
    b.len = 0;
    return record(std::move(b));
  }
  MessagePtr m = msgalloc(std::min(n, first));
  m->buf.resize(0);
  return m;
}

MessagePtr BufferPool::record(Buffer b) {
  MessagePtr m;
  if (!msgs_.pop(m)) m = std::make_unique<message>();
  m->buf = std::move(b);
  if (auto v = log::V(3)) v.Infof("msgalloc(%d) = %s", m->buf.len, m->String());
  return m;
}

void BufferPool::msgfree(MessagePtr& m) {
  if (m == nullptr) return;
  if (auto v = log::V(3)) v.Infof("msgfree(%s)", m->String());
  buffree(m->buf);
  buffree(m->zbuf);
  *m = message{};
  msgs_.push(m);
  m.reset();
}

void BufferPool::bufrealloc(message& m, size_t n) {
  const size_t len = m.buf.len;
  // Shrinking below the bytes in use would lose them; the new buffer
  // always has room for the old contents.
  Buffer nb = bufalloc(std::max(n, len));
  if (len > 0) std::memcpy(nb.data(), m.buf.data(), len);
  nb.len = len;
  Buffer old = std::move(m.buf);
  m.buf = std::move(nb);
  buffree(old);
}

void BufferPool::bleed() {
  for (bufRing& r : bufs_) r.bleed();
  msgs_.bleed();
}

BufferPool& Pool() {
  static ::qcm::util::nodestructor::NoDestructor<BufferPool> pool;
  return *pool;
}

Buffer bufalloc(size_t n) { return Pool().bufalloc(n); }
void buffree(Buffer& b) { Pool().buffree(b); }
MessagePtr msgalloc(size_t n) { return Pool().msgalloc(n); }
void msgfree(MessagePtr& m) { Pool().msgfree(m); }
void bufrealloc(message& m, size_t n) { Pool().bufrealloc(m, n); }
void bleed() { Pool().bleed(); }

namespace internal {

void InitBufferClasses() { Pool(); }

namespace {

// The task that bleeds the process-wide pools once a second. It is never
// stopped: the object that owns it lives until the process ends.
class Bleeder {
 public:
  Bleeder()
      : task_([this](std::stop_token stop) {
          std::unique_lock<std::mutex> l(mu_);
          while (!cv_.wait_for(l, stop, std::chrono::seconds(1), [] { return false; })) {
            if (stop.stop_requested()) return;
            l.unlock();
            bleed();
            l.lock();
          }
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread task_;
};

}  // namespace

void StartBleeder() { static ::qcm::util::nodestructor::NoDestructor<Bleeder> bleeder; }

}  // namespace internal

}  // namespace qcm::net::rpc

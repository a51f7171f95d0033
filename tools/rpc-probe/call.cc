// rpc-probe call ADDR [--method=M] [--size=N] [--count=N] [--format=F]
//   [--deadline=D] [--cancel-after=D] [--text=T]: makes N Echo
//   calls (method M of the Echo test service, default "Echo") of a
//   payload of N bytes in payload format F, each with deadline D and
//   cancelled after D when given ("1.5s", "200ms"), carrying the private
//   text T. Prints "ok N/N p50=Xus", or "code C: MESSAGE" for the first
//   failed call. --stats-page=FILE and --client-page=FILE write the
//   statistics pages "/vonnerz" and "/vonnerz/client" as rendered after the
//   calls. Exit status 0 all ok, 1 a call failed, 2 usage.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "absl/time/time.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/httpbase/httpbase.h"
#include "net/rpc/builtinhooks.h"
#include "net/rpc/client.h"
#include "net/rpc/flags.h"
#include "net/rpc/testchannel/testchannel.h"
#include "net/rpc/testecho/testecho.h"
#include "util/task/status/coded_status.h"
#include "util/time/timer/timer.h"

namespace {

using namespace ::qcm::net::rpc;
namespace st = ::qcm::util::task::status;

// Returns the exit status for bad usage, so a caller can write `return usage();`. The text goes to
// stderr, which keeps stdout for result lines.
int usage() {
  std::fprintf(stderr,
               "usage: rpc-probe call ADDR [--method=M] [--size=N] [--count=N] "
               "[--format=F] [--deadline=D] [--cancel-after=D] [--text=T] "
               "[--stats-page=FILE] [--client-page=FILE]\n");
  return 2;
}

using rpcprobe::parseInt;

// Accepts durations above zero and up to 24 hours: "1.5s" gives 1,500,000,000 ns. Zero is refused
// because runCall uses a zero duration to mean that the option was not given. The upper bound also
// turns away "inf", which absl parses successfully. `*out` is written only on success.
bool parseDur(std::string_view s, std::chrono::nanoseconds* out) {
  absl::Duration d;
  if (!absl::ParseDuration(std::string(s), &d) || d <= absl::ZeroDuration() || d > absl::Hours(24)) {
    return false;
  }
  *out = absl::ToChronoNanoseconds(d);
  return true;
}

// Carries the --format number into a call: `before` stores it in the Call's request_format, and
// `after` has nothing to undo.
class formatOption final : public CallOption {
 public:
  explicit formatOption(int f) : f_(f) {}
  void after(Call&) override {}
  ::qcm::Status before(Call& c) override {
    c.request_format = f_;
    return ::qcm::OkStatus();
  }

 private:
  int f_;
};

}  // namespace

int runCall(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string method = "Echo", text, statsPage, clientPage;
  int64_t size = 0, count = 1, format = 0;
  std::chrono::nanoseconds deadline{0}, cancelAfter{0};
  // Options start at index 3, after the subcommand and ADDR. A repeated option overwrites the
  // earlier value, and anything unrecognised ends in usage.
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string_view* v) {
      return rpcprobe::optionValue(a, name, v);
    };
    std::string_view v;
    if (value("--method=", &v)) {
      method = v;
    } else if (value("--size=", &v)) {
      // The upper bound is 64 << 20 = 67,108,864 bytes, inclusive.
      if (!parseInt(v, 0, 64 << 20, &size)) return usage();
    } else if (value("--count=", &v)) {
      if (!parseInt(v, 1, 1000000, &count)) return usage();
    } else if (value("--format=", &v)) {
      if (!parseInt(v, 0, 4, &format)) return usage();
    } else if (value("--deadline=", &v)) {
      if (!parseDur(v, &deadline)) return usage();
    } else if (value("--cancel-after=", &v)) {
      if (!parseDur(v, &cancelAfter)) return usage();
    } else if (value("--stats-page=", &v)) {
      statsPage = v;
    } else if (value("--client-page=", &v)) {
      clientPage = v;
    } else if (value("--text=", &v)) {
      text = v;
    } else {
      return usage();
    }
  }
  // Registration sets the description's security states.
  testecho::RegisterEcho();
  auto channel = testchannel::ChannelTo(argv[2]);
  if (!channel.ok()) {
    // A channel that cannot be made is reported in the same shape as a failed call, with a fixed
    // code 2 instead of one read from the status.
    std::printf("code 2: %s\n", channel.status().Text().c_str());
    return 1;
  }
  std::shared_ptr<ClientConn> cc = *std::move(channel);
  Client client;
  client.ClientInit(cc, &testecho::EchoService());

  ::rpc::testecho::EchoRequest req;
  // Built once and shared by all the calls, so filling the payload is not part of any measured
  // time.
  req.set_payload(std::string(static_cast<size_t>(size), 'x'));
  req.set_text(text);
  std::vector<double> micros;
  int rc = 0;
  for (int64_t i = 0; i < count; ++i) {
    ::qcm::context::Context ctx;
    // Collects the cancel functions of this call's contexts so that they run once the call has
    // returned, whatever its result.
    std::vector<::qcm::context::CancelFunc> cancels;
    if (deadline.count() > 0) {
      auto [c, cancel] = ::qcm::context::WithTimeout(ctx, deadline);
      ctx = c;
      cancels.push_back(cancel);
    }
    // Declared outside the `if` so that the timer object lives until the call has returned.
    std::unique_ptr<::qcm::util::time::timer::Timer> canceller;
    if (cancelAfter.count() > 0) {
      // Derived from the deadline's context when there is one, so with both options set whichever
      // expires first ends the call.
      auto [c, cancel] = ::qcm::context::WithCancel(ctx);
      ctx = c;
      cancels.push_back(cancel);
      canceller = ::qcm::util::time::timer::Timer::AfterFunc(cancelAfter, cancel);
    }
    ::rpc::testecho::EchoResponse reply;
    ClientCallDesc d;
    d.ServiceDesc = &testecho::EchoService();
    d.MethodName = "/Echo." + method;
    d.Request = &req;
    d.Reply = &reply;
    d.CallOptions = {std::make_shared<formatOption>(static_cast<int>(format))};
    const auto start = std::chrono::steady_clock::now();
    auto [call, err] = client.InternalCall(ctx, d);
    // Recorded before the error check, so a failed call adds a sample too. The samples are read
    // only when rc is 0, and then there are exactly `count` of them.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
    // If the timer has already fired, the loop below calls the same cancel function a second time.
    if (canceller != nullptr) canceller->Stop();
    for (auto& c : cancels) c();
    if (!err.ok()) {
      const ::qcm::Status s = st::FromError(err).first;
      std::printf("code %lld: %s\n", static_cast<long long>(internal::codeOf(s)),
                  internal::msgOf(s).c_str());
      rc = 1;
      // The remaining calls are skipped, but the requested pages are still written below.
      break;
    }
  }
  if (rc == 0) {
    std::sort(micros.begin(), micros.end());
    // Reaching this means that every call succeeded, so `count` serves for both numbers. The
    // median is the upper one: 4 samples give index 2, the third smallest. As count is at least 1,
    // the index is always valid.
    std::printf("ok %lld/%lld p50=%.0fus\n", static_cast<long long>(count),
                static_cast<long long>(count), micros[micros.size() / 2]);
  }
  // The statistics pages, rendered in process.
  for (const auto& [file, path] : {std::pair{statsPage, "/vonnerz"},
                                   std::pair{clientPage, "/vonnerz/client"}}) {
    if (file.empty()) continue;
    ::qcm::net::httpbase::ResponseWriter w;
    ::qcm::net::httpbase::HttpRequest r;
    r.Path = path;
    r.URL = path;
    // `path` is a char pointer; the std::string makes this compare text, not addresses.
    if (std::string(path) == "/vonnerz") {
      ServeVonnerz(w, r);
    } else {
      ServeServices(w, r);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << w.body();
    // A file that could not be opened shows up here as well. The exit status becomes 1 even if all
    // calls succeeded, and the loop goes on to the other page.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      rc = 1;
    }
  }
  std::fflush(stdout);
  // Closed only after the pages are rendered; its status does not affect the exit status.
  cc->Close().IgnoreError();
  return rc;
}

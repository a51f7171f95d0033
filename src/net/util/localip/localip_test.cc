/*
 * Checks address lookup in three layers. The hosts-file parser and the interface filter are tested
 * as plain functions over tables. The cached lookup is then driven through a fixture that replaces
 * the clock, hosts path, host name and interface listing, all of which are process-wide and so
 * must be put back after each test. A last test runs the lookup with the defaults on the real
 * machine.
 */
#include "net/util/localip/localip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "util/testutil/subprocess.h"

namespace qcm::net::util::localip {
namespace {

namespace netif = ::qcm::platform::netif;
using ::qcm::util::time::clock::FakeClock;
using ::qcm::util::time::clock::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Builds the 16-byte IPv4-mapped form, ten zero bytes and two 0xff bytes before the address, which
// is how hosts-file results come back even for IPv4.
IP Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(HostsFileAddressesTest, Lines) {
  struct Case {
    const char* name;
    std::string data;
    IPList want;
  };
  const Case cases[] = {
      {"name after address",
       "10.1.2.3 myhost myhost.example\n",
       {Mapped(10, 1, 2, 3)}},
      {"alias position", "10.1.2.3\tother  myhost\n", {Mapped(10, 1, 2, 3)}},
      {"loopback v4", "127.0.1.1 myhost\n", {}},
      {"loopback v6", "::1 myhost\n", {}},
      {"case differs", "10.1.2.3 MyHost\n", {}},
      {"prefix only", "10.1.2.3 myhost.example myhos\n", {}},
      {"address commented", "# 10.1.2.3 myhost\n", {}},
      {"name commented", "10.1.2.3 other #myhost\n", {}},
      {"name is first field", "myhost 10.1.2.3\n", {}},
      {"bad address", "10.1.2 myhost\n", {}},
      {"ipv6",
       "2001:db8::5 myhost\n",
       {*::qcm::net::base::ipaddress::ParseIP("2001:db8::5")}},
      {"several lines in order, duplicates kept",
       "10.0.0.2 myhost\n127.0.0.1 localhost\n10.0.0.1 x myhost # c\n10.0.0.2 "
       "myhost",
       {Mapped(10, 0, 0, 2), Mapped(10, 0, 0, 1), Mapped(10, 0, 0, 2)}},
      {"crlf", "10.1.2.3 myhost\r\n", {Mapped(10, 1, 2, 3)}},
      {"overlong line ends reading",
       "10.0.0.1 myhost\n" + std::string(kMaxHostsLine + 1, 'x') +
           "\n10.0.0.2 myhost\n",
       {Mapped(10, 0, 0, 1)}},
      {"longest line still read",
       std::string(kMaxHostsLine - 16, ' ') + "10.0.0.3 myhost\n",
       {Mapped(10, 0, 0, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostsFileAddresses(c.data, "myhost"), c.want);
  }
}

TEST(InterfaceIPv4sTest, KeepsMaskedGlobalUnicastIPv4In4Bytes) {
  const std::vector<netif::InterfaceAddress> addrs = {
      {"lo", {127, 0, 0, 1}, {255, 0, 0, 0}},
      {"eth0", {10, 2, 3, 4}, {255, 255, 0, 0}},
      {"eth0", *::qcm::net::base::ipaddress::ParseIP("2001:db8::7"),
       std::vector<uint8_t>(16, 0xff)},
      {"eth1", {169, 254, 0, 9}, {255, 255, 0, 0}},
      {"tun0", {192, 168, 7, 7}, {}},  // no mask
      {"eth2", Mapped(172, 16, 0, 1), std::vector<uint8_t>(16, 0xff)},
      {"eth3", {192, 168, 1, 1}, {255, 255, 255, 0}},
  };
  EXPECT_THAT(
      InterfaceIPv4s(addrs),
      ElementsAre(IP{10, 2, 3, 4}, IP{172, 16, 0, 1}, IP{192, 168, 1, 1}));
}

// Drives the cache through its seams: a hosts file in a temporary directory,
// a fixed host name, counted interface listings and a fake clock.
class LocalIPsTest : public ::testing::Test {
 protected:
  // No hosts file is created here, so a test that does not call WriteHosts runs against a missing
  // one. The cache is reset last, so that no list resolved through earlier seams is served to the
  // test.
  void SetUp() override {
    dir_ = ::qcm::util::testutil::MakeTempDir();
    hosts_ = dir_ + "/hosts";
    internal::SetClockForTest(&clock_);
    internal::SetHostsPathForTest(hosts_);
    internal::SetHostnameForTest(
        [] { return StatusOr<std::string>("myhost"); });
    // Captures the fixture and reads interfaces_ at call time, so a test may fill it after SetUp.
    internal::SetInterfacesForTest([this] {
      ++listings_;
      return StatusOr<std::vector<netif::InterfaceAddress>>(interfaces_);
    });
    internal::ResetCacheForTest();
  }
  // The seams hold pointers to clock_ and to the fixture itself, so they must be restored before
  // the fixture is destroyed. The cache reset keeps this test's addresses from reaching the next
  // one.
  void TearDown() override {
    internal::SetClockForTest(nullptr);
    internal::SetHostsPathForTest("");
    internal::SetHostnameForTest(nullptr);
    internal::SetInterfacesForTest(nullptr);
    internal::ResetCacheForTest();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the caller resolves.
  void WriteHosts(const std::string& text) { std::ofstream(hosts_) << text; }

  FakeClock clock_{Time{} + std::chrono::hours(1000)};
  std::string dir_;
  std::string hosts_;
  std::vector<netif::InterfaceAddress> interfaces_;
  // Counts interface listings, which shows whether a lookup reached the fallback.
  int listings_ = 0;
};

TEST_F(LocalIPsTest, HostsFileWinsAndInterfacesAreNotListed) {
  WriteHosts("10.1.2.3 myhost\n");
  // A usable interface is on offer, so the result shows precedence and not just the lack of
  // another source.
  interfaces_ = {{"eth0", {10, 9, 9, 9}, {255, 0, 0, 0}}};
  EXPECT_THAT(*LocalIPs(), ElementsAre(Mapped(10, 1, 2, 3)));
  EXPECT_EQ(LocalIP(), Mapped(10, 1, 2, 3));
  EXPECT_EQ(listings_, 0);
}

TEST_F(LocalIPsTest, FallsBackToInterfacesWhenHostsFileLacksHost) {
  // The host's own name has only a loopback address and the usable address belongs to another
  // name, so the file yields nothing for this host.
  WriteHosts("127.0.1.1 myhost\n10.1.2.3 otherhost\n");
  interfaces_ = {{"lo", {127, 0, 0, 1}, {255, 0, 0, 0}},
                 {"eth0", {10, 9, 9, 9}, {255, 0, 0, 0}}};
  EXPECT_THAT(*LocalIPs(), ElementsAre(IP{10, 9, 9, 9}));
  EXPECT_EQ(listings_, 1);
}

TEST_F(LocalIPsTest, EmptyResultIsNotCached) {
  WriteHosts("");
  // Neither address passes the interface filter: one is loopback, the other IPv6.
  interfaces_ = {{"lo", {127, 0, 0, 1}, {255, 0, 0, 0}},
                 {"eth0", *::qcm::net::base::ipaddress::ParseIP("2001:db8::7"),
                  std::vector<uint8_t>(16, 0xff)}};
  EXPECT_THAT(*LocalIPs(), IsEmpty());
  EXPECT_EQ(LocalIP(), std::nullopt);
  EXPECT_EQ(listings_, 2);  // the second call resolved again
}

TEST_F(LocalIPsTest, CachedForFiveMinutesThenReadAgain) {
  WriteHosts("10.0.0.1 myhost\n");
  // Holding the first list also keeps its memory in use, so the pointer comparison below cannot
  // match a new list placed at the same address.
  std::shared_ptr<const IPList> first = LocalIPs();
  WriteHosts("10.0.0.2 myhost\n");
  clock_.Advance(kCacheLifetime);  // not yet after the expiry
  EXPECT_EQ(LocalIPs(), first);    // the very same list
  // Expiry is strict: at exactly five minutes the old list is still served although the file has
  // changed, and one nanosecond later the file is read again.
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_THAT(*LocalIPs(), ElementsAre(Mapped(10, 0, 0, 2)));
}

TEST_F(LocalIPsTest, ErrorsTextsAndNoInterfaceFallbackWithoutHostsFile) {
  // The interface is usable, yet a hosts file that cannot be opened ends the resolution with an
  // error before any listing.
  interfaces_ = {{"eth0", {10, 9, 9, 9}, {255, 0, 0, 0}}};
  StatusOr<IPList> missing = resolveLocalIPs();
  EXPECT_EQ(missing.status().Text(), "error opening hosts file: open " +
                                         hosts_ +
                                         ": no such file or directory");
  EXPECT_EQ(listings_, 0);

  // An empty file opens without error and names no host, so the resolution now gets as far as the
  // interfaces.
  WriteHosts("");
  internal::SetInterfacesForTest([] {
    return StatusOr<std::vector<netif::InterfaceAddress>>(Status::New("boom"));
  });
  EXPECT_EQ(resolveLocalIPs().status().Text(),
            "error resolving network interface addresses: boom");

  // The interface seam still fails with "boom", so seeing the host name error shows that the name
  // is read before the interfaces are listed.
  internal::SetHostnameForTest(
      [] { return StatusOr<std::string>(Status::New("no name")); });
  EXPECT_EQ(resolveLocalIPs().status().Text(),
            "error resolving local hostname: no name");
}

TEST_F(LocalIPsTest, MissingHostsFileWritesOneLineAndGivesEmptyList) {
  WriteHosts("10.0.0.1 myhost\n");
  std::shared_ptr<const IPList> before = LocalIPs();
  // Moves past the expiry; otherwise the cached list would hide the missing file.
  clock_.Advance(kCacheLifetime + std::chrono::seconds(1));
  std::remove(hosts_.c_str());
  ::testing::internal::CaptureStderr();
  std::shared_ptr<const IPList> after = LocalIPs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(*after, IsEmpty());
  EXPECT_THAT(
      err, StartsWith("error resolving local IPs: error opening hosts file: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The next call tries again.
  WriteHosts("10.0.0.3 myhost\n");
  // The clock has not moved since the failure, so a cached empty list would still be served here.
  EXPECT_THAT(*LocalIPs(), ElementsAre(Mapped(10, 0, 0, 3)));
}

// The real system: whatever it gives, the list holds only addresses.
TEST(LocalIPsRealTest, RealHostGivesAddressesOrEmpty) {
  for (const IP& ip : *LocalIPs()) {
    EXPECT_TRUE(ip.size() == 4 || ip.size() == 16);
  }
}

}  // namespace
}  // namespace qcm::net::util::localip

#include "apps/security/cse/decrypter/quilvexcse/quilvexcse.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/msg/msg_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::apps::security::cse::decrypter::quilvexcse {
namespace {

using ::testing::EndsWith;

// The lines of the process's log file (no start-up in this test).
std::vector<std::string>& Lines() { return msg::CapturedEntries(/*begin_startup=*/false); }

struct Case {
  std::string in;
  std::string want;
  bool warns;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    size_t before = Lines().size();
    EXPECT_EQ(NormalizeAddr(c.in), c.want);
    ASSERT_EQ(Lines().size() - before, c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_THAT(Lines().back(), testing::StartsWith("WARNING 0504 ["));
      EXPECT_THAT(Lines().back(),
                  testing::HasSubstr(
                      "] A problem occurred when normalizing email address " +
                      c.in + ": idna: "));
    }
  }
}

TEST(NormalizeAddrTest, CleanAddresses) {
  Check({
      {"John.Doe@Example.COM", "john.doe@example.com", false},
      {"\"john doe\"@example.com", "johndoe@example.com", false},
      {"\"a\\\"b\\ c\"@x.com", "a\"b c@x.com", false},
      {"\xc3\x84LICE@x.com", "\xc3\xa4lice@x.com", false},  // ÄLICE
      {"user@b\xc3\xbc"
       "cher.example",
       "user@xn--bcher-kva.example", false},
      {"user@B\xc3\x9c"
       "CHER.example",
       "user@xn--bcher-kva.example", false},
      {"user@XN--BCHER-KVA.example", "user@xn--bcher-kva.example", false},
      {"user@stra\xc3\x9f"
       "e.de",
       "user@strasse.de", false},  // transitional
      {"user@\xef\xbd\x85\xef\xbd\x98.com", "user@ex.com", false},  // fullwidth
      {"user@example.com:2525", "user@example.com", false},
      {"user@example.com.", "user@example.com.", false},
      {"user@[192.168.0.1]", "user@192.168.0.1", false},
      {"user@[IPv6:2001:DB8::1]", "user@2001:db8::1", false},
      {"user@[IPv6:", "user@", false},
      {"user@[", "user@", false},
      {"User@", "user", false},
      {"NoDomain", "nodomain", false},
      {"\"a@B\"", "a@b", false},  // ends with a quote: all local part
      {"", "", false},
      // Right-to-left labels that keep the bidi rule.
      {"user@\xd7\x90\xd7\x91.com", "user@xn--4dbc.com", false},
  });
}

// A domain that breaks the host-name rules is reported and kept whole:
// deleting the offending characters would name someone else's mailbox.
TEST(NormalizeAddrTest, BrokenDomainsWarnAndLoseNothing) {
  Check({
      {"user@_dmarc.example.com", "user@_dmarc.example.com", true},
      {"user@a/b.com", "user@a/b.com", true},
      {"user@a b.com", "user@a b.com", true},
      {"user@A_B.com", "user@a_b.com", true},
      {"user@-ab.com", "user@-ab.com", true},
      {"user@ab-.com", "user@ab-.com", true},
      {"user@ab--cd.com", "user@ab--cd.com", true},
      {"user@xn--zz.com", "user@xn--zz.com", true},
      {"user@a_\xc3\xbc.com", "user@xn--a_-yka.com", true},
      // An Arabic-Indic digit may not start a label (bidi rule).
      {"user@\xd9\xa2"
       "a.com",
       "user@xn--a-cqc.com", true},
  });
  Lines().clear();
  NormalizeAddr("user@_dmarc.example.com");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(
      Lines()[0],
      EndsWith("] A problem occurred when normalizing email address "
               "user@_dmarc.example.com: idna: disallowed rune U+005F in "
               "label \"_dmarc\"\n"));
}

TEST(UnquoteTest, Table) {
  struct U {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"plain\"", "plain\""},
      {"\"two words\"", "twowords"},
      {"\"a\\ b\"", "a b"},  // an escaped blank is kept
      {"\"a\\\\b\"", "a\\b"},
      {"\"a\"b\"", "a\"b"},  // an inner quote is kept
      {"\"ab\\", "ab"},      // a final backslash goes
      {"\"a\tb\x01\"", "ab"},
  };
  for (const U& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::Unquote(c.in), c.want);
  }
}

}  // namespace
}  // namespace qcm::apps::security::cse::decrypter::quilvexcse

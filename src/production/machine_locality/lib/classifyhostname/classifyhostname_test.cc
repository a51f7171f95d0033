#include "production/machine_locality/lib/classifyhostname/classifyhostname.h"

#include <gtest/gtest.h>

namespace qcm::production::machine_locality::lib::classifyhostname {
namespace {

using ::production::machine_locality::Host;

TEST(ClassifyHostnameTest, KindsByDomainRules) {
  struct Case {
    const char* host;
    Kind want;
  };
  const Case cases[] = {
      {"abc12", Host::PROD},  // production name, default domain
      {"abc12.", Host::UNKNOWN},  // lone '.': empty text after it
      {"abc12.prod.korvane.com", Host::PROD},
      {"abc12.prod.korvane.com.", Host::PROD},  // one trailing dot ignored
      {"abc12.prod.korvane.com:80", Host::PROD},  // port
      {"desk.corp.korvane.com", Host::CORP},
      {"desk.CORP.Korvane.COM", Host::CORP},  // case-blind labels
      {"laptop.korvanestaff.com", Host::CORP},
      {"x.korvanestaff.com", Host::CORP},
      {"t.draviktask.korvane.com", Host::DRAVIK_TASK},
      {"r1.nw.prod.korvane.com", Host::WOBRIN},  // prod with networking rest
      {"r1.skelvo.prod.korvane.com", Host::SKELVO},
      {"r1.other.prod.korvane.com", Host::PROD},
      {"r1.nw.l.korvane.com", Host::WOBRIN},
      {"r1.xy.l.korvane.com", Host::UNKNOWN},
      {"l.korvane.com", Host::UNKNOWN},  // "l" with nothing before it
      {"sw1.net.korvane.com", Host::NET},
      {"m1.prodz.korvane.com", Host::PROD_SECONDARY},
      {"m1.other.korvane.com", Host::UNKNOWN},
      {"m1.example.com", Host::UNKNOWN},
      {"m1.prod.any.shard.kvz", Host::PROD},  // label after the shard skipped
      {"m1.skelvo.prod.x.shard.kvz", Host::SKELVO},
      {"m1.prod.any.other.kvz", Host::UNKNOWN},  // not the shard label
      {"m1.example.org", Host::UNKNOWN},
      {"localhost", Host::UNKNOWN},  // no dot, not a production name
      {"my-laptop.corp.korvane.com:22", Host::CORP},  // cut before ':'
      {"", Host::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ClassifyHostname(c.host), c.want);
  }
}

TEST(ClassifyDomainNameTest, EdgeTexts) {
  struct Case {
    const char* domain;
    Kind want;
  };
  const Case cases[] = {
      {"", Host::UNKNOWN},
      {".", Host::UNKNOWN},
      {"com", Host::UNKNOWN},
      {"com.", Host::UNKNOWN},
      {"prod.korvane.com", Host::PROD},
      {"prod.korvane.com.", Host::PROD},
      {"net.korvane.com..", Host::UNKNOWN},  // only one trailing dot ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(ClassifyDomainName(c.domain), c.want);
  }
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::classifyhostname

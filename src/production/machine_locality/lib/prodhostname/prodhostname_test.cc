/*
 * Checks the parser and accessors on tables of names, comparing results and errors as text through
 * one helper. Accepted names go through both ways of parsing, which must agree; refused names are
 * checked for the offset, the wrapped cause and the status code. The last test installs the
 * process-wide observer and has to remove it again before its local list goes away.
 */
#include "production/machine_locality/lib/prodhostname/prodhostname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "production/machine_locality/lib/prodhostname/organisation.h"
#include "util/task/status/coded_status.h"

namespace qcm::production::machine_locality::lib::prodhostname {
namespace {

namespace st = ::qcm::util::task::status;

// Folds a value or its error into one string, with "ERR:" in front of errors, so one comparison
// covers both outcomes.
std::string Or(const StatusOr<std::string>& v) { return v.ok() ? *v : "ERR:" + v.status().Text(); }

TEST(ParseTest, ValidNamesAndComponents) {
  struct Case {
    const char* name;
    std::string basename, cluster, suffix, domain;
  };
  const std::string none = "ERR:";
  // In "ABC12X.Foo:80" the basename is "abc12", the cluster drops the last letter of "abc", the
  // suffix is "x", and the port does not reach the domain "foo". With a dash, as in "abcdef-xy12",
  // the cluster is the part before it. An empty suffix in the table stands for a not-found error.
  const Case cases[] = {
      {"abc12", "abc12", "ab", "", kDefaultProdDomain},
      {"abcdef-xy12", "abcdef-xy12", "abcdef", "", kDefaultProdDomain},
      {"abcdefg-xy12-u1a2b.dom", "abcdefg-xy12", "abcdefg", "-u1a2b", "dom"},
      {"ABC12X.Foo:80", "abc12", "ab", "x", "foo"},
      {"abc12:0", "abc12", "ab", "", kDefaultProdDomain},
      {"abc0", "abc0", "ab", "", kDefaultProdDomain},
      {"abcdefghij-a0.x", "abcdefghij-a0", "abcdefghij", "", "x"},
      {"abc12-", "abc12", "ab", "-", kDefaultProdDomain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProdHostname h;
    ASSERT_TRUE(Parse(c.name, &h).ok());
    EXPECT_TRUE(h.error().ok());
    EXPECT_EQ(Or(h.Basename()), c.basename);
    EXPECT_EQ(Or(h.Cluster()), c.cluster);
    if (c.suffix.empty()) {
      EXPECT_EQ(Or(h.Suffix()), "ERR:generic::not_found: requested component \"suffix\" not "
                                "found in hostname: \"" + std::string(c.name) + "\"");
    } else {
      EXPECT_EQ(Or(h.Suffix()), c.suffix);
    }
    EXPECT_EQ(Or(h.Domain()), c.domain);
    // The constructor form agrees.
    ProdHostname n = ProdHostname::NewProdHostname(c.name);
    EXPECT_TRUE(n.error().ok());
    EXPECT_EQ(n.positions().basename, h.positions().basename);
  }
}

// Spans are half-open byte ranges. The 12-byte basename "abcdefg-xy12" ends in the number at 10 to
// 12; "-u1a2b" adds 6 bytes to reach 18, ".dom" 4 to reach 22 and ":8080" 5 to reach 27. Suffix,
// domain and port each include their leading separator.
TEST(ParseTest, PortAndNumberSpans) {
  ProdHostname h = ProdHostname::NewProdHostname("abcdefg-xy12-u1a2b.dom:8080");
  const auto& p = h.positions();
  EXPECT_EQ(p.number, (Span{10, 12}));
  EXPECT_EQ(p.host_part, (Span{0, 18}));
  EXPECT_EQ(p.suffix, (Span{12, 18}));
  EXPECT_EQ(p.domain, (Span{18, 22}));
  EXPECT_EQ(p.port, (Span{22, 27}));
}

TEST(ParseTest, RefusedNamesGiveTheOffset) {
  struct Case {
    std::string name;
    int offset;  // -1: not a ParseError
    std::string text;
  };
  // The offset is the first byte that cannot continue a match, or the length if the name ends too
  // early. In "abc01" a number starting with 0 is complete after that digit, so the 1 at offset 4
  // is refused. "abc12:" has 6 bytes and lacks its port. The split literal in "abc\xff" "1" keeps
  // the 1 out of the hex escape.
  const Case cases[] = {
      {"abcdefghijk-ab1", 11, "parse error at offset 11"},
      {"abc01", 4, "parse error at offset 4"},
      {"ab12", 2, "parse error at offset 2"},
      {"abc12:", 6, "parse error at offset 6"},
      {"", 0, "parse error at offset 0"},
      {"abc12:01", 7, "parse error at offset 7"},
      {"abc\xff" "1", 3, "parse error at offset 3"},
      {std::string(32768, 'a'), -1, "input too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    ProdHostname h;
    Status s = Parse(c.name, &h);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(h.error().ok());  // Parse returns the error, keeps none
    EXPECT_EQ(h.name(), c.name);
    const auto* inv = s.As<InvalidArgumentError>();
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(inv->err().Text(), c.text);
    // The size limit is checked apart from the grammar, so its error has no offset and the cast
    // gives null. 32768 bytes are too many; 32767 still reach the matcher.
    const auto* pe = inv->err().As<gen::prodhostname::ParseError>();
    EXPECT_EQ(pe ? pe->offset() : -1, c.offset);
    EXPECT_EQ(st::CanonicalCode(st::FromError(s).first), 3);
  }
  // A 32,767-byte name is matched (and refused by the grammar at its end).
  EXPECT_EQ(gen::prodhostname::Parse(std::string(32767, 'a')).status().Text(),
            "parse error at offset 32767");
}

// The same refused name gives two kinds of error: basename and cluster repeat the parse error,
// whereas suffix and domain say that the component was not found.
TEST(ParseTest, AccessorsAfterFailedParse) {
  ProdHostname h = ProdHostname::NewProdHostname("ab12");
  const std::string invalid =
      "ERR:generic::invalid_argument: not a valid prod hostname: \"ab12\": parse error at offset 2";
  EXPECT_EQ(Or(h.Basename()), invalid);
  EXPECT_EQ(Or(h.Cluster()), invalid);
  EXPECT_EQ(Or(h.Suffix()),
            "ERR:generic::not_found: requested component \"suffix\" not found in hostname: \"ab12\"");
  EXPECT_EQ(Or(h.Domain()),
            "ERR:generic::not_found: requested component \"domain\" not found in hostname: \"ab12\"");
  // Both errors must also match a bare status of their code, which is how callers can tell them
  // apart without the text.
  EXPECT_TRUE(h.Domain().status().Is(st::CanonicalError(5)));
  EXPECT_TRUE(h.Basename().status().Is(st::CanonicalError(3)));
}

// A trailing dot is a valid name, but it counts as an empty domain and not as an absent one, so
// the default domain is not filled in.
TEST(ParseTest, LoneDotHasNoDomain) {
  ProdHostname h = ProdHostname::NewProdHostname("abc12.");
  EXPECT_TRUE(h.error().ok());
  EXPECT_EQ(Or(h.Domain()),
            "ERR:generic::not_found: requested component \"domain\" not found in hostname: "
            "\"abc12.\"");
}

TEST(ParseTest, ObserverSeesOnlyTaskNamespaceSuffixes) {
  std::vector<std::string> seen;
  // The callback holds a reference to the local list, so it must be removed before the test
  // returns.
  SetTaskNamespaceObserver([&](std::string_view n) { seen.emplace_back(n); });
  const std::string long_hex = "abc12-" + std::string(32, 'a');
  // The first three names qualify, one of them in upper case. The others miss by one condition
  // each: 'g' is no hex digit, 5 digits are too many, no suffix at all, 31 digits are one short,
  // and "ab12-u1a2b" has a fitting suffix but does not parse.
  for (const std::string& n :
       {std::string("abc12-u1a2b"), std::string("abc12-U1A2B.dom"), long_hex,
        std::string("abc12-u1a2g"), std::string("abc12-u1a2b3"), std::string("abc12"),
        "abc12-" + std::string(31, 'a'), std::string("ab12-u1a2b")}) {
    (void)ProdHostname::NewProdHostname(n);
  }
  ProdHostname h;
  // The out-parameter form reports to the observer as well.
  ASSERT_TRUE(Parse("xyz9-uffff", &h).ok());
  SetTaskNamespaceObserver(nullptr);
  (void)ProdHostname::NewProdHostname("abc12-u1a2b");
  // The observer gets the name as it was given, so "U1A2B" keeps its case although matching is
  // done in lower case. The parse after removal adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"abc12-u1a2b", "abc12-U1A2B.dom", long_hex,
                                            "xyz9-uffff"}));
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::prodhostname

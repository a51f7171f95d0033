/*
 * Calls the two page handlers directly, without a server, and checks status, type and body, along
 * with publishing, the flag-setting rules, the set-valued flags and concurrent use. The registry,
 * the flags and the label ACL are process-wide, so scoped helpers put flags and ACL back, and the
 * test that changes the shared counter resets it. Published names stay in the registry between
 * tests, which is why listings of the whole table are matched by substring or superset.
 */
#include "stats/io/metrilo/metrilo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/rpc/aclreg/aclreg.h"

namespace qcm::stats::io::metrilo {
namespace {

namespace httpbase = ::qcm::net::httpbase;
namespace aclreg = ::qcm::net::rpc::aclreg;
namespace flag = ::qcm::base::flag;
using ::testing::HasSubstr;

struct Reply {
  int status;
  std::string type;
  std::string body;
};

// A reply without a Content-Type yields an empty type, which keeps the end iterator from being
// dereferenced.
Reply Serve(void (*h)(httpbase::ResponseWriter&, const httpbase::HttpRequest&),
            const std::string& target) {
  auto r = httpbase::HttpRequest::Make("GET", target, {}, "", "127.0.0.1:1");
  EXPECT_TRUE(r.ok()) << target;
  httpbase::ResponseWriter w;
  h(w, *r);
  auto it = w.header().find("Content-Type");
  return {w.status(), it == w.header().end() ? "" : it->second.front(),
          w.body()};
}
Reply Metrilo(const std::string& q) { return Serve(&Handler, "/metrilo" + q); }
Reply Grobelz(const std::string& q) {
  return Serve(&GrobelzHandler, "/grobelz" + q);
}

// Grants every label check while it lives.
class GrantAll final : public aclreg::LabelACLInterface {
 public:
  Status CheckAccess(std::string_view, std::string_view) override {
    return OkStatus();
  }
  Status CheckAccessHTTP(const httpbase::HttpRequest&,
                         std::string_view) override {
    return OkStatus();
  }
};
// SetLabelACL hands back the ACL it replaces; reinstalling that on destruction keeps the grant
// from reaching later tests.
class ScopedGrant {
 public:
  ScopedGrant() : prev_(aclreg::SetLabelACL(std::make_unique<GrantAll>())) {}
  ~ScopedGrant() { aclreg::SetLabelACL(std::move(prev_)); }

 private:
  std::unique_ptr<aclreg::LabelACLInterface> prev_;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// Sets flags for one test and puts their old values back.
class ScopedFlags {
 public:
  // The flags must be declared, because the result of Lookup is used unchecked. List a flag once:
  // old values go back in list order, so a second entry would restore the value set by the first.
  explicit ScopedFlags(
      const std::vector<std::pair<std::string, std::string>>& set) {
    for (const auto& [n, v] : set) {
      old_.emplace_back(n, flag::Lookup(n)->value->String());
      EXPECT_TRUE(flag::Set(n, v).ok()) << n;
    }
  }
  ~ScopedFlags() {
    for (const auto& [n, v] : old_) (void)flag::Set(n, v);
  }

 private:
  std::vector<std::pair<std::string, std::string>> old_;
};

// Static storage, because Publish borrows the pointer for the life of the process. The value 7 is
// part of the expected page texts.
Int* TestInt() {
  static Int* i = [] {
    static Int v(7);
    return &v;
  }();
  return i;
}

class MetriloTest : public ::testing::Test {
 protected:
  // Runs once for the suite instead of before each test, since publishing these names again would
  // stop the process. a, b and c are published back to back so that a listing shows them on
  // adjacent lines.
  static void SetUpTestSuite() {
    RegisterMetrilo();
    flag::Int64("metrilo_test_knob", 1, "a flag the tests set");
    Publish("a", TestInt());
    static Int b(2), c(3);
    Publish("b", &b);
    Publish("c", &c);
    static Int odd(-1);
    // The name holds the five characters that HTML escaping rewrites.
    Publish("x<&'\">", &odd);
    Publish("rpc-one", &b);  // one variable under a second name
  }
};

TEST_F(MetriloTest, PublishOrderAndLookup) {
  std::vector<std::string> keys;
  for (const KeyValue& kv : All()) keys.push_back(kv.Key);
  // Other tests may have published names of their own, so extra keys are accepted.
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"a", "b", "c", "rpc-one"}));
  EXPECT_LT(std::find(keys.begin(), keys.end(), "a"),
            std::find(keys.begin(), keys.end(), "c"));
  // Both names lead to the same object, not to equal copies.
  EXPECT_EQ(Get("rpc-one"), Get("b"));
  EXPECT_EQ(Get("nope"), nullptr);
  Reply all = Metrilo("?output=text");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.type, "text/plain; charset=utf-8");
  EXPECT_THAT(all.body, HasSubstr("a 7\nb 2\nc 3\n"));
}

// The body of a death test runs in a child process, so dup-name does not enter the registry of the
// test process itself.
TEST_F(MetriloTest, DuplicateNameIsFatal) {
  EXPECT_DEATH(
      {
        ::qcm::base::log::RegisterLog();  // FATAL lines reach standard error
        static Int d;
        Publish("dup-name", &d);
        Publish("dup-name", &d);
      },
      "Reuse of metrilo name:dup-name");
}

// The empty flag= case shows that presence alone selects the flag listing, whatever output= says.
// The two bad patterns decode to [ and `[; the second contains a back quote, so BackQuote has to
// switch to double quotes, which the page then escapes.
TEST_F(MetriloTest, ParameterConflictsAndErrors) {
  struct Case {
    std::string query;
    int status;
    std::string want;  // substring of the body
  } cases[] = {
      {"?flag=&output=text", 200, "--metrilo_test_knob=1\n"},
      {"?flag=metrilo_test_knob", 200, "1\n"},
      {"?flag=no_such_flag_x", 500, "<pre>Flag no_such_flag_x not found</pre>"},
      {"?flag=v&var=a", 500,
       "Can specify only one of &#39;var=&#39; or &#39;varregexp=&#39;"},
      {"?varregexp=a&var=a", 500, "Can specify only one of"},
      {"?value=3", 500, "<pre>Cannot set variables</pre>"},
      {"?varregexp=%5B", 500, "Regexp `[` failed to compile: "},
      {"?varregexp=%60%5B", 500, "Regexp &#34;`[&#34; failed to compile: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Metrilo(c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.want));
    if (c.status == 500) {
      EXPECT_EQ(r.type, "text/html; charset=utf-8");
      // The error page must open the body: no part of a normal page may have been written before
      // it.
      EXPECT_THAT(r.body,
                  ::testing::StartsWith(
                      "<!DOCTYPE html>\n<html>\n<head>\n  <title>Error"));
    }
  }
}

// A name without a colon prints its bare value, a list prints names with values. The empty part in
// a:zz::c is skipped, so three lines come back, not four.
TEST_F(MetriloTest, VarLists) {
  Reply text = Metrilo("?output=text&var=a:zz::c");
  EXPECT_EQ(text.body, "a 7\nzz (Variable not found)\nc 3\n");
  Reply one = Metrilo("?var=a");
  EXPECT_THAT(one.body, HasSubstr("<title>Variables: a</title>"));
  EXPECT_THAT(one.body, HasSubstr("<tt>\n7\n</tt>\n</body></html>\n"));
  // A single missing name is a raw line, even in HTML.
  Reply missing = Metrilo("?output=html&var=%3Cq%3E");
  EXPECT_THAT(missing.body, HasSubstr("<title>Variables: &lt;q&gt;</title>"));
  EXPECT_THAT(missing.body, HasSubstr("<tt>\n(Variable not found)\n</tt>"));
  Reply many_missing = Metrilo("?var=%3Cq%3E:a");
  EXPECT_THAT(many_missing.body,
              HasSubstr("&lt;q&gt; (Variable not found)\n<b>a</b> 7<br>\n"));
  // Only the second name of b contains pc-, hence the value 2 under rpc-one alone.
  Reply re = Metrilo("?output=text&varregexp=pc-");
  EXPECT_EQ(re.body, "rpc-one 2\n");
}

TEST_F(MetriloTest, FiveEscapesOnlyInHtml) {
  EXPECT_THAT(Metrilo("?output=text").body, HasSubstr("\nx<&'\"> -1\n"));
  // Int is not a Docer, so htmldoc uses the plain bold form here.
  EXPECT_THAT(Metrilo("?output=htmldoc").body,
              HasSubstr("<b>x&lt;&amp;&#39;&#34;&gt;</b> -1<br>\n"));
  // No variable has this name; the escaping of the title is what counts.
  EXPECT_THAT(Metrilo("?var=a%26%27%22").body,
              HasSubstr("<title>Variables: a&amp;&#39;&#34;</title>"));
}

// Works through the checks in order: first without the label, then with it under several flag
// settings, and last with Set calls that fail.
TEST_F(MetriloTest, SettingFlags) {
  // No label ACL is installed: refused before anything else.
  for (auto* page : {&Metrilo, &Grobelz}) {
    Reply r = page("?flag=metrilo_test_knob&value=3");
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.body,
                HasSubstr("Setting flag value is disallowed due to LabelACL."));
  }
  ScopedGrant grant;
  // The two booleans are the expected verdicts for the same flags on each page. The item all in
  // the disabled list overrides both enable flags, an enabled list that lacks the target refuses
  // it, and flagfile stays refused even when that list names it.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> flags;
    std::string target;  // flag to set
    bool metrilo_ok, grobelz_ok;
  } cases[] = {
      {"defaults refuse", {}, "metrilo_test_knob", false, false},
      {"enabled pages",
       {{"metrilo_can_set_cmdline_flags", "true"},
        {"grobelz_can_set_cmdline_flags", "true"}},
       "metrilo_test_knob",
       true,
       true},
      {"one page",
       {{"grobelz_can_set_cmdline_flags", "true"}},
       "metrilo_test_knob",
       false,
       true},
      {"all disabled",
       {{"metrilo_can_set_cmdline_flags", "true"},
        {"grobelz_can_set_cmdline_flags", "true"},
        {"grobelz_disabled_flags", "x,all"}},
       "metrilo_test_knob",
       false,
       false},
      {"enabled list holds it",
       {{"grobelz_can_set_cmdline_flags", "true"},
        {"grobelz_enabled_flags", "metrilo_test_knob"}},
       "metrilo_test_knob",
       false,
       true},
      {"enabled list lacks it",
       {{"grobelz_can_set_cmdline_flags", "true"},
        {"grobelz_enabled_flags", "v"}},
       "metrilo_test_knob",
       false,
       false},
      {"never settable",
       {{"grobelz_can_set_cmdline_flags", "true"},
        {"grobelz_enabled_flags", "flagfile"}},
       "flagfile",
       false,
       false},
      {"never settable 2",
       {{"metrilo_can_set_cmdline_flags", "true"}},
       "pelra2_policy_file",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the old values return before the next case starts.
    ScopedFlags set(c.flags);
    // The rule is asked directly and then through the pages, so a page that skipped the check
    // would show up.
    EXPECT_EQ(CanChangeFlag(c.target, 0), c.metrilo_ok);
    EXPECT_EQ(CanChangeFlag(c.target, 1), c.grobelz_ok);
    Reply m = Metrilo("?flag=" + c.target + "&value=4");
    Reply g = Grobelz("?flag=" + c.target + "&value=5");
    if (c.metrilo_ok) {
      EXPECT_EQ(m.status, 200);
      EXPECT_EQ(m.body, c.target + " set to 4");  // no newline on /metrilo
    } else {
      EXPECT_EQ(m.status, 500);
      EXPECT_THAT(m.body,
                  HasSubstr("<pre>Setting flag value is disallowed.</pre>"));
    }
    if (c.grobelz_ok) {
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(g.body, c.target + " set to 5\n");
      // Reading back 5 proves that this page's change took effect, since /metrilo tried 4 just
      // before.
      EXPECT_EQ(Grobelz("?flag=" + c.target).body, "5\n");
    } else {
      EXPECT_EQ(g.status, 500);
      // The /grobelz message goes on after this sentence, so the closing tag cannot be matched
      // here as it is for /metrilo.
      EXPECT_THAT(g.body, HasSubstr("Setting flag value is disallowed. See "));
    }
    (void)flag::Set("metrilo_test_knob", "1");
  }
  // A value the flag rejects, and an undeclared flag.
  ScopedFlags on(Settings{{"grobelz_can_set_cmdline_flags", "true"}});
  EXPECT_THAT(Grobelz("?flag=metrilo_test_knob&value=x").body,
              HasSubstr("<pre>(Command-line flag does not exist.)</pre>"));
  EXPECT_THAT(Grobelz("?flag=no_such_flag_y&value=1").body,
              HasSubstr("<pre>(Command-line flag does not exist.)</pre>"));
  (void)flag::Set("metrilo_test_knob", "1");
}

// Without a flag name, /grobelz ignores value and lists the flags, while /metrilo refuses the same
// query. The two expected lines are neighbours in name order, so declaring a flag that sorts
// between them breaks the match. They also show default values, which earlier tests must have
// restored.
TEST_F(MetriloTest, GrobelzListsAndLooksUp) {
  Reply all = Grobelz("?value=ignored");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.type, "text/plain; charset=utf-8");
  EXPECT_THAT(
      all.body,
      HasSubstr(
          "--grobelz_enabled_flags=\n--metrilo_can_set_cmdline_flags=false\n"));
  Reply missing = Grobelz("?flag=zzz");
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(missing.body, HasSubstr("Flag zzz not found"));
}

// Outside the fixture, so it registers the flags itself; this does nothing if the fixture already
// did.
TEST(StringSetTest, SplitsWithoutTrimming) {
  flag::FlagSet fs("t", flag::ErrorHandling::kContinueOnError);
  (void)fs;
  RegisterMetrilo();
  ScopedFlags f(Settings{{"grobelz_disabled_flags", " a,,b"}});
  const flag::Flag* d = flag::Lookup("grobelz_disabled_flags");
  // any_cast needs the exact stored type, comparator included, and throws otherwise.
  auto set = std::any_cast<std::set<std::string, std::less<>>>(d->value->Get());
  // Three items: the leading space and the empty text between the commas both survive.
  EXPECT_THAT(set, ::testing::UnorderedElementsAre(" a", "", "b"));
  ASSERT_TRUE(flag::Set("grobelz_disabled_flags", "").ok());
  EXPECT_EQ(d->value->String(), "");
}

// Four tasks add 1 two hundred times each while four others publish and render pages, so the
// counter must end at 7 + 4 * 200 = 807; a lost update would lower it.
TEST_F(MetriloTest, CountersUnderConcurrentPages) {
  Int* i = TestInt();
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k) {
    ts.emplace_back([i] {
      for (int n = 0; n < 200; ++n) i->Add(1);
    });
    ts.emplace_back([k] {
      // One array is shared by the four publishing tasks. Each uses its own element and its own
      // name, because a repeated name is fatal.
      static Int extra[4];
      Publish("conc-" + std::to_string(k), &extra[k]);
      for (int n = 0; n < 20; ++n) (void)Metrilo("?output=text");
    });
  }
  // Joining first makes the relaxed adds visible to the read that follows.
  for (auto& t : ts) t.join();
  EXPECT_EQ(i->Get(), 7 + 800);
  // Other tests expect to find 7 here.
  i->Set(7);
}

}  // namespace
}  // namespace qcm::stats::io::metrilo

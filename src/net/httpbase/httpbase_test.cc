/*
 * Follows a request through its stages: query decoding, building with Make, header naming and
 * routing by a mux. The routing tests use their own ServeMux, so their patterns do not touch the
 * process-wide table; only the last test registers there. Serve joins the stages by building a GET
 * request and running it through a mux.
 */
#include "net/httpbase/httpbase.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::net::httpbase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ParseQueryTest, DecodesAndReportsBadEscapes) {
  struct Row {
    const char* in;
    Values want;
    // The map is compared in failing rows too, which pins what is kept: "a=%zz&b=2" fails but
    // still yields b.
    const char* err;  // "" when none
  } rows[] = {
      {"a=1&b=x%20y&a=2", {{"a", {"1", "2"}}, {"b", {"x y"}}}, ""},
      {"q=a+b&&flag", {{"flag", {""}}, {"q", {"a b"}}}, ""},
      {"a=%zz&b=2", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
      {"a=%4", {}, "invalid URL escape \"%4\""},
      {"a=%", {}, "invalid URL escape \"%\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    Values got;
    Status s = ParseQuery(r.in, got);
    EXPECT_EQ(got, r.want);
    // Tests the first character, so an empty string means that success is expected.
    if (*r.err) {
      EXPECT_THAT(s.Text(), HasSubstr(r.err));
    } else {
      EXPECT_TRUE(s.ok()) << s.Text();
    }
  }
}

TEST(HttpRequestTest, QueryAndUrlEncodedBodyMakeTheForm) {
  // One request covers several rules: "%61" decodes to 'a' while '+' stays in the path, the
  // lower-case header name is still found, and `a` occurs in both query and body.
  auto r = HttpRequest::Make(
      "POST", "/p%61ge+x?a=1", {{"content-type", {"application/x-www-form-urlencoded"}}},
      "a=2&b=3", "127.0.0.1:5");
  ASSERT_TRUE(r.ok()) << r.status().Text();
  EXPECT_EQ(r->Path, "/page+x");
  EXPECT_EQ(r->RawQuery, "a=1");
  EXPECT_THAT(r->Form["a"], ElementsAre("1", "2"));
  EXPECT_EQ(r->FormValue("b"), "3");
  // Body values go to Form alone; Query keeps what the target carried.
  EXPECT_EQ(r->Query.count("b"), 0u);
  EXPECT_EQ(r->Header.count("Content-Type"), 1u);
  EXPECT_EQ(r->RemoteAddr, "127.0.0.1:5");
  // A body of another type is not form data.
  auto g = HttpRequest::Make("POST", "/x", {}, "a=2", "");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->Form.empty());
}

TEST(HttpRequestTest, BadRequestsFail) {
  // The first two targets fail for lack of a leading slash, the third on the path escape and the
  // last on the query escape.
  for (const char* target : {"", "x", "/%zz", "/x?a=%"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(HttpRequest::Make("GET", target, {}, "", "").ok());
  }
}

TEST(CanonicalHeaderKeyTest, Cases) {
  EXPECT_EQ(CanonicalHeaderKey("x-korvane-security-signals"), "X-Korvane-Security-Signals");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
}

std::string Serve(const ServeMux& mux, const std::string& target, int* status) {
  auto r = HttpRequest::Make("GET", target, {}, "", "");
  // A non-fatal check, so targets passed here must be valid; the result is dereferenced just
  // below.
  EXPECT_TRUE(r.ok());
  ResponseWriter w;
  mux.ServeHTTP(w, *r);
  *status = w.status();
  return w.body();
}

TEST(ServeMuxTest, ExactSubtreeLongestAndNotFound) {
  ServeMux mux;
  auto says = [](std::string s) {
    // The text is copied into the handler, which outlives the call to `says`.
    return [s](ResponseWriter& w, const HttpRequest&) { w.Write(s); };
  };
  mux.Handle("/a", says("a"));
  mux.Handle("/t/", says("t"));
  mux.Handle("/t/deep/", says("deep"));
  struct Row {
    const char* target;
    int status;
    const char* body;
  } rows[] = {{"/a", 200, "a"},       {"/a?x=1", 200, "a"},
              {"/a/b", 404, "404 page not found\n"},
              {"/t/", 200, "t"},      {"/t/x", 200, "t"},
              {"/t/deep/y", 200, "deep"}, {"/t", 404, "404 page not found\n"},
              {"/", 404, "404 page not found\n"}};
  // "/t" gives 404 because a subtree pattern matches only with its slash, and "/a/b" because "/a"
  // is an exact pattern. The query in "/a?x=1" plays no part in the match.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    int status = 0;
    EXPECT_EQ(Serve(mux, r.target, &status), r.body);
    EXPECT_EQ(status, r.status);
  }
  EXPECT_THAT(mux.Patterns(), ElementsAre("/a", "/t/", "/t/deep/"));
}

TEST(ServeMuxDeathTest, BadRegistrationsStop) {
  ServeMux mux;
  // Registered in the parent process, so the duplicate "/x" below is already present when the
  // death test's child runs.
  mux.Handle("/x", [](ResponseWriter&, const HttpRequest&) {});
  EXPECT_DEATH(mux.Handle("", [](ResponseWriter&, const HttpRequest&) {}), "invalid pattern");
  // nullptr converts to an empty std::function, which is what Handle tests for.
  EXPECT_DEATH(mux.Handle("/y", nullptr), "nil handler");
  EXPECT_DEATH(mux.Handle("/x", [](ResponseWriter&, const HttpRequest&) {}),
               "multiple registrations for /x");
}

TEST(RegisterHttpbaseTest, PlatformPlaceholders) {
  RegisterHttpbase();
  // The repeat is deliberate: without the once flag it would panic on a duplicate pattern.
  RegisterHttpbase();
  int status = 0;
  EXPECT_THAT(Serve(DefaultServeMux(), "/debug/requests", &status), HasSubstr("/debug/requests"));
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace qcm::net::httpbase

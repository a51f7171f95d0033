/*
 * Checks when a builder runs, how often, and what its failure leads to, by counting calls inside
 * the builder and rendering what the getter returns.
 */
#include "server/lazysafehtml/lazysafehtml.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/testutil/scoped_env.h"

namespace qcm::server::lazysafehtml {
namespace {

std::string Render(const TemplatePtr& t) {
  ctemplate::TemplateDictionary d("d");
  std::string out;
  EXPECT_TRUE(t->Execute(d, out).ok());
  return out;
}

TEST(InternalTemplateTest, FailingBuilderRunsOnceAndShowsError) {
  std::atomic<int> runs{0};
  Getter get = InternalTemplate([&]() -> StatusOr<TemplatePtr> {
    ++runs;
    return Status::New("bad <tag> in page");
  });
  EXPECT_EQ(runs.load(), 0);  // nothing parsed until first use
  std::vector<std::thread> ts;
  // Four threads race for the first use; runs is atomic because the builder executes on whichever
  // of them wins.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { get(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Render(get()), "Template parse error: bad &lt;tag&gt; in page");
  EXPECT_EQ(runs.load(), 1);
}

TEST(InternalTemplateTest, GoodBuilderParsedOnFirstUse) {
  int runs = 0;
  Getter get = InternalTemplate([&]() -> StatusOr<TemplatePtr> {
    ++runs;
    return webutil::htmltemplate::Template::Parse("ok", "fine");
  });
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Render(get()), "fine");
  // Compares pointers: both calls return the same parsed template, not equal copies.
  EXPECT_EQ(get(), get());
  EXPECT_EQ(runs, 1);
}

TEST(InternalTemplateDeathTest, UnderTestSrcdirErrorStopsAtOnce) {
  // The statement runs in a child process, so the environment change and the exit don't reach the
  // other tests.
  EXPECT_DEATH(
      {
        util::testutil::ScopedEnv env("TEST_SRCDIR", "");
        InternalTemplate([]() -> StatusOr<TemplatePtr> { return Status::New("broken page"); });
      },
      "broken page");
}

}  // namespace
}  // namespace qcm::server::lazysafehtml

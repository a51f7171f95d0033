/*
 * Runs BoolFromEnv against made-up environments and checks both its result and the lines it logs.
 * For the length of one call a scoped object points the process's `environ` at the case's entries,
 * so the real variables neither affect the result nor get changed. The log recorder is made before
 * that call and read after it.
 */
#include "net/rpc/contrib/skarnel2/envvar/envvar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "testing/logrecorder/logrecorder.h"

namespace qcm::net::rpc::contrib::skarnel2::envvar {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;

// Runs BoolFromEnv over exactly `entries` as the process environment.
class FakeEnviron {
 public:
  explicit FakeEnviron(std::vector<std::string> entries)
      : entries_(std::move(entries)), saved_(environ) {
    // The pointers are taken from the member, after the move, because a short string may keep its
    // characters inside the string object itself. `entries_` must not change from here on, or they
    // would dangle.
    for (std::string& e : entries_) pointers_.push_back(e.data());
    // The walk over `environ` stops at a null pointer, so the list has to end with one.
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  ~FakeEnviron() { environ = saved_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** saved_;
};

class BoolFromEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::qcm::base::log::RegisterLog(); }
};

TEST_F(BoolFromEnvTest, ValuesLoggedLowerCasedThenParsed) {
  struct Case {
    std::vector<std::string> environ;
    bool def;
    std::optional<bool> want;  // nullopt: the error below
    std::string error;
    // Lines as the recorder gives them, "I" standing for the INFO level.
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{"PATH=/bin"}, true, true, "", {}},
      {{"PATH=/bin"}, false, false, "", {}},
      {{"SK=T"}, false, true, "", {"I environment Variable being set: SK=t"}},
      {{"SK=TRUE"},
       false,
       true,
       "",
       {"I environment Variable being set: SK=true"}},
      {{"SK=tRuE"},
       false,
       true,
       "",
       {"I environment Variable being set: SK=true"}},
      {{"SK=1"}, false, true, "", {"I environment Variable being set: SK=1"}},
      {{"SK=False"},
       true,
       false,
       "",
       {"I environment Variable being set: SK=false"}},
      {{"SK=F"}, true, false, "", {"I environment Variable being set: SK=f"}},
      {{"SK="},
       true,
       std::nullopt,
       "strconv.ParseBool: parsing \"\": invalid syntax",
       {"I environment Variable being set: SK="}},
      {{"SK=YES"},
       false,
       std::nullopt,
       "strconv.ParseBool: parsing \"yes\": invalid syntax",
       {"I environment Variable being set: SK=yes"}},
      // The first entry of the name counts; the value may hold "=".
      {{"SK=0", "SK=1"},
       true,
       false,
       "",
       {"I environment Variable being set: SK=0"}},
      {{"SK=a=b"},
       false,
       std::nullopt,
       "strconv.ParseBool: parsing \"a=b\": invalid syntax",
       {"I environment Variable being set: SK=a=b"}},
      // Names match exactly: other case, a longer name, a bare name.
      {{"sk=1", "SKX=1", "SK", "XSK=1"}, false, false, "", {}},
  };
  for (const Case& c : cases) {
    // front() needs at least one entry, which is why the cases without SK still list another
    // variable.
    SCOPED_TRACE(c.environ.front());
    LogRecorder rec;
    // The inner scope puts the real environment back before any check runs.
    StatusOr<bool> got = [&] {
      FakeEnviron env(c.environ);
      return BoolFromEnv("SK", c.def);
    }();
    if (c.want.has_value()) {
      ASSERT_TRUE(got.ok()) << got.status().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      // A value that does not parse is an error whatever the default: "SK=" with `def` true does
      // not fall back to true.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().Text(), c.error);
    }
    EXPECT_EQ(rec.Lines(), c.logged);
  }
}

}  // namespace
}  // namespace qcm::net::rpc::contrib::skarnel2::envvar

/*
 * Exercises the default hooks, which no test here replaces, and the lookups in DependencyScopes.
 * The label test depends on process-wide state: the default ACL warns once, so the log recorder
 * has to exist before the first denied check in the process.
 */
#include "net/rpc/aclreg/aclreg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/task/status/coded_status.h"
#include "testing/logrecorder/logrecorder.h"

namespace qcm::net::rpc::aclreg {
namespace {

TEST(LabelACL, DefaultDeniesAndWarnsOnce) {
  ::qcm::testing::logrecorder::LogRecorder log;
  StatusOr<httpbase::HttpRequest> r =
      httpbase::HttpRequest::Make("GET", "/flagz", {}, "", "127.0.0.1:1");
  ASSERT_TRUE(r.ok());
  // Both entry points share the same warning flag, so the two denials below leave one warning in
  // the log, not two.
  Status a = LabelACL().CheckAccessHTTP(*r, "debugging");
  Status b = LabelACL().CheckAccess("alice", "admin");

  for (const Status& s : {a, b}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(util::task::status::CanonicalCode(s), 7);
  }
  std::vector<std::string> warnings =
      log.Texts(::qcm::base::logsink::Severity::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no label ACL"), std::string::npos);
}

TEST(OutboundACL, DefaultAllows) {
  OutboundInfo info;
  info.service = "S";
  EXPECT_TRUE(OutboundACL().IsAllowed(info));
}

TEST(Quimbelz, FailOpenPage) {
  httpbase::ResponseWriter w;
  Quimbelz(w, httpbase::HttpRequest{});
  // The handler sets no status itself, so this is the writer's own default.
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("<title>/quimbelz</title>"), std::string::npos);
  EXPECT_NE(
      w.body().find("RateACLs are not enabled; RateACL checks failing open."),
      std::string::npos);
  EXPECT_NE(w.body().find("<pre>"), std::string::npos);
}

TEST(DependencyScopes, Lookups) {
  EXPECT_FALSE(HasModels(nullptr));
  DependencyScopes s;
  // Present but without scopes counts the same as null.
  EXPECT_FALSE(HasModels(&s));
  s.scopes["cell"] = "xy";
  EXPECT_TRUE(HasModels(&s));
  EXPECT_EQ(Instance(&s, "cell"), "xy");
  // An unknown scope and a null pointer both give nullopt rather than an empty string.
  EXPECT_EQ(Instance(&s, "zone"), std::nullopt);
  EXPECT_EQ(Instance(nullptr, "cell"), std::nullopt);
}

}  // namespace
}  // namespace qcm::net::rpc::aclreg

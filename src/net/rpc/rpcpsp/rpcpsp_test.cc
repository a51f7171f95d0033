/*
 * Takes the factory slot from empty to filled, then runs the route check through a fake support
 * for its three outcomes.
 */
#include "net/rpc/rpcpsp/rpcpsp.h"

#include <gtest/gtest.h>

namespace qcm::net::rpc::rpcpsp {
namespace {

class FakeSupport : public ClientSupport {
 public:
  StatusOr<bool> HasPSPRoute(int v) override {
    // An error for negative versions lets the table tell a failed check from a plain false.
    if (v < 0) return Status::New("bad version");
    return v == 2;
  }
};

TEST(RPCPSP, FactoryAndRouteCheck) {
  // This has to come before a factory is installed, as the slot is shared process-wide.
  StatusOr<std::shared_ptr<ClientSupport>> none = NewClientSupport();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().Text(), "psp client support not registered");

  SetClientSupportFactory([]() -> StatusOr<std::shared_ptr<ClientSupport>> {
    return std::shared_ptr<ClientSupport>(std::make_shared<FakeSupport>());
  });
  StatusOr<std::shared_ptr<ClientSupport>> s = NewClientSupport();
  ASSERT_TRUE(s.ok());
  struct Row {
    int version;
    bool ok;
    bool route;
  } rows[] = {{2, true, true}, {1, true, false}, {-1, false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    StatusOr<bool> got = ClientData{r.version, *s}.CheckPSPRoute();
    ASSERT_EQ(got.ok(), r.ok);
    if (r.ok) {
      EXPECT_EQ(*got, r.route);
    }
  }
  // Empties the slot again for whatever runs later in the process.
  SetClientSupportFactory(nullptr);
}

}  // namespace
}  // namespace qcm::net::rpc::rpcpsp

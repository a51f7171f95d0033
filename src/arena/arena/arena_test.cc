/*
 * Checks that a message and a zeroed array can be allocated in an arena, and that allocating after
 * Free ends the process with the panic text.
 */
#include "arena/arena/arena.h"

#include <gtest/gtest.h>

#include "util/task/status.pb.h"

namespace qcm::arena::arena {
namespace {

TEST(ArenaTest, AllocatesUntilFree) {
  Arena a;
  auto* p = a.New<::util::StatusProto>();
  p->set_message("in arena");
  EXPECT_EQ(p->GetArena(), a.get());
  std::span<int> s = a.Slice<int>(4);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3], 0);
  a.Free();
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_DEATH(a.New<int>(), "arena: use after Free");
}

}  // namespace
}  // namespace qcm::arena::arena

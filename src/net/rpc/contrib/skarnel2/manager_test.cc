// The rule manager: batches, their checks, list order and IDs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/rpc/contrib/skarnel2/internal.h"
#include "net/rpc/contrib/skarnel2/testenv.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::contrib::skarnel2 {
namespace {

namespace st = ::qcm::util::task::status;

// Checks the rule manager through AddRules, InsertRule and DeriveRulesList, with the subsystem
// switched on for each test. A test adds batches, then reads each side's list back and compares
// order, IDs and errors. Several expectations need a manager that starts empty with its next ID at
// 1, because all tests in the process share one manager.
class ManagerTest : public Skarnel2Test {
 protected:
  void SetUp() override {
    Skarnel2Test::SetUp();
    // AddRules refuses everything with PERMISSION_DENIED while the subsystem is off, before it
    // looks at the batch, so no test below would reach the check it is about.
    EnableSubsystem();
  }
};

// The descriptions of a side's list, in order.
std::vector<std::string> Descriptions(RuleType side) {
  std::vector<std::string> out;
  for (const auto& r : *internal::DeriveRulesList(side)) {
    out.push_back(r->description);
  }
  return out;
}

// Gives the canonical code and the message, as in "3 addWhere: invalid location: 2". A plain error
// has no status rep, so its whole text stands in for the message.
std::string ErrorOf(const Status& s) {
  return std::to_string(st::CanonicalCode(s)) + " " +
         (st::AsStatusRep(s) ? st::AsStatusRep(s)->msg() : s.Text());
}

TEST_F(ManagerTest, BatchesRefusedWithNothingAdded) {
  // This rule fixes the class of the client list, which the two "stateful on" rows run into.
  ASSERT_TRUE(InsertRule(ValidRule(kClientSide, "stateless")).ok());
  struct Case {
    const char* name;
    std::vector<Rule> batch;
    AddWhere where;
    const char* error;
  };
  const char* kMix =
      "3 addRules: Stateful and Stateless Skarnel rules cannot be mixed";
  // The mixed batch goes to the server side, whose list is still empty, so the batch's own loop
  // must refuse it. The bad location comes with a valid stateless rule, so nothing else can be at
  // fault in that row.
  const Case cases[] = {
      {"bad location",
       {ValidRule(kClientSide)},
       2,
       "3 addWhere: invalid location: 2"},
      {"mixed batch",
       {ValidRule(kServerSide, "", false), ValidRule(kServerSide, "", true)},
       kAddBack,
       kMix},
      // The client side starts with a stateless rule: a stateful one is
      // refused on either side.
      {"stateful on the other side",
       {ValidRule(kServerSide, "", true)},
       kAddFront,
       kMix},
      {"stateful on the same side",
       {ValidRule(kClientSide, "", true)},
       kAddBack,
       kMix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<std::vector<int64_t>> got = internal::AddRules(c.batch, c.where);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(ErrorOf(got.status()), c.error);
  }
  // Only the rule inserted at the start is left, so no row added part of its batch.
  EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"stateless"}));
  EXPECT_TRUE(Descriptions(kServerSide).empty());

  // An empty batch passes whatever the lists hold.
  StatusOr<std::vector<int64_t>> empty = internal::AddRules({}, kAddFront);
  // The early return for an empty batch comes after the check of `where`, so the location still
  // has to be a valid one.
  ASSERT_TRUE(empty.ok()) << empty.status().Text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(ManagerTest, StatefulBatchJoinsStatefulLists) {
  // IDs follow the order of the batch and not the side: the server rule comes first and gets 1,
  // the client rule gets 2.
  StatusOr<std::vector<int64_t>> first =
      internal::AddRules(std::vector<Rule>{ValidRule(kServerSide, "s1", true),
                                           ValidRule(kClientSide, "c1", true)},
                         kAddBack);
  ASSERT_TRUE(first.ok()) << first.status().Text();
  EXPECT_EQ(*first, (std::vector<int64_t>{1, 2}));
  StatusOr<int64_t> stateless = InsertRule(ValidRule(kClientSide));
  ASSERT_FALSE(stateless.ok());
  EXPECT_EQ(ErrorOf(stateless.status()),
            "3 addRules: Stateful and Stateless Skarnel rules cannot be mixed");
  // InsertRule adds at the front, so s2 lands before s1.
  EXPECT_TRUE(InsertRule(ValidRule(kServerSide, "s2", true)).ok());
  EXPECT_EQ(Descriptions(kServerSide), (std::vector<std::string>{"s2", "s1"}));
}

TEST_F(ManagerTest, InvalidThirdRuleAddsNothingAndSpendsTheIDsBeforeIt) {
  StatusOr<int64_t> before = InsertRule(ValidRule(kClientSide, "before"));
  ASSERT_TRUE(before.ok());
  Rule bad = ValidRule(kServerSide);
  // The batch fails only at its third rule, after the first two were copied and given IDs. Those
  // copies sit in lists local to AddRules and are dropped with them.
  bad.max_matches = -1;
  StatusOr<std::vector<int64_t>> batch =
      internal::AddRules(std::vector<Rule>{ValidRule(kClientSide, "a"),
                                           ValidRule(kServerSide, "b"), bad},
                         kAddBack);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(ErrorOf(batch.status()),
            "3 rule.MaxMatches: must not be negative, got -1");
  EXPECT_EQ(Descriptions(kClientSide), (std::vector<std::string>{"before"}));
  EXPECT_TRUE(Descriptions(kServerSide).empty());
  StatusOr<int64_t> after = InsertRule(ValidRule(kClientSide, "after"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before + 3);  // the two valid copies spent theirs
}

TEST_F(ManagerTest, FrontAndBackInsertionOrder) {
  ASSERT_TRUE(InsertRule(ValidRule(kClientSide, "one")).ok());
  ASSERT_TRUE(InsertRule(ValidRule(kClientSide, "two")).ok());
  // Holds the snapshot {two, one}; the two batches below must build new lists and leave this one
  // as it is.
  std::shared_ptr<const RuleList> held = internal::DeriveRulesList(kClientSide);
  ASSERT_TRUE(
      internal::AddRules(std::vector<Rule>{ValidRule(kClientSide, "f1"),
                                           ValidRule(kServerSide, "s"),
                                           ValidRule(kClientSide, "f2")},
                         kAddFront)
          .ok());
  ASSERT_TRUE(
      internal::AddRules(std::vector<Rule>{ValidRule(kClientSide, "b1"),
                                           ValidRule(kClientSide, "b2")},
                         kAddBack)
          .ok());
  // A front batch keeps its own order, so f1 stays before f2, although single front insertions
  // come out reversed, as "two" before "one" shows.
  EXPECT_EQ(Descriptions(kClientSide),
            (std::vector<std::string>{"f1", "f2", "two", "one", "b1", "b2"}));
  EXPECT_EQ(Descriptions(kServerSide), (std::vector<std::string>{"s"}));
  // A list handed out earlier is unchanged.
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0]->description, "two");
  // Stored rules are validated copies with their IDs.
  for (const auto& r : *internal::DeriveRulesList(kClientSide)) {
    EXPECT_TRUE(r->enabled);
    EXPECT_GT(r->id, 0);
    EXPECT_NE(r->pick_action, nullptr);
  }
}

// Concurrent batches never share an ID, and batches of both classes racing
// never leave a list that mixes them.
TEST_F(ManagerTest, ConcurrentBatchesGetDistinctIDsAndNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kBatches = 50;
  std::vector<std::vector<int64_t>> ids(kThreads);
  {
    // Leaving this block joins the threads, so the vectors and lists are read below only after the
    // last batch has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &ids] {
        // Odd threads add stateful rules and even ones stateless. The first batch to land decides
        // the class of both lists, and every batch of the other class is refused from then on.
        const bool stateful = t % 2 == 1;
        for (int b = 0; b < kBatches; ++b) {
          StatusOr<std::vector<int64_t>> got = internal::AddRules(
              std::vector<Rule>{ValidRule(kClientSide, "", stateful),
                                ValidRule(kServerSide, "", stateful)},
              b % 2 == 0 ? kAddFront : kAddBack);
          if (got.ok()) {
            // Each thread appends only to its own vector and the outer one never grows, so no lock
            // is needed.
            ids[t].insert(ids[t].end(), got->begin(), got->end());
          }
        }
      });
    }
  }
  std::set<int64_t> all;
  size_t total = 0;
  for (const auto& v : ids) {
    all.insert(v.begin(), v.end());
    total += v.size();
  }
  // The set drops duplicates, so equal sizes mean that no ID was given twice.
  EXPECT_EQ(all.size(), total);
  EXPECT_GT(total, 0u);
  std::set<bool> classes;
  for (RuleType side : {kClientSide, kServerSide}) {
    for (const auto& r : *internal::DeriveRulesList(side)) {
      classes.insert(r->stateful);
    }
  }
  EXPECT_EQ(classes.size(), 1u);
  // Each ID returned stands for one stored rule. The four threads of the winning class add 50
  // batches of two rules each, 400 in all.
  EXPECT_EQ(internal::DeriveRulesList(kClientSide)->size() +
                internal::DeriveRulesList(kServerSide)->size(),
            total);
}

TEST_F(ManagerTest, UnknownSideHasNoList) {
  // With a rule in the client list, an empty result for 2 and -1 can't come from a manager that is
  // merely empty.
  ASSERT_TRUE(InsertRule(ValidRule(kClientSide)).ok());
  EXPECT_TRUE(internal::DeriveRulesList(2)->empty());
  EXPECT_TRUE(internal::DeriveRulesList(-1)->empty());
}

}  // namespace
}  // namespace qcm::net::rpc::contrib::skarnel2

#include "production/machine_locality/lib/qp/qp.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace qcm::production::machine_locality::lib::qp {
namespace {

// What LongestPrefix gives, as "key=value" or "none".
template <typename V>
std::string Find(const Trie<V>& t, std::string_view key) {
  auto m = t.LongestPrefix(key);
  if (!m) return "none";
  return std::string(m->key) + "=" + std::to_string(*m->value);
}

TEST(TrieTest, LongestPrefixAndReplace) {
  Trie<int> t;
  EXPECT_FALSE(t.Set("a", 1));
  EXPECT_FALSE(t.Set("ab", 2));
  EXPECT_FALSE(t.Set("abc", 3));
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"abd", "ab=2"},  {"b", "none"},     {"", "none"},  {"a", "a=1"},
      {"abc", "abc=3"}, {"abcd", "abc=3"}, {"ax", "a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Find(t, c.key), c.want);
  }
  std::optional<int> old = t.Set("ab", 20);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 2);
  EXPECT_EQ(Find(t, "abd"), "ab=20");
}

TEST(TrieTest, LeafSuffixesSplitWhereKeysPart) {
  Trie<int> t;
  t.Set("abcdef", 1);  // one leaf holding the whole key
  EXPECT_EQ(Find(t, "abcde"), "none");
  EXPECT_EQ(Find(t, "abcdefg"), "abcdef=1");
  t.Set("abx", 2);  // splits the leaf
  t.Set("", 3);     // the empty key at the root
  t.Set("ab", 4);
  EXPECT_EQ(Find(t, "abcdeZ"), "ab=4");
  EXPECT_EQ(Find(t, "abcdefZ"), "abcdef=1");
  EXPECT_EQ(Find(t, "abxy"), "abx=2");
  EXPECT_EQ(Find(t, "q"), "=3");
  // Bytes whose nibbles share a twig, and high bytes.
  t.Set("\x10\x1f", 5);
  t.Set("\x1f\x10", 6);
  t.Set("\xff", 7);
  EXPECT_EQ(Find(t, "\x10\x1f\x00"), "\x10\x1f=5");
  EXPECT_EQ(Find(t, "\x1f\x10"), "\x1f\x10=6");
  EXPECT_EQ(Find(t, "\xff\xff"), "\xff=7");
}

// Keys sharing a prefix as long as a large data file's: inserting must not
// copy the rest of the key at every level, nor freeing recurse per level.
TEST(TrieTest, LongSharedPrefixesAreLinear) {
  const std::string shared(1'000'000, 'k');
  {
    Trie<int> t;
    t.Set(shared + "a", 1);
    t.Set(shared + "b", 2);
    t.Set(shared, 3);
    EXPECT_EQ(t.LongestPrefix(shared + "bz")->key.size(), shared.size() + 1);
    EXPECT_EQ(*t.LongestPrefix(shared + "c")->value, 3);
    EXPECT_FALSE(t.LongestPrefix(shared.substr(1)));
  }  // freed here
}

// Random keys over a small alphabet (so that keys share prefixes) against a
// brute-force search over a map.
TEST(TrieTest, RandomKeysAgreeWithBruteForce) {
  std::mt19937 rng(42);
  const std::string alphabet = "01a\xf0";
  auto random_key = [&](size_t max_len) {
    std::string k(rng() % (max_len + 1), ' ');
    for (char& c : k) c = alphabet[rng() % alphabet.size()];
    return k;
  };
  for (int round = 0; round < 20; ++round) {
    Trie<int> t;
    std::map<std::string, int> oracle;
    for (int i = 0; i < 300; ++i) {
      std::string k = random_key(8);
      std::optional<int> old = t.Set(k, i);
      auto it = oracle.find(k);
      ASSERT_EQ(old.has_value(), it != oracle.end()) << k;
      if (old) {
        ASSERT_EQ(*old, it->second);
      }
      oracle[k] = i;
    }
    for (int i = 0; i < 500; ++i) {
      std::string q = random_key(10);
      std::string want = "none";
      for (size_t n = q.size() + 1; n-- > 0;) {
        auto it = oracle.find(q.substr(0, n));
        if (it != oracle.end()) {
          want = it->first + "=" + std::to_string(it->second);
          break;
        }
      }
      ASSERT_EQ(Find(t, q), want) << "query " << q;
    }
  }
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::qp

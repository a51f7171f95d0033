/*
 * Pins the spelling CanonicalKey produces, including names it must leave alone, and shows that
 * Header finds fields in any letter case, keeps repeated values in order and drops all of them on
 * Del.
 */
#include "util/mail/header.h"

#include <gtest/gtest.h>

namespace qcm::util::mail {
namespace {

TEST(HeaderTest, CanonicalKey) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"MESSAGE-ID", "Message-Id"},
      {"x-qvx-thrid", "X-Qvx-Thrid"},   {"Bad Name", "Bad Name"},
      {"a:b", "a:b"},                   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalKey(c.in), c.want);
  }
}

TEST(HeaderTest, LookupIsCaseInsensitiveAndKeepsOrder) {
  Header h;
  h.Add("Received", "a");
  h.Add("received", "b");
  h.Add("Message-ID", "<x@y>");
  EXPECT_EQ(h.Get("message-id"), "<x@y>");
  EXPECT_EQ(h.Values("RECEIVED"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("Absent"), "");
  h.Del("Received");
  EXPECT_FALSE(h.Has("received"));
}

}  // namespace
}  // namespace qcm::util::mail

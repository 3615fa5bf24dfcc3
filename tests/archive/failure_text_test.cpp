// FailureText: every reason has its own words, which messages rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "kestrun/failure.h"

namespace kestrun {
namespace {

TEST(FailureText, EveryReasonHasItsOwnPhrase) {
  std::set<std::string> seen;
  for (int i = 0; i <= static_cast<int>(Failure::Cancelled); ++i) {
    const char* text = FailureText(static_cast<Failure>(i));
    ASSERT_NE(text, nullptr) << i;
    EXPECT_GT(std::strlen(text), 0u) << i;
    EXPECT_TRUE(seen.insert(text).second) << "reason " << i << " repeats \"" << text << "\"";
  }
  // A value this version does not know (from a newer caller, or a cast) is
  // still words, and none of the known ones.
  const char* unknown = FailureText(static_cast<Failure>(static_cast<int>(Failure::Cancelled) + 1));
  ASSERT_NE(unknown, nullptr);
  EXPECT_GT(std::strlen(unknown), 0u);
  EXPECT_EQ(seen.count(unknown), 0u);
}

TEST(FailureText, SaysWhatHappened) {
  const struct {
    Failure failure;
    const char* text;
  } cases[] = {
      {Failure::NotFound, "not found"},
      {Failure::DiskFull, "disk full"},
      {Failure::NoMemory, "out of memory"},
      {Failure::InUse, "in use by another program"},
      {Failure::Cancelled, "interrupted"},
  };
  for (const auto& c : cases) EXPECT_STREQ(FailureText(c.failure), c.text);
}

}  // namespace
}  // namespace kestrun

/*
 * Checks the text an error chain prints, the search for a cause by node identity, and the two
 * states of a Result.
 */
#include "rt/error.h"

#include <gtest/gtest.h>

namespace bellwick::rt {
namespace {

// Both chain tests compare against this one node.
const Error kFixed = NewError("agent offline");

TEST(ErrorTest, WrapKeepsCauseInspectable) {
  Error open = Wrap("open sqlite", NewError("disk I/O error"));
  Error err = Wrap("register agent", Wrap("lookup", kFixed));
  EXPECT_EQ(open.Message(), "open sqlite: disk I/O error");
  EXPECT_EQ(err.Message(), "register agent: lookup: agent offline");
  EXPECT_TRUE(Is(err, kFixed));
  EXPECT_EQ(err.Cause().Message(), "lookup: agent offline");
  // The result must be falsy, or wrapping a successful outcome would turn it into a failure.
  EXPECT_FALSE(Wrap("x", Error()));
}

TEST(ErrorTest, FixedValuesCompareByIdentityNotText) {
  // A second node with equal text, so Is would wrongly match if it compared messages.
  Error same_text = NewError("agent offline");
  EXPECT_FALSE(Is(same_text, kFixed));
  EXPECT_TRUE(Is(kFixed, kFixed));
  Error custom = WithCause("unauthorized agent credential", kFixed);
  EXPECT_EQ(custom.Message(), "unauthorized agent credential");
  EXPECT_TRUE(Is(custom, kFixed));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  // Both initialisations need Result's constructors to stay implicit.
  Result<int> good = 7;
  Result<int> bad = NewError("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace bellwick::rt

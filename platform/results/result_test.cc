/*
 * Checks that adding results keeps the more severe one, that a clone carries its own reason and
 * data, and that a result survives the trip into a Value and back.
 */
#include "platform/results/result.h"

#include <gtest/gtest.h>

#include "platform/errors/errors.h"

namespace korvo::results {
namespace {

TEST(Result, NamesAndRollupKeepTheWorst) {
  EXPECT_EQ(Passed.str(), "passed");
  EXPECT_EQ(Failed.str(), "failed");
  EXPECT_EQ(Passx.str(), "passx");
  EXPECT_EQ(Skipped.str(), "skipped");
  EXPECT_EQ(Passx.repr(), "Passx");
  struct Case {
    Result a, b, want;
  };
  // Passed and Failed are added in both orders, so a sum that merely kept its left or right side
  // would fail here.
  const Case cases[] = {
      {Passed, Failed, Failed}, {Failed, Passed, Failed}, {Skipped, Passed, Passed},
      {Passed, Passx, Passx},   {Passx, Failed, Failed},  {Skipped, Skipped, Skipped},
  };
  for (const auto& c : cases) EXPECT_EQ((c.a + c.b).str(), c.want.str());
  Result r = Skipped;
  r += Passed;
  r += Passx;
  EXPECT_EQ(r, Passx);
  EXPECT_LT(Passed, Failed);
}

TEST(Result, CloneCarriesReasonAndLeavesTheConstantAlone) {
  Result f = Failed.clone("boom", Value("tb"));
  // Equality ignores the reason and data: f holds "boom" and still equals the bare constant.
  EXPECT_EQ(f, Failed);
  EXPECT_EQ(f.reason(), "boom");
  EXPECT_EQ(f.data(), Value("tb"));
  EXPECT_FALSE(Failed.reason().has_value());
  // The rollup keeps the reason of the worse side.
  EXPECT_EQ((Passed + f).reason(), "boom");
}

TEST(Result, TravelsInsideValues) {
  Value v = Passx.clone("retry").to_value();
  EXPECT_TRUE(Result::is_result(v));
  EXPECT_EQ(v.str(), "passx");
  EXPECT_EQ(Result::from_value(v).reason(), "retry");
  // Plain text converts whatever its case here, but an unknown word and a number fail with
  // different errors.
  EXPECT_EQ(Result::from_value(Value("FAILED")), Failed);
  EXPECT_THROW(Result::from_value(Value("maybe")), ValueError);
  EXPECT_THROW(Result::from_value(Value(3)), TypeError);
  EXPECT_FALSE(Result::is_result(Value("passed")));
}

}  // namespace
}  // namespace korvo::results

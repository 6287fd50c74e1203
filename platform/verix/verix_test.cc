/*
 * Exercises the parameter declaration check, the step container and the test identifiers with
 * small literal cases. The step tests run against a minimal report section, which lets them
 * compare parent pointers without a real worker or testcase.
 */
#include <gtest/gtest.h>

#include "platform/errors/errors.h"
#include "platform/verix/context.h"
#include "platform/verix/steps.h"
#include "platform/verix/utils.h"

namespace korvo::verix {
namespace {

TEST(GetFullArgSpec, KeepsDeclaredOrderAndRejectsBadDeclarations) {
  EXPECT_EQ(getfullargspec({"device", "steps", "reporter"}).args,
            (std::vector<std::string>{"device", "steps", "reporter"}));
  EXPECT_TRUE(getfullargspec({}).args.empty());
  // One list for each way to fail: empty name, leading digit, hyphen, repeated name, and a blank
  // in a name that is not the first.
  for (auto bad : std::vector<std::vector<std::string>>{
           {""}, {"1x"}, {"a-b"}, {"device", "device"}, {"steps", "x y"}}) {
    EXPECT_THROW(getfullargspec(bad), ValueError) << bad.back();
  }
}

struct FakeSection : reporter::Section {
  std::string section_id() const override { return "dev"; }
};

TEST(Steps, StartsInOrderBeneathTheParentAndNests) {
  FakeSection owner;
  Steps steps(&owner);
  Step& a = steps.start("a");
  Step& b = steps.start("b", Value::dict({{"description", "second"}}));
  // Writes through the reference from the first start(), after a second step was added; the check
  // through steps[0] below shows that both reach the same object.
  a.result = results::Failed;
  ASSERT_EQ(steps.size(), 2u);
  std::vector<std::string> names;
  for (const Step& s : steps) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.parent, &owner);
  EXPECT_EQ(b.kwargs().at("description"), Value("second"));
  EXPECT_TRUE(a.kwargs().is_dict());
  EXPECT_EQ(steps[0].section_result(), results::Failed);
  EXPECT_FALSE(a.source.has_value());  // the base records no source

  Steps inner(&b);
  EXPECT_EQ(inner.start("b.1").parent, &b);
}

TEST(Steps, BadSettingsStartNothing) {
  // With no parent given, the container must still refuse bad settings and stay empty.
  Steps steps;
  EXPECT_THROW(steps.start("a", Value::list({1})), TypeError);
  EXPECT_THROW(steps.start("a", Value("x")), TypeError);
  EXPECT_TRUE(steps.empty());
}

TEST(TestableId, TextFormIsTheTextAlone) {
  auto plugin = std::make_shared<const TestableId>("Standalone-1");
  TestableId id("r1 (retry 1)", plugin);
  EXPECT_EQ(id.str(), "r1 (retry 1)");
  EXPECT_EQ(id.parent(), plugin);
  EXPECT_EQ(TestableId("r1").parent(), nullptr);
}

}  // namespace
}  // namespace korvo::verix

#include "platform/utils/dicts.h"

#include <gtest/gtest.h>

#include "platform/errors/errors.h"

namespace korvo::utils::dicts {
namespace {

TEST(RecursiveUpdate, MergesNestedMappingsAndReplacesEverythingElse) {
  Value target = Value::dict({{"a", Value::dict({{"x", 1}, {"y", Value::list({1, 2})}})},
                              {"b", "keep"},
                              {"c", Value::dict({{"z", 1}})}});
  Value source = Value::dict({{"a", Value::dict({{"y", Value::list({3})}, {"w", 2}})},
                              {"c", "scalar wins"},
                              {"d", Value::dict({{"new", true}})}});
  recursive_update(target, source);
  Value expected = Value::dict({{"a", Value::dict({{"x", 1}, {"y", Value::list({3})}, {"w", 2}})},
                                {"b", "keep"},
                                {"c", "scalar wins"},
                                {"d", Value::dict({{"new", true}})}});
  EXPECT_EQ(target, expected);
  // Existing keys keep their place; new ones come last.
  EXPECT_EQ(target.at("a").as_dict().keys(), (std::vector<Value>{"x", "y", "w"}));
}

TEST(RecursiveUpdate, TargetNeverSharesContainersWithSource) {
  Value inner = Value::dict({{"k", 1}});
  Value source = Value::dict({{"inner", inner}, {"list", Value::list({1})}});
  Value target = Value::dict();
  recursive_update(target, source);
  // A later nested update of the target must not reach back into the source.
  recursive_update(target, Value::dict({{"inner", Value::dict({{"k", 2}})}}));
  target.at("list").append(2);
  EXPECT_EQ(inner.at("k"), Value(1));
  EXPECT_EQ(source.at("list").size(), 1u);
}

TEST(RecursiveUpdate, SourceInsideTargetAndSelfUpdate) {
  Value target = Value::dict({{"a", Value::dict({{"x", 1}})}});
  recursive_update(target, target);
  EXPECT_EQ(target, Value::dict({{"a", Value::dict({{"x", 1}})}}));
  // The source is reachable from the target and changes while it is merged.
  recursive_update(target.at("a"), target);
  EXPECT_EQ(target.at("a").at("x"), Value(1));
  EXPECT_EQ(target.at("a").at("a"), Value::dict({{"x", 1}}));
}

TEST(RecursiveUpdate, RefusesNonMappings) {
  EXPECT_THROW(recursive_update(Value::list(), Value::dict()), TypeError);
  EXPECT_THROW(recursive_update(Value::dict(), Value()), TypeError);
}

}  // namespace
}  // namespace korvo::utils::dicts

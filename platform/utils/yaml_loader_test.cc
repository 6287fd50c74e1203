/*
 * Writes small YAML files into a temporary directory and loads them through Loader. The good file
 * must give the same mapping from both methods, and the bad ones must raise the error that fits
 * their fault.
 */
#include <gtest/gtest.h>

#include "platform/errors/errors.h"
#include "platform/utils/yaml.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo::utils::yaml {
namespace {

TEST(LoaderTest, BothReadsGiveTheMapping) {
  test_support::TempDir dir;
  const std::string path = dir.write("tb.yaml", "devices:\n  r1: {type: router}\n");
  const Value expected =
      Value::dict({{"devices", Value::dict({{"r1", Value::dict({{"type", "router"}})}})}});
  EXPECT_EQ(Loader().load_arbitrary(path), expected);
  EXPECT_EQ(Loader(true).load(path), expected);
}

TEST(LoaderTest, ErrorsNameTheFile) {
  test_support::TempDir dir;
  const std::string list = dir.write("list.yaml", "- a\n- b\n");
  const std::string empty = dir.write("empty.yaml", "");
  const std::string broken = dir.write("broken.yaml", "a: [1\n");
  // A list and an empty file both parse, so they reach the mapping check.
  for (const auto& path : {list, empty}) {
    try {
      Loader().load_arbitrary(path);
      ADD_FAILURE() << path;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // The unclosed bracket fails in the parser, before the mapping check.
  EXPECT_THROW(Loader().load(broken), korvo::yaml::YAMLError);
  EXPECT_THROW(Loader().load((dir.path() / "missing.yaml").string()), FileNotFoundError);
}

}  // namespace
}  // namespace korvo::utils::yaml

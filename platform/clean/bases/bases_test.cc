/*
 * Checks how a definition mapping becomes a cleaner looked up by its dotted name, and how the
 * fragments that cleaner records come back through the attached collector. The first test creates,
 * attaches, cleans and then reads, and the order matters because the plug-in's clean() goes
 * straight through lab_map. The second feeds in malformed definitions and settings, and uses a
 * do-nothing cleaner to construct the base without the registry.
 */
#include "platform/clean/bases/bases.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvo::clean::bases {
namespace {

// Keeps fragments in a list; merging is the tool's business, not the base's.
class ListCollector : public FragmentCollector {
 public:
  Value add(const Value& fragment, const Value&) override {
    docs.append(fragment);
    return fragment;
  }
  Value add_device(const Value& name, const Value& device, const Value&, const Value&) override {
    return add(Value::dict({{"devices", Value::dict({{name, device}})}}), {});
  }
  // Gives back the first fragment alone, which is enough while the test records just one.
  Value as_dict() const override { return docs.size() ? docs.at(0) : Value::dict(); }
  bool empty() const override { return docs.size() == 0; }
  Value docs = Value::list();
};

class Local : public BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  void clean(const CleanArgs&) override {}
};

TEST(BaseCleaner, CreateFindsAPluginCleanerOnThePluginPath) {
  // A path already in the environment is kept; otherwise the built-in directory has to be in place
  // before create() looks for the library.
  if (!std::getenv("KORVO_PLUGIN_PATH")) ::setenv("KORVO_PLUGIN_PATH", KORVO_TEST_PLUGIN_DIR, 1);
  const Value definition = Value::dict({{"class", "tests_plugins.cleaner.EchoCleaner"},
                                        {"devices", Value::list({"R1"})},
                                        {"images", Value::list({"a.bin"})}});
  auto cleaner = BaseCleaner::create(definition);
  EXPECT_EQ(cleaner->qualified_name(), "tests_plugins.cleaner.EchoCleaner");
  EXPECT_EQ(cleaner->class_name(), "EchoCleaner");
  EXPECT_EQ(cleaner->description(), "Records the settings it was given.");
  EXPECT_EQ(cleaner->settings().repr(), "{'images': ['a.bin']}");
  // All three entries are still there: "class" and "devices" are left out of the cleaner's
  // settings, not removed from the caller's mapping.
  EXPECT_EQ(definition.size(), 3u);

  EXPECT_TRUE(cleaner->output_lab_map().is_none());
  auto collector = std::make_shared<ListCollector>();
  cleaner->lab_map = collector;
  cleaner->clean({.device = std::make_shared<topology::Device>("R1")});
  EXPECT_EQ(cleaner->output_lab_map().repr(), "{'devices': {'R1': {'images': ['a.bin']}}}");
  // Settings are the cleaner's own copy.
  definition.at("images").append("b.bin");
  EXPECT_EQ(cleaner->settings().at("images").size(), 1u);
}

TEST(BaseCleaner, BadDefinitionsAreClearErrors) {
  EXPECT_THROW(BaseCleaner::create(Value::list()), TypeError);
  EXPECT_THROW(BaseCleaner::create(Value::dict({{"devices", Value::list()}})), ValueError);
  EXPECT_THROW(BaseCleaner::create(Value::dict({{"class", "../evil"}})), ValueError);
  // Unlike "../evil", this name is well formed, so it gets as far as the lookup and fails there
  // with a different error type.
  EXPECT_THROW(BaseCleaner::create(Value::dict({{"class", "tests_plugins.nowhere.Cleaner"}})),
               plugins::ImportError);
  EXPECT_THROW(Local(Value::list()), TypeError);
  EXPECT_EQ(Local().class_name(), "Local");
  EXPECT_EQ(Local().clean_parameters(), std::vector<std::string>{"device"});
}

}  // namespace
}  // namespace korvo::clean::bases

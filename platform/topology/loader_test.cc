#include "platform/topology/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo::topology {
namespace {

class TestbedLoader : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
};

// After a bring-up a device's alias (its logical name) may be another
// device's name: the device that bears a name comes first, then the first
// device aliased so.
TEST(DeviceIndexTest, NameBeforeAliasAndTheFirstAliasWins) {
  const auto r1 = std::make_shared<Device>("R1", Value::dict({{"alias", "R2"}}));
  const auto r2 = std::make_shared<Device>("R2", Value::dict({{"alias", "uut"}}));
  const auto r3 = std::make_shared<Device>("R3", Value::dict({{"alias", "uut"}}));
  const std::vector<std::shared_ptr<Device>> devices{r1, nullptr, r2, r3};
  const DeviceIndex index(devices);
  const Testbed testbed("lab", Value::dict(), {r1, r2, r3});
  const Testbed copy = testbed;
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::shared_ptr<Device>>>{
           {"R2", r2}, {"uut", r2}, {"R3", r3}, {"R9", nullptr}, {"", nullptr}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(index.find(name), expected);
    EXPECT_EQ(testbed.find(name), expected);
    EXPECT_EQ(copy.find(name), expected);
  }
}

TEST_F(TestbedLoader, LoadsDevicesInOrderWithTheirMappings) {
  auto tb = loader::load(Value(dir_.write("lab1.yaml", R"(
testbed:
  name: mylab
  servers:
    tftp: {address: 10.0.0.1}
devices:
  r2:
    alias: uut
    type: router
    os: iosxe
    clean: {images: [a.bin]}
    custom: {x: 1}
  r1:
)")));
  EXPECT_EQ(tb->name(), "mylab");
  ASSERT_EQ(tb->devices().size(), 2u);
  const auto& r2 = tb->devices()[0];
  EXPECT_EQ(r2->name(), "r2");
  EXPECT_EQ(r2->alias(), "uut");
  EXPECT_EQ(r2->type(), "router");
  EXPECT_EQ(r2->os(), "iosxe");
  EXPECT_EQ(r2->custom(), Value::dict({{"x", 1}}));
  EXPECT_EQ(r2->clean(), Value::dict({{"images", Value::list({"a.bin"})}}));
  EXPECT_EQ(tb->devices()[1]->alias(), "r1");
  EXPECT_TRUE(tb->devices()[1]->clean().is_none());
  EXPECT_EQ(tb->find("uut"), r2);
  EXPECT_EQ(tb->find("r1"), tb->devices()[1]);
  EXPECT_EQ(tb->find("r9"), nullptr);
  ASSERT_TRUE(tb->servers().has_value());
  EXPECT_EQ(tb->servers()->at("tftp").at("address"), Value("10.0.0.1"));
  // The device's mapping is the one inside the raw configuration.
  EXPECT_TRUE(same(r2->config(), tb->raw_config().at("devices").at("r2")));
}

TEST_F(TestbedLoader, NameFallsBackToTheFileStemAndServersAreOptional) {
  auto tb = loader::load(Value(dir_.write("my.lab.yaml", "devices: {r1: {os: nxos}}\n")));
  EXPECT_EQ(tb->name(), "my.lab");
  EXPECT_EQ(tb->alias(), "my.lab");
  EXPECT_FALSE(tb->servers().has_value());
}

TEST_F(TestbedLoader, NoneAndMappingSources) {
  auto empty = loader::load(Value());
  EXPECT_EQ(empty->name(), "");
  EXPECT_TRUE(empty->devices().empty());
  EXPECT_EQ(empty->raw_config(), Value::dict());

  Value mapping = Value::dict({{"devices", Value::dict({{"r1", Value()}})}});
  auto tb = loader::load(mapping);
  EXPECT_EQ(tb->name(), "");
  ASSERT_EQ(tb->devices().size(), 1u);
  // The caller's mapping is neither changed nor shared.
  EXPECT_TRUE(mapping.at("devices").at("r1").is_none());
  EXPECT_FALSE(same(tb->raw_config(), mapping));
}

// YAML reads an unquoted 101 as a number; the device it names is "101",
// everywhere the configuration keys a device, in the order written.
TEST_F(TestbedLoader, ADeviceWrittenAsANumberIsNamedByItsText) {
  auto tb = loader::load(Value(dir_.write("lab.yaml", R"(
devices:
  r2:
  101: {os: demo}
  r1:
topology:
  101: {interfaces: {}}
)")));
  ASSERT_EQ(tb->devices().size(), 3u);
  EXPECT_EQ(tb->devices()[1]->name(), "101");
  EXPECT_EQ(tb->find("101"), tb->devices()[1]);
  const Value devices = tb->raw_config().at("devices");
  EXPECT_EQ(devices.as_dict().keys(), (std::vector<Value>{"r2", "101", "r1"}));
  EXPECT_TRUE(devices.as_dict().keys()[1].is_str());
  EXPECT_TRUE(same(tb->devices()[1]->config(), devices.at("101")));
  EXPECT_TRUE(tb->raw_config().at("topology").as_dict().keys()[0].is_str());
}

TEST_F(TestbedLoader, Errors) {
  std::string missing = (dir_.path() / "missing.yaml").string();
  try {
    loader::load(Value(missing));
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(e.message().find(missing), std::string::npos);
  }

  std::string broken = dir_.write("broken.yaml", "devices:\n  r1: {os: [\n");
  try {
    loader::load(Value(broken));
    ADD_FAILURE();
  } catch (const yaml::YAMLError& e) {
    EXPECT_NE(e.message().find(broken), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("line "), std::string::npos) << e.message();
  }

  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"- a\n- b\n", "must be a mapping"},
      {"", "must be a mapping"},
      {"devices: [r1, r2]\n", "'devices' section"},
      {"testbed: lab\n", "'testbed' section"},
      {"devices: {r1: text}\n", "device 'r1'"},
      {"devices: {101: {}, '101': {}}\n", "device '101' is named twice"},
      {"devices: {1.5: {}}\n", "not 1.5"},
      {"devices: {r1: {}}\ntopology: {true: {}}\n", "in quotes"},
  };
  for (const auto& c : cases) {
    std::string path = dir_.write("bad.yaml", c.text);
    try {
      loader::load(Value(path));
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
    }
  }
  EXPECT_THROW(loader::load(Value::list({1})), TypeError);
}

}  // namespace
}  // namespace korvo::topology

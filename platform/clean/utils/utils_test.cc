/*
 * Checks the clean helpers through their public functions, largely with tables of inputs. Expected
 * device groups are built by a small helper, and image options are given as a mapping of option
 * names to values. The renaming tests look at the definitions they handed in, since the change
 * happens in place. The saving test loads the written file again and compares its text before and
 * after a save that fails. Table loops set a trace, so that a failure names its row.
 */
#include "platform/clean/utils/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/errors/errors.h"
#include "platform/topology/loader.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo::clean::utils {
namespace {

// Each inner brace is one group, so a lone device still needs its own pair: groups({{"r1", "r2"},
// {"r3"}}) stands for [[r1, r2], [r3]].
Value groups(std::initializer_list<std::initializer_list<const char*>> gs) {
  Value out = Value::list();
  for (const auto& g : gs) {
    Value group = Value::list();
    for (const char* name : g) group.append(name);
    out.append(group);
  }
  return out;
}

// None stays none, while "[]" and an empty list give an empty list, so a caller can tell a device
// list that was not given from one that is empty.
TEST(ValidateCleanDevices, AcceptedForms) {
  struct Case {
    Value input;
    Value expected;
  } cases[] = {
      {Value(), Value()},
      {"r1 r2", groups({{"r1", "r2"}})},
      {"  r1\t r2 ", groups({{"r1", "r2"}})},
      {"[[R1, R2], R3]", groups({{"R1", "R2"}, {"R3"}})},
      {"[r1, r2]", groups({{"r1", "r2"}})},
      // YAML reads 101 as a number: it names device "101".
      {"[[101, r2]]", groups({{"101", "r2"}})},
      // The text form of a list, as a clean file's list reads once made text.
      {"[['r1', 'r2'], 'r3']", groups({{"r1", "r2"}, {"r3"}})},
      {"[]", Value::list()},
      {Value::list(), Value::list()},
      {Value::list({"r1", "r2"}), groups({{"r1", "r2"}})},
      {Value::list({Value::list({"a"}), "b", Value::list({"c", "d"})}),
       groups({{"a"}, {"b"}, {"c", "d"}})},
  };
  // The last row mixes lists with a lone name: b becomes a group of its own between its
  // neighbours, and the order is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.repr());
    EXPECT_EQ(validate_clean_devices(c.input), c.expected);
  }
}

TEST(ValidateCleanDevices, RefusedForms) {
  // The rows after the texts take the other ways in: a list with an empty name inside, a number,
  // and an empty mapping, which is refused for its type and not read as an empty list.
  const Value cases[] = {
      "",
      "   ",
      "[[r1, r2], r3",  // malformed flow list
      "[r1, {a: 1}]",   // a mapping is no name
      "{r1: 1}",        // not a list
      "[[r1, [r2]]]",   // groups of groups
      "[[], r1]",       // an empty group
      "[r1, 1.5]",      // names are texts
      "r1 r2 r1",       // listed twice
      "[[r1, r2], r1]",
      Value::list({Value::list({"r1"}), ""}),
      Value(5),
      Value::dict(),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repr());
    EXPECT_THROW(validate_clean_devices(c), ValueError);
  }
  // YAML is only read, never acted on: a tag that would build an object fails.
  EXPECT_THROW(validate_clean_devices(Value("[!!python/object/apply:os.system [true]]")),
               ValueError);
}

TEST(GetImageSets, GroupsImagesByKindAndTarget) {
  // r1 is spread over two occurrences of one option, and r2 over an option and the JSON text, so
  // merging has to work both within and between sources.
  Value args = Value::dict({
      {"device_image", Value::list({Value::list({"r1:/a.bin", "r2:/b.bin"}),
                                    Value::list({"r1:tftp://srv/c.bin"})})},
      {"device_image_deprecated", Value::list({Value::list({"r3:/old.bin"})})},
      {"os_image", Value::list({Value::list({"iosxe:/x.bin"})})},
      {"os_image_deprecated", Value()},
      {"group_image", Value()},
      {"platform_image", Value::list({Value::list({"cat9k:/p.bin"})})},
      {"model_image", Value()},
      {"clean_separator", ":"},
      {"image_set", Value::list({Value::list({R"({"group": {"core": "/g.bin"},
                                                  "device": {"r2": ["/j.bin"]}})"})})},
  });
  Value sets = get_image_sets(args);
  // Written in the order of adding: r3 comes from the deprecated option, which is read first. The
  // second image of r1 keeps its own colon, as the cut is at the first one, and r2 gets its JSON
  // image after the one from the option.
  EXPECT_EQ(sets.at("device"), Value::dict({{"r3", Value::list({"/old.bin"})},
                                            {"r1", Value::list({"/a.bin", "tftp://srv/c.bin"})},
                                            {"r2", Value::list({"/b.bin", "/j.bin"})}}));
  EXPECT_EQ(sets.at("os"), Value::dict({{"iosxe", Value::list({"/x.bin"})}}));
  EXPECT_EQ(sets.at("platform"), Value::dict({{"cat9k", Value::list({"/p.bin"})}}));
  // The JSON gave a bare text here, and it ends up as a list of one like the others.
  EXPECT_EQ(sets.at("group"), Value::dict({{"core", Value::list({"/g.bin"})}}));
  // An option that is none leaves no key behind, not an empty mapping.
  EXPECT_FALSE(sets.contains("model"));

  EXPECT_EQ(get_image_sets(Value::dict()), Value::dict());
  // With "=" as the separator, the colon in /a:b.bin is an ordinary character of the path.
  Value other_sep = Value::dict(
      {{"clean_separator", "="}, {"device_image", Value::list({Value::list({"r1=/a:b.bin"})})}});
  EXPECT_EQ(get_image_sets(other_sep).at("device").at("r1"), Value::list({"/a:b.bin"}));
}

TEST(GetImageSets, RefusesMalformedValues) {
  // `with` makes a set of options holding one entry, and `one` wraps a text as a single occurrence
  // with a single value, so each row built from them has one possible cause of failure.
  auto with = [](const char* dest, Value v) { return Value::dict({{dest, v}}); };
  auto one = [](const char* text) { return Value::list({Value::list({text})}); };
  // ":/a.bin" is cut at position 0 and has an empty target; "iosxe:" has nothing left after the
  // cut. The row with the empty separator is refused before its image is looked at.
  const Value cases[] = {
      with("device_image", one("r1-no-separator")),
      with("device_image", one(":/a.bin")),
      with("os_image", one("iosxe:")),
      with("image_set", one("{not json")),
      with("image_set", one(R"({"vendor": {"x": "/a"}})")),
      with("image_set", one(R"({"device": ["/a"]})")),
      with("image_set", one(R"({"device": {"r1": [1]}})")),
      Value::dict({{"clean_separator", ""}, {"device_image", one("r1:/a")}}),
      // Image paths the run's saved clean configuration could not be read
      // back with: a surrogate, a byte of no character.
      with("device_image", one("r1:/a\xed\xa0\x80.bin")),
      with("group_image", one("g1:/\xff.bin")),
      with("image_set", one(R"({"device": {"r1": "/\ud800"}})")),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repr());
    EXPECT_THROW(get_image_sets(c), ValueError);
  }
}

TEST(UpdateCleandefs, LogicalNamesBecomeActualNames) {
  // Covers three kinds of name: R1 is only an alias, R2 is a device's own name, and R9, used
  // below, is unknown to the testbed.
  auto tb = topology::loader::load(
      Value::dict({{"devices", Value::dict({{"vr-17", Value::dict({{"alias", "R1"}})},
                                            {"R2", Value::dict()},
                                            {"vr-18", Value::dict({{"alias", "R2x"}})}})}}));
  Value def1 = Value::dict({{"class", "m.C"}, {"devices", Value::list({"R1", "R2", "R9"})}});
  Value def2 = Value::dict({{"class", "m.C"}, {"devices", Value::list({"R2x"})}});
  Value no_devices = Value::dict({{"class", "m.C"}});
  // The vector holds copies, yet def1 and def2 change, because a copied Value shares its mapping.
  // The last two entries have no device list and must be passed over without an error.
  update_cleandefs_with_actual_device_names(*tb, {def1, def2, no_devices, Value()});
  EXPECT_EQ(def1.at("devices"), Value::list({"vr-17", "R2", "R9"}));
  EXPECT_EQ(def2.at("devices"), Value::list({"vr-18"}));

  Value def3 = Value::dict({{"devices", Value::list({"L1", "L2", "other"})}});
  // Keys are actual names and values logical ones. L1 has two candidates, a1 and a3, and the
  // earlier entry decides.
  Value xref = Value::dict({{"a1", "L1"}, {"a2", "L2"}, {"a3", "L1"}});
  update_cleandefs_with_actual_device_names(DeviceNameMap(xref), Value::list({def3}));
  EXPECT_EQ(def3.at("devices"), Value::list({"a1", "a2", "other"}));
}

// The bring-up's name map, both ways: only text entries count, and the first
// actual device of a logical name is the one launched for it.
TEST(DeviceNameMapTest, BothWaysWithTheFirstActualDeviceWinning) {
  struct Case {
    const char* name;
    Value xref;
    bool renames;
    std::map<std::string, std::string> to_actual;   // logical -> actual
    std::map<std::string, std::string> to_logical;  // actual -> logical
  };
  // In the swapped row R1 is a logical name and an actual one at once: to_actual gives R3 and
  // to_logical gives R2, so the directions must not be mixed up. In the last row the skipped a1
  // entry does not claim L1, which goes to a3.
  const std::vector<Case> cases = {
      {"no bring-up", Value(), false, {}, {}},
      {"empty", Value::dict(), false, {}, {}},
      {"swapped names",
       Value::dict({{"R3", "R1"}, {"R1", "R2"}}),
       true,
       {{"R1", "R3"}, {"R2", "R1"}},
       {{"R3", "R1"}, {"R1", "R2"}}},
      {"two actual devices for one logical name: the first wins",
       Value::dict({{"a1", "L1"}, {"a2", "L2"}, {"a3", "L1"}}),
       true,
       {{"L1", "a1"}, {"L2", "a2"}},
       {{"a1", "L1"}, {"a2", "L2"}}},
      {"entries that are not two texts do not count",
       Value::dict({{"a1", Value::list({"L1"})}, {1, "L2"}, {"a3", "L1"}}),
       true,
       {{"L1", "a3"}},
       {{"a3", "L1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceNameMap names(c.xref);
    EXPECT_EQ(names.renames(), c.renames);
    // Every name is asked in both directions for every row, so the absent ones are checked too: in
    // the row with two actual devices, a3 must have no logical name.
    for (const char* n : {"R1", "R2", "R3", "L1", "L2", "a1", "a2", "a3", "x"}) {
      const auto actual = c.to_actual.find(n);
      EXPECT_EQ(names.to_actual(n), actual == c.to_actual.end()
                                        ? std::nullopt
                                        : std::optional<std::string>(actual->second))
          << n;
      const auto logical = c.to_logical.find(n);
      EXPECT_EQ(names.to_logical(n), logical == c.to_logical.end()
                                         ? std::nullopt
                                         : std::optional<std::string>(logical->second))
          << n;
    }
  }
  // A list with entries throws, where none and an empty mapping were accepted above.
  EXPECT_THROW(DeviceNameMap(Value::list({"a1"})), TypeError);
}

TEST(SaveCleanConfig, WritesYamlIntoTheRunDirectoryOnly) {
  const test_support::TempDir tmp("clean_utils_test");
  const std::string dir = tmp.path().string();
  Value config =
      Value::dict({{"cleaners", Value::dict({{"c", Value::dict({{"class", "m.C"},
                                                                {"devices", Value::list({"r1"})},
                                                                {"password", "s3cret"}})}})},
                   {"devices", Value::dict({{"r1", Value::dict()}})}});
  auto path = save_clean_config_to_file(config, dir);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir + "/clean.yaml");
  std::stringstream text;
  text << std::ifstream(*path).rdbuf();
  // Machine data keeps secret values as they are.
  EXPECT_EQ(yaml::load(text.str()), config);
  // A leftover under this name would be a second copy of the password in the run directory.
  EXPECT_FALSE(std::filesystem::exists(*path + ".tmp"));

  // An empty directory name must not fall back on the working directory, which joining "" with the
  // file name would amount to.
  EXPECT_FALSE(save_clean_config_to_file(config, std::nullopt).has_value());
  EXPECT_FALSE(save_clean_config_to_file(config, std::string()).has_value());
  // The missing directory is not created; the error reaches the caller.
  EXPECT_THROW(save_clean_config_to_file(config, dir + "/missing"), FileNotFoundError);
  // A value the dump cannot write leaves the earlier file as it was.
  EXPECT_THROW(save_clean_config_to_file(Value::dict({{"x", Value::bytes("b")}}), dir),
               yaml::YAMLError);
  std::stringstream again;
  again << std::ifstream(*path).rdbuf();
  // Compares the raw text, so even a rewrite with equal contents but another layout would be
  // noticed.
  EXPECT_EQ(again.str(), text.str());
}

}  // namespace
}  // namespace korvo::clean::utils

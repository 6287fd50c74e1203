/*
 * Checks the clean-file loader by writing small YAML files into a temporary directory, loading
 * them and comparing the configuration or the error text. Input is a list of paths or a mapping,
 * with image sets as an optional second argument and a testbed as an optional constructor
 * argument. Tests that read an error message share one pattern: load, fail if that returns, then
 * search the caught message for the name or file concerned. The testbed tests mix aliases and
 * actual names, which must be taken as the same device.
 */
#include "platform/clean/loader/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/topology/loader.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo::clean::loader {
namespace {

// GoogleTest builds a new fixture object for each test, so nothing held in dir_ carries over from
// one test to the next.
class CleanLoader : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
};

TEST_F(CleanLoader, MergesFilesLaterWins) {
  std::string a = dir_.write("a.yaml", R"(
cleaners:
  main:
    class: examples.cleaner.ExampleCleaner
    devices: [r1, r2]
    timeout: 10
devices:
  r1: {images: [/a.bin], retries: 1}
  r2:
bringup:
  orch.Orchestrator: {log_level: debug}
)");
  std::string b = dir_.write("b.yaml", R"(
cleaners:
  main: {timeout: 20}
devices:
  r1: {images: [/b.bin]}
clean_devices: "[[r1], r2]"
)");
  Value config = PurgoFileLoader().load({a, b});
  // Mappings merge key by key: b.yaml raises timeout from 10 to 20 and leaves the class and
  // devices of a.yaml in place.
  EXPECT_EQ(config.at("cleaners").at("main").at("timeout"), Value(20));
  EXPECT_EQ(config.at("cleaners").at("main").at("devices"), Value::list({"r1", "r2"}));
  // Lists are replaced, not joined: images ends as [/b.bin] alone, while retries, set only in
  // a.yaml, survives.
  EXPECT_EQ(config.at("devices").at("r1"),
            Value::dict({{"images", Value::list({"/b.bin"})}, {"retries", 1}}));
  // `r2:` has no value, which YAML reads as null; the result must hold an empty mapping instead.
  EXPECT_EQ(config.at("devices").at("r2"), Value::dict());
  // The quotes in b.yaml make this a text, and it must come through as one; validate_clean_devices
  // is what splits such a text into groups.
  EXPECT_EQ(config.at("clean_devices"), Value("[[r1], r2]"));
  EXPECT_TRUE(config.at("bringup").is_dict());
}

// A device written as a number is named by its text, before the files merge:
// `101` in one file and '101' in another are one device.
TEST_F(CleanLoader, ADeviceWrittenAsANumberIsNamedByItsText) {
  // 101 stands unquoted both as a list item and as a mapping key, so both places need the
  // conversion to text.
  std::string a = dir_.write("a.yaml", R"(
cleaners:
  main: {class: m.C, devices: [101, r1]}
devices:
  101: {images: [/a.bin]}
)");
  std::string b = dir_.write("b.yaml", "devices:\n  '101': {timeout: 5}\n");
  Value config = PurgoFileLoader().load({a, b});
  EXPECT_EQ(config.at("cleaners").at("main").at("devices"), Value::list({"101", "r1"}));
  EXPECT_EQ(
      config.at("devices"),
      Value::dict({{"101", Value::dict({{"images", Value::list({"/a.bin"})}, {"timeout", 5}})}}));
  // Asks for the stored key's own type, whatever the comparison above makes of a number beside its
  // text.
  EXPECT_TRUE(config.at("devices").as_dict().keys()[0].is_str());

  // A name that is no number's text cannot be told from what was written.
  for (const char* text : {"cleaners: {c: {class: m.C, devices: [1.5]}}\n",
                           "cleaners: {c: {class: m.C, devices: [r1]}}\ndevices: {true: {}}\n"}) {
    // 1.5 and 1.50 load as the same float, and true and True as the same boolean, so the spelling
    // in the file is lost by the time the name is looked at.
    SCOPED_TRACE(text);
    try {
      PurgoFileLoader().load({dir_.write("bad.yaml", text)});
      // Reached only when load returns; without this line a missing error would let the test pass.
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find("write the device name in quotes"), std::string::npos)
          << e.message();
    }
  }
}

TEST_F(CleanLoader, NothingGivesTheEmptyConfiguration) {
  // Both sections are present though empty, so a reader of the result can look them up without
  // testing for them first.
  Value empty = Value::dict({{"cleaners", Value::dict()}, {"devices", Value::dict()}});
  EXPECT_EQ(PurgoFileLoader().load(), empty);
  EXPECT_EQ(PurgoFileLoader().load(Value()), empty);
}

// At least one of the files must have a `cleaners` key; an empty section in the second file is
// enough for the pair.
TEST_F(CleanLoader, FilesWithoutCleanersAreRefused) {
  const struct {
    std::vector<std::string> texts;
    bool refused;
  } cases[] = {
      {{""}, true},
      {{"devices: {r1: {}}\n"}, true},
      {{"", "clean_devices: r1\n"}, true},
      {{"cleaners:\n"}, false},  // present, if empty: nothing to clean, said by the driver
      {{"", "cleaners: {}\n"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files;
    // The size is read before the push, so the texts go to f0.yaml, f1.yaml and so on, and a later
    // one does not overwrite an earlier one.
    for (const auto& text : c.texts)
      files.push_back(dir_.write("f" + std::to_string(files.size()) + ".yaml", text));
    SCOPED_TRACE(files.size());
    if (!c.refused) {
      // A bare `cleaners:` is null in YAML, yet the loaded section must be a mapping.
      EXPECT_TRUE(PurgoFileLoader().load(files).at("cleaners").is_dict());
      continue;
    }
    try {
      PurgoFileLoader().load(files);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find("no 'cleaners' section"), std::string::npos) << e.message();
      // In the two-file case this is f1.yaml, the last path given.
      EXPECT_NE(e.message().find(files.back()), std::string::npos) << e.message();
    }
  }
}

TEST_F(CleanLoader, LoadingAMappingLeavesItAlone) {
  Value mapping = Value::dict(
      {{"cleaners",
        Value::dict({{"c", Value::dict({{"class", "m.C"}, {"devices", Value::list({"r1"})}})}})},
       {"devices", Value::dict({{"r1", Value()}})}});
  // A copied Value shares its mapping with the original, as the renaming tests in utils_test.cc
  // rely on, so a plain copy would change along with `mapping` and hide the damage.
  Value before = mapping.deep_copy();
  // r1 starts as null and gains images from the image set. Its entry has to be replaced on the
  // way, which would show in `mapping` if the loader worked on the caller's data.
  Value config = PurgoFileLoader().load(
      mapping, Value::dict({{"device", Value::dict({{"r1", Value::list({"/x.bin"})}})}}));
  EXPECT_EQ(mapping, before);
  EXPECT_EQ(config.at("devices").at("r1").at("images"), Value::list({"/x.bin"}));
  EXPECT_THROW(PurgoFileLoader().load(Value("a.yaml")), TypeError);
}

// Three exception types are told apart: FileNotFoundError for a missing file, YAMLError for broken
// syntax and ValueError for readable YAML with the wrong contents.
TEST_F(CleanLoader, FileErrorsNameTheFile) {
  std::string missing = (dir_.path() / "missing.yaml").string();
  try {
    PurgoFileLoader().load({missing});
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(e.message().find(missing), std::string::npos) << e.message();
  }

  // The fourth line is indented by three spaces, which fits neither the level at two nor the one
  // at four, and its bracket stays open.
  std::string broken =
      dir_.write("broken.yaml", "cleaners:\n  c:\n    class: m.C\n   devices: [r1\n");
  try {
    PurgoFileLoader().load({broken});
    ADD_FAILURE();
  } catch (const yaml::YAMLError& e) {
    EXPECT_NE(e.message().find("\"" + broken + "\", line 4"), std::string::npos) << e.message();
  }

  // The `cleaners` section is present and valid, which leaves the misspelt key as the only cause
  // for an error.
  std::string unknown = dir_.write("unknown.yaml", "cleaners: {}\nclenaers: {}\n");
  try {
    PurgoFileLoader().load({unknown});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("'clenaers'"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(unknown), std::string::npos) << e.message();
  }

  std::string list = dir_.write("list.yaml", "- cleaners\n");
  try {
    PurgoFileLoader().load({list});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find(list), std::string::npos) << e.message();
  }
}

TEST_F(CleanLoader, MalformedEntries) {
  // Rows without a remark have a value of the wrong kind: a list where a mapping is due, a text
  // where a list is due, or a list in place of a device name.
  const char* cases[] = {
      "cleaners: [a]\n",
      "devices: [r1]\n",
      "cleaners: {c: {devices: [r1]}}\n",                          // no class
      "cleaners: {c: {class: 'os.system; rm', devices: [r1]}}\n",  // not a dotted name
      "cleaners: {c: {class: Cleaner, devices: [r1]}}\n",          // no module part
      "cleaners: {c: {class: m.C}}\n",                             // no devices
      "cleaners: {c: {class: m.C, devices: r1}}\n",
      "cleaners: {c: {class: m.C, devices: [[r1]]}}\n",
      "devices: {r1: [a]}\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(PurgoFileLoader().load({dir_.write("bad.yaml", text)}), ValueError);
  }
}

TEST_F(CleanLoader, DevicesNoCleanerListsAreRefused) {
  // vr-1 also answers to the alias R1, while R2 has only its own name.
  auto tb = topology::loader::load(Value::dict(
      {{"devices",
        Value::dict({{"vr-1", Value::dict({{"alias", "R1"}})}, {"R2", Value::dict()}})}}));
  const struct {
    const char* text;
    const char* missing;  // nullptr: loads
  } cases[] = {
      {"cleaners: {c: {class: m.C, devices: [R1]}}\ndevices: {R1: {}}\n", nullptr},
      // The file's settings name the device by its actual name, the cleaner by its alias.
      {"cleaners: {c: {class: m.C, devices: [R1]}}\ndevices: {vr-1: {}}\n", nullptr},
      {"cleaners: {c: {class: m.C, devices: [R1]}}\ndevices: {R1: {}, R2: {}}\n", "'R2'"},
      {"cleaners: {}\ndevices: {R2: {}, R9: }\n", "'R2', 'R9'"},
  };
  // In the last row R9 is not in the testbed at all, yet it is reported beside R2, in the order of
  // the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = dir_.write("clean.yaml", c.text);
    if (!c.missing) {
      EXPECT_NO_THROW(PurgoFileLoader(tb).load({file}));
      continue;
    }
    try {
      PurgoFileLoader(tb).load({file});
      ADD_FAILURE();
    } catch (const ValueError& e) {
      // The names follow the fixed words directly, so in the third row 'R2' must come first and
      // the listed R1 cannot precede it.
      EXPECT_NE(e.message().find(std::string("no cleaner is defined for device(s) ") + c.missing),
                std::string::npos)
          << e.message();
      EXPECT_NE(e.message().find(file), std::string::npos) << e.message();
    }
  }
}

TEST_F(CleanLoader, ImageSetsReplaceImagesMostSpecificLast) {
  auto tb = topology::loader::load(Value::dict(
      {{"devices",
        Value::dict({
            {"vr-1", Value::dict({{"alias", "R1"}, {"os", "iosxe"}, {"platform", "cat9k"}})},
            {"R2", Value::dict({{"os", "iosxe"}, {"groups", Value::list({"core"})}})},
            {"R3", Value::dict({{"os", "nxos"}})},
        })}}));
  std::string file = dir_.write("clean.yaml", R"(
cleaners:
  c: {class: m.C, devices: [R1, R2, R3]}
devices:
  R1: {images: [/file.bin]}
  R3: {images: [/keep.bin]}
)");
  auto images = [](const char* path) { return Value::list({path}); };
  // The kinds are written out of rank on purpose of the check: if the last one written won, R1
  // would get /plat.bin, and if the first one won, R2 would get /os.bin.
  Value sets = Value::dict({
      {"device", Value::dict({{"vr-1", images("/dev.bin")}})},
      {"os", Value::dict({{"iosxe", images("/os.bin")}})},
      {"group", Value::dict({{"core", images("/group.bin")}})},
      {"platform", Value::dict({{"cat9k", images("/plat.bin")}})},
  });
  // R1 matches the os, platform and device sets and takes the device's; R2 matches os and group
  // and takes the group's.
  Value config = PurgoFileLoader(tb).load({file}, sets);
  // The actual name in the option selects the device the file names by alias.
  EXPECT_EQ(config.at("devices").at("R1").at("images"), images("/dev.bin"));
  // R2 only appears in the cleaner's list: it gets an entry.
  EXPECT_EQ(config.at("devices").at("R2").at("images"), images("/group.bin"));
  // No set names nxos or R3, so the images from the file stay.
  EXPECT_EQ(config.at("devices").at("R3").at("images"), images("/keep.bin"));

  // R9 is in neither the testbed nor the file, so its images would reach no device; that must be
  // an error.
  Value unknown = Value::dict({{"device", Value::dict({{"R9", images("/x.bin")}})}});
  try {
    PurgoFileLoader(tb).load({file}, unknown);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("'R9'"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace korvo::clean::loader

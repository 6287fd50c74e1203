#include "purgo/purgo_driver/purgo_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/argparse/argparse.h"
#include "platform/clean/loader/loader.h"
#include "platform/clean/utils/utils.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/process/signals.h"
#include "platform/topology/loader.h"
#include "platform/utils/dicts.h"
#include "platform/yaml/yaml.h"
#include "purgo/purgo_driver/driver_fixture.h"
#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace korvo::purgo::purgo_driver {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScopedUmask;
using test_support::SmtpSink;
using test_support::TempDir;
using test_support::unused_port;
using test_support::write_file;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The process-wide settings every test runs under: an installation prefix and a
// temporary area of its own, and a mail relay that refuses connections.
class DriverEnvironment : public ::testing::Environment {
 public:
  // GoogleTest calls this once, ahead of the first test. The folder must exist before the
  // variables name it. COLUMNS fixes the width at which help text wraps, so the full help text
  // compared further down does not depend on the terminal the tests run in.
  void SetUp() override {
    // The folder is made here and not during static initialization, which is why the member is an
    // optional: it stays empty until SetUp and is destroyed in TearDown, while main() is still
    // running.
    dir_.emplace("purgo_driver_test.");
    root = dir_->path();
    fs::create_directories(root / "prefix");
    fs::create_directories(root / "tmp");
    ::setenv("KORVO_PREFIX", (root / "prefix").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("COLUMNS", "100", 1);
    ::setenv("KORVO_SMTP_URL", ("smtp://127.0.0.1:" + std::to_string(unused_port())).c_str(), 1);
    // The default log folder is read from the prefix once per process: read
    // it here, before a test swaps the prefix for one of its own.
    DEFAULT_DIR_LOG();
  }
  void TearDown() override { dir_.reset(); }
  // Empty until SetUp has run, so nothing that is initialized before main() may use it. It is
  // static so that the free functions below and the member initializers of the fixtures can reach
  // it without the environment object.
  static inline fs::path root;

 private:
  std::optional<TempDir> dir_;
};
// GoogleTest takes ownership of the object and deletes it, so nothing here may do so. The variable
// exists to have the registration run as part of static initialization, before main() starts the
// tests.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

// Both paths derive from the static root and not from KORVO_PREFIX or TMPDIR, so they go on naming
// the shared folders while a test has pointed those variables elsewhere.
fs::path prefix_dir() { return DriverEnvironment::root / "prefix"; }
fs::path tmp_area() { return DriverEnvironment::root / "tmp"; }

// Folders are listed as well as files, at every depth, which matters wherever the size is
// compared: a run directory with six files in it counts as seven. The order is whatever the file
// system gives. A folder that does not exist yields an empty list and no error, so callers may ask
// before anything was written.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class DriverTest : public driver_testing::DriverFixture {
 protected:
  // The base class is set up first. The argument list is then reset, since an earlier test in the
  // same process may have left its own there. The clean text gives r1 a timeout of 60 and r2 none;
  // later tests compare those values after merging files and applying overrides.
  void SetUp() override {
    DriverFixture::SetUp();
    sys_argv() = {"purgo_driver_test"};
    write_inputs(work,
                 "cleaners:\n  C:\n    class: examples.noop_cleaner.NoopCleaner\n    devices: [r1, "
                 "r2]\ndevices:\n  r1:\n    timeout: 60\n  r2: {}\n");
  }

  // A driver built from code: only the options added in every call, no run directory.
  std::unique_ptr<PurgoMain> code_driver(PurgoMainArgs args = {}) {
    // Tests that start from this driver fill in fields such as cleaninfo, config_override or
    // loglevel by hand and then call a single method, so no command line has to be parsed first.
    return std::make_unique<PurgoMain>(std::move(args));
  }

  // Returns the single entry of the folder. The count is checked with EXPECT because an ASSERT
  // cannot be used in a function that returns a value; with no entry an empty path comes back, so
  // front() is not called on an empty vector and the caller's own checks fail next.
  fs::path only_run_dir(const fs::path& parent) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(parent)) dirs.push_back(e.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs.front();
  }

  // Declared ahead of the string below, which is initialized from it: members are built in the
  // order of their declaration. GoogleTest makes a new fixture object for each test, so no two
  // tests share a work folder.
  TempDir work_dir{tmp_area() / "work."};
  const std::string work = work_dir.path().string();
};

// ---------------------------------------------------------------------------
// Option table

std::vector<std::string> option_strings(const argparse::ArgvQuotingParser& p) {
  // Takes the first spelling of each argument, in the order they were added. Each argument needs
  // at least one option string, so this suits parsers that hold options and no positional
  // arguments.
  std::vector<std::string> out;
  for (const auto& a : p.arguments()) out.push_back(a->option_strings.front());
  return out;
}

// The names as the legacy form spells them, without the dash, in the order in which the table must
// hold them. The test below derives both forms from this list: clean_file becomes "-clean_file" in
// the legacy form and "--clean-file" in the other. An option added to the table has to be added
// here at the same place.
const std::vector<std::string> ALL_OPTIONS = {"testbed_file",
                                              "clean_file",
                                              "clean_devices",
                                              "clean_retries",
                                              "clean_image",
                                              "clean_platform",
                                              "clean_separator",
                                              "clean_device_image",
                                              "clean_os_image",
                                              "clean_group_image",
                                              "clean_platform_image",
                                              "clean_model_image",
                                              "clean_image_json",
                                              "clean_config_override",
                                              "loglevel",
                                              "no_logdir",
                                              "no_upload",
                                              "no_upload_lodex",
                                              "no_upload_pandor",
                                              "runinfo_dir",
                                              "archive_dir",
                                              "no_archive_subdir",
                                              "logdir",
                                              "no_mail",
                                              "orchestrator",
                                              "debug",
                                              "submitter",
                                              "related_id",
                                              "result_id",
                                              "result_postback_url",
                                              "result_postback_token",
                                              "liveview",
                                              "liveview_host",
                                              "liveview_port",
                                              "liveview_callback_url",
                                              "liveview_callback_token"};

TEST_F(DriverTest, OptionTableHoldsEveryOptionInOrderInEitherForm) {
  for (bool legacy : {true, false}) {
    // The parser's own help option is switched off, since it would otherwise appear in the list of
    // options being compared.
    argparse::ArgvQuotingParser p({.add_help = false});
    add_parser_arguments(p, true, legacy);
    std::vector<std::string> expected;
    for (std::string name : ALL_OPTIONS) {
      if (!legacy) std::replace(name.begin(), name.end(), '_', '-');
      expected.push_back((legacy ? "-" : "--") + name);
    }
    EXPECT_EQ(option_strings(p), expected);

    // Hidden options are collected by destination, not by spelling, so one expected list serves
    // both forms. The list follows the table: the two entries before clean_separator belong to
    // clean_image and clean_platform, which store their values under names that differ from the
    // option.
    std::vector<std::string> hidden;
    for (const auto& a : p.arguments()) {
      if (a->hidden()) hidden.push_back(a->dest);
    }
    EXPECT_THAT(hidden,
                ElementsAre("device_image_deprecated", "os_image_deprecated", "clean_separator",
                            "no_logdir", "logdir", "submitter", "related_id", "result_id",
                            "result_postback_url", "result_postback_token"));
    std::vector<std::string> groups;
    for (const auto& g : p.groups()) groups.push_back(g->title());
    EXPECT_THAT(groups, ElementsAre("options", "Testbed", "Clean", "Logging",
                                    "Notification options", "Bringup Orchestrator selection",
                                    "Debugging", "Quenta Integration", "Liveview"));
  }
}

TEST_F(DriverTest, OptionTableFromCodeHoldsOnlyTheEighteenCommonOptions) {
  // A token option stands in the argument list on purpose. Were the command line logged in this
  // mode too, a record would appear, and the last check wants none.
  sys_argv() = {"prog", "-result_postback_token", "x"};
  log::CaptureLogs logs;
  argparse::ArgvQuotingParser p({.add_help = false});
  add_parser_arguments(p, false, true);
  // Without the command line's own options the table starts at the log level: the testbed and
  // clean options are gone, and so are their two groups. Of the 18 left, the help text compared
  // further down shows 12; the other six are hidden.
  EXPECT_EQ(p.arguments().size(), 18u);
  EXPECT_EQ(option_strings(p).front(), "-loglevel");
  std::vector<std::string> groups;
  for (const auto& g : p.groups()) groups.push_back(g->title());
  EXPECT_THAT(groups, ElementsAre("options", "Logging", "Notification options",
                                  "Bringup Orchestrator selection", "Debugging",
                                  "Quenta Integration", "Liveview"));
  EXPECT_TRUE(logs.records().empty());
}

TEST(RawCleanConfig, FilesMergeNestedAndTheLaterOneWins) {
  // Each pair is a file name and its text. R1 gets its images from the first text and its fault
  // from the last, because dicts are merged key by key and not replaced whole. The empty text in
  // the middle adds nothing, and a call with no files gives an empty dict, not a null value.
  const Value merged = detail::raw_clean_config(
      {{"a.yaml", "cleaners: {A: {class: x.A, devices: [R1]}}\ndevices: {R1: {images: [a]}}\n"},
       {"empty.yaml", ""},
       {"b.yaml", "devices: {R1: {fault: hang}, R2: {images: [b]}}\n"}});
  EXPECT_EQ(merged, yaml::load("cleaners: {A: {class: x.A, devices: [R1]}}\n"
                               "devices: {R1: {images: [a], fault: hang}, R2: {images: [b]}}\n"));
  EXPECT_EQ(detail::raw_clean_config({}), Value::dict());
}

// An orchestrator's settings for one device are laid over the merged files:
// a device that shares another's settings through an anchor keeps its own.
TEST(RawCleanConfig, AnAnchoredFileMeansItsWrittenOutForm) {
  const Value merged =
      detail::raw_clean_config({{"a.yaml", "devices: {R1: &d {images: [a]}, R2: *d}\n"}});
  // The update works in place even though the variable is const: const covers the handle, not the
  // dict it refers to. If the alias made R1 and R2 refer to one dict, the new key would show up
  // under R2 as well.
  utils::dicts::recursive_update(merged, yaml::load("devices: {R1: {demo_state_dir: /s/R1}}\n"));
  EXPECT_EQ(merged, yaml::load("devices: {R1: {images: [a], demo_state_dir: /s/R1},\n"
                               "          R2: {images: [a]}}\n"));
}

// After a bring-up the devices to clean, named as the user knows them, are
// those launched for them; R1 is the logical name of R3 and the actual name
// of the device launched for R2.
TEST(ActualCleanDevices, LogicalNamesBecomeTheDevicesLaunchedForThem) {
  // Keys are actual names and values are logical ones. R1 appears as a value twice, under sim1-R1
  // and under R3; the expected results resolve it to the entry given first. It is also a key,
  // which lets the cases check that a name found by renaming is not looked up again.
  const clean::utils::DeviceNameMap names(
      Value::dict({{"sim1-R1", "R1"}, {"R3", "R1"}, {"R1", "R2"}, {"sim4", "R4"}}));
  // Builds the nested list form the driver uses, one inner list per group. An empty inner list
  // stays a group of its own.
  const auto groups = [](std::initializer_list<std::vector<const char*>> lists) {
    Value out = Value::list();
    for (const auto& list : lists) {
      Value group = Value::list();
      for (const char* name : list) group.append(name);
      out.append(group);
    }
    return out;
  };
  struct Case {
    const char* name;
    Value given;
    Value expected;
  };
  // A null value and an empty list must come back as they are, since "nothing chosen" and "an
  // empty choice" are different inputs. In the fourth case R2 becomes R1 and stops there; a second
  // look-up would have turned it into sim1-R1. In the last one x9 is no launched device and R3 is
  // already an actual name, so both stay.
  const Case cases[] = {
      {"no devices chosen", Value(), Value()},
      {"no group", Value::list(), Value::list()},
      {"logical names", groups({{"R1", "R4"}}), groups({{"sim1-R1", "sim4"}})},
      {"a logical name another device bears", groups({{"R2"}}), groups({{"R1"}})},
      {"groups kept, an unknown name and an actual one stay", groups({{"x9", "R2"}, {"R3"}, {}}),
       groups({{"x9", "R1"}, {"R3"}, {}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::actual_clean_devices(c.given, names), c.expected);
  }
  // Without a cross reference nothing is renamed.
  EXPECT_EQ(detail::actual_clean_devices(groups({{"R1"}}), clean::utils::DeviceNameMap()),
            groups({{"R1"}}));
  // One device by two names, in one group or in two.
  for (const Value& twice : {groups({{"R1", "sim1-R1"}}), groups({{"sim1-R1"}, {"R1"}})}) {
    // R1 resolves to sim1-R1, so both inputs name that device twice, once within a group and once
    // across two groups. The error must quote both spellings, because the user typed two different
    // words and could not otherwise see why they clash.
    try {
      detail::actual_clean_devices(twice, names);
      ADD_FAILURE() << twice.repr();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Device sim1-R1 is given twice"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("as R1"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("as sim1-R1"));
    }
  }
}

TEST(QuotedArguments, EveryArgumentInSingleQuotes) {
  // The quotes are single ones whatever the text holds: "it's" gets an escaped quote, where the
  // repr of a Value would switch to double quotes. An empty argument still shows as a pair of
  // quotes, so it can be seen in the log.
  EXPECT_EQ(detail::quoted_arguments({}), "[]");
  EXPECT_EQ(
      detail::quoted_arguments({"/bin/purgo", "it's", "a\\b", "say \"hi\"", "", "t\tn\n\x01"}),
      "['/bin/purgo', 'it\\'s', 'a\\\\b', 'say \"hi\"', '', 't\\tn\\n\\x01']");
  // A long argument is shown as messages quote any value: cut.
  EXPECT_EQ(detail::quoted_arguments({"-x", std::string(120 << 10, 'v')}),
            "['-x', '" + std::string(300, 'v') + "...[cut, 122880 bytes]']");
}

TEST_F(DriverTest, CommandLineLogLineOnlyInLegacyCommandLineModeAndMasked) {
  sys_argv() = {"/bin/purgo", "-result_postback_token", "a", "b", "-debug"};
  // The log line needs both conditions, the command line mode and the legacy form; each of the
  // other two rows drops one of them. The token option takes several words, so a and b are both
  // masked, and masking ends at -debug, the next option.
  for (auto [commandline, legacy, lines] : std::vector<std::tuple<bool, bool, int>>{
           {true, true, 1}, {true, false, 0}, {false, true, 0}}) {
    log::CaptureLogs logs;
    argparse::ArgvQuotingParser p({.add_help = false});
    add_parser_arguments(p, commandline, legacy);
    EXPECT_EQ(static_cast<int>(logs.records().size()), lines);
    if (lines) {
      EXPECT_EQ(logs.messages()[0],
                "Command line : ['/bin/purgo', '-result_postback_token', '***', '***', '-debug']");
    }
  }
}

// Results are compared by their repr so that the type counts as well as the text: 3 is an integer
// where '3' would be a string, and None is an option not given where [] is one given without
// values.
struct ParseCase {
  std::vector<std::string> args;
  std::string dest;
  std::string expected_repr;
};

TEST_F(DriverTest, ParsedValuesFollowTheOptionKinds) {
  argparse::ArgvQuotingParser p({.add_help = false});
  add_parser_arguments(p, true, false);
  // Repeating an option has two outcomes here. The device image option gathers a list per
  // occurrence, while the clean file and override options keep the last occurrence only, so "x y"
  // is dropped once "z" is given. Several words of a token are joined with a space into one
  // string. The defaults differ in kind too: debug is None until given, liveview is False, and the
  // liveview port is an empty string.
  const std::vector<ParseCase> cases = {
      {{}, "clean_retries", "1"},
      {{"--clean-retries", "0"}, "clean_retries", "0"},
      {{"--clean-retries", " 3 "}, "clean_retries", "3"},
      {{"--clean-device-image", "a:1", "a:2", "--clean-device-image", "b:3"},
       "device_image",
       "[['a:1', 'a:2'], ['b:3']]"},
      {{"--clean-file", "x", "y", "--clean-file", "z"}, "clean_files", "['z']"},
      {{"--clean-config-override", "a=1", "--clean-config-override", "b=2"},
       "config_override",
       "['b=2']"},
      {{"--clean-devices"}, "clean_devices", "[]"},
      {{}, "clean_devices", "None"},
      {{"--result-postback-token", "two", "words"}, "result_postback_token", "'two words'"},
      {{"--liveview-callback-token", "t"}, "liveview_callback_token", "'t'"},
      {{}, "debug", "None"},
      {{"--debug"}, "debug", "True"},
      {{}, "liveview", "False"},
      {{}, "liveview_port", "''"},
      {{}, "clean_separator", "':'"},
      {{},
       "runinfo_dir",
       Value((prefix_dir() / "users" / utils::utils::login_name() / "runinfo").string()).repr()},
      {{},
       "archive_dir",
       Value((prefix_dir() / "users" / utils::utils::login_name() / "archive").string()).repr()},
  };
  // One parser serves all the cases, so a value that stayed behind from one parse would show as a
  // wrong default in a later one. The first word is the program name and is not parsed.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(argparse::parse_cli_args(p, argv).get(c.dest).repr(), c.expected_repr)
        << c.dest << " from " << ::testing::PrintToString(c.args);
  }
}

TEST_F(DriverTest, RetryCountRejectsNegativeAndNonIntegers) {
  argparse::ArgvQuotingParser p({.add_help = false});
  // The error text below begins with the program name, so it is fixed here and does not depend on
  // the test binary's name.
  p.prog = "korvo";
  add_parser_arguments(p, true, false);
  // "-1" begins with a dash like an option, yet it must reach the converter as a value; the
  // message proves that it did. Spaces around a number are accepted further down, but not a space
  // inside one, and neither are digits grouped with underscores, hexadecimal or exponents.
  for (const char* bad : {"-1", "two", "1.5", "", " ", "+", "1_0", "0x10", "1e3", "1 2",
                          // beyond what the clean can count: refused, never wrapped
                          "2147483647", "2147483648", "4294967297", "9223372036854775808",
                          "99999999999999999999999999"}) {
    try {
      argparse::parse_cli_args(p, {"prog", "--clean-retries", bad});
      ADD_FAILURE() << bad << " accepted";
    } catch (const argparse::ArgsParseError& e) {
      EXPECT_EQ(e.message(),
                "korvo: error: argument --clean-retries: clean retries must be a non-negative "
                "integer");
    }
  }
  // The largest count accepted is 2147483646, one less than the largest signed 32-bit integer;
  // that next number stands in the refused list above. A sign is allowed as long as the result is
  // not negative, so "-0" gives 0.
  for (auto [text, count] : std::vector<std::pair<const char*, std::int64_t>>{
           {"0", 0}, {" 3 ", 3}, {"+2", 2}, {"-0", 0}, {"007", 7}, {"2147483646", 2147483646}}) {
    EXPECT_EQ(argparse::parse_cli_args(p, {"prog", "--clean-retries", text})
                  .get("clean_retries")
                  .as_int(),
              count)
        << text;
  }
  // Called directly, the converter gets typed values and not text. A boolean and a float are
  // refused even where they would equal a whole number, and MAX_CLEAN_RETRIES itself is the last
  // value allowed.
  EXPECT_EQ(_non_negative_int(Value(4)).as_int(), 4);
  for (const Value& bad : {Value(-2), Value(MAX_CLEAN_RETRIES + 1), Value(true), Value(2.0)}) {
    EXPECT_THROW(_non_negative_int(bad), argparse::ArgumentTypeError) << bad.repr();
  }
  // The legacy form knows only its own spelling.
  argparse::ArgvQuotingParser legacy({.add_help = false});
  // The double-dash spelling raises no error in the legacy parser. It is left over as an unknown
  // argument, the count keeps its default of 1, and only the single-dash spelling sets it to 5.
  add_parser_arguments(legacy, true, true);
  EXPECT_EQ(argparse::parse_cli_args(legacy, {"prog", "--clean-retries", "5"})
                .get("clean_retries")
                .as_int(),
            1);
  EXPECT_EQ(argparse::parse_cli_args(legacy, {"prog", "-clean_retries", "5"})
                .get("clean_retries")
                .as_int(),
            5);
}

TEST_F(DriverTest, OrchestratorHelpIsHiddenOnlyForBringupPrograms) {
  for (auto [argv0, hidden] :
       std::vector<std::pair<std::string, bool>>{{"/opt/bin/myorchestrator-bringup", true},
                                                 {"/opt/bin/bringup-tool", false},
                                                 {"purgo", false}}) {
    // The program name is the one thing that differs between the cases, so it is set before the
    // options are added. The cases tell apart a name that ends in "-bringup" from one that merely
    // begins with "bringup".
    sys_argv() = {argv0};
    argparse::ArgvQuotingParser p({.add_help = false});
    add_parser_arguments(p, false, true);
    EXPECT_EQ(p.format_help().find("-orchestrator") == std::string::npos, hidden) << argv0;
    // Hiding touches the help text alone: the option must still parse for every one of the three
    // names.
    EXPECT_EQ(argparse::parse_cli_args(p, {argv0, "-orchestrator", "m.C"}).get("orchestrator"),
              Value("m.C"));
  }
}

TEST_F(DriverTest, HelpOfTheCommonOptionsIsStable) {
  sys_argv() = {"purgo"};
  argparse::ArgvQuotingParser p({.prog = "purgo", .add_help = false});
  add_parser_arguments(p, false, true);
  std::string help = p.format_help();
  // Compared whole, so that a change of wording, order or wrapping is noticed. Groups without a
  // visible option print no heading, which is why neither "options" nor "Quenta Integration"
  // appears although the parser holds both. The width comes from the COLUMNS value set for all
  // tests.
  EXPECT_EQ(help,
            "usage: purgo [-loglevel LOGLEVEL] [-no_upload] [-no_upload_lodex] [-no_upload_pandor] "
            "[-no_mail]\n"
            "             [-orchestrator CLASS_NAME] [-debug] [-liveview] [-liveview_host HOST]\n"
            "             [-liveview_port PORT] [-liveview_callback_url LIVEVIEW_CALLBACK_URL]\n"
            "             [-liveview_callback_token LIVEVIEW_CALLBACK_TOKEN "
            "[LIVEVIEW_CALLBACK_TOKEN ...]]\n"
            "\n"
            "Logging:\n"
            "  -loglevel LOGLEVEL    purgo logging level. eg: -loglevel='INFO'\n"
            "  -no_upload            Disable uploading log to Lodex and Pandor.\n"
            "  -no_upload_lodex      Disable uploading log to Lodex.\n"
            "  -no_upload_pandor     Disable uploading log to Pandor.\n"
            "\n"
            "Notification options:\n"
            "  -no_mail              Disable sending email on abort.\n"
            "\n"
            "Bringup Orchestrator selection:\n"
            "  -orchestrator CLASS_NAME\n"
            "                        The specified orchestrator is imported and used to launch "
            "and tear down\n"
            "                        the requested topology.\n"
            "\n"
            "Debugging:\n"
            "  -debug                Run purgo in debugging mode (synchronous clean, pdb on "
            "error)\n"
            "\n"
            "Liveview:\n"
            "  -liveview             Starts a liveview server in a separate process\n"
            "  -liveview_host HOST   Specify host for liveview server. Default is 127.0.0.1\n"
            "  -liveview_port PORT   Specify port for liveview server.\n"
            "  -liveview_callback_url LIVEVIEW_CALLBACK_URL\n"
            "                        Specify quenta callback url for jenkins run.\n"
            "  -liveview_callback_token LIVEVIEW_CALLBACK_TOKEN [LIVEVIEW_CALLBACK_TOKEN ...]\n"
            "                        Specify quenta token for jenkins run.\n");
}

// ---------------------------------------------------------------------------
// Masked command line, description

TEST(MaskTokenArgs, HidesTokenValuesAndSecretNamedValues) {
  // Each pair is an argument list and its masked form. After a secret option the next word is
  // hidden even if it starts with a dash, as "-abc" is; further words are hidden up to the first
  // one with a dash. With "=" only the attached value is hidden, so the "x" after it stays. A
  // well-formed override keeps its key and loses its value, but a malformed one that mentions a
  // secret name is hidden whole, since it has no "=" to cut at. The "x:pw" after -debug is no
  // override and stays.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"p", "-result_postback_token", "a", "b", "-debug"},
       {"p", "-result_postback_token", "***", "***", "-debug"}},
      {{"p", "--liveview-callback-token=abc", "x"}, {"p", "--liveview-callback-token=***", "x"}},
      {{"p", "--result-postback-token", "-abc", "def", "-x", "y"},
       {"p", "--result-postback-token", "***", "***", "-x", "y"}},
      {{"p", "-liveview_callback_token"}, {"p", "-liveview_callback_token"}},
      {{"p", "--clean-config-override", "devices__r1__password=pw", "a__b=c"},
       {"p", "--clean-config-override", "devices__r1__password=***", "a__b=c"}},
      // Mistyped secret options hide their values too.
      {{"p", "--result_postback_token", "v", "--other=v"},
       {"p", "--result_postback_token", "***", "--other=v"}},
      {{"p", "--result-postback-tokn", "v", "w", "--result-postback-tokn=v", "--user", "u"},
       {"p", "--result-postback-tokn", "***", "***", "--result-postback-tokn=***", "--user", "u"}},
      {{"p", "--enable-pasword", "-x", "--clean-config-override", "a__b=c", "--secert", "s"},
       {"p", "--enable-pasword", "***", "--clean-config-override", "a__b=c", "--secert", "***"}},
      // Words, not substrings; URL passwords wherever they are, up to the last "@".
      {{"p", "--monkey=banana", "--author=me", "--db-pwd=x", "--ssh-pin=1"},
       {"p", "--monkey=banana", "--author=me", "--db-pwd=***", "--ssh-pin=***"}},
      {{"p", "-result_postback_url", "https://u:pa/ss@host/x", "--url=ftp://a:b@c"},
       {"p", "-result_postback_url", "https://***@host/x", "--url=ftp://***@c"}},
      // A malformed override still hides its value.
      {{"p", "-clean_config_override", "devices__r1__password:pw", "r1__os:ios", "-debug", "x:pw"},
       {"p", "-clean_config_override", "***", "r1__os:ios", "-debug", "x:pw"}},
      {{"p", "--clean-config-override=devices__r1__pin:1234"},
       {"p", "--clean-config-override=***"}},
  };
  for (const auto& [in, out] : cases) {
    // The list keeps its length: values are replaced by stars one for one, so whoever reads the
    // masked line can still tell how many words were given.
    EXPECT_EQ(detail::mask_token_args(in), out) << ::testing::PrintToString(in);
  }
}

TEST(CliDescription, ExamplesDependOnTheProgramName) {
  // The example with an orchestrator is shown only if the last part of the path is exactly
  // "purgo". The names in the loop below come close by suffix, capital letter or extension and
  // must get the other example.
  const std::string two = detail::build_cli_description("/usr/local/bin/purgo");
  EXPECT_THAT(two, HasSubstr("      %(prog)s -testbed_file=/path/to/testbed.yaml "
                             "-clean_file=/path/to/clean.yaml\n"));
  EXPECT_THAT(two, HasSubstr("-orchestrator=module.class\n"));
  for (const char* other : {"purgo3", "Purgo", "purgo.sh", "/x/tool-bringup"}) {
    const std::string one = detail::build_cli_description(other);
    EXPECT_THAT(one, Not(HasSubstr("-orchestrator"))) << other;
    EXPECT_THAT(one, HasSubstr("      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
                               "-clean_file=/path/to/clean.yaml\n    \n"));
  }
  EXPECT_THAT(two, ::testing::EndsWith("    \n" + std::string(80, '-') + "\n"));
  // A percent sign starts a placeholder that the parser fills in when it prints the help, so each
  // one must belong to a "%(prog)s". The text for this name holds three of them.
  EXPECT_EQ(std::count(two.begin(), two.end(), '%'), 3);
}

// ---------------------------------------------------------------------------
// Set-up

// A prefix of this test's own, so that what other tests leave in the shared one
// does not count as written here. The default log folder stays in the shared
// prefix (it is read once per process), so what appears there counts too.
class EmptyPrefix {
 public:
  // What was made under either prefix since this one was set.
  std::vector<fs::path> written() const {
    // The private prefix is empty at the start, so whatever it holds counts. In the shared one,
    // paths are compared with the earlier listing, so a log folder that another test caused to be
    // made there is not held against this one.
    std::vector<fs::path> out = files_under(dir_.path());
    for (const fs::path& p : files_under(prefix_dir()))
      if (std::find(shared_before_.begin(), shared_before_.end(), p) == shared_before_.end())
        out.push_back(p);
    return out;
  }

 private:
  // The order of these three members matters. The listing is taken before anything is changed, the
  // folder is made next, and the variable is set last because it needs the folder's path.
  // Destruction runs backwards, so the variable gets its old value back before the folder it named
  // goes away.
  std::vector<fs::path> shared_before_ = files_under(prefix_dir());
  TempDir dir_{tmp_area() / "prefix."};
  ScopedEnv env_{"KORVO_PREFIX", dir_.path().string()};
};

TEST_F(DriverTest, NoArgumentShowsTheConsolidatedHelpAndWritesNothing) {
  const EmptyPrefix prefix;
  // The program name alone counts as asking for help. The set-up adds "-help" to the shared
  // argument list and goes on as if the user had typed it, which the check on sys_argv() below
  // shows. The constructor then ends in a SystemExit with code 0 and does not return.
  sys_argv() = {"purgo"};
  ::testing::internal::CaptureStdout();
  try {
    PurgoMain m({.commandline = true});
    ADD_FAILURE() << "the set-up returned";
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(sys_argv(), ElementsAre("purgo", "-help"));
  EXPECT_THAT(out, StartsWith("usage: purgo [-help]\n             [-testbed_file FILE]"));
  EXPECT_THAT(out, HasSubstr("Help:\n  -help  show this help message and exit\n"));
  EXPECT_THAT(out, HasSubstr("Testbed:\n  -testbed_file FILE"));
  // Hidden options stay out of this consolidated help as well, although the parser accepts them.
  EXPECT_THAT(out, Not(HasSubstr("-no_logdir")));
  EXPECT_THAT(prefix.written(), ::testing::IsEmpty());
}

TEST_F(DriverTest, HelpOfTheOtherFormStillShowsTheHelpAfterLoadingTheInputs) {
  const EmptyPrefix prefix;
  // The double-dash word belongs to the other form and no legacy option takes it, yet it must
  // still lead to the help text and not to a run.
  sys_argv() = {"purgo", "--help", "-testbed_file", testbed_path, "-clean_file", clean_path};
  ::testing::internal::CaptureStdout();
  // The inner handler checks the exit code and throws on, because EXPECT_THROW can check the type
  // of an exception but not its contents.
  EXPECT_THROW(
      {
        try {
          PurgoMain m({.commandline = true});
        } catch (const SystemExit& e) {
          EXPECT_EQ(e.code, 0);
          throw;
        }
      },
      SystemExit);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("-clean_file FILE [FILE ...]"));
  EXPECT_THAT(prefix.written(), ::testing::IsEmpty());
}

TEST_F(DriverTest, ArgumentsNoParserTookAndNothingToCleanAreWarnedAbout) {
  // Passed as one word with "=", so that the option and its value cannot be separated by the
  // arguments the cases place around it.
  const std::string runs = "--runinfo-dir=" + work + "/runs";
  const std::string clean_text = test_support::read_file(clean_path);
  const std::string with_bringup = work + "/with_bringup.yaml";
  write_file(with_bringup,
             clean_text + "bringup:\n  tests.probe_orchestrator.ProbeOrchestrator: {x: 1}\n");
  const std::string empty_bringup = work + "/empty_bringup.yaml";
  write_file(empty_bringup,
             clean_text + "bringup:\n  tests.probe_orchestrator.ProbeOrchestrator: {}\n");
  // Two wordings exist because the set of takers differs: without an orchestrator the tool's own
  // parser is the only one, with one its options get a look at the remaining arguments first.
  const std::string unused_prefix =
      "Ignored arguments (no option of the tool, and no orchestrator to take them): ";
  const std::string bringup_prefix =
      "Ignored arguments (no option of the tool or of the orchestrator takes them): ";
  const std::string nothing =
      "Nothing to clean: no clean file defines a cleaner (--clean-file) and no orchestrator is "
      "configured";
  // Each case pairs a full command line with the exact warnings it must give, in order. A
  // misspelled "--clean-files" gives two: it is not accepted as a variant of the real option, so
  // it is reported with its value, and since no clean file was read there is also nothing to
  // clean. With an orchestrator the second warning does not come, even when no clean file is
  // given.
  const struct {
    std::vector<std::string> argv;
    std::vector<std::string> expected;  // the WARNING lines
  } cases[] = {
      // The subcommand's own word is no leftover; a well-formed run warns of nothing.
      {{"korvo", "clean", "--testbed-file", testbed_path, "--clean-file", clean_path, runs}, {}},
      {{"korvo", "clean", "-h", "--testbed-file", testbed_path, "--clean-file", clean_path, runs},
       {unused_prefix + "['-h']"}},
      {{"korvo", "clean", "--testbed-file", testbed_path, "--clean-files", clean_path, runs},
       {unused_prefix + "['--clean-files', '" + clean_path + "']", nothing}},
      {{"korvo", "clean", "--testbed-file", testbed_path, runs}, {nothing}},
      // A mistyped secret option shows its name, never its value.
      {{"korvo", "clean", "--testbed-file", testbed_path, "--clean-file", clean_path,
        "--result-postback-tokn", "s3cr3t", runs},
       {unused_prefix + "['--result-postback-tokn', '***']"}},
      // An orchestrator's options take what is theirs (and it brings what there is to
      // clean); what neither the tool's nor its options take is named all the same.
      {{"korvo", "clean", "--testbed-file", testbed_path, "--orchestrator",
        "tests.probe_orchestrator.ProbeOrchestrator", "-logical_testbed_file", testbed_path,
        "-bringup_log_level", "info", runs},
       {}},
      {{"korvo", "clean", "--testbed-file", testbed_path, "--orchestrator",
        "tests.probe_orchestrator.ProbeOrchestrator", "-x", runs},
       {bringup_prefix + "['-x']"}},
      // So does one the clean file's bringup section names.
      {{"korvo", "clean", "--testbed-file", testbed_path, "--clean-file", with_bringup,
        "-logical_testbed_file", testbed_path, "-tb_yaml_output_file_name", work + "/out.yaml",
        runs},
       {}},
      {{"korvo", "clean", "--testbed-file", testbed_path, "--clean-file", with_bringup,
        "-logical_testbed_file", testbed_path, "--clean-retriez", "3", runs},
       {bringup_prefix + "['--clean-retriez', '3']"}},
      // A plug-in's own options are the orchestrator's too.
      {{"korvo", "clean", "--testbed-file", testbed_path, "--orchestrator",
        "examples.demo_orchestrator.DemoOrchestrator", "-demo_boot_seconds", "0", "--clean-retriez",
        "3", runs},
       {bringup_prefix + "['--clean-retriez', '3']"}},
      // A section whose first entry is empty configures no bring-up: nothing takes them.
      {{"korvo", "clean", "--testbed-file", testbed_path, "--clean-file", empty_bringup,
        "-logical_testbed_file", testbed_path, runs},
       {unused_prefix + "['-logical_testbed_file', '" + testbed_path + "']"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    sys_argv() = c.argv;
    // The options are added by the caller here, as the korvo command does, and the driver receives
    // the finished parser. Its help option is off, so "-h" is an unknown word and must be reported
    // as ignored.
    auto parser = std::make_shared<argparse::ArgvQuotingParser>(
        argparse::ParserOptions{.prog = "korvo clean", .add_help = false});
    add_parser_arguments(*parser, true, false);
    // Starts after the options were added and records warnings and above. The whole list of
    // messages is compared, so an unexpected extra warning fails the case.
    log::CaptureLogs logs(log::WARNING);
    PurgoMain m({.commandline = true, .legacy = false, .parser = parser});
    EXPECT_EQ(logs.messages(), c.expected);
    EXPECT_THAT(m.cli, Not(HasSubstr("s3cr3t")));  // the command line results.json keeps
    // The set-up opened a log file in its run directory. It is closed before the next case opens
    // one of its own.
    log::close_task_log();
  }
}

// Set-up failures found before anything is forked: the run ends with 1 and
// its error names the option to fix.
TEST_F(DriverTest, InputsThatCannotWorkAreRefusedBeforeAnyFork) {
  const std::string probe = "tests.probe_orchestrator.ProbeOrchestrator";
  const std::string fifo = work + "/fifo";
  // Opening a FIFO for writing waits until somebody reads from it. The refusal therefore has to
  // come from looking at the kind of file and not from trying to open it, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string logical = work + "/logical.yaml";
  write_file(logical, "devices: {R1: {logical: true}}\n");
  const std::string link = work + "/link.yaml";
  // The link gives the logical testbed a second name, so comparing path texts would miss that the
  // output and the input are one file. The "/./" in the testbed case serves the same end without a
  // link.
  fs::create_symlink(logical, link);
  const std::string out = "-tb_yaml_output_file_name";
  const std::string open_folder = work + "/open";
  // The mode is set in a separate call after the folder is made, because the umask would take bits
  // away from a mode given at creation. The expected message quotes the full 0777.
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  // The arguments of each case are appended to a common beginning that turns mail off and sets the
  // run folder. Each expected text names the option at fault, since that is what the user has to
  // change.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"mistyped testbed option",
       {"--testbed-flie", testbed_path, "--clean-file", clean_path},
       "No testbed file was given (--testbed-file)"},
      {"output is a FIFO",
       {"--orchestrator", probe, out, fifo},
       "(-tb_yaml_output_file_name) " + fifo + " is a FIFO"},
      {"output is a device node",
       {"--orchestrator", probe, out, "/dev/null"},
       "/dev/null is a device node"},
      {"output is the clean file",
       {"--orchestrator", probe, "--clean-file", clean_path, out, clean_path},
       "is the input file given with --clean-file"},
      {"output is the testbed file, by another name",
       {"--orchestrator", probe, "--testbed-file", testbed_path, out,
        work + "/./" + fs::path(testbed_path).filename().string()},
       "is the input file given with --testbed-file"},
      {"output in a folder anyone may change",
       {"--orchestrator", probe, out, open_folder + "/tb.yaml"},
       "The folder of the synthesized testbed file (-tb_yaml_output_file_name) '" + open_folder +
           "' is writable by others (mode 0777) and not sticky"},
      {"output links to the logical testbed",
       {"--orchestrator", probe, "-logical_testbed_file", logical, out, link},
       "is the input file given with -logical_testbed_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_argv() = {"korvo", "clean", "--no-mail", "--runinfo-dir", work + "/runs"};
    sys_argv().insert(sys_argv().end(), c.args.begin(), c.args.end());
    auto parser = std::make_shared<argparse::ArgvQuotingParser>(
        argparse::ParserOptions{.prog = "korvo clean", .add_help = false});
    add_parser_arguments(*parser, true, false);
    log::CaptureLogs logs(log::ERROR);
    try {
      PurgoMain m({.commandline = true, .legacy = false, .parser = parser});
      ADD_FAILURE() << "the set-up returned";
    } catch (const SystemExit& e) {
      EXPECT_EQ(e.code, 1);
    }
    EXPECT_THAT(logs.text(), ::testing::HasSubstr(c.error));
    // With WNOHANG, waitpid returns 0 if a child is still running and its process id if one has
    // ended. The result -1 with ECHILD means the process has no children at all, which shows that
    // the refusal came before any fork.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    log::close_task_log();
  }
  // The refused targets must be as they were: the FIFO not replaced by a regular file, the open
  // folder without a new entry, and the logical testbed not overwritten through the link.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(open_folder));
  EXPECT_EQ(test_support::read_file(logical), "devices: {R1: {logical: true}}\n");
}

// A path that is free, or a regular file that is no input, may be written.
TEST(SynthesizedTestbedPath, FreeOrUnrelatedRegularFilesPass) {
  test_support::TempDir dir;
  const std::string input = dir.write("in.yaml", "a: 1\n");
  const std::string other = dir.write("other.yaml", "b: 1\n");
  // The list pairs an option with the path given for it, so that an error can name the option. The
  // second entry is "-" and not a file made here; it must not make the check throw.
  const std::vector<std::pair<std::string, std::string>> inputs = {{"--clean-file", input},
                                                                   {"--testbed-file", "-"}};
  EXPECT_NO_THROW(detail::check_synthesized_testbed_path(other, inputs));
  EXPECT_NO_THROW(detail::check_synthesized_testbed_path(dir.path() / "new.yaml", inputs));
  // A folder is neither free nor a regular file, so it is refused although it is none of the
  // inputs.
  EXPECT_THROW(detail::check_synthesized_testbed_path(dir.path(), inputs), ValueError);
}

TEST_F(DriverTest, OnlyExactHelpWordsRequestHelp) {
  // The four words differ from the legacy "-help" by a shorter form, a capital letter or an
  // attached value. None may be treated as help, so the constructor returns a driver and no
  // SystemExit is thrown.
  for (const char* word : {"-h", "-Help", "--help=1", "-hel"}) {
    sys_argv() = {"purgo", word, "-runinfo_dir", work + "/runs"};
    PurgoMain m({.commandline = true});
    EXPECT_FALSE(m.help_requested) << word;
    // The four words given are still there: the set-up added no "-help" of its own, as it does
    // when the program name stands alone.
    EXPECT_EQ(sys_argv().size(), 4u);
    log::close_task_log();
  }
  // Built from code the main parser has no options and asks for no help.
  sys_argv() = {"prog", "--help"};
  auto m = code_driver();
  EXPECT_FALSE(m->help_requested);
  EXPECT_TRUE(m->parser->arguments().empty());
}

TEST_F(DriverTest, CommandLineRunWritesTheRunDirectory) {
  const std::string runs = work + "/runs";
  // With several clean files the copies in the run directory are numbered from 1 in the order
  // given, even an empty one. A single clean file is copied under the plain name
  // testbed.clean.yaml, which must therefore be absent here.
  const std::string clean2 = work + "/clean2.yaml";
  const std::string clean3 = work + "/clean3.yaml";
  write_file(clean2, "devices:\n  r2:\n    timeout: 7\n");
  write_file(clean3, "");
  // Some of these options act together: -no_upload_lodex and -no_upload_pandor in one command
  // amount to -no_upload, and -pdb switches debug on. Both devices follow a single -clean_devices,
  // so they form one group.
  sys_argv() = {"purgo",
                "-testbed_file",
                testbed_path,
                "-clean_file",
                clean_path,
                clean2,
                clean3,
                "-runinfo_dir",
                runs,
                "-no_mail",
                "-pdb",
                "-no_upload_lodex",
                "-no_upload_pandor",
                "-clean_config_override",
                "devices__r1__timeout=5",
                "-clean_devices",
                "r1",
                "r2",
                "-result_postback_token",
                "secret-token"};
  log::CaptureLogs logs(log::INFO);
  PurgoMain m({.commandline = true});

  const fs::path dir = only_run_dir(runs);
  EXPECT_EQ(m.runinfo_dir, dir.string());
  EXPECT_THAT(dir.filename().string(), StartsWith("Purgo_"));
  EXPECT_EQ(read_file(dir / "testbed.static.yaml"), read_file(testbed_path));
  EXPECT_EQ(read_file(dir / "testbed.clean1.yaml"), read_file(clean_path));
  EXPECT_EQ(read_file(dir / "testbed.clean2.yaml"), read_file(clean2));
  EXPECT_EQ(read_file(dir / "testbed.clean3.yaml"), "");
  EXPECT_FALSE(fs::exists(dir / "testbed.clean.yaml"));
  EXPECT_TRUE(fs::exists(dir / "env.txt"));
  EXPECT_THAT(read_file(dir / "Purgo.log"), HasSubstr("Config override applied"));
  // The saved configuration predates the overrides; the live one has them.
  Value saved = yaml::load_file((dir / "clean.yaml").string());
  // r1 starts with a timeout of 60 from the first clean file and gets 5 from the override. The
  // saved file still holds 60 and the driver's own copy holds the integer 5. r2 has no timeout in
  // the first file and takes 7 from the second.
  EXPECT_EQ(saved.at("devices").at("r1").at("timeout"), Value(60));
  EXPECT_EQ(m.cleaninfo.at("devices").at("r1").at("timeout"), Value(5));
  EXPECT_EQ(m.cleaninfo.at("devices").at("r2").at("timeout"), Value(7));

  EXPECT_EQ(m.clean_devices.repr(), "[['r1', 'r2']]");
  EXPECT_TRUE(m.debug);
  EXPECT_TRUE(m.no_upload);
  EXPECT_TRUE(m.no_mail);
  // The options keep the real token because the postback needs it. The cli string, which ends up
  // in the results file, and the log hold the masked one.
  EXPECT_EQ(m.options.get("result_postback_token"), Value("secret-token"));
  EXPECT_THAT(m.cli, HasSubstr("-result_postback_token ***"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("secret-token")));
  EXPECT_EQ(m.testbed->name(), "tb");
  EXPECT_TRUE(m.reporter != nullptr);
  // A temporary log directory exists only when no run directory is wanted, so with a run directory
  // this pointer stays null.
  EXPECT_EQ(m.tmplogdir, nullptr);
  // The token sends the results to the service the URL names.
  test_support::FakeHttpService service;
  // The URL is set after the constructor and still takes effect, since the results are sent during
  // run(). The token goes out as the bare header value, with no scheme word before it.
  m.options.set("result_postback_url", service.url());
  EXPECT_EQ(m.run(), 0) << logs.text();
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "secret-token");
}

TEST_F(DriverTest, DeprecatedLogdirWinsAndOneUploadFlagAloneChangesNothing) {
  // Both folder options are given: the run directory must land below the -logdir one, and the
  // other folder must not even be created. The warning names the option in its double-dash
  // spelling although the legacy form was used.
  sys_argv() = {"purgo",       "-logdir",  work + "/old",   "-runinfo_dir", work + "/new",
                "-clean_file", clean_path, "-testbed_file", testbed_path,   "-no_upload_lodex"};
  log::CaptureLogs logs(log::WARNING);
  PurgoMain m({.commandline = true});
  EXPECT_THAT(logs.messages(), ElementsAre("DeprecationWarning: --logdir is deprecated. Use "
                                           "--runinfo-dir instead"));
  EXPECT_EQ(fs::path(*m.runinfo_dir).parent_path(), fs::path(work + "/old"));
  EXPECT_FALSE(fs::exists(work + "/new"));
  // Only one of the two upload targets is switched off here. The combined flag needs both, as in
  // the test before this one.
  EXPECT_FALSE(m.no_upload);
  EXPECT_FALSE(m.debug);
}

TEST_F(DriverTest, DevicesComeFromTheOptionElseFromTheCleanFile) {
  // The clean file's own list mixes a group and a bare name. The bare r2 becomes a group of its
  // own, so the driver sees two groups.
  write_file(
      clean_path,
      "cleaners:\n  C:\n    class: examples.noop_cleaner.NoopCleaner\n    devices: [r1, r2]\n"
      "devices: {}\nclean_devices: [[r1], r2]\n");
  sys_argv() = {"purgo", "-testbed_file", testbed_path, "-clean_file", clean_path, "-no_logdir"};
  {
    PurgoMain m({.commandline = true});
    EXPECT_EQ(m.clean_devices.repr(), "[['r1'], ['r2']]");
  }
  log::close_task_log();
  // The earlier arguments are still in the list, because this set-up leaves them as they were, so
  // adding the option is enough. Its value replaces the clean file's list and is not added to it.
  sys_argv().insert(sys_argv().end(), {"-clean_devices", "r2"});
  PurgoMain m({.commandline = true});
  EXPECT_EQ(m.clean_devices.repr(), "[['r2']]");
}

TEST_F(DriverTest, GuardedFailureReportsRemovesTheTemporaryDirectoryAndEndsWithOne) {
  // The count already includes the fixture's work folder. Comparing counts avoids having to know
  // the random part of the temporary directory's name; an equal count at the end shows the
  // directory was removed.
  const std::size_t before = files_under(tmp_area()).size();
  sys_argv() = {"purgo", "-testbed_file", work + "/missing.yaml", "-no_logdir"};
  log::CaptureLogs logs(log::INFO);
  try {
    PurgoMain m({.commandline = true});
    ADD_FAILURE() << "the set-up returned";
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  ASSERT_FALSE(logs.records().empty());
  // The failure itself is the last record, so no mail was attempted at this point: the relay
  // refuses, and a failed attempt would have added a record after this one.
  const log::Record last = logs.records().back();
  EXPECT_EQ(last.level, log::ERROR);
  EXPECT_THAT(last.message,
              StartsWith("Purgo has failed at an early stage (main) with the following "
                         "error:\r\n\r\n[Errno 2] No such file or directory: '" +
                         work + "/missing.yaml'\nTraceback"));
  EXPECT_EQ(files_under(tmp_area()).size(), before);  // the "purgo..." directory is gone
}

TEST_F(DriverTest, MalformedCleanFileKeepsCompleteCopiesAndTheLog) {
  write_file(clean_path, "cleaners: [\n");
  const std::string runs = work + "/runs";
  sys_argv() = {"purgo",    "-testbed_file", testbed_path, "-clean_file",
                clean_path, "-runinfo_dir",  runs};
  log::CaptureLogs logs(log::ERROR);
  EXPECT_THROW(PurgoMain m({.commandline = true}), SystemExit);
  EXPECT_THAT(logs.text(), HasSubstr("line 2"));
  EXPECT_THAT(logs.text(), HasSubstr(clean_path));
  const fs::path dir = only_run_dir(runs);
  EXPECT_EQ(read_file(dir / "testbed.clean.yaml"), read_file(clean_path));
  EXPECT_TRUE(fs::exists(dir / "Purgo.log"));
  EXPECT_TRUE(fs::exists(dir / "env.txt"));
  EXPECT_FALSE(fs::exists(dir / "clean.yaml"));
}

TEST_F(DriverTest, FailureBeforeTheGuardLeavesTheConstructor) {
  // A value the parser refuses is thrown on as a parse error and not turned into a SystemExit by
  // the constructor. main() is the one that reports it, as its own test further down shows.
  sys_argv() = {"purgo", "-clean_retries", "two"};
  EXPECT_THROW(PurgoMain m({.commandline = true}), argparse::ArgsParseError);
}

// The folder the run directory is made in passes the folder rule before
// anything is made there; a refused one ends the run with an ERROR naming it
// and why.
TEST_F(DriverTest, ARunInformationFolderOthersCouldChangeIsRefused) {
  const fs::path runs = fs::path(work) / "runs";
  const fs::path own = fs::path(work) / "own";
  // The other user reaches into the work folder.
  for (fs::path p = work; p != DriverEnvironment::root.parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  // The preparation runs after both folders were made anew, so a case only has to spell out what
  // differs. Cases that act as a second user are skipped where the process lacks the rights to do
  // so.
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string error;
    bool needs_other_user = false;
  };
  const std::vector<Case> cases = {
      {"writable by all", [&] { ::chmod(runs.c_str(), 0777); },
       "is writable by others (mode 0777) and not sticky"},
      {"our link to a folder writable by all",
       [&] {
         // The folder is replaced by a link to the second one, and it is the second one that is
         // open to everybody. The link is the user's own, so the message must judge the target and
         // name it too.
         fs::remove(runs);
         ::chmod(own.c_str(), 0777);
         fs::create_directory_symlink(own, runs);
       },
       "(a link to '" + own.string() + "') is writable by others (mode 0777) and not sticky"},
      {"another user's", [&] { ::chown(runs.c_str(), test_support::OTHER_UID, 0); },
       "belongs to another user", true},
      {"a link another user made",
       [&] {
         // The work folder is made writable for all, with the sticky bit, so that the second user
         // can create an entry in it. The function given to AsOtherUser yields 0 once the link
         // exists, and join() hands that status back.
         fs::remove(runs);
         ::chmod(work.c_str(), 01777);
         test_support::AsOtherUser other(
             [&] { return ::symlink(own.c_str(), runs.c_str()) == 0 ? 0 : 1; });
         ASSERT_EQ(other.join(), 0);
       },
       "is a symbolic link another user made", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_other_user && !test_support::can_act_as_other_user()) continue;
    ::chmod(work.c_str(), 0755);
    // Removing the first path takes away a link left by the previous case but not what it points
    // to, so the second folder is removed separately. The mode of the work folder is reset as
    // well, since one case opens it to everyone.
    fs::remove_all(runs);
    fs::remove_all(own);
    fs::create_directories(runs);
    fs::create_directories(own);
    c.prepare();
    // The path is given with a slash at its end. The system would follow a link there and show its
    // target, so a check made on the path as typed could not notice the link. The message is
    // expected to name the folder without the slash.
    sys_argv() = {"purgo",    "-testbed_file", testbed_path,        "-clean_file",
                  clean_path, "-runinfo_dir",  runs.string() + "/", "-no_mail"};
    log::CaptureLogs logs(log::ERROR);
    // The empty function replaces the waiting that goes with the deprecation warning, so the loop
    // does not sleep.
    EXPECT_EQ(purgo_command(sys_argv(), [](auto) {}), 1);
    EXPECT_THAT(logs.text(),
                HasSubstr("run-information folder '" + runs.string() + "' " + c.error));
    // For the cases with a link this is the folder behind it: nothing may have been written
    // through the link before the run was refused.
    EXPECT_TRUE(fs::is_empty(own));
    if (!fs::is_symlink(runs)) {
      EXPECT_TRUE(fs::is_empty(runs));
    }
    log::close_task_log();
  }
}

// The run directory is held from its creation: whoever renames it away and
// puts another under its name during the run gets none of the run's files,
// and the archive holds the run's own.
TEST_F(DriverTest, RunFilesGoToTheRunDirectoryMadeNotToOnePutUnderItsName) {
  const std::string runs = work + "/runs";
  const fs::path archives = fs::path(work) / "archives";
  sys_argv() = {"purgo",        "-testbed_file",   testbed_path,
                "-clean_file",  clean_path,        "-runinfo_dir",
                runs,           "-no_mail",        "-no_upload",
                "-archive_dir", archives.string(), "-no_archive_subdir"};
  PurgoMain m({.commandline = true});
  const fs::path dir = only_run_dir(runs);
  const fs::path moved = fs::path(work) / "moved";
  // The swap is made between the set-up, which creates the run directory, and run(), which writes
  // most of the results. Opening files by the directory's path would now lead into the planted
  // folder.
  fs::rename(dir, moved);
  fs::create_directory(dir);  // planted under the run directory's name
  EXPECT_EQ(m.run(), 0);
  // GoogleTest evaluates the text after << only when the check has failed, so front() is called
  // here only if there is an entry to name.
  EXPECT_TRUE(fs::is_empty(dir)) << test_support::entries(dir).front();
  for (const char* name : {"results.json", "clean.yaml", "Purgo.log", "env.txt"})
    EXPECT_TRUE(fs::is_regular_file(moved / name)) << name;
  const auto zips = test_support::entries(archives);
  ASSERT_EQ(zips.size(), 1u);
  // A ZIP archive stores the names of its members uncompressed, so looking for the name in the raw
  // bytes is enough and no unpacking is needed.
  EXPECT_THAT(read_file(zips.front()), HasSubstr("results.json"));
}

// A pipe read through its /proc/self/fd name, as a shell's process
// substitution hands one over: a second reader finds it empty.
class InputPipe {
 public:
  // The whole text is written before anybody reads, so it has to fit the pipe's buffer; a longer
  // one would block here for good. The write end is closed at once, because a reader sees the end
  // of the input only when no write end is open.
  explicit InputPipe(const std::string& text) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds_[1]);
  }
  ~InputPipe() { ::close(fds_[0]); }
  // The path works only in this process and while the object lives, since it names an open
  // descriptor by number.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(DriverTest, InputsThroughPipesAreReadOnceThenParsedAndCopied) {
  const std::string testbed_text = read_file(testbed_path), clean_text = read_file(clean_path);
  InputPipe testbed_pipe(testbed_text), clean_pipe(clean_text);
  const std::string runs = work + "/runs";
  // The pipes are emptied by the first reading. If the set-up opened a path a second time to copy
  // it, the copies compared below would come out empty.
  sys_argv() = {"purgo",       "-testbed_file",   testbed_pipe.path(),
                "-clean_file", clean_pipe.path(), "-runinfo_dir",
                runs,          "-no_mail"};
  PurgoMain m({.commandline = true});
  const fs::path dir = only_run_dir(runs);
  EXPECT_EQ(m.testbed->name(), "tb");
  EXPECT_EQ(m.cleaninfo.at("cleaners").at("C").at("devices").repr(), "['r1', 'r2']");
  EXPECT_EQ(read_file(dir / "testbed.static.yaml"), testbed_text);
  EXPECT_EQ(read_file(dir / "testbed.clean.yaml"), clean_text);
  // The run loads the clean configuration again, from the same reading.
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(yaml::load_file((dir / "clean.yaml").string()).at("cleaners").at("C").at("devices"),
            m.cleaninfo.at("cleaners").at("C").at("devices"));
  EXPECT_EQ(m.cleaninfo.at("devices").at("r1").at("timeout"), Value(60));
}

TEST_F(DriverTest, AnEndlessInputIsRefusedWithAClearError) {
  for (const char* option : {"-testbed_file", "-clean_file"}) {
    sys_argv() = {"purgo", "-testbed_file", testbed_path, "-no_logdir", "-no_mail"};
    // The testbed option then stands twice in the first round and the last one counts, so the
    // endless device replaces the good file. In the second round the testbed is fine and the clean
    // file is the endless one. The limit quoted in the message is 64 MiB, that is 64 * 1024 * 1024
    // bytes.
    sys_argv().insert(sys_argv().end(), {option, "/dev/zero"});
    log::CaptureLogs logs(log::ERROR);
    EXPECT_THROW(PurgoMain m({.commandline = true}), SystemExit) << option;
    EXPECT_THAT(logs.text(), HasSubstr("\"/dev/zero\" holds more than 67108864 bytes, the most "
                                       "an input may hold"))
        << option;
    log::close_task_log();
  }
}

TEST_F(DriverTest, PlantedSecretsStayOutOfWhatPeopleReadAndTheRunDirectoryIsPrivate) {
  // Every planted secret holds "PLANT"; the names around them must still show.
  ScopedEnv creds("API_CREDS", "PLANT-creds"), pwd("MYSQL_PWD", "PLANT-mysql"),
      sshpass("SSHPASS", "PLANT-sshpass"), url("E_RELAY", "smtp://u:PL/ANT@relay:25"),
      monkey("MONKEY", "banana"), author("AUTHOR", "me");
  write_file(testbed_path,
             "testbed:\n  name: tb\ndevices:\n  r1:\n    type: router\n    passphrase: "
             "PLANT-phrase\n  r2:\n    type: router\n");
  // The secrets are in keys with different names, pin and pwd here and passphrase in the testbed,
  // so that more than one spelling of a credential is covered.
  write_file(clean_path,
             "cleaners:\n  C:\n    class: examples.noop_cleaner.NoopCleaner\n    devices: [r1, "
             "r2]\ndevices:\n  r1:\n    pin: PLANT-pin\n    pwd: PLANT-pwd\n  r2: {}\n");
  const std::string runs = work + "/runs";
  // Two overrides are given: the first has a colon where "=" belongs and must be reported without
  // its value, the second is valid and is applied. The URL's password contains a slash, which a
  // simple split at "/" would take for the start of the path.
  sys_argv() = {"purgo",
                "-testbed_file",
                testbed_path,
                "-clean_file",
                clean_path,
                "-runinfo_dir",
                runs,
                "-no_mail",
                "-liveview_callback_url",
                "https://user:PL/ANT-opt@callback.example/x",
                "-clean_config_override",
                "devices__r1__password:PLANT-invalid",
                "devices__r2__passphrase=PLANT-override"};
  // With no umask the modes found later are those the driver asked for itself. Under the common
  // umask of 022 a file created with mode 0666 would also end up as 0644 and the check would prove
  // nothing.
  ScopedUmask open_umask(0);
  log::CaptureLogs logs(log::DEBUG);
  {
    PurgoMain m({.commandline = true});
    EXPECT_EQ(m.run(), 0);
  }
  log::close_task_log();
  EXPECT_THAT(logs.text(), Not(HasSubstr("PLANT")));
  // The URL password is written "PL/ANT-opt", so a search for "PLANT" cannot find it. Its tail is
  // looked for separately, here and in the files below.
  EXPECT_THAT(logs.text(), Not(HasSubstr("ANT-opt")));
  EXPECT_THAT(logs.text(), HasSubstr("Invalid config override format: ***"));

  const fs::path dir = only_run_dir(runs);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Files holding device credentials are the owner's alone; the rest is
  // masked, and nothing is writable by others.
  const std::set<std::string> credentials = {"testbed.static.yaml", "testbed.clean.yaml",
                                             "clean.yaml"};
  std::set<std::string> seen;
  for (const fs::path& f : files_under(dir)) {
    const std::string name = f.filename().string();
    seen.insert(name);
    // lstat does not follow links, so a symbolic link in the run directory would be seen as one
    // and fail the check for a regular file.
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, credentials.count(name) ? 0600u : 0644u) << name;
    // These files hold the device credentials as given, which is why only the owner may read them,
    // and why the search for secrets leaves them out.
    if (credentials.count(name)) continue;
    const std::string text = read_file(f);
    EXPECT_THAT(text, Not(HasSubstr("PLANT"))) << name;
    EXPECT_THAT(text, Not(HasSubstr("ANT-opt"))) << name;
  }
  // Confirms that the loop did come across the report, so that its checks were not passed for want
  // of a file.
  EXPECT_TRUE(seen.count("results.json"));
  EXPECT_THAT(read_file(dir / "results.json"),
              HasSubstr("-liveview_callback_url https://***@callback.example/x"));
  const std::string envtxt = read_file(dir / "env.txt");
  // Each expected text includes the line breaks around it, so the whole line is compared. MONKEY
  // and AUTHOR contain "key" and "auth" as parts of longer words and must keep their values.
  for (const char* shown :
       {"\nAPI_CREDS=***\n", "\nMYSQL_PWD=***\n", "\nSSHPASS=***\n",
        "\nE_RELAY=smtp://***@relay:25\n", "\nMONKEY=banana\n", "\nAUTHOR=me\n"})
    EXPECT_THAT(envtxt, HasSubstr(shown));
}

TEST_F(DriverTest, ARunDirectoryIsAlwaysNewNeverOneThatIsThere) {
  const fs::path other = work + "/other", taken = work + "/taken";
  fs::create_directories(other);
  fs::create_directories(taken);
  write_file(work + "/file", "");
  fs::create_symlink(other, work + "/link");
  // A folder, a link to a folder and a plain file: each is refused because the name is taken, even
  // though the folder is empty and could be used. The link's target must stay empty as well.
  for (const fs::path& planted : {taken, fs::path(work + "/link"), fs::path(work + "/file")}) {
    auto m = code_driver();
    m->runinfo_dir = planted.string();
    EXPECT_THROW(m->configure_logging(), FileExistsError) << planted;
  }
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(fs::is_empty(taken));
}

TEST_F(DriverTest, LogLevelsFromNamesAndNumbers) {
  auto m = code_driver();
  m->help_requested = true;  // nothing written while the levels are tried
  // Names are accepted in any mix of capitals, WARN and fatal stand for WARNING and CRITICAL, a
  // number is taken as the level itself, and a null value means INFO.
  for (auto [level, expected] : std::vector<std::pair<Value, int>>{{Value("debug"), log::DEBUG},
                                                                   {Value("Warning"), log::WARNING},
                                                                   {Value("WARN"), log::WARNING},
                                                                   {Value("fatal"), log::CRITICAL},
                                                                   {Value(20), log::INFO},
                                                                   {Value(), log::INFO}}) {
    m->loglevel = level;
    m->configure_logging();
    EXPECT_EQ(log::root().level(), expected) << level.repr();
  }
  // This logger keeps a level of its own: the last round set the root to INFO, and it still stays
  // at WARNING.
  EXPECT_EQ(log::get_logger("korvo.async").level(), log::WARNING);
  m->loglevel = Value("loud");
  EXPECT_THROW(m->configure_logging(), ValueError);
}

TEST_F(DriverTest, NoLogdirUsesATemporaryDirectoryThatCleanupRemoves) {
  // Both options are given, and the one against a log directory wins: no run directory is made,
  // and the folder named here is not created either. The log goes to a temporary directory, which
  // gets no env.txt.
  sys_argv() = {"purgo", "-runinfo_dir", work + "/runs", "-no_logdir"};
  PurgoMain m({.commandline = true});
  ASSERT_NE(m.tmplogdir, nullptr);
  EXPECT_FALSE(m.runinfo_dir.has_value());
  // The path is copied before cleanup() runs, so that the last check does not depend on the
  // directory object still being there.
  const fs::path tmp = m.tmplogdir->name();
  EXPECT_THAT(tmp.filename().string(), StartsWith("purgo"));
  EXPECT_TRUE(fs::exists(tmp / "Purgo.log"));
  EXPECT_FALSE(fs::exists(tmp / "env.txt"));
  EXPECT_FALSE(fs::exists(work + "/runs"));
  // The log file lies inside the directory, so it is closed before cleanup() removes the
  // directory.
  log::close_task_log();
  m.cleanup();
  EXPECT_FALSE(fs::exists(tmp));
}

// The temporary log directory is made only in a temporary folder that passed
// the folder rule: in one another user owns, they could swap it for theirs.
TEST_F(DriverTest, TheTemporaryLogDirectoryIsNeverMadeInAnotherUsersFolder) {
  if (!test_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as a second user";
  const fs::path theirs = fs::path(work) / "theirs";
  fs::create_directories(theirs);
  // Both the folder's user and its group are changed, which needs root; hence the skip at the top.
  ASSERT_EQ(::chown(theirs.c_str(), test_support::OTHER_UID, test_support::OTHER_GID), 0);
  test_support::ScopedEnv tmpdir("TMPDIR", theirs.string());
  try {
    TemporaryDirectory made("purgo");
    ADD_FAILURE() << "made " << made.name();
  } catch (const fileio::UnsafeFolderError& e) {
    EXPECT_EQ(e.message(), "temporary folder '" + theirs.string() + "' belongs to another user");
  }
  EXPECT_TRUE(fs::is_empty(theirs));
  ::chown(theirs.c_str(), 0, 0);
  // The same folder has been given back to root by now, and the same call succeeds, so it was the
  // owner that mattered and not the path.
  TemporaryDirectory made("purgo");
  struct stat st {};
  ASSERT_EQ(::stat(made.name().c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700 with nothing
  // added.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(fs::path(made.name()).parent_path(), theirs);
}

// ---------------------------------------------------------------------------
// Overrides

TEST_F(DriverTest, OverridesFollowTheirPathsAndLogTheOldValue) {
  auto m = code_driver();
  log::CaptureLogs logs(log::INFO);
  m->cleaninfo = Value::dict({{"devices", Value::dict({{"r1", Value::dict({{"t", 1}})}})}});
  // The key ends at the first "=", so "a=b=c" sets a to "b=c". The key is split at "__" from the
  // left: "x___y" gives x and "_y", while "p____q" leaves an empty part in the middle and is
  // refused. A value that reads as a literal is stored as one, otherwise as text, so "[1," and
  // "a,b" stay strings. The big number is one more than a signed 64-bit integer holds and stays
  // text, and the last entry is never evaluated.
  m->config_override = Value::list(
      {"path__to__some_leaf=value", "devices__r1__t=2", "devices__r1__t=3", "a=b=c", "top=[1, 'x']",
       "nope", "x___y=1", "p____q=1", "=5", "devices__r1__password=pw", "new__k=[1,",
       "devices__r1__t=4", "x=a,b", "y=it's", "devices__r1__images=[/a.bin]",
       "e=", "big=9223372036854775808", "code=__import__('os').system('true')"});
  m->perform_config_override();
  // The dict shows the state after all the entries: t was set to 2, 3 and then 4, and x first held
  // a dict and was then replaced by the text "a,b". Keys stay in the order of their first
  // appearance, so devices comes first.
  EXPECT_EQ(m->cleaninfo.repr(),
            "{'devices': {'r1': {'t': 4, 'password': 'pw', 'images': '[/a.bin]'}}, 'path': {'to': "
            "{'some_leaf': "
            "'value'}}, 'a': 'b=c', 'top': [1, 'x'], 'x': 'a,b', "
            "'new': {'k': '[1,'}, 'y': \"it's\", 'e': '', 'big': '9223372036854775808', "
            "'code': \"__import__('os').system('true')\"}");
  EXPECT_EQ(m->cleaninfo.at("devices").at("r1").at("images").repr(), "'[/a.bin]'");
  // The old values trace the order of application: 1, then 2, then 3 for the same leaf. The one
  // for x shows the dict that the earlier "x___y=1" had made. For the password both values are
  // masked, even though none was set before.
  EXPECT_THAT(logs.messages(),
              ElementsAre("Config override applied: path__to__some_leaf=value. Old value: None",
                          "Config override applied: devices__r1__t=2. Old value: 1",
                          "Config override applied: devices__r1__t=3. Old value: 2",
                          "Config override applied: a=b=c. Old value: None",
                          "Config override applied: top=[1, 'x']. Old value: None",
                          "Invalid config override format: nope",
                          "Config override applied: x___y=1. Old value: None",
                          "Invalid config override format: p____q=1 (its key path has an "
                          "empty part)",
                          "Invalid config override format: =5 (its key path has an empty part)",
                          "Config override applied: devices__r1__password=***. Old value: ***",
                          "Config override applied: new__k=[1,. Old value: None",
                          "Config override applied: devices__r1__t=4. Old value: 3",
                          "Config override applied: x=a,b. Old value: {'_y': 1}",
                          "Config override applied: y=it's. Old value: None",
                          "Config override applied: devices__r1__images=[/a.bin]. Old value: None",
                          "Config override applied: e=. Old value: None",
                          "Config override applied: big=9223372036854775808. Old value: None",
                          "Config override applied: code=__import__('os').system('true'). Old "
                          "value: None"));
}

TEST_F(DriverTest, OverridesWithoutLoggingStillReportInvalidOnes) {
  auto m = code_driver();
  log::CaptureLogs logs(log::INFO);
  m->cleaninfo = Value::dict();
  m->config_override = Value::list({"a=1", "bad"});
  // The argument silences the lines about overrides that were applied. A malformed one is a
  // mistake of the user and is still reported.
  m->perform_config_override(false);
  EXPECT_EQ(m->cleaninfo.repr(), "{'a': 1}");
  EXPECT_THAT(logs.messages(), ElementsAre("Invalid config override format: bad"));

  // A null value and an empty list both mean that no override was given: nothing is changed and
  // nothing is logged.
  for (Value none_or_empty : {Value(), Value::list()}) {
    logs.clear();
    m->config_override = none_or_empty;
    m->perform_config_override();
    EXPECT_TRUE(logs.records().empty());
  }
}

// A key path nests as deep as the YAML inputs may, no deeper: a longer one
// is refused with the reason, quoted cut, and the next override still applies.
TEST_F(DriverTest, OverrideKeyPathsNestAtMostAsDeepAsTheYamlInputs) {
  auto m = code_driver();
  log::CaptureLogs logs(log::INFO);
  m->cleaninfo = Value::dict();
  // The number counts keys, the first one included: path("deep", 3) gives "deep__k__k".
  auto path = [](const char* first, std::size_t levels) {
    std::string p = first;
    for (std::size_t i = 1; i < levels; ++i) p += "__k";
    return p;
  };
  // The limit is 1000 levels. The first path meets it exactly and the second exceeds it by one.
  // The list in the fourth entry is a level of its own, so 999 keys and one list come to 1000 and
  // pass.
  m->config_override =
      Value::list({path("deep", 1000) + "=1", path("deeper", 1001) + "=1",
                   path("deepest", 20000) + "=1", path("listed", 999) + "=[1]", "after=2"});
  m->perform_config_override(false);
  Value leaf = m->cleaninfo.at("deep");
  // Reading "deep" uses up the first of the 1000 keys and the loop the next 998. The dict reached
  // then holds the last key and its value.
  for (int i = 1; i < 999; ++i) leaf = leaf.at("k");
  EXPECT_EQ(leaf.repr(), "{'k': 1}");
  // A value's own levels count with its path's; this one still reads back.
  EXPECT_TRUE(m->cleaninfo.contains("listed"));
  EXPECT_NO_THROW(yaml::load(yaml::dump(m->cleaninfo)));
  EXPECT_FALSE(m->cleaninfo.contains("deeper"));
  EXPECT_FALSE(m->cleaninfo.contains("deepest"));
  EXPECT_EQ(m->cleaninfo.at("after").as_int(), 2);
  ASSERT_EQ(logs.messages().size(), 2u);
  for (const std::string& message : logs.messages()) {
    EXPECT_THAT(message, HasSubstr("more than 1000)"));
    EXPECT_THAT(message, HasSubstr("bytes]"));
    // The longest path alone is about 60000 characters long, so a message below 500 shows that the
    // quoted text was cut.
    EXPECT_LT(message.size(), 500u);
  }
  EXPECT_THAT(logs.messages()[0], StartsWith("Invalid config override format: deeper__k__k"));
  EXPECT_THAT(logs.messages()[1], HasSubstr("its key path nests 20000 levels"));
}

// An override holding text the saved configuration could not be read back
// with is refused where it enters, naming why; the others still apply.
TEST_F(DriverTest, OverridesRefuseTextThatCannotBeSavedAndReadBack) {
  auto m = code_driver();
  log::CaptureLogs logs(log::INFO);
  m->cleaninfo = Value::dict();
  // Four entries are refused: three for bytes in the value and one, "=1" after its bytes, for the
  // key. The last two are plain ASCII text and are applied.
  m->config_override = Value::list(
      {"a=\xed\xa0\x80", "b=x\xf4\x90\x80\x80", "\xed\xb0\x80=1", "c=\xff", "d='\\ud800'", "ok=1"});
  m->perform_config_override(false);
  // An escape in a quoted literal that stands for a surrogate is no literal:
  // the text is kept as written.
  EXPECT_EQ(m->cleaninfo.repr(), "{'d': \"'\\\\ud800'\", 'ok': 1}");
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0],
            "Invalid config override format: 'a=\\ud800' (not UTF-8 text that "
            "can be saved: it holds a surrogate, a code point above U+10FFFF or a byte of no "
            "character)");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_THAT(messages[i], HasSubstr("not UTF-8 text"));
  EXPECT_NO_THROW(yaml::load(yaml::dump(m->cleaninfo)));
}

// The failure names the override and the key that holds no mapping.
TEST_F(DriverTest, OverrideIntoANonMappingEscapesWithEarlierOnesApplied) {
  auto m = code_driver();
  // Returns a fixed text if nothing was thrown, so that a missing error shows up as a failed
  // comparison. Any exception of another type passes through and fails the test.
  auto error_of = [&m]() -> std::string {
    try {
      m->perform_config_override();
    } catch (const AttributeError& e) {
      return e.what();
    }
    return "no AttributeError";
  };
  m->cleaninfo = Value::dict({{"l", Value::list({1})}, {"n", 5}});
  m->config_override = Value::list({"a=1", "l__x=2", "b=3"});
  EXPECT_EQ(error_of(),
            "'list' object has no attribute 'setdefault' (config override l__x=2: 'l' is not a "
            "mapping)");
  // The overrides are applied one by one and not undone: a=1 came before the failure and stays,
  // b=3 came after it and is not reached.
  EXPECT_EQ(m->cleaninfo.repr(), "{'l': [1], 'n': 5, 'a': 1}");
  // The path goes on below n, which holds the number 5. The error names n and not y, since n is
  // the first key on the way that cannot hold others.
  m->config_override = Value::list({"n__y__z=2"});
  EXPECT_EQ(error_of(),
            "'int' object has no attribute 'setdefault' (config override n__y__z=2: 'n' is not a "
            "mapping)");
  m->cleaninfo = Value();
  m->config_override = Value::list({"a=1"});
  EXPECT_EQ(error_of(),
            "'NoneType' object has no attribute 'setdefault' (config override a=1: the clean "
            "configuration is not a mapping)");
  m->cleaninfo = Value::dict();
  // An entry that is not text cannot be split into key and value; it raises a TypeError where a
  // malformed text would only be logged.
  m->config_override = Value::list({Value(3)});
  EXPECT_THROW(m->perform_config_override(), TypeError);
}

// ---------------------------------------------------------------------------
// Run sequence

struct Recorder {
  // Replaces the steps of a run with functions that note their names, so that order and omissions
  // can be compared as a list. The functions keep a pointer to this object, so it has to outlive
  // the steps made from it.
  std::vector<std::string> calls;
  std::vector<std::string> mails;
  detail::RunSteps steps(const std::set<std::string>& failing = {}, bool interrupt = false) {
    detail::RunSteps s;
    // The set of failing steps and the flag are copied into the functions, since these are called
    // after steps() has returned. The name is noted before the throw, so a step that fails still
    // appears in the list of calls.
    auto step = [this, failing, interrupt](std::string name) {
      return [this, failing, interrupt, name] {
        calls.push_back(name);
        if (failing.count(name)) {
          if (interrupt) throw KeyboardInterrupt();
          throw RuntimeError(name + " failed");
        }
      };
    };
    s.launch_dynamic_topology_if_required = step("launch");
    s.do_clean_if_required = step("clean");
    s.teardown_dynamic_topology_if_required = step("teardown");
    s.upload_results_to_quenta_if_required = step("quenta");
    s.upload_results = step("upload");
    // The mail step takes the message as its argument and keeps it, which lets the tests see what
    // the user would have been told. Its failure is an OSError, as a relay that is down would
    // give.
    s.send_detailed_clean_email_report_to_user = [this, failing](const std::string& msg) {
      calls.push_back("mail");
      mails.push_back(msg);
      if (failing.count("mail")) throw OSError("relay down");
    };
    // The function that starts file servers is not set here. A run without servers in its testbed
    // must therefore not call it.
    s.cleanup = step("cleanup");
    return s;
  }
};

TEST_F(DriverTest, RunSequenceGuardsEachStep) {
  struct Case {
    std::set<std::string> failing;
    bool interrupt;
    bool internal;
    std::vector<std::string> calls;
    int exit_code;
    std::string mail_has;  // "" for an empty message
  };
  // A failed launch skips the clean but not the teardown, which has to remove whatever was
  // started. If both the clean and the quenta step fail, the mail must carry the later error. An
  // interrupt has no text, so the short form of the message is used. A mail that cannot be sent
  // leaves the exit code at 0. The upload step runs only when the internal flag is set.
  const std::vector<Case> cases = {
      {{}, false, false, {"launch", "clean", "teardown", "quenta", "mail", "cleanup"}, 0, ""},
      {{},
       false,
       true,
       {"launch", "clean", "teardown", "quenta", "upload", "mail", "cleanup"},
       0,
       ""},
      {{"launch"},
       false,
       false,
       {"launch", "teardown", "quenta", "mail", "cleanup"},
       1,
       "launch failed"},
      {{"clean", "quenta"},
       false,
       false,
       {"launch", "clean", "teardown", "quenta", "mail", "cleanup"},
       1,
       "quenta failed"},
      {{"clean"},
       true,
       false,
       {"launch", "clean", "teardown", "quenta", "mail", "cleanup"},
       1,
       "Purgo has failed at an early stage (main).\n"},
      {{"mail"}, false, false, {"launch", "clean", "teardown", "quenta", "mail", "cleanup"}, 0, ""},
  };
  auto m = code_driver();
  for (const auto& c : cases) {
    Recorder r;
    auto steps = r.steps(c.failing, c.interrupt);
    steps.internal = c.internal;
    log::CaptureLogs logs(log::INFO);
    EXPECT_EQ(detail::run_sequence(*m, steps), c.exit_code);
    EXPECT_EQ(r.calls, c.calls);
    ASSERT_EQ(r.mails.size(), 1u);
    // An empty message is compared exactly, since every string contains the empty one and
    // HasSubstr would accept anything.
    if (c.mail_has.empty()) {
      EXPECT_EQ(r.mails[0], "");
    } else {
      EXPECT_THAT(r.mails[0], HasSubstr(c.mail_has));
    }
    if (c.failing.count("mail")) {
      EXPECT_THAT(logs.messages(),
                  ElementsAre("Log-archive uploads skipped: KORVO_LODEX_URL and KORVO_PANDOR_URL "
                              "are not both set.",
                              "Failed to send email.", "relay down"));
    }
  }

  // No upload of the logs when they are disabled, no mail when mail is off.
  Recorder r;
  // Both switches are on the driver and not on the steps: the internal flag alone would ask for
  // the upload, and the driver's flag overrules it.
  auto steps = r.steps();
  steps.internal = true;
  m->no_upload = true;
  m->no_mail = true;
  EXPECT_EQ(detail::run_sequence(*m, steps), 0);
  EXPECT_THAT(r.calls, ElementsAre("launch", "clean", "teardown", "quenta", "cleanup"));
}

// The ending signals are routed for the whole sequence: one that comes
// during any step ends that step (here at the end of the step, its last
// dispatch point), is reported by its guard, and the later steps run.
TEST_F(DriverTest, RunSequenceRoutesEndingSignalsThroughEveryStep) {
  // The cases put a signal into each step after the launch and before the cleanup, and pair it
  // with the text the guard must report. SIGINT is reported as a keyboard interrupt, the other two
  // by name.
  struct Case {
    std::string step;
    int signum;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"clean", SIGHUP, "Terminated: received SIGHUP"},
      {"teardown", SIGINT, "KeyboardInterrupt"},
      {"quenta", SIGTERM, "Terminated: received SIGTERM"},
      {"upload", SIGINT, "KeyboardInterrupt"},
      {"mail", SIGINT, "KeyboardInterrupt"},
  };
  auto m = code_driver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Recorder r;
    auto steps = r.steps();
    steps.internal = true;
    // Wraps a step so that the step does its work first and the signal comes right after, while
    // the sequence is still inside the step. The call has been recorded by then, so the list of
    // calls stays complete.
    auto raising = [&c, &r](const std::string& name, std::function<void()> step) {
      return [&c, &r, name, step] {
        step();
        if (name == c.step) ::raise(c.signum);
      };
    };
    steps.do_clean_if_required = raising("clean", steps.do_clean_if_required);
    steps.teardown_dynamic_topology_if_required =
        raising("teardown", steps.teardown_dynamic_topology_if_required);
    steps.upload_results_to_quenta_if_required =
        raising("quenta", steps.upload_results_to_quenta_if_required);
    steps.upload_results = raising("upload", steps.upload_results);
    // The original is copied before the member is replaced; a function that called the member
    // itself would call the new one, without end.
    auto mail = steps.send_detailed_clean_email_report_to_user;
    steps.send_detailed_clean_email_report_to_user = [&c, mail](const std::string& msg) {
      mail(msg);
      if (c.step == "mail") ::raise(c.signum);
    };
    // The list of routed signals is taken before the run and compared after it, so the check holds
    // whatever the test program had installed already.
    const std::vector<int> routed_before = process::signals::installed();
    log::CaptureLogs logs(log::INFO);
    // A signal makes the exit code 1 even when it arrives in the mail step, where an ordinary
    // failure would leave it at 0.
    EXPECT_EQ(detail::run_sequence(*m, steps), 1);
    EXPECT_THAT(r.calls,
                ElementsAre("launch", "clean", "teardown", "quenta", "upload", "mail", "cleanup"));
    ASSERT_EQ(r.mails.size(), 1u);
    // The mail had already gone out with an empty message when the signal came, so it cannot tell
    // of it. The log must do so instead, in its last two records.
    if (c.step == "mail") {
      EXPECT_EQ(r.mails[0], "");
      const auto messages = logs.messages();
      ASSERT_GE(messages.size(), 2u);
      EXPECT_EQ(messages[messages.size() - 2], "Failed to send email.");
      EXPECT_EQ(messages.back(), c.reported);
    } else {
      EXPECT_THAT(r.mails[0], HasSubstr(c.reported));
    }
    // Given back at the end: nothing of the run stays routed.
    EXPECT_EQ(process::signals::installed(), routed_before);
  }
}

// A signal that came while a step failed belongs to that step: it ends no
// later step at that step's first dispatch point.
TEST_F(DriverTest, ASignalThatCameWhileAStepFailedStopsNoLaterStep) {
  auto m = code_driver();
  Recorder r;
  auto steps = r.steps();
  // The signal is raised and, before any dispatch point is reached, the step fails by itself. Two
  // reasons to stop are now open at once, and the step's own error is the one to be reported.
  steps.teardown_dynamic_topology_if_required = [&r] {
    r.calls.push_back("teardown");
    ::raise(SIGINT);
    throw RuntimeError("teardown cut short");
  };
  // Dispatching first would end this step if the earlier signal were still waiting. The name is
  // noted only afterwards, so "quenta done" in the list proves that nothing was waiting.
  steps.upload_results_to_quenta_if_required = [&r] {
    process::signals::dispatch();
    r.calls.push_back("quenta done");
  };
  log::CaptureLogs logs(log::INFO);
  EXPECT_EQ(detail::run_sequence(*m, steps), 1);
  EXPECT_THAT(r.calls, ElementsAre("launch", "clean", "teardown", "quenta done", "mail", "cleanup"));
  ASSERT_EQ(r.mails.size(), 1u);
  EXPECT_THAT(r.mails[0], HasSubstr("teardown cut short"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("KeyboardInterrupt")));
  EXPECT_THAT(logs.text(),
              HasSubstr("Received SIGINT after the step had failed: it stops no later step."));
}

// A signal after the mail, during the cleanup, is not lost: the run still
// ends as stopped.
TEST_F(DriverTest, ASignalDuringTheCleanupEndsTheRunAsStopped) {
  auto m = code_driver();
  Recorder r;
  auto steps = r.steps();
  // Copied first, as the member is replaced next and the new function calls the old one. The
  // signal comes after the recorded cleanup, when no further step is left to notice it.
  auto cleanup = steps.cleanup;
  steps.cleanup = [cleanup] {
    cleanup();
    ::raise(SIGTERM);
  };
  log::CaptureLogs logs(log::INFO);
  EXPECT_EQ(detail::run_sequence(*m, steps), 1);
  EXPECT_EQ(r.calls.back(), "cleanup");
  EXPECT_THAT(logs.text(), HasSubstr("Terminated: received SIGTERM"));
}

TEST_F(DriverTest, FileServersAreStoppedEvenWhenOneFails) {
  auto m = code_driver();
  Recorder r;
  auto steps = r.steps();
  std::vector<int> stopped;
  // The start function returns one stop function for each server. The second one notes its call
  // and then throws, so the list of numbers shows whether the third was still called.
  steps.start_servers = [&] {
    return std::vector<std::function<void()>>{[&] { stopped.push_back(1); },
                                              [&] {
                                                stopped.push_back(2);
                                                throw OSError("busy");
                                              },
                                              [&] { stopped.push_back(3); }};
  };
  // A testbed without servers starts none.
  EXPECT_EQ(detail::run_sequence(*m, steps), 0);
  EXPECT_TRUE(stopped.empty());

  // The testbed now has a servers section. It is empty, and its presence alone makes the sequence
  // call the start function.
  m->testbed = topology::loader::load(
      Value::dict({{"testbed", Value::dict({{"name", "t"}, {"servers", Value::dict()}})}}));
  log::CaptureLogs logs(log::WARNING);
  // A server that cannot be stopped costs a warning and nothing more: the exit code stays 0.
  EXPECT_EQ(detail::run_sequence(*m, steps), 0);
  EXPECT_THAT(stopped, ElementsAre(1, 2, 3));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_THAT(logs.messages()[0], StartsWith("Issue stopping file server:\nTraceback"));

  // A failing start ends the run before anything else.
  Recorder r2;
  auto failing = r2.steps();
  failing.start_servers = []() -> std::vector<std::function<void()>> {
    throw OSError("no servers");
  };
  // The error leaves the sequence as it is and is not turned into an exit code or a mail. No step
  // has run by then, not even the cleanup, so the list of calls is empty.
  EXPECT_THROW(detail::run_sequence(*m, failing), OSError);
  EXPECT_TRUE(r2.calls.empty());
}

// ---------------------------------------------------------------------------
// Entry point

TEST_F(DriverTest, MainWithoutParserWarnsWaitsAndUsesTheLegacyOptions) {
  sys_argv() = {"purgo", "-help"};
  std::vector<std::chrono::seconds> waits;
  log::CaptureLogs logs(log::WARNING);
  ::testing::internal::CaptureStdout();
  // The second argument does the waiting, so the test notes the ten seconds and does not sleep
  // through them. The empty optional means that the caller brought no parser, which is what marks
  // the deprecated command.
  EXPECT_THROW(main(std::nullopt, [&](std::chrono::seconds s) { waits.push_back(s); }), SystemExit);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(10)));
  EXPECT_THAT(logs.messages(), ElementsAre("DeprecationWarning: This command has been deprecated. "
                                           "Please use korvo clean instead."));
  EXPECT_THAT(out, HasSubstr("  -help  show this help message and exit"));
  EXPECT_THAT(out, HasSubstr("-clean_file FILE"));
}

TEST_F(DriverTest, MainWithAParserNeitherWarnsNorWaits) {
  const std::string runs = work + "/runs";
  // A null parser inside the optional still counts as one given, so there is no warning and no
  // wait, but the legacy options are then used.
  for (bool null_parser : {false, true}) {
    // All the inputs are given in both spellings, so that either form finds what it needs. What
    // the other form's words become is the point: they are left over.
    sys_argv() = {"korvo",         "clean",        "--testbed-file",
                  testbed_path,    "--clean-file", clean_path,
                  "--runinfo-dir", runs,           "--no-mail",
                  "-testbed_file", testbed_path,   "-clean_file",
                  clean_path,      "-runinfo_dir", runs,
                  "-no_mail"};
    auto parser = std::make_shared<argparse::ArgvQuotingParser>(
        argparse::ParserOptions{.prog = "korvo clean", .add_help = false});
    add_parser_arguments(*parser, true, false);
    bool waited = false;
    log::CaptureLogs logs(log::WARNING);
    EXPECT_EQ(main(null_parser ? ParserPtr() : parser, [&](auto) { waited = true; }), 0);
    EXPECT_FALSE(waited);
    // No deprecation warning; only the other form's options, which reach nobody, are named.
    const std::string other = null_parser ? "'clean', '--testbed-file'" : "['-testbed_file'";
    EXPECT_THAT(logs.messages(),
                ElementsAre(AllOf(StartsWith("Ignored arguments"), HasSubstr(other))));
    log::close_task_log();
  }
  // Two run directories, each holding the log, env.txt, two input copies, the
  // saved clean configuration and the report.
  EXPECT_EQ(files_under(runs).size(), 2u * 7u);
}

TEST_F(DriverTest, MainReportsAndMailsASetUpFailureThenEndsWithOne) {
  // The value is refused while the options are parsed, before the constructor's own guard. main()
  // has to catch this one, print it, try to mail it and end the process with 1.
  sys_argv() = {"purgo", "-clean_retries", "-1"};
  log::CaptureLogs logs(log::INFO);
  ::testing::internal::CaptureStdout();
  try {
    main(std::nullopt, [](auto) {});
    ADD_FAILURE() << "main returned";
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  // The parse error is shown as its bare text, never as a log record.
  const std::string bare =
      "purgo: error: argument -clean_retries: clean retries must be a non-negative integer";
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("\n" + bare + "\n"));
  for (const auto& m : logs.messages()) EXPECT_THAT(m, Not(HasSubstr(bare)));
  // The relay refuses: the failure is mailed in vain.
  EXPECT_EQ(logs.messages().back(), "Failed to send email.");
}

TEST_F(DriverTest, NoMailOnTheCommandLineHoldsForFailuresBeforeTheOptionsAreRead) {
  // The options cannot be read in these cases because parsing them is what fails. The wish for no
  // mail is therefore looked up in the raw arguments, in either spelling and at any place after
  // the program name.
  for (const auto& argv :
       std::vector<std::vector<std::string>>{{"purgo", "-no_mail", "-clean_retries", "-1"},
                                             {"purgo", "-clean_retries", "x", "--no-mail"}}) {
    sys_argv() = argv;
    log::CaptureLogs logs(log::INFO);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(main(std::nullopt, [](auto) {}), SystemExit);
    ::testing::internal::GetCapturedStdout();
    // No attempt at mailing: the refusing relay would have said so.
    for (const auto& m : logs.messages()) EXPECT_THAT(m, Not(HasSubstr("email"))) << m;
  }
  // A bare "--" ends the options, so the word after it is an ordinary argument. In the second call
  // the word is the program name and does not count either.
  EXPECT_FALSE(detail::no_mail_requested({"purgo", "--", "--no-mail"}));
  EXPECT_FALSE(detail::no_mail_requested({"--no-mail"}));
}

TEST_F(DriverTest, PurgoCommandTurnsTheEndOfTheProcessIntoAnExitCode) {
  ::testing::internal::CaptureStdout();
  // The arguments come in as a parameter, and the SystemExit is turned into a return value, so the
  // caller can hand it to the system. The usage line shows the last part of the path only.
  EXPECT_EQ(purgo_command({"/usr/bin/purgo", "-help"}, [](auto) {}), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto warning = out.find("DeprecationWarning: This command has been deprecated.");
  const auto usage = out.find("\nusage: purgo [-help]\n             [-testbed_file FILE]");
  ASSERT_NE(warning, std::string::npos) << out;
  ASSERT_NE(usage, std::string::npos) << out;
  // The warning must be printed before the help text, so the order of the two positions is checked
  // and not just their presence.
  EXPECT_LT(warning, usage);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(purgo_command({"purgo", "-clean_retries", "x"}, [](auto) {}), 1);
  ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Failure reports

std::exception_ptr raised(const std::function<void()>& f) {
  // Turns a function that throws into the exception pointer that process_exception() takes.
  // Throwing and catching for real is needed, since std::current_exception() has something to
  // return only inside a handler. A function that does not throw gives a null pointer.
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST_F(DriverTest, FailureMessageFormsAndWhereTheyAreShown) {
  log::CaptureLogs logs(log::INFO);
  // An error with a text gets the long opening, the text and the traceback. The returned message
  // is the same string as the single record in the log. The false switches the mail off.
  auto with_text = raised([] { throw ValueError("boom"); });
  std::string msg = process_exception(with_text, false);
  EXPECT_THAT(msg, StartsWith("Purgo has failed at an early stage (main) with the following "
                              "error:\r\n\r\nboom\nTraceback (most recent call last):\n"));
  EXPECT_THAT(msg, ::testing::EndsWith("ValueError: boom\n"));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::ERROR);
  EXPECT_EQ(logs.records()[0].message, msg);

  logs.clear();
  // An error without a text gets the short opening, so that no empty line is announced as "the
  // following error".
  msg = process_exception(raised([] { throw RuntimeError(); }), false);
  EXPECT_THAT(msg, StartsWith("Purgo has failed at an early stage (main).\nTraceback"));

  // A parse error is recognized by its type, or by its name inside the text of another error that
  // wraps it. Either way standard output gets one line ending in the parser's own message and the
  // log gets nothing, while the returned message still carries the traceback for the mail.
  for (auto e : {raised([] { throw argparse::ArgsParseError("prog: error: bad"); }),
                 raised([] { throw ValueError("wrapped ArgsParseError: prog: error: bad"); })}) {
    logs.clear();
    ::testing::internal::CaptureStdout();
    msg = process_exception(e, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::EndsWith("prog: error: bad\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_THAT(msg, HasSubstr("Traceback"));
  }
}

TEST_F(DriverTest, ErrorMailGoesToTheUserWithHeadersInTheBody) {
  SmtpSink sink;
  ScopedEnv relay("KORVO_SMTP_URL", sink.url());
  ScopedEnv user("USER", "tester");
  sys_argv() = {"/usr/local/bin/purgo"};
  log::CaptureLogs logs(log::INFO);
  // Called without the second argument, which means that the failure is also mailed. The relay
  // variable has to point at the sink before this call.
  const std::string msg = process_exception(raised([] { throw ValueError("boom"); }));
  // Waits for the sink to finish before its lists are read.
  sink.join();
  // The user variable and the domain make up the address, which serves as sender and as recipient:
  // the user mails himself. The subject uses the last part of the program's path.
  const std::string address = "tester@" + DOMAIN;
  EXPECT_THAT(sink.commands, ::testing::Contains("MAIL FROM:<" + address + ">"));
  EXPECT_THAT(sink.commands, ::testing::Contains("RCPT TO:<" + address + ">"));
  EXPECT_THAT(sink.data, HasSubstr("Subject: purgo Report -- Error\r\n"));
  // The header block is written once, as the mail's own headers.
  EXPECT_THAT(sink.data, ::testing::StartsWith("From: " + address + "\r\nTo: " + address +
                                               "\r\nSubject: purgo Report -- Error\r\n"));
  EXPECT_THAT(sink.data, HasSubstr("\r\n\r\nPurgo has failed"));
  // The search starts at position 1 because the data begins with this header; a second hit would
  // mean that the header block was repeated in the body.
  EXPECT_EQ(sink.data.find("From: ", 1), std::string::npos);
  EXPECT_THAT(logs.messages(), Not(::testing::Contains("Failed to send email.")));
}

TEST_F(DriverTest, ErrorMailAddressNeverComesFromAnUnsafeUserVariable) {
  SmtpSink sink;
  ScopedEnv relay("KORVO_SMTP_URL", sink.url());
  // The value holds a line break followed by a header of its own. Copied into an address, it would
  // become a separate line of the mail. No command may contain any of it, yet there must still be
  // a recipient, so the address has to come from somewhere else.
  ScopedEnv user("USER", "evil\r\nBcc: someone@example.com");
  send_email_to_user("text");
  sink.join();
  for (const auto& c : sink.commands) EXPECT_THAT(c, Not(HasSubstr("evil")));
  EXPECT_THAT(sink.commands, ::testing::Contains(StartsWith("RCPT TO:<")));
}

TEST_F(DriverTest, FailedMailIsLoggedAfterTheFailure) {
  log::CaptureLogs logs(log::INFO);
  const std::string with = process_exception(raised([] { throw ValueError("boom"); }), true);
  // The failure is logged before the mail is tried, so it is on record even when the relay
  // refuses. The first message equals the returned text exactly.
  EXPECT_THAT(logs.messages(), ElementsAre(with, "Failed to send email."));
}

}  // namespace
}  // namespace korvo::purgo::purgo_driver

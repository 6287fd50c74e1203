/*
 * Checks the bring-up option set through real parses and through the rendered help text. Each
 * parse builds a new parser, so no case sees the options or values of another. The help tests
 * depend on the process-wide sys_argv, whose program name decides which options are hidden, and
 * they set it before building a parser.
 */
#include "bringup/worker_flags/worker_flags.h"

#include <gtest/gtest.h>

#include "platform/utils/argv.h"

namespace korvo::bringup::worker_flags {
namespace {

using argparse::ArgvQuotingParser;

// The parser's own help option is switched off, so the only one present is the -help that the
// function adds.
std::unique_ptr<ArgvQuotingParser> make_parser() {
  auto parser = std::make_unique<ArgvQuotingParser>(
      argparse::ParserOptions{.prog = "tool", .add_help = false});
  populate_base_bringup_parser(*parser);
  return parser;
}

// Puts a program name in front, because the first element of a command line is not read as an
// option.
Value parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tool");
  return argparse::parse_cli_args(*make_parser(), args);
}

TEST(WorkerFlagsTest, ParsesEachOption) {
  struct Case {
    std::vector<std::string> args;
    const char* key;
    Value expected;
  };
  const Case cases[] = {
      {{}, "help", false},
      {{"-help"}, "help", true},
      {{"-bringup_log_level", "WARNING"}, "bringup_log_level", "warning"},
      {{"-bringup_log_level", "Debug"}, "bringup_log_level", "debug"},
      {{"-skip_teardown"}, "skip_teardown", true},
      {{}, "skip_teardown", Value()},
      {{"-interactive", "False"}, "interactive", false},
      {{"-interactive", "True"}, "interactive", true},
      {{"-interactive", "3"}, "interactive", 3},
      {{"-testbed_file", "tb.yaml"}, "testbed_file", "tb.yaml"},
      {{"-logical_testbed_file=l.yaml"}, "logical_testbed_file", "l.yaml"},
      {{"-tb_yaml_output_file_name", "out.yaml"}, "tb_yaml_output_file_name", "out.yaml"},
      {{"-topology_name", "lab"}, "topology_name", "lab"},
      // Another parser's options pass through untouched.
      {{"--testbed-file", "x.yaml", "-orchestrator", "a.B"}, "testbed_file", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Value ns = parse(c.args);
    EXPECT_EQ(ns.at(c.key), c.expected);
    // Compares the kind as well, so that false, 0 and none cannot pass for one another, whatever
    // equality allows.
    EXPECT_EQ(ns.at(c.key).kind(), c.expected.kind());
  }
  const Value none = parse({});
  // Seven options without a value are none; the eighth entry is help, which is false.
  EXPECT_EQ(none.size(), 8u);
  for (const char* key :
       {"bringup_log_level", "testbed_file", "logical_testbed_file", "tb_yaml_output_file_name",
        "topology_name", "skip_teardown", "interactive"})
    EXPECT_TRUE(none.at(key).is_none()) << key;
}

TEST(WorkerFlagsTest, RejectsBadValues) {
  // Covers a level outside the choices, options that lack their value, and "yes", which is a bare
  // name and not a literal.
  const std::vector<std::vector<std::string>> bad = {
      {"-bringup_log_level", "verbose"},
      {"-bringup_log_level"},
      {"-interactive", "yes"},
      {"-topology_name"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.front());
    EXPECT_THROW(parse(args), argparse::ArgsParseError);
  }
  // 120 KB of brackets is quoted cut, not echoed whole.
  try {
    // Such deep nesting has to end as an ordinary parse error. The message quotes the first 300
    // brackets and then states the full length of 120000 bytes.
    parse({"-interactive", std::string(120'000, '[')});
    ADD_FAILURE();
  } catch (const argparse::ArgsParseError& e) {
    EXPECT_EQ(e.message(), "tool: error: argument -interactive: invalid literal_eval value: '" +
                               std::string(300, '[') + "...[cut, 120000 bytes]'");
  }
}

TEST(WorkerFlagsTest, HelpShowsOnlyTheVisibleOptions) {
  // Must be set before make_parser, since the help texts are chosen while the options are being
  // added.
  utils::argv::sys_argv() = {"/usr/bin/labtool"};
  const std::string help = make_parser()->format_help();
  const auto group = help.find("Bringup Korvo Integration options");
  ASSERT_NE(group, std::string::npos) << help;
  for (const char* shown : {"-logical_testbed_file FILE", "-tb_yaml_output_file_name FILE",
                            "-bringup_log_level", "-topology_name"})
    EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
  // Looks at the last occurrence, because the usage text ahead of the groups may name the option
  // too.
  EXPECT_GT(help.rfind("-logical_testbed_file FILE"), group);
  // The leading dash keeps "-testbed_file" from matching inside "-logical_testbed_file".
  for (const char* hidden : {"-help", "-testbed_file", "-skip_teardown", "-interactive"})
    EXPECT_EQ(help.find(std::string(hidden) + " "), std::string::npos) << hidden << "\n" << help;
  // The unit-test group holds only a hidden option, so it shows nothing.
  EXPECT_EQ(help.find("Bringup Korvo Unit Test Enablement options"), std::string::npos) << help;

  // Under the clean tools the log level and topology name are hidden too.
  utils::argv::sys_argv() = {"/usr/bin/purgo"};
  const std::string purgo_help = make_parser()->format_help();
  EXPECT_EQ(purgo_help.find("-bringup_log_level"), std::string::npos) << purgo_help;
  EXPECT_EQ(purgo_help.find("-topology_name"), std::string::npos) << purgo_help;
  EXPECT_NE(purgo_help.find("-logical_testbed_file"), std::string::npos);
}

// The second call already fails at -help, the first option it adds, so nothing from that round is
// kept and the count stays at 8.
TEST(WorkerFlagsTest, SecondPopulationFailsAfterKeepingTheFirst) {
  ArgvQuotingParser parser(argparse::ParserOptions{.add_help = false});
  populate_base_bringup_parser(parser);
  EXPECT_THROW(populate_base_bringup_parser(parser), argparse::ArgumentError);
  EXPECT_EQ(parser.arguments().size(), 8u);
}

}  // namespace
}  // namespace korvo::bringup::worker_flags

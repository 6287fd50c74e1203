/*
 * Checks the option set on a parser built here rather than the manager's, going through absent
 * options, given values, rejected input, help text and a repeated registration.
 */
#include "bringup/director_flags/director_flags.h"

#include <gtest/gtest.h>

namespace korvo::bringup::director_flags {
namespace {

using argparse::ArgvQuotingParser;

TEST(DirectorFlagsTest, ParsesHiddenOptions) {
  ArgvQuotingParser parser(argparse::ParserOptions{.prog = "tool", .add_help = false});
  populate_bringup_manager_parser(parser);
  const auto parse = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    return argparse::parse_cli_args(parser, args);
  };
  // This parser does not declare -testbed_file, yet parsing must succeed, and options that were
  // not given must read as None.
  const Value none = parse({"-testbed_file", "x"});
  for (const char* key : {"clean_files", "bringup_log_level", "orchestrator"})
    EXPECT_TRUE(none.at(key).is_none()) << key;
  const Value given = parse(
      {"-clean_file", "a.yaml", "b.yaml", "-bringup_log_level", "Info", "-orchestrator", "m.C"});
  EXPECT_EQ(given.at("clean_files"), Value::list({"a.yaml", "b.yaml"}));
  EXPECT_EQ(given.at("bringup_log_level"), Value("info"));
  EXPECT_EQ(given.at("orchestrator"), Value("m.C"));
  // "trace" is not among the choices, and a bare -clean_file lacks the one value that "+" demands.
  EXPECT_THROW(parse({"-bringup_log_level", "trace"}), argparse::ArgsParseError);
  EXPECT_THROW(parse({"-clean_file"}), argparse::ArgsParseError);

  const std::string help = parser.format_help();
  for (const char* option : {"-clean_file", "-bringup_log_level", "-orchestrator"})
    EXPECT_EQ(help.find(option), std::string::npos) << help;
  // The parser already holds -clean_file, the first option added, so a second call throws there.
  EXPECT_THROW(populate_bringup_manager_parser(parser), argparse::ArgumentError);
}

}  // namespace
}  // namespace korvo::bringup::director_flags

/*
 * Checks an option parser and its help formatter through what callers see: parsed values, leftover
 * words, exact error messages and help text compared character by character. ParseTest builds a
 * fresh parser with many kinds of options for each test, and its table-driven tests reuse that one
 * parser for every case, so a parse must leave nothing behind that changes the next. The
 * definition and layout tests build their own parsers, and those that compare help text pass a
 * fixed width so that the terminal has no influence. Two pieces of process-wide state are touched,
 * the COLUMNS variable and the static lists of ExtendableFormatter, and the tests that use them
 * put them back or clear them.
 */
#include "platform/argparse/argparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace korvo::argparse {
namespace {

using ::testing::ElementsAreArray;

// The width is captured by value, so the factory stays valid after this call returns. A width
// passed this way is used as it stands; the two columns taken off a terminal's width are not
// subtracted from it.
FormatterClass fixed_width(int width) {
  return [width](const std::string& prog) { return std::make_unique<HelpFormatter>(prog, width); };
}

// Converts first and checks the range second, so " 7 " gives 7, while "-1" converts and is then
// refused by the range check. Text that is no number and a number below zero end in the same
// message.
Value non_negative_int(const std::string& text) {
  Value v;
  try {
    v = to_int(text);
  } catch (const ValueError&) {
    // Rethrown as ArgumentTypeError because its text then appears as written after the option
    // name. The ErrorsNameTheOption cases for "--clean-retries" rely on this; a plain int option
    // reports "invalid int value" instead.
    throw ArgumentTypeError("clean retries must be a non-negative integer");
  }
  if (v.as_int() < 0) throw ArgumentTypeError("clean retries must be a non-negative integer");
  return v;
}

Value lower(const std::string& text) {
  std::string s = text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and a non-ASCII byte is negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Value(s);
}

// A custom action: it receives all the converted words of one occurrence as a list and stores a
// single string, so "w1" "w2" becomes "w1 w2". It relies on an nargs that yields a list, such as
// the "+" used for "--token", and on string items. Each occurrence overwrites the destination.
void join_values(const Argument& self, const ArgvQuotingParser&, Value& ns, const Value& values,
                 const std::string&) {
  std::string joined;
  // The blank goes in only once something has been collected, so the result does not start with a
  // separator.
  for (const auto& v : values.as_list()) joined += (joined.empty() ? "" : " ") + v.as_str();
  ns.set(self.dest, joined);
}

// Options of every kind, in both one-dash and two-dash spellings.
class ParseTest : public ::testing::Test {
 protected:
  // Runs after the member p has been initialised, so options can be added at once. GoogleTest
  // creates a new fixture object for each test, which keeps options added inside one test, such as
  // "--more" or "--boom", out of the others.
  ParseTest() {
    p.add_argument("-help", {.action = Action::StoreTrue, .help = SUPPRESS});
    auto& g = p.add_argument_group("Clean");
    g.add_argument("-testbed_file", {.metavar = "FILE"});
    // The explicit dest differs from the name that the option itself would give, so results are
    // looked up under "clean_files", not "clean_file".
    g.add_argument("--clean-file", {.nargs = "+", .dest = "clean_files"});
    g.add_argument("--clean-devices", {.nargs = "*"});
    g.add_argument("--clean-retries",
                   {.default_ = 1, .type = {"_non_negative_int", non_negative_int}});
    g.add_argument("--clean-image",
                   {.action = Action::Append, .nargs = "+", .help = SUPPRESS, .dest = "image"});
    g.add_argument("--clean-separator", {.default_ = ":"});
    // The explicit null default replaces the false that StoreTrue would otherwise supply. A caller
    // can then tell "not given" from a set value; compare "help", which defaults to false.
    g.add_argument("--debug", {.action = Action::StoreTrue, .default_ = Value()});
    g.add_argument("--no-color", {.action = Action::StoreFalse});
    // With no default given, StoreConst leaves null when the option is absent, and the constant
    // true when it is present.
    g.add_argument("-skip_teardown", {.action = Action::StoreConst, .const_ = true});
    g.add_argument("--token", {.action = join_values, .nargs = "+"});
    // Conversion comes before the check against the choices: "DEBUG" is lowered to "debug" and
    // accepted, though only the lower-case words are listed.
    g.add_argument("--level", {.type = {"force_lower_str", lower}, .choices = {"debug", "info"}});
    g.add_argument("--count", {.type = INT});
    g.add_argument("--ratio", {.type = FLOAT});
    // An empty string is a default in its own right and must come back as "", not as null.
    g.add_argument("--port", {.default_ = ""});
    g.add_argument("--tag", {.action = Action::Append});
  }
  // The fixed prog makes error messages start with "prog: error: " whatever the test binary is
  // called. With add_help off the parser adds no help option of its own.
  ArgvQuotingParser p{{.prog = "prog", .add_help = false}};
};

// One command line with its outcome. Only the destinations named in expect are compared, while
// remaining must match in full and in order; an empty remaining therefore asserts that every word
// was consumed.
struct Case {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, Value>> expect;
  std::vector<std::string> remaining;
};

// Compares the whole namespace, so a missing or surplus destination fails too. An option added to
// the fixture needs its entry here.
TEST_F(ParseTest, DefaultsFillEveryDestination) {
  Value ns = p.parse_known_args({}).ns;
  EXPECT_EQ(ns, Value::dict({{"help", false},
                             {"testbed_file", Value()},
                             {"clean_files", Value()},
                             {"clean_devices", Value()},
                             {"clean_retries", 1},
                             {"image", Value()},
                             {"clean_separator", ":"},
                             {"debug", Value()},
                             {"no_color", true},
                             {"skip_teardown", Value()},
                             {"token", Value()},
                             {"level", Value()},
                             {"count", Value()},
                             {"ratio", Value()},
                             {"port", ""},
                             {"tag", Value()}}));
}

// Repeated options show the difference between the actions: a second "--clean-file" replaces the
// first list, leaving only "c", while "--clean-image" adds one inner list per occurrence, giving
// [[a, b], [c]]. Words such as "-5" and "-2.5" count as values here because no option of this
// parser looks like a negative number. Words that belong to no option are returned in their
// original order.
TEST_F(ParseTest, ValueKindsFormsAndPassThrough) {
  auto L = [](std::initializer_list<Value> items) { return Value::list(items); };
  const std::vector<Case> cases = {
      {{"-testbed_file", "tb.yaml"}, {{"testbed_file", "tb.yaml"}}, {}},
      {{"--clean-file", "a", "b", "--clean-file", "c"}, {{"clean_files", L({"c"})}}, {}},
      {{"--clean-devices"}, {{"clean_devices", L({})}}, {}},
      {{"--clean-devices", "R1", "R2", "--debug"},
       {{"clean_devices", L({"R1", "R2"})}, {"debug", true}},
       {}},
      {{"--clean-image", "a", "b", "--clean-image", "c"},
       {{"image", L({L({"a", "b"}), L({"c"})})}},
       {}},
      {{"--tag", "x", "--tag", "y"}, {{"tag", L({"x", "y"})}}, {}},
      {{"--token", "w1", "w2"}, {{"token", "w1 w2"}}, {}},
      {{"--clean-retries", "0"}, {{"clean_retries", 0}}, {}},
      {{"--clean-retries", " 7 "}, {{"clean_retries", 7}}, {}},
      {{"--level", "DEBUG"}, {{"level", "debug"}}, {}},
      {{"--count", "-5"}, {{"count", -5}}, {}},
      {{"--ratio", "1e-3"}, {{"ratio", 0.001}}, {}},
      {{"--no-color", "-skip_teardown", "-help"},
       {{"no_color", false}, {"skip_teardown", true}, {"help", true}},
       {}},
      // "=" forms: exactly one value, whatever the option's kind.
      {{"--clean-retries=3", "-testbed_file=x=y"},
       {{"clean_retries", 3}, {"testbed_file", "x=y"}},
       {}},
      {{"--clean-file=a", "b"}, {{"clean_files", L({"a"})}}, {"b"}},
      {{"--clean-separator="}, {{"clean_separator", ""}}, {}},
      // Options of other parsers stop a list and pass through with their words.
      {{"-logical_testbed_file", "x", "--clean-file", "a", "-unknown", "--debug", "w"},
       {{"clean_files", L({"a"})}, {"debug", true}},
       {"-logical_testbed_file", "x", "-unknown", "w"}},
      {{"--unknown=5", "--clean-file", "-1", "-2.5"},
       {{"clean_files", L({"-1", "-2.5"})}},
       {"--unknown=5"}},
      // Exact names only: prefixes and the other spelling are not options.
      {{"--clean", "x", "--testbed-file", "y", "-clean_file", "z"},
       {{"clean_files", Value()}, {"testbed_file", Value()}},
       {"--clean", "x", "--testbed-file", "y", "-clean_file", "z"}},
      // "--" ends the options.
      {{"--clean-file", "a", "--", "--debug", "b"},
       {{"clean_files", L({"a"})}, {"debug", Value()}},
       {"--", "--debug", "b"}},
      // A word with a blank, or a lone dash, is a value even when it starts with one.
      {{"--clean-separator", "- x", "-testbed_file", "-"},
       {{"clean_separator", "- x"}, {"testbed_file", "-"}},
       {}},
  };
  for (const auto& c : cases) {
    // Adds the command line to any failure reported in this pass, since all the cases share the
    // same assertion lines.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [ns, remaining] = p.parse_known_args(c.args);
    for (const auto& [dest, value] : c.expect) {
      // The destination and its actual value are printed because one case may check several
      // destinations.
      EXPECT_EQ(ns.at(dest), value) << dest << " = " << ns.at(dest).repr();
    }
    EXPECT_THAT(remaining, ElementsAreArray(c.remaining));
  }
}

// Each case must end in an ArgsParseError whose message names the option as it was spelled in its
// definition. The long-value cases fix how much of a value is quoted.
TEST_F(ParseTest, ErrorsNameTheOption) {
  // 120 << 10 is 122880 bytes, far beyond the 300 that a message quotes.
  const std::string big(120 << 10, 'v');
  // The expected quotation keeps the first 300 bytes and then states the full size. The choice
  // message differs: there the value is cut with its quotes already on, so the size is 122880 + 2
  // = 122882, the opening quote uses one of the 300 places, 299 letters remain and the closing
  // quote is lost.
  const std::string cut = big.substr(0, 300) + "...[cut, 122880 bytes]";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--clean-file"}, "argument --clean-file: expected at least one argument"},
      {{"--clean-image", "--debug"}, "argument --clean-image: expected at least one argument"},
      {{"-testbed_file"}, "argument -testbed_file: expected one argument"},
      {{"-testbed_file", "-other"}, "argument -testbed_file: expected one argument"},
      {{"-testbed_file", "--", "x"}, "argument -testbed_file: expected one argument"},
      {{"--count", "abc"}, "argument --count: invalid int value: 'abc'"},
      {{"--count", "1.5"}, "argument --count: invalid int value: '1.5'"},
      {{"--ratio", "x"}, "argument --ratio: invalid float value: 'x'"},
      {{"--clean-retries", "-1"},
       "argument --clean-retries: clean retries must be a non-negative integer"},
      {{"--clean-retries", "two"},
       "argument --clean-retries: clean retries must be a non-negative integer"},
      {{"--level", "verbose"},
       "argument --level: invalid choice: 'verbose' (choose from 'debug', 'info')"},
      {{"--debug=1"}, "argument --debug: ignored explicit argument '1'"},
      {{"-skip_teardown="}, "argument -skip_teardown: ignored explicit argument ''"},
      // A long value is quoted cut, as every message quotes one.
      {{"--count", big}, "argument --count: invalid int value: '" + cut + "'"},
      {{"--ratio", big}, "argument --ratio: invalid float value: '" + cut + "'"},
      {{"--level", big},
       "argument --level: invalid choice: '" + big.substr(0, 299) +
           "...[cut, 122882 bytes] (choose from 'debug', 'info')"},
      {{"--debug=" + big}, "argument --debug: ignored explicit argument '" + cut + "'"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    try {
      p.parse_known_args(args);
      // Reached only when the parse returned normally. The failure is recorded without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ArgsParseError& e) {
      EXPECT_EQ(e.message(), "prog: error: " + message);
      EXPECT_EQ(e.type_name(), "ArgsParseError");
    }
  }
}

// Parses twice with the same parser. If the action appended to the stored default, the second
// result would be [x, a, b] instead of [x, b]. The last check makes sure that the caller's own
// list is unchanged as well.
TEST_F(ParseTest, AppendNeverChangesItsDefault) {
  Value dflt = Value::list({"x"});
  p.add_argument("--more", {.action = Action::Append, .default_ = dflt});
  EXPECT_EQ(p.parse_known_args({"--more", "a"}).ns.at("more"), Value::list({"x", "a"}));
  EXPECT_EQ(p.parse_known_args({"--more", "b"}).ns.at("more"), Value::list({"x", "b"}));
  EXPECT_EQ(dflt, Value::list({"x"}));
}

// The first word is the program path and is not parsed. The unknown "--other" raises no error and
// is simply not reported, since only the namespace is returned.
TEST_F(ParseTest, ParseCliArgsSkipsTheProgramPath) {
  Value ns = parse_cli_args(p, {"/usr/bin/prog", "--debug", "--other", "-testbed_file", "t"});
  EXPECT_EQ(ns.at("debug"), true);
  EXPECT_EQ(ns.at("testbed_file"), "t");
  // An empty vector has no program path to skip and must still give the defaults.
  EXPECT_EQ(parse_cli_args(p, {}).at("clean_retries"), 1);
}

// Errors of a converter that are not about the value, here a plain runtime_error, reach the caller
// with their type intact rather than as a usage error.
TEST_F(ParseTest, ForeignConverterErrorsPropagate) {
  p.add_argument("--boom", {.type = {"boom", [](const std::string&) -> Value {
                                       throw std::runtime_error("disk on fire");
                                     }}});
  EXPECT_THROW(p.parse_known_args({"--boom", "x"}), std::runtime_error);
}

// Option names must be unique across the whole parser, not just within a group, so repeating
// "-clean_file" in a new group is a conflict. Each definition that throws must leave the parser as
// it was, which the last two checks confirm.
TEST(Definition, BadOptionsAreRejectedAndEarlierOnesStay) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-clean_file", {.nargs = "+"});
  try {
    p.add_argument_group("Again").add_argument("-clean_file");
    ADD_FAILURE() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "argument -clean_file: conflicting option string: -clean_file");
  }
  // The rejected definitions are, in order: a name without a leading dash, a name made of dashes
  // alone, an nargs value that is not supported, and a flag given an nargs or a type although it
  // takes no value.
  EXPECT_THROW(p.add_argument("clean_file"), ValueError);
  EXPECT_THROW(p.add_argument("--"), ValueError);
  EXPECT_THROW(p.add_argument("--x", {.nargs = "?"}), ValueError);
  EXPECT_THROW(p.add_argument("--y", {.action = Action::StoreTrue, .nargs = "+"}), ValueError);
  EXPECT_THROW(p.add_argument("--z", {.action = Action::StoreTrue, .type = INT}), ValueError);
  // The count must still be 1 after six refused definitions, so none of them was registered before
  // its check failed.
  ASSERT_EQ(p.arguments().size(), 1u);
  EXPECT_EQ(p.parse_known_args({"-clean_file", "a"}).ns.at("clean_file"), Value::list({"a"}));
}

// The expected name is the file name of the running test binary, so renaming the build target
// means changing this string.
TEST(Definition, ProgDefaultsToTheProgramFileName) {
  EXPECT_EQ(ArgvQuotingParser().prog, "korvo_argparse_test");
}

// Once an option looks like a negative number, words of that form are read as options. "-2" can
// then no longer be the value of "--x", which is left without one and fails, whereas ParseTest
// accepts "--count -5".
TEST(Definition, NegativeNumberLikeOptionMakesNegativeNumbersOptions) {
  ArgvQuotingParser p({.prog = "prog", .add_help = false});
  p.add_argument("-1", {.action = Action::StoreTrue, .dest = "one"});
  p.add_argument("--x");
  EXPECT_THROW(p.parse_known_args({"--x", "-2"}), ArgsParseError);
  EXPECT_EQ(p.parse_known_args({"-1"}).ns.at("one"), true);
}

// Help is acted on as soon as "-h" is reached, so the final "--x", which lacks its value, never
// gets to raise an error. The exit is an exception that carries the code, which lets the test
// observe it.
TEST(HelpAction, PrintsHelpToStdoutAndExitsZero) {
  ArgvQuotingParser p({.prog = "prog", .formatter_class = fixed_width(60)});
  p.add_argument("--x");
  ::testing::internal::CaptureStdout();
  try {
    p.parse_known_args({"--x", "1", "-h", "--x"});
    ADD_FAILURE() << "no exit";
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "usage: prog [-h] [--x X]\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n"
            "  --x X\n");
  // The text returned by format_help must equal what the action printed.
  EXPECT_EQ(p.format_help(),
            "usage: prog [-h] [--x X]\n\noptions:\n"
            "  -h, --help  show this help message and exit\n  --x X\n");
}

// Checks a full help text at width 60. The help column stops at 24, leaving 60 - 24 = 36
// characters for help: "configuration details. Multiple" takes 31, and " files" would make 37, so
// the line breaks there. Option text of up to 20 characters shares its line with the help, as
// "--testbed-file FILE" with 19 does; longer text pushes the help to the next line.
TEST(HelpLayout, GroupsWrappingAndHiddenOptions) {
  ArgvQuotingParser p({.prog = "prog",
                       .description = "Does   things.",
                       .formatter_class = fixed_width(60),
                       .add_help = false});
  p.add_argument("-help", {.action = Action::StoreTrue, .help = SUPPRESS});
  p.add_argument_group("Testbed").add_argument("--testbed-file",
                                               {.help = "Testbed YAML file.", .metavar = "FILE"});
  auto& clean = p.add_argument_group("Clean", "How devices are cleaned.");
  clean.add_argument("--clean-file", {.nargs = "+",
                                      .help = "YAML File containing clean/bringup\nconfiguration "
                                              "details. Multiple files can be specified by "
                                              "separating with spaces",
                                      .metavar = "FILE",
                                      .dest = "clean_files"});
  clean.add_argument(
      "--clean-devices",
      {.nargs = "*", .help = "Specify list of devices to clean.", .metavar = "DEVICE"});
  clean.add_argument("--clean-image", {.action = Action::Append, .nargs = "+", .help = SUPPRESS});
  // An empty metavar is not the same as none: the placeholder stays empty and the two blanks in
  // "--clean-device-image  [ ...]" are expected.
  clean.add_argument("--clean-device-image",
                     {.action = Action::Append,
                      .nargs = "+",
                      .help = "list of clean images per device in format device:/path/to/image.bin",
                      .metavar = "",
                      .dest = "device_image"});
  // The only option in this group is hidden, so its title must be absent from the output too.
  p.add_argument_group("Hidden only").add_argument("--secret", {.help = SUPPRESS});
  auto& logging = p.add_argument_group("Logging");
  logging.add_argument("--loglevel", {.choices = {"debug", "info"}, .help = "logging level."});
  logging.add_argument("--no-mail",
                       {.action = Action::StoreTrue, .help = "Disable sending email on abort."});
  // Without help text the line ends right after the option, with no padding behind it.
  logging.add_argument("--quiet", {.action = Action::StoreTrue});

  EXPECT_EQ(p.format_help(),
            "usage: prog [--testbed-file FILE]\n"
            "            [--clean-file FILE [FILE ...]]\n"
            "            [--clean-devices [DEVICE ...]]\n"
            "            [--clean-device-image  [ ...]]\n"
            "            [--loglevel {debug,info}] [--no-mail] [--quiet]\n"
            "\n"
            "Does things.\n"
            "\n"
            "Testbed:\n"
            "  --testbed-file FILE   Testbed YAML file.\n"
            "\n"
            "Clean:\n"
            "  How devices are cleaned.\n"
            "\n"
            "  --clean-file FILE [FILE ...]\n"
            "                        YAML File containing clean/bringup\n"
            "                        configuration details. Multiple\n"
            "                        files can be specified by separating\n"
            "                        with spaces\n"
            "  --clean-devices [DEVICE ...]\n"
            "                        Specify list of devices to clean.\n"
            "  --clean-device-image  [ ...]\n"
            "                        list of clean images per device in\n"
            "                        format device:/path/to/image.bin\n"
            "\n"
            "Logging:\n"
            "  --loglevel {debug,info}\n"
            "                        logging level.\n"
            "  --no-mail             Disable sending email on abort.\n"
            "  --quiet\n");

  // Suppressed usage: help without a usage section, usage text empty.
  p.usage = SUPPRESS;
  EXPECT_EQ(p.format_usage(), "");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix: with the usage gone, help opens directly with the description.
  EXPECT_EQ(p.format_help().rfind("Does things.\n\nTestbed:\n", 0), 0u) << p.format_help();
  // A custom usage replaces the generated one, and only the program name is filled in.
  p.usage = "%(prog)s [options]";
  EXPECT_EQ(p.format_usage(), "usage: prog [options]\n");
}

// At width 30 the prefix and name take 7 + 24 = 31 characters, more than three quarters of the
// line, so the options start on their own line, indented by 7. The help column is 8, leaving 22
// characters: "aaaaaaaaaaaaaaa well-" uses 21 and breaks after the hyphen, and the 30-character
// word is cut into 22 and 8.
TEST(HelpLayout, NarrowWidthBreaksAfterHyphensAndCutsLongWords) {
  ArgvQuotingParser p({.prog = "a-very-long-program-name",
                       .description = "one two three four five six seven eight",
                       .formatter_class = fixed_width(30),
                       .add_help = false});
  p.add_argument("-x", {.help = "aaaaaaaaaaaaaaa well-known thing"});
  p.add_argument("-y", {.help = "abcdefghijklmnopqrstuvwxyz0123"});
  EXPECT_EQ(p.format_help(),
            "usage: a-very-long-program-name\n"
            "       [-x X] [-y Y]\n"
            "\n"
            "one two three four five six\n"
            "seven eight\n"
            "\n"
            "options:\n"
            "  -x X  aaaaaaaaaaaaaaa well-\n"
            "        known thing\n"
            "  -y Y  abcdefghijklmnopqrstuv\n"
            "        wxyz0123\n");
}

// With neither metavar nor choices, the placeholder is the destination in capitals, so "-a" shows
// as "-a A", while the flag "-b" shows no placeholder.
TEST(HelpLayout, UsageOfAShortParserStaysOnOneLine) {
  ArgvQuotingParser p({.prog = "tool", .formatter_class = fixed_width(78), .add_help = false});
  p.add_argument("-a");
  p.add_argument("-b", {.action = Action::StoreTrue});
  EXPECT_EQ(p.format_usage(), "usage: tool [-a A] [-b]\n");
}

TEST(HelpLayout, WidthFollowsColumns) {
  const char* old = std::getenv("COLUMNS");
  // The value is copied before setenv runs, because changing the environment may invalidate the
  // pointer that getenv returned. Afterwards the pointer serves only to tell whether the variable
  // was set.
  std::string saved = old ? old : "";
  setenv("COLUMNS", "100", 1);
  // Two columns are kept free: 100 - 2 = 98. A failed EXPECT does not leave the test, so the
  // environment is still restored below.
  EXPECT_EQ(HelpFormatter("p").width(), 98);
  if (old) {
    setenv("COLUMNS", saved.c_str(), 1);
  } else {
    unsetenv("COLUMNS");
  }
}

// The tool's consolidated help: the main parser's own usage and help, then the
// usage fragments and help texts that other parsers registered process-wide.
TEST(ExtendableFormatterTest, AppendsRegisteredUsagesAndHelps) {
  // The lists are static and outlive each formatter, so entries left by other code in this process
  // would show up in the expected text.
  ExtendableFormatter::usages.clear();
  ExtendableFormatter::helps.clear();
  FormatterClass extendable = [](const std::string& prog) {
    return std::make_unique<ExtendableFormatter>(prog, 60);
  };

  ArgvQuotingParser local({.prog = "purgo", .formatter_class = fixed_width(60), .add_help = false});
  auto& testbed = local.add_argument_group("Testbed");
  testbed.add_argument("--testbed-file", {.help = "Testbed YAML file.", .metavar = "FILE"});
  testbed.add_argument("--no-mail",
                       {.action = Action::StoreTrue, .help = "Disable sending email on abort."});
  std::string local_usage = local.format_usage();
  // Confirms the usage from which the fragment below is written out by hand. It is an ASSERT
  // because the rest makes no sense without it, and a return here leaves the lists empty.
  ASSERT_EQ(local_usage, "usage: purgo [--testbed-file FILE] [--no-mail]\n");
  // Suppressing the usage reduces the registered help to its option sections; otherwise a second
  // "usage:" line would appear inside the main help.
  local.usage = SUPPRESS;
  // The fragments are joined without separators, so the line break and indent are supplied here.
  // The 13 blanks are the width of "usage: purgo ", 7 + 5 + 1, which lines the fragment up under
  // the main parser's options.
  ExtendableFormatter::usages = {"\n", std::string(13, ' '), "[--testbed-file FILE] [--no-mail]"};
  ExtendableFormatter::helps = {local.format_help()};
  // A closing line break adds nothing to the result, since surplus breaks are reduced at the end.
  ExtendableFormatter::usages.push_back("\n");

  // The description holds indented text, a line of blanks and a ruler. All must survive, since
  // this formatter does not refill descriptions; only the program name is replaced.
  ArgvQuotingParser main({.prog = "purgo",
                          .description = "Tool.\n\n%(prog)s does it:\n      purgo -x\n    \n----\n",
                          .formatter_class = extendable,
                          .add_help = false});
  main.add_argument_group("Help").add_argument(
      "--help", {.action = Action::Help, .help = "show this help message and exit"});

  const std::string usage =
      "usage: purgo [--help]\n"
      "             [--testbed-file FILE] [--no-mail]\n";
  EXPECT_EQ(main.format_usage(), usage);
  // The registered section keeps the help column that its own parser computed, so it need not line
  // up with the "Help" section above it.
  EXPECT_EQ(main.format_help(), usage +
                                    "\n"
                                    "Tool.\n"
                                    "\n"
                                    "purgo does it:\n"
                                    "      purgo -x\n"
                                    "    \n"
                                    "----\n"
                                    "\n"
                                    "Help:\n"
                                    "  --help  show this help message and exit\n"
                                    "\n"
                                    "Testbed:\n"
                                    "  --testbed-file FILE  Testbed YAML file.\n"
                                    "  --no-mail            Disable sending email on abort.\n");
  // Empties the lists again so that later users of ExtendableFormatter in this process start
  // without these entries.
  ExtendableFormatter::usages.clear();
  ExtendableFormatter::helps.clear();
}

// Unlike the other parse calls, this one leaves out defaults: a destination appears only when its
// option was on the command line, so "-flag" is absent rather than false. The first word is
// skipped as the program path and unknown words are ignored.
TEST(ParseGivenCliArgsTest, ReportsOnlyTheOptionsNamed) {
  ArgvQuotingParser parser(ParserOptions{.prog = "tool", .add_help = false});
  parser.add_argument("-level");
  parser.add_argument("-flag", {.action = Action::StoreTrue});
  parser.add_argument("--many", {.nargs = "+", .dest = "many"});
  struct Case {
    std::vector<std::string> argv;
    Value expected;
  };
  const Case cases[] = {
      {{"tool"}, Value::dict()},
      {{"tool", "-flag", "--other", "x"}, Value::dict({{"flag", true}})},
      {{"tool", "-level=debug"}, Value::dict({{"level", "debug"}})},
      {{"tool", "--many", "a", "b", "-level", "info"},
       Value::dict({{"level", "info"}, {"many", Value::list({"a", "b"})}})},
      // After "--" nothing is an option, and a prefix is no option name.
      {{"tool", "-levelx", "--", "-flag"}, Value::dict()},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the expected value rather than the command line.
    SCOPED_TRACE(c.expected.repr());
    EXPECT_EQ(parse_given_cli_args(parser, c.argv), c.expected);
  }
  // Reporting only the given options does not relax the checks: an option without its value is
  // still an error.
  EXPECT_THROW(parse_given_cli_args(parser, {"tool", "-level"}), ArgsParseError);
}

}  // namespace
}  // namespace korvo::argparse

// The `korvo clean` command as a user runs it: the built program, spawned with
// an argument vector in a fresh directory, checked by its output, its exit code
// and the files it leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test_support::entries;
using korvo::test_support::korvo_env;
using korvo::test_support::read_file;
using korvo::test_support::run_korvo;
using korvo::test_support::run_program;
using korvo::test_support::TempDir;
using korvo::test_support::write_file;
using Result = korvo::test_support::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class KorvoClean : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the width for output that is wrapped by COLUMNS, so it does not depend on the terminal
    // the tests are started from.
    env["COLUMNS"] = "100";
    // A planted secret: the test of a full run looks for this name in env.txt with its value
    // masked.
    env["E2E_API_TOKEN"] = "hush-hush-value";
  }

  // Runs korvo with `args` in the test directory; the wait is bounded.
  Result korvo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KORVO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env, dir);
  }

  // The order of declaration matters: `dir` is taken from `tmp`, and `env` is built from `dir`.
  TempDir tmp{"korvo_e2e."};
  const fs::path dir = tmp.path();
  std::map<std::string, std::string> env = korvo_env(dir);
  const std::string testbed = std::string(E2E_DATA_DIR) + "/testbed.yaml";
  const std::string clean = std::string(E2E_DATA_DIR) + "/clean.yaml";
};

// The program's own words before any command: help and the version end with
// 0 on standard output; a word that is no command still ends with 2.
TEST_F(KorvoClean, HelpAndVersionEndWithZeroAndAnUnknownCommandWithTwo) {
  struct Case {
    std::string word;
    int exit_code;
    std::string out_matches;  // a regular expression for the whole of standard output
    std::string err_has;
  };
  // MatchesRegex has to match the whole output, and [^\n]+ stays within one line, so a third
  // command in the list would fail the match just as a missing one would.
  const std::string usage =
      "usage: korvo <command> \\[arguments\\]\n\ncommands:\n"
      "  clean +[^\n]+\n  logs view +[^\n]+\n";
  // "--versions" shows that a longer word is not taken for "--version". Its empty pattern matches
  // only empty output, so the complaint must go to standard error alone.
  const std::vector<Case> cases = {
      {"--help", 0, usage, ""},
      {"help", 0, usage, ""},
      {"--version", 0, "korvo [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
      {"--versions", 2, "", "korvo: unknown command: --versions\nusage: korvo <command>"},
  };
  for (const Case& c : cases) {
    Result r = korvo({c.word});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.word << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::MatchesRegex(c.out_matches)) << c.word;
    // An empty `err_has` means standard error must be empty. HasSubstr("") would accept any text,
    // hence the separate branch.
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << c.word;
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err_has)) << c.word;
    }
  }
}

TEST_F(KorvoClean, HelpIsOneConsolidatedTextInTheTwoDashForm) {
  Result r = korvo({"clean", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("usage: korvo [--help]\n"));
  EXPECT_THAT(r.out, HasSubstr("A tool to perform dynamic topology bringup and/or physical "
                               "device clean."));
  // The visible options, in the order of the table, each once.
  const std::vector<std::string> visible = {"--help",
                                            "--testbed-file",
                                            "--clean-file",
                                            "--clean-devices",
                                            "--clean-retries",
                                            "--clean-device-image",
                                            "--clean-os-image",
                                            "--clean-group-image",
                                            "--clean-platform-image",
                                            "--clean-model-image",
                                            "--clean-image-json",
                                            "--clean-config-override",
                                            "--loglevel",
                                            "--no-upload ",
                                            "--no-upload-lodex",
                                            "--no-upload-pandor",
                                            "--runinfo-dir",
                                            "--archive-dir",
                                            "--no-archive-subdir",
                                            "--no-mail",
                                            "--orchestrator",
                                            "--debug",
                                            "--liveview ",
                                            "--liveview-host",
                                            "--liveview-port",
                                            "--liveview-callback-url",
                                            "--liveview-callback-token"};
  // Each search starts where the previous option was found, which is what checks the order. The
  // trailing space in "--no-upload " and "--liveview " keeps them from matching
  // "--no-upload-lodex" or "--liveview-host".
  std::size_t last = 0;
  for (const auto& opt : visible) {
    auto at = r.out.find("  " + opt, last);
    ASSERT_NE(at, std::string::npos) << opt << " missing or out of order in\n" << r.out;
    last = at;
  }
  // "--clean-image " and "--clean-platform " end in a space because the visible
  // "--clean-image-json" and "--clean-platform-image" begin the same way. "--result-postback" has
  // none, so it covers both the URL and the token option.
  for (const char* hidden :
       {"--clean-image ", "--clean-platform ", "--clean-separator", "--no-logdir", "--logdir",
        "--submitter", "--related-id", "--result-id", "--result-postback"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(hidden)));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("-testbed_file FILE")));
  // Asking for help must not start a run, so nothing may appear under the prefix.
  EXPECT_TRUE(entries(dir / "prefix").empty());
}

// The bare subcommand prints help as well, but with its own usage line and exit code 1, where an
// explicit --help ends with 0.
TEST_F(KorvoClean, SubcommandAloneShowsHelpAndEndsWithOne) {
  Result r = korvo({"clean"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, StartsWith("usage: korvo clean [options]\n"));
  EXPECT_THAT(r.out, HasSubstr("--testbed-file FILE"));
}

TEST_F(KorvoClean, RetryCountMustBeANonNegativeInteger) {
  // Besides signs, words and fractions, "1_0" rules out digit separators. 2147483647 is the
  // largest 32-bit signed integer and is itself refused, so the limit lies below it. 4294967297 is
  // 2^32 + 1, which would become 1 if cut to 32 bits.
  for (const char* bad : {"-1", "two", "1.5", "1_0", "2147483647", "2147483648", "4294967297"}) {
    Result r = korvo({"clean", "--clean-retries", bad, "--no-mail"});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_THAT(r.out,
                HasSubstr("korvo clean: error: argument --clean-retries: clean retries must be "
                          "a non-negative integer\n"))
        << bad;
  }
}

TEST_F(KorvoClean, AMistypedOptionIsNamedAndAnEmptyCleanIsSaidToBeOne) {
  // "--clean-files" is one letter too long. It is not taken for "--clean-file", so its value is
  // ignored with it, the run has no clean file, and it still ends with 0.
  Result r = korvo({"clean", "--testbed-file", testbed, "--clean-files", clean, "--runinfo-dir",
                    (dir / "runs").string(), "--no-mail"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string shown = r.out + r.err;
  EXPECT_THAT(shown, HasSubstr("Ignored arguments (no option of the tool, and no orchestrator to "
                               "take them): ['--clean-files', '" +
                               clean + "']"));
  EXPECT_THAT(shown, HasSubstr("Nothing to clean"));

  // A long value is quoted cut, whichever message names it.
  const std::string big(120 << 10, '[');
  // The value is 122,880 brackets long and comes once as a word of its own and once joined to its
  // option by "=". Messages may quote the start of it, but not 1000 brackets in a row.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"-bringup_log_level", big},
                                                std::vector<std::string>{"--debug=" + big}}) {
    std::vector<std::string> args = {"clean", "--runinfo-dir", (dir / "runs").string(),
                                     "--no-mail"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = korvo(args);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(big.substr(0, 1000)))) << extra.front();
  }
}

TEST_F(KorvoClean, RunCreatesTheRunDirectoryAndAppliesOverrides) {
  // run_korvo is used here instead of korvo() because the checks need the run directory and the
  // log as well as the output.
  const auto r =
      run_korvo({KORVO_BIN, "clean", "--testbed-file", testbed, "--clean-file", clean,
                 "--runinfo-dir", (dir / "runs").string(), "--no-mail", "--clean-config-override",
                 "devices__r1__timeout=120", "devices__r1__password=letmein"},
                env, dir, dir / "runs");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const fs::path run = r.run;
  ASSERT_FALSE(run.empty());
  EXPECT_THAT(run.filename().string(),
              ::testing::MatchesRegex("Purgo_[0-9]{4}[A-Z][a-z]{2}[0-9]{2}_[0-9]{2}:[0-9]{2}:"
                                      "[0-9]{2}\\.[0-9]{6}"));
  for (const char* name : {"Purgo.log", "env.txt", "testbed.static.yaml", "testbed.clean.yaml"}) {
    EXPECT_TRUE(fs::is_regular_file(run / name)) << name;
  }
  // The copies equal the input files byte for byte, so the overrides given on the command line do
  // not show in them; the log is where they are recorded.
  EXPECT_EQ(read_file(run / "testbed.static.yaml"), read_file(testbed));
  EXPECT_EQ(read_file(run / "testbed.clean.yaml"), read_file(clean));

  // Double underscores separate the steps of the path: devices__r1__timeout is the key `timeout`
  // of `r1` under `devices`. The old value is logged too, so for a password both the old and the
  // new one must be masked.
  EXPECT_THAT(r.log, HasSubstr("Config override applied: devices__r1__timeout=120. Old value: 60"));
  EXPECT_THAT(r.log,
              HasSubstr("Config override applied: devices__r1__password=***. Old value: ***"));
  EXPECT_THAT(r.log, HasSubstr("Clean Information"));
  EXPECT_THAT(r.log + r.out, Not(HasSubstr("letmein")));
  EXPECT_THAT(r.log + r.out, Not(HasSubstr("not-a-real-password")));

  const std::string envtxt = read_file(run / "env.txt");
  EXPECT_THAT(envtxt, HasSubstr("E2E_API_TOKEN=***"));
  EXPECT_THAT(envtxt, Not(HasSubstr("hush-hush-value")));
}

// Inputs that cannot be read, or that a run could not hold or write back, end
// the run at its start: nothing is cleaned and the message names the file.
TEST_F(KorvoClean, UnreadableInputEndsWithOneAndNamesTheFile) {
  write_file(dir / "broken.yaml", "testbed:\n  name: x\ndevices: [\n");
  // 74 KB whose aliases stand for 131 MB.
  std::string bomb =
      read_file(clean) + "    note: &t " + std::string(64 << 10, 'x') + "\n    more: [*t";
  // Starts at 1 because the text already holds the first alias. That makes 2000 aliases of 65,536
  // bytes each, 131,072,000 bytes once expanded, while each one adds only four bytes to the file.
  for (int i = 1; i < 2000; ++i) bomb += ", *t";
  write_file(dir / "bomb.yaml", bomb + "]\n");
  // 1,048,576 letters A are valid base64, the length being a multiple of four, so the value is
  // refused for being binary and not for failing to decode. The four-space indent places it under
  // the last device, hence the path devices.r2.blob.
  write_file(dir / "binary.yaml",
             read_file(testbed) + "    blob: !!binary " + std::string(1 << 20, 'A') + "\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> message_has;
    std::vector<std::string> copies;  // input copies that must be complete
  };
  // The expected copies depend on which input is bad. A testbed that is refused leaves none, while
  // a bad clean file leaves both, the bad file's own copy included.
  const std::vector<Case> cases = {
      {{"--testbed-file", (dir / "missing.yaml").string(), "--clean-file", clean},
       {"No such file or directory: '" + (dir / "missing.yaml").string() + "'"},
       {}},
      {{"--testbed-file", (dir / "broken.yaml").string(), "--clean-file", clean},
       {"broken.yaml\", line 4"},
       {}},
      {{"--testbed-file", testbed, "--clean-file", (dir / "broken.yaml").string()},
       {"broken.yaml\", line 4"},
       {"testbed.static.yaml", "testbed.clean.yaml"}},
      {{"--testbed-file", testbed, "--clean-file", (dir / "bomb.yaml").string()},
       {"aliases expand to more than", "bomb.yaml\", line 12"},
       {"testbed.static.yaml", "testbed.clean.yaml"}},
      {{"--testbed-file", (dir / "binary.yaml").string(), "--clean-file", clean},
       {"found a binary value at 'devices.r2.blob'", "binary.yaml\", line 14"},
       {}},
      // An endless input is refused at a size cap, never read until memory runs out.
      {{"--testbed-file", "/dev/zero", "--clean-file", clean},
       {"\"/dev/zero\" holds more than 67108864 bytes, the most an input may hold"},
       {}},
  };
  for (const auto& c : cases) {
    // Each case starts without earlier runs, so the single entry found below is the run just made.
    fs::remove_all(dir / "runs");
    std::vector<std::string> args = {"clean", "--runinfo-dir", (dir / "runs").string(),
                                     "--no-mail"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = korvo(args);
    EXPECT_EQ(r.exit_code, 1);
    // Keeps a large input from being echoed back: the binary testbed alone is over a megabyte, so
    // quoting it whole would break this bound.
    EXPECT_LT(r.out.size(), 20000u);
    auto runs = entries(dir / "runs");
    ASSERT_EQ(runs.size(), 1u);
    // The heading's CRLF line ends are plain line ends on the console and in
    // the log, never an escaped or a bare carriage return.
    const std::string log = read_file(runs[0] / "Purgo.log");
    for (const std::string& shown : {r.out, log}) {
      EXPECT_THAT(shown, HasSubstr("Purgo has failed at an early stage (main) with the following "
                                   "error:\n\n"));
      for (const auto& m : c.message_has) EXPECT_THAT(shown, HasSubstr(m));
      EXPECT_THAT(shown, Not(HasSubstr("\\r")));
      EXPECT_EQ(shown.find('\r'), std::string::npos);
    }
    // The names must match exactly, in any order, so an input copy that was begun but is not
    // expected fails the case too.
    std::vector<std::string> names;
    for (const auto& e : entries(runs[0])) names.push_back(e.filename().string());
    std::vector<std::string> expected = {"Purgo.log", "env.txt"};
    expected.insert(expected.end(), c.copies.begin(), c.copies.end());
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
    if (!c.copies.empty()) {
      EXPECT_EQ(read_file(runs[0] / "testbed.static.yaml"), read_file(testbed));
      // args.back() is the clean file only because each case lists --clean-file and its value
      // last; a new case that expects copies must keep that order.
      EXPECT_EQ(read_file(runs[0] / "testbed.clean.yaml"), read_file(c.args.back()));
    }
  }
}

}  // namespace

/*
 * Drives the clean subcommand's RunPurgo through a replaced argument vector and reads the help it
 * prints from captured stdout. Constructing it with no further argument ends with code 1 and its
 * own usage; constructing it with an option succeeds, and run then works from the arguments seen
 * at construction. Both tests depend on process-wide state, so the fixture resets the environment
 * and the formatter's stored texts before each.
 */
#include "purgo/cli/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/argparse/argparse.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "tests/support/support.h"

namespace korvo::purgo::cli::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
namespace driver = korvo::purgo::purgo_driver;

class RunPurgoTest : public ::testing::Test {
 protected:
  // The prefix names the temporary directory that a test later checks for files, and the fixed
  // COLUMNS makes the help layout independent of the terminal.
  void SetUp() override {
    ::setenv("KORVO_PREFIX", work.c_str(), 1);
    ::setenv("COLUMNS", "100", 1);
    argparse::ExtendableFormatter::usages.clear();
    argparse::ExtendableFormatter::helps.clear();
  }
  void TearDown() override { log::close_task_log(); }

  test_support::TempDir tmp{"commands_test."};
  // Initialised from tmp, so it must stay declared after it.
  const std::string work = tmp.path().string();
};

TEST_F(RunPurgoTest, SubcommandAloneShowsItsHelpAndEndsWithOne) {
  driver::sys_argv() = {"korvo", "clean"};
  ::testing::internal::CaptureStdout();
  try {
    RunPurgo command;
    ADD_FAILURE() << "constructed";
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("usage: korvo clean [options]\n"));
  EXPECT_THAT(out, HasSubstr("--testbed-file FILE"));
  EXPECT_THAT(out, Not(HasSubstr("-testbed_file")));
}

TEST_F(RunPurgoTest, RunPutsBackTheArgumentsSeenAtConstruction) {
  driver::sys_argv() = {"korvo", "clean", "--help"};
  RunPurgo command;
  EXPECT_EQ(RunPurgo::INFO.name, "clean");
  EXPECT_NE(command.parser->format_help().find("--clean-file"), std::string::npos);

  // Replaced in between: run still sees "--help" and shows the consolidated help.
  driver::sys_argv() = {"something", "else"};
  ::testing::internal::CaptureStdout();
  try {
    command.run();
    ADD_FAILURE() << "run returned";
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("usage: korvo [--help]\n"));
  EXPECT_THAT(out, HasSubstr("Help:\n  --help  show this help message and exit\n"));
  EXPECT_THAT(out, HasSubstr("--testbed-file FILE"));
  // run put the saved vector back, so the front is korvo again and not something.
  EXPECT_EQ(driver::sys_argv().front(), "korvo");
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace korvo::purgo::cli::commands

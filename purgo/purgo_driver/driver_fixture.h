// What the run driver's unit tests share: a two-router testbed with its clean
// file beside it, and a fixture that hands every test the process-wide state a
// driver changes (root log level, task log, screen handler, the help texts
// plug-ins add) as the test before it found it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/argparse/argparse.h"
#include "platform/log/log.h"
#include "tests/support/support.h"

namespace korvo::purgo::purgo_driver::driver_testing {

// Two routers, r1 and r2, in the testbed "tb".
inline constexpr const char* TESTBED =
    "testbed:\n  name: tb\ndevices:\n  r1:\n    type: router\n"
    "  r2:\n    type: router\n";

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = log::root().level();
    argparse::ExtendableFormatter::usages.clear();
    argparse::ExtendableFormatter::helps.clear();
  }
  void TearDown() override {
    log::close_task_log();
    log::detach_screen();
    log::root().set_level(saved_level_);
  }

  // Writes TESTBED and `clean_text` to testbed.yaml and clean.yaml in `dir`.
  void write_inputs(const std::filesystem::path& dir, const std::string& clean_text) {
    testbed_path = (dir / "testbed.yaml").string();
    clean_path = (dir / "clean.yaml").string();
    test_support::write_file(testbed_path, TESTBED);
    test_support::write_file(clean_path, clean_text);
  }

  std::string testbed_path;
  std::string clean_path;

 private:
  int saved_level_ = 0;
};

}  // namespace korvo::purgo::purgo_driver::driver_testing

// The demo scripts behind `make demo` and `make demo-bringup`, run side by
// side on one build: each run succeeds, names its own run directory, and a
// bring-up leaves none of its simulated devices behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test_support::entries;
using korvo::test_support::korvo_env;
using korvo::test_support::read_file;
using korvo::test_support::run_program;
using korvo::test_support::RunResult;
using korvo::test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The path a script printed after "<script>: run directory: ".
fs::path reported_run(const std::string& out, const std::string& script) {
  const std::string label = script + ": run directory: ";
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return {};
  const std::size_t from = at + label.size();
  return fs::path(out.substr(from, out.find_first_of("\r\n", from) - from));
}

TEST(DemoScripts, RunsSideBySideEachReportTheirOwnRunAndLeaveNoDeviceOfABringup) {
  // A build folder of its own, holding the built programs and plug-ins.
  TempDir tmp{"korvo_demo_scripts."};
  const fs::path build = tmp.path() / "build";
  fs::create_directories(build);
  fs::create_directory_symlink(fs::path(KORVO_BIN).parent_path(), build / "bin");
  fs::create_directory_symlink(KORVO_PLUGIN_DIR, build / "plugins");
  std::map<std::string, std::string> env = korvo_env(tmp.path());
  env["PURGO_DEMO_STATE"] = "";

  struct Run {
    std::string script;
    std::string logged;  // what only this script's run logs
    RunResult result;
  };
  std::vector<Run> runs = {{"demo", "Executing purgo on testbed: demo\n", {}},
                           {"demo", "Executing purgo on testbed: demo\n", {}},
                           {"demo-bringup", "Topology has been torn down.", {}}};
  std::vector<std::thread> threads;
  for (Run& run : runs)
    threads.emplace_back([&run, &build, &env] {
      run.result = run_program({std::string(SCRIPTS_DIR) + "/" + run.script, build.string()}, env);
    });
  for (auto& t : threads) t.join();

  std::vector<fs::path> seen;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.script);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
    const fs::path dir = reported_run(run.result.out, run.script);
    ASSERT_FALSE(dir.empty()) << run.result.out;
    const std::string log = read_file(dir / "Purgo.log");
    EXPECT_THAT(log, HasSubstr(run.logged));
    EXPECT_THAT(log, Not(HasSubstr("Ignored arguments")));  // a good run warns of nothing
    for (const auto& other : seen) EXPECT_NE(dir, other);
    seen.push_back(dir);
  }
  // The two cleans keep their devices, each in a state folder of its own;
  // the bring-up's devices went with their topology.
  std::size_t kept = 0;
  for (const auto& state : entries(build / "demo-state")) {
    EXPECT_TRUE(fs::exists(state / "R1" / "version.txt")) << state;
    ++kept;
  }
  EXPECT_EQ(kept, 2u);
}

}  // namespace

// The demo scripts behind `make demo` and `make demo-bringup`, run side by
// side on one build: each run succeeds, names its own run directory and
// archive, and a bring-up leaves none of its simulated devices behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstring>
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
using korvo::test_support::wait_for;
using ::testing::HasSubstr;
using ::testing::Not;

// The path a script printed after "<script>: <what>: ".
fs::path reported(const std::string& out, const std::string& script, const std::string& what) {
  const std::string label = script + ": " + what + ": ";
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return {};
  const std::size_t from = at + label.size();
  return fs::path(out.substr(from, out.find_first_of("\r\n", from) - from));
}

// A build folder of its own, holding the built programs and plug-ins, and
// the environment the scripts run in, each choosing its own state folder.
class DemoScripts : public ::testing::Test {
 protected:
  DemoScripts() {
    fs::create_directories(build);
    fs::create_directory_symlink(fs::path(KORVO_BIN).parent_path(), build / "bin");
    fs::create_directory_symlink(KORVO_PLUGIN_DIR, build / "plugins");
    env["PURGO_DEMO_STATE"] = "";
    env["KORVO_E2E_RUN"] = tmp.path().string();
  }
  // Whatever a test did, nothing of its runs survives it.
  void TearDown() override {
    for (pid_t pid : korvo::test_support::processes_of_run(marker)) ::kill(pid, SIGKILL);
  }

  // Runs the script `args` in a process group of its own; once one of its
  // runs has logged `text`, sends `signum` to the script alone or to its
  // whole group, and waits for its end. `seen`: whether the text came.
  RunResult signal_when_logged(const std::vector<std::string>& args, const std::string& text,
                               int signum, bool group, bool& seen) {
    RunResult result;
    std::thread runner([&] {
      result = run_program(args, env, {}, std::chrono::minutes(2), /*own_process_group=*/true);
    });
    seen = wait_for([&] {
      for (const auto& runs : entries(build / "demo-runs"))
        for (const auto& run : entries(runs))
          if (read_file(run / "Purgo.log").find(text) != std::string::npos) return true;
      return false;
    });
    const pid_t script = korvo::test_support::started_here(marker);
    if (seen && script > 0) ::kill(group ? -script : script, signum);
    runner.join();
    return result;
  }

  TempDir tmp{"korvo_demo_scripts."};
  const fs::path build = tmp.path() / "build";
  std::map<std::string, std::string> env = korvo_env(tmp.path());
  const std::string marker = "KORVO_E2E_RUN=" + tmp.path().string();
};

TEST_F(DemoScripts, RunsSideBySideEachReportTheirOwnRunAndLeaveNoDeviceOfABringup) {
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
    threads.emplace_back([&run, this] {
      run.result = run_program({std::string(SCRIPTS_DIR) + "/" + run.script, build.string()}, env);
    });
  for (auto& t : threads) t.join();

  std::vector<fs::path> seen;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.script);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.out << run.result.err;
    const fs::path dir = reported(run.result.out, run.script, "run directory");
    ASSERT_FALSE(dir.empty()) << run.result.out;
    // The archive goes into the month's folder (<yy>-<mm>, as the README says)
    // of the run's own folder of build/demo-archive, named like its folder of
    // build/demo-runs.
    const fs::path archive = reported(run.result.out, run.script, "results archive");
    EXPECT_TRUE(fs::is_regular_file(archive)) << run.result.out;
    const fs::path own = build / "demo-archive" / dir.parent_path().filename();
    EXPECT_EQ(archive.parent_path().parent_path(), own) << archive << " not in " << own;
    const std::string month = archive.parent_path().filename().string();
    EXPECT_TRUE(month.size() == 5 && month[2] == '-' && std::isdigit(month[0]) &&
                std::isdigit(month[1]) && std::isdigit(month[3]) && std::isdigit(month[4]))
        << archive;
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
  // Nothing went to the shared default folders under the prefix.
  EXPECT_THAT(entries(tmp.path() / "prefix"), ::testing::IsEmpty());
}

// A job runner that cancels `make demo-bringup` sends SIGTERM to its whole
// process group, the script included; a supervisor, `kill PID` or `timeout
// --foreground` sends it to the script alone. Either way korvo is told once:
// it tears the topology down in order (a second signal would be a forced
// stop), and the script still reports the run and removes its empty state
// folder.
TEST_F(DemoScripts, ABringupSignalledAsAGroupOrAtTheScriptStopsInOrderAndLeavesNothing) {
  struct Case {
    int signum;
    bool group;
  };
  for (const Case& c :
       {Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGTERM, false}, Case{SIGHUP, false}}) {
    SCOPED_TRACE(std::string(c.group ? "group " : "script ") + ::strsignal(c.signum));
    // The devices take a minute to boot, so the signal lands in the wait for them.
    bool seen = false;
    const RunResult result = signal_when_logged(
        {std::string(SCRIPTS_DIR) + "/demo-bringup", build.string(), "-demo_boot_seconds", "60"},
        "Topology has been launched.", c.signum, c.group, seen);
    ASSERT_TRUE(seen) << result.out;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const fs::path dir = reported(result.out, "demo-bringup", "run directory");
    ASSERT_FALSE(dir.empty()) << result.out;
    const std::string log = read_file(dir / "Purgo.log");
    EXPECT_THAT(log, HasSubstr(std::string("SIGNAL RECEIVED: ") +
                               (c.signum == SIGTERM ? "SIGTERM" : "SIGHUP")));
    EXPECT_THAT(log, HasSubstr("Tearing down topology..."));
    EXPECT_THAT(log, Not(HasSubstr("again: killing the bring-up worker")));
    EXPECT_THAT(result.out, HasSubstr("demo-bringup: korvo clean ended with exit code 1"));
    EXPECT_THAT(entries(build / "demo-state"), ::testing::IsEmpty());
    EXPECT_TRUE(korvo::test_support::processes_of_run(marker).empty());
    fs::remove_all(build / "demo-runs");
  }
}

// The same for `make demo`: a device that never comes up holds the clean
// until the signal sent to the script ends the run in order.
TEST_F(DemoScripts, ACleanSignalledAtTheScriptStopsInOrderAndLeavesNothing) {
  for (int signum : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signum));
    bool seen = false;
    const RunResult result =
        signal_when_logged({std::string(SCRIPTS_DIR) + "/demo", build.string(),
                            "--clean-config-override", "devices__R2__fault=hang"},
                           "Device R2 does not come up", signum, /*group=*/false, seen);
    ASSERT_TRUE(seen) << result.out;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const fs::path dir = reported(result.out, "demo", "run directory");
    ASSERT_FALSE(dir.empty()) << result.out;
    EXPECT_THAT(read_file(dir / "Purgo.log"),
                HasSubstr(std::string("Terminated: received ") +
                          (signum == SIGTERM ? "SIGTERM" : "SIGHUP")));
    EXPECT_THAT(result.out, HasSubstr("demo: korvo clean ended with exit code 1"));
    EXPECT_TRUE(korvo::test_support::processes_of_run(marker).empty());
    fs::remove_all(build / "demo-runs");
  }
}

}  // namespace

// The bring-up manager and a worker built from a plug-in, driven through the
// probe program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo {
namespace {

using test_support::run_program;

const std::string kClass = "tests.probe_orchestrator.ProbeOrchestrator";

test_support::RunResult probe(std::vector<std::string> args) {
  args.insert(args.begin(), PROBE_BIN);
  return run_program(args, {{"KORVO_PLUGIN_PATH", KORVO_PLUGIN_DIR}}, {}, std::chrono::seconds(60));
}

TEST(BringupProbeTest, WorkerTakesTheDriverKeywordsUnlessTheCommandLineNamesThem) {
  test_support::TempDir dir;
  const std::string tb = dir.write("tb.yaml", "testbed: {name: lab}\n");
  const auto r = probe({"--testbed-file", tb, "-orchestrator", kClass});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value out = yaml::load(r.out);
  EXPECT_GT(out.at("worker_pid").as_int(), 0);
  const Value report = out.at("report");
  EXPECT_EQ(report.at("interactive"), Value(true));
  EXPECT_EQ(report.at("bringup_log_level"), Value("info"));
  EXPECT_EQ(report.at("testbed_file"), Value(tb));
  EXPECT_EQ(report.at("skip_teardown"), Value(false));
  EXPECT_EQ(report.at("help"), Value(false));
  EXPECT_EQ(report.at("max_post_launch_wait_min"), Value(45));
  EXPECT_EQ(report.at("levels").at("korvo.bringup.bases"), Value(20));
  EXPECT_EQ(report.at("levels").at("korvo.async"), Value(30));
  EXPECT_EQ(r.err.find("BringUpWorkerBase instantiated."), std::string::npos);

  const auto debug =
      probe({"-orchestrator", kClass, "-bringup_log_level", "DEBUG", "-skip_teardown"});
  ASSERT_EQ(debug.exit_code, 0) << debug.err;
  const Value dreport = yaml::load(debug.out).at("report");
  EXPECT_EQ(dreport.at("bringup_log_level"), Value("debug"));
  EXPECT_EQ(dreport.at("skip_teardown"), Value(true));
  EXPECT_EQ(dreport.at("levels").at("korvo.async"), Value(20));
  EXPECT_NE(debug.err.find("BringUpWorkerBase instantiated."), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("Set log level : 10"), std::string::npos) << debug.err;
}

TEST(BringupProbeTest, FailedEntryTearsDownInTheWorkerAndExitDoesNothing) {
  const auto r = probe({"--enter-exit", "-orchestrator", kClass});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value out = yaml::load(r.out);
  EXPECT_EQ(out.at("enter_error").at("type"), Value("BringupError"));
  EXPECT_EQ(out.at("enter_error").at("message"), Value("NotImplementedError"));
  EXPECT_EQ(out.at("exits"), Value::list({false, false}));
  EXPECT_NE(r.err.find("Tearing down topology..."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Tearing down topology..."), r.err.rfind("Tearing down topology..."));
}

TEST(BringupProbeTest, HelpModeGathersTheWorkersHelp) {
  const auto r = probe({"--help", "-orchestrator", kClass});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value out = yaml::load(r.out);
  EXPECT_EQ(out.at("report").at("help"), Value(true));
  ASSERT_EQ(out.at("cli_help_details").size(), 1u);
  EXPECT_NE(out.at("cli_help_details").at(0).str().find("-logical_testbed_file"),
            std::string::npos);
  EXPECT_EQ(out.at("cli_usage_details").at(0), Value("\n"));
}

TEST(BringupProbeTest, FailedCreationsExitOneWithTheirText) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
    const char* out;  // the worker's option usage after a parse error
  };
  const Case cases[] = {
      {{"-orchestrator", "tests.no_such_module.Probe"}, "No plug-in module named", ""},
      {{"-orchestrator", kClass, "-interactive", "yes"},
       "ArgsParseError: bringup_probe: error: argument -interactive: invalid literal_eval value: "
       "'yes'",
       "usage: bringup_probe [-bringup_log_level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = probe(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (*c.out)
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    else
      EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(BringupProbeTest, KernelBusErrorEndsTheProbe) {
  const auto r = probe({"--in-process", "-orchestrator", kClass, "--fault-bus"});
  EXPECT_EQ(r.exit_code, 128 + SIGBUS) << r.err;
}

// Starts the probe with pipes, waits for its "# waiting" line, sends
// `signum`, and collects the rest. Every wait is bounded; the child is reaped.
struct Signalled {
  int status = -1;
  std::string out, err;
};
Signalled signal_probe(std::vector<std::string> args, int signum) {
  args.insert(args.begin(), PROBE_BIN);
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_entry = std::string("KORVO_PLUGIN_PATH=") + KORVO_PLUGIN_DIR;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Signalled result;
  bool signalled = false;
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 1000) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, n);
    }
    if (!signalled && result.out.find("# waiting\n") != std::string::npos) {
      ::kill(pid, signum);
      signalled = true;
    }
  }
  if (out_open || err_open) ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.status, 0);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  EXPECT_TRUE(signalled) << result.out << result.err;
  return result;
}

TEST(BringupProbeTest, SignalDuringTheLoopRunBecomesSignalError) {
  const auto r =
      signal_probe({"--in-process", "-orchestrator", kClass, "--signal-wait", "30"}, SIGTERM);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  const Value out = yaml::load(r.out);
  EXPECT_EQ(out.at("signal").at("signum"), Value(SIGTERM));
  EXPECT_EQ(out.at("signal").at("signame"), Value("SIGTERM"));
  EXPECT_EQ(out.at("signal").at("text"), Value("SIGNAL RECEIVED: SIGTERM"));
}

TEST(BringupProbeTest, WorkerShuttingDownOnlyWarns) {
  const auto r = signal_probe(
      {"--in-process", "-orchestrator", kClass, "--shutting-down", "--signal-wait", "1"}, SIGTERM);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  EXPECT_TRUE(yaml::load(r.out).at("signal").is_none());
  EXPECT_NE(r.err.find("Ignoring received 15 signal -- shutting down already"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace korvo

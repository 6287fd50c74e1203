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
#include <functional>
#include <string>
#include <vector>

#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo {
namespace {

using test_support::run_program;

// Passed as -orchestrator by the tests, and looked up with the plug-in directory that
// KORVO_PLUGIN_PATH names.
const std::string kClass = "tests.probe_orchestrator.ProbeOrchestrator";

// Runs the probe as a separate program and returns its exit code and both streams. The binary goes
// in first because run_program takes the program as the first argument. Tests that must act while
// the probe is running use ProbeSession instead.
test_support::RunResult probe(std::vector<std::string> args) {
  args.insert(args.begin(), PROBE_BIN);
  return run_program(args, {{"KORVO_PLUGIN_PATH", KORVO_PLUGIN_DIR}}, {}, std::chrono::seconds(60));
}

// Two runs compare where an option's value comes from. The first leaves the log level to the
// "info" that the probe passes to the manager; the second names it on the command line, which has
// to win.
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
  // The report carries the path as it was given, not the parsed testbed.
  EXPECT_EQ(report.at("testbed_file"), Value(tb));
  EXPECT_EQ(report.at("skip_teardown"), Value(false));
  EXPECT_EQ(report.at("help"), Value(false));
  EXPECT_EQ(report.at("max_post_launch_wait_min"), Value(45));
  EXPECT_EQ(report.at("levels").at("korvo.bringup.bases"), Value(20));
  EXPECT_EQ(report.at("levels").at("korvo.async"), Value(30));
  EXPECT_EQ(r.err.find("BringUpWorkerBase instantiated."), std::string::npos);

  // "DEBUG" goes in as upper case and is expected back as "debug" in the report.
  const auto debug =
      probe({"-orchestrator", kClass, "-bringup_log_level", "DEBUG", "-skip_teardown"});
  ASSERT_EQ(debug.exit_code, 0) << debug.err;
  const Value dreport = yaml::load(debug.out).at("report");
  EXPECT_EQ(dreport.at("bringup_log_level"), Value("debug"));
  EXPECT_EQ(dreport.at("skip_teardown"), Value(true));
  // The same logger stood at 30 in the first run, so this shows that the command line's level
  // reached the worker's loggers.
  EXPECT_EQ(dreport.at("levels").at("korvo.async"), Value(20));
  EXPECT_NE(debug.err.find("BringUpWorkerBase instantiated."), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("Set log level : 10"), std::string::npos) << debug.err;
}

TEST(BringupProbeTest, FailedEntryTearsDownInTheWorkerAndExitDoesNothing) {
  const auto r = probe({"--enter-exit", "-orchestrator", kClass});
  // The exit code is 0 although entering fails, because the probe catches the error and prints it
  // under enter_error.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value out = yaml::load(r.out);
  EXPECT_EQ(out.at("enter_error").at("type"), Value("BringupError"));
  EXPECT_EQ(out.at("enter_error").at("message"), Value("NotImplementedError"));
  EXPECT_EQ(out.at("exits"), Value::list({false, false}));
  EXPECT_NE(r.err.find("Tearing down topology..."), std::string::npos) << r.err;
  // The first and last match coincide only when the text occurs at most once. With the check above
  // that it occurs at all, this means exactly one teardown: neither exit() call started another.
  EXPECT_EQ(r.err.find("Tearing down topology..."), r.err.rfind("Tearing down topology..."));
}

// The probe adds the two cli_ keys only when the manager has help_requested set, so reading them
// here checks that flag too.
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
  // Both cases fail before any YAML is printed, so standard output holds at most the usage text.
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
    // An empty expectation means standard output must be empty. Otherwise the output must begin
    // with the text: rfind with position 0 can match only at the start.
    if (*c.out)
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    else
      EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(BringupProbeTest, KernelBusErrorEndsTheProbe) {
  // --in-process is needed because the probe acts on --fault-bus only in that branch; there the
  // fault hits the probe itself, not a worker process.
  const auto r = probe({"--in-process", "-orchestrator", kClass, "--fault-bus"});
  // Where SIGBUS is 7, as on Linux x86-64, this is 135.
  EXPECT_EQ(r.exit_code, 128 + SIGBUS) << r.err;
}

// The probe started with pipes on its standard streams, in a session of its
// own: neither it nor its worker has a controlling terminal, so a console
// never waits for a user. Every wait is bounded; the probe is reaped, killed
// first when it outlives the test's waits.
class ProbeSession {
 public:
  explicit ProbeSession(std::vector<std::string> args) {
    args.insert(args.begin(), PROBE_BIN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the probe from inheriting this side's pipe ends. If it held the write
    // end of its own input, closing in_ here would never give it end of file.
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 don't carry the close-on-exec flag, so descriptors 0, 1 and 2
    // survive into the probe.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Writing to a probe that has ended is an error here, never SIGPIPE; the
    // probe gets the default action back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    // An ignored signal stays ignored across exec, which is why the spawn attributes reset SIGPIPE
    // for the child. The old action is kept for the destructor to restore.
    saved_pipe_action_ = ::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv;
    // These pointers refer to the strings in args, so args must not change before posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env_entry = std::string("KORVO_PLUGIN_PATH=") + KORVO_PLUGIN_DIR;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    // posix_spawn returns an error number directly instead of setting errno, so 0 is the only
    // success.
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Only this side's ends are kept. With the child's ends closed here, a read meets end of file
    // once no other process holds the write end.
    in_ = in_pipe[1];
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
  }
  ~ProbeSession() {
    // A failed ASSERT returns from the test early and leaves the probe running; this is where such
    // a probe is reaped.
    if (!reaped_) {
      ::kill(pid, SIGKILL);
      finish();
    }
    // finish() and read_until() set a descriptor to -1 once they close it, so only those still
    // open are closed here.
    for (int fd : {in_, fds_[0], fds_[1]})
      if (fd >= 0) ::close(fd);
    ::signal(SIGPIPE, saved_pipe_action_);
  }

  // Collects standard output and error until `done` holds, both streams end,
  // or `limit` passes; returns done().
  bool read_until(const std::function<bool()>& done,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && (fds_[0] >= 0 || fds_[1] >= 0) &&
           std::chrono::steady_clock::now() < deadline) {
      // poll skips negative descriptors and reports no events for them, so a stream that has ended
      // can keep its slot.
      pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      // The 200 ms limit makes the loop look at the deadline again even when nothing arrives. A
      // timeout and an interrupted poll both just go round again.
      if (::poll(polled, 2, 200) <= 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        // A hang-up may come without POLLIN, and it still needs a read to find the end of the
        // stream.
        if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // One read for each ready stream keeps this from blocking; whatever exceeds the buffer is
        // picked up on the next pass.
        const ssize_t n = ::read(fds_[i], buf, sizeof buf);
        if (n <= 0) {
          ::close(fds_[i]);
          fds_[i] = -1;
          continue;
        }
        (i == 0 ? out : err).append(buf, n);
      }
    }
    // Asked afresh, since the loop may also have stopped at the deadline or at the end of both
    // streams.
    return done();
  }
  bool write_line(const std::string& line) {
    const std::string data = line + "\n";
    // A probe that has ended gives -1 here, as SIGPIPE is ignored, so the caller sees false.
    return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // Ends the probe's input, reads both streams to their end and reaps the
  // probe (killed when it has not ended by then); its wait status.
  int finish() {
    // End of input is what ends the --serve-stdin loop, after which the probe closes its manager
    // and prints the YAML.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    const bool ended = read_until([this] { return fds_[0] < 0 && fds_[1] < 0; });
    EXPECT_TRUE(ended) << "the probe did not end: " << out << err;
    // Without the kill, waitpid could block forever on a probe that hangs.
    if (!ended) ::kill(pid, SIGKILL);
    int status = -1;
    ::waitpid(pid, &status, 0);
    // Once reaped, the pid may be given to another process, so the destructor must not signal it
    // again.
    reaped_ = true;
    return status;
  }

  pid_t pid = 0;
  std::string out, err;

 private:
  int in_ = -1;
  int fds_[2] = {-1, -1};
  bool reaped_ = false;
  void (*saved_pipe_action_)(int) = SIG_DFL;
};

// Starts the probe, waits for its "# waiting" line, sends `signum`, and
// collects the rest.
struct Signalled {
  int status = -1;
  std::string out, err;
};
Signalled signal_probe(std::vector<std::string> args, int signum) {
  ProbeSession probe(std::move(args));
  // The probe prints this line after installing its handlers. A signal sent earlier could meet the
  // default action and end the probe.
  const bool waiting =
      probe.read_until([&] { return probe.out.find("# waiting\n") != std::string::npos; });
  EXPECT_TRUE(waiting) << probe.out << probe.err;
  if (waiting) ::kill(probe.pid, signum);
  Signalled result;
  result.status = probe.finish();
  // Copied after finish(), which is still adding to both strings.
  result.out = probe.out;
  result.err = probe.err;
  return result;
}

TEST(BringupProbeTest, SignalDuringTheLoopRunBecomesSignalError) {
  // The 30 seconds only need to outlast the signal's arrival; the error cuts the sleep short.
  const auto r =
      signal_probe({"--in-process", "-orchestrator", kClass, "--signal-wait", "30"}, SIGTERM);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  // The "# waiting" line is a comment in YAML, so the whole output still loads.
  const Value out = yaml::load(r.out);
  EXPECT_EQ(out.at("signal").at("signum"), Value(SIGTERM));
  EXPECT_EQ(out.at("signal").at("signame"), Value("SIGTERM"));
  EXPECT_EQ(out.at("signal").at("text"), Value("SIGNAL RECEIVED: SIGTERM"));
}

TEST(BringupProbeTest, WorkerShuttingDownOnlyWarns) {
  const auto r = signal_probe(
      {"--in-process", "-orchestrator", kClass, "--shutting-down", "--signal-wait", "1"}, SIGTERM);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  // With the signal ignored, the one-second sleep runs to its end and signal_wait returns an empty
  // value.
  EXPECT_TRUE(yaml::load(r.out).at("signal").is_none());
  EXPECT_NE(r.err.find("Ignoring received 15 signal -- shutting down already"), std::string::npos)
      << r.err;
}

TEST(BringupProbeTest, WorkerAnswersSigusr1WithTheConsoleAndKeepsServing) {
  ProbeSession probe({"--serve-stdin", "-orchestrator", kClass});
  const std::string serving = "# serving ";
  // Waiting for the newline as well keeps a pid that arrives in pieces, such as 12 out of 1234,
  // from being taken as complete.
  ASSERT_TRUE(probe.read_until([&] {
    const auto at = probe.out.find(serving);
    return at != std::string::npos && probe.out.find('\n', at) != std::string::npos;
  })) << probe.err;
  const pid_t worker = std::stoi(probe.out.substr(probe.out.find(serving) + serving.size()));
  ASSERT_GT(worker, 0);
  ASSERT_NE(worker, probe.pid);

  // A console ends by itself without a terminal, and the next one opens on
  // the next signal; requests between them are answered.
  const std::string banner = "Signal recieved : entering korvo shell.\nTraceback:\n";
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The signal goes to the worker directly, not to the probe.
    ASSERT_EQ(::kill(worker, SIGUSR1), 0);
    // The error text accumulates over the rounds, so round 2 waits for a second banner and isn't
    // satisfied by the first.
    ASSERT_TRUE(probe.read_until([&] { return test_support::count(probe.err, banner) == round; }))
        << probe.err;
    // The probe ignores the text of the line; each line makes one request, which keeps its served
    // count equal to the round.
    ASSERT_TRUE(probe.write_line("report"));
    const std::string served = "# served " + std::to_string(round) + "\n";
    ASSERT_TRUE(probe.read_until([&] { return probe.out.find(served) != std::string::npos; }))
        << probe.err;
  }
  const int status = probe.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe.err;
  EXPECT_EQ(yaml::load(probe.out).at("report").at("interactive"), Value(true));
  EXPECT_EQ(test_support::count(probe.err, banner), 2u) << probe.err;
  EXPECT_EQ(probe.err.find("(korvo)"), std::string::npos) << probe.err;

  // The traceback is the worker's stack where it waited, outermost first.
  const auto first = probe.err.find(banner) + banner.size();
  // The text from the end of the first banner to the start of the second, so it covers the first
  // console only.
  const std::string traceback = probe.err.substr(first, probe.err.find(banner, first) - first);
  const auto main_at = traceback.find(" main ");
  const auto dispatch_at = traceback.find("korvo::process::signals::dispatch");
  ASSERT_NE(main_at, std::string::npos) << traceback;
  ASSERT_NE(dispatch_at, std::string::npos) << traceback;
  EXPECT_LT(main_at, dispatch_at) << traceback;

  // The probe closed the manager, which reaped its worker.
  EXPECT_EQ(::kill(worker, 0), -1);
}

}  // namespace
}  // namespace korvo

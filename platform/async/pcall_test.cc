/*
 * Runs the parallel call with real forked children and checks both the error it raises and that no
 * child outlives it. Children leave their pids as files in a temporary directory, which the parent
 * reads back after the call to ask the kernel about each one. The descriptor test does without the
 * files and runs the whole call inside a child of its own.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/process/child_set.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "tests/support/support.h"

namespace korvo::async {
namespace {

// Each child notes its pid first, so the test can see that none is left.
class PcallTest : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of its statement, so the pid is on file before
  // the body runs; a body that calls _exit or is killed would otherwise lose the buffered text.
  std::function<void(const Value&)> noting(std::function<void()> body) {
    const std::string dir = dir_.path();
    return [dir, body](const Value& device) {
      std::ofstream(dir + "/" + device.str()) << ::getpid();
      body();
    };
  }
  void expect_all_reaped(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      std::ifstream in(dir_.path() / name);
      pid_t pid = 0;
      if (!(in >> pid)) continue;  // killed before it could note itself
      // Failure with ECHILD means the pid is no longer a child of ours. A result of 0 would mean
      // it still runs, and the pid itself that it had ended but was not reaped.
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << name;
      EXPECT_EQ(errno, ECHILD) << name;
    }
  }
  test_support::TempDir dir_;
};

TEST_F(PcallTest, NamesEachFailedCrashedAndTimedOutDevice) {
  // The hanging child ignores SIGTERM and so uses up the whole grace period; 0.5 keeps the test
  // near 3.5 s. The variable is global, hence the reset at the end.
  pcall_kill_grace_seconds = 0.5;
  PcallArgs args;
  args.timeout = 3;
  args.targets = {noting([] {}), noting([] { throw ValueError("bad port"); }),
                  noting([] { ::_exit(3); }), noting([] { ::raise(SIGKILL); }), noting([] {
                    ::signal(SIGTERM, SIG_IGN);
                    ::pause();
                  })};
  args.device = {Value("ok"), Value("raises"), Value("exits"), Value("killed"), Value("hangs")};
  try {
    pcall(args);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    const std::string text = e.what();
    // Each failure starts on its own indented line with the device name, so this pattern would
    // match only an entry for the device that succeeded.
    EXPECT_EQ(text.find("\n  ok "), std::string::npos) << text;
    EXPECT_NE(text.find("4 of 5"), std::string::npos) << text;
    EXPECT_NE(text.find("raises failed: ValueError: bad port"), std::string::npos) << text;
    EXPECT_NE(text.find("exits ended without a result (exit status 3)"), std::string::npos) << text;
    EXPECT_NE(text.find("killed ended without a result (killed by SIGKILL)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("hangs timed out"), std::string::npos) << text;
  }
  pcall_kill_grace_seconds = 5.0;
  expect_all_reaped({"ok", "raises", "exits", "killed", "hangs"});
}

TEST_F(PcallTest, AllSucceedReturnsAndMismatchIsRefused) {
  PcallArgs args{
      .targets = {noting([] {}), noting([] {})}, .timeout = 10, .device = {Value("a"), Value("b")}};
  EXPECT_NO_THROW(pcall(args));
  expect_all_reaped({"a", "b"});
  args.device.pop_back();
  EXPECT_THROW(pcall(args), ValueError);
}

TEST_F(PcallTest, SignalActionWhileWaitingKillsAndReapsFirst) {
  struct Interrupted {};
  process::signals::install(SIGUSR2, [](int) { throw Interrupted{}; });
  const pid_t parent = ::getpid();
  // Both children pause, so the wait can end before its 30 s only through the signal the second
  // one sends.
  PcallArgs args{.targets = {noting([] { ::pause(); }), noting([parent] {
                               ::kill(parent, SIGUSR2);
                               ::pause();
                             })},
                 .timeout = 30,
                 .device = {Value("a"), Value("b")}};
  EXPECT_THROW(pcall(args), Interrupted);
  process::signals::restore(SIGUSR2);
  expect_all_reaped({"a", "b"});
}

// Run short of descriptors, the call is an error its caller can handle
// (and tear down after), with no child left behind.
TEST_F(PcallTest, RunningOutOfDescriptorsIsAnErrorBeforeAnyChildStarts) {
  // Lowering the limit in a separate process leaves the test runner's own descriptors alone. The
  // exit code tells which step went wrong.
  process::Process child([] {
    // Room for 40 more descriptors is well short of the 201 the call reserves for 200 targets. The
    // hard limit drops too, so an unprivileged process cannot raise the soft one again.
    const rlim_t limit = process::open_file_count() + 40;
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(90);
    PcallArgs args;
    args.timeout = 30;
    for (int i = 0; i < 200; ++i) {
      args.targets.push_back([](const Value&) {});
      args.device.emplace_back("d" + std::to_string(i));
    }
    try {
      pcall(args);
    } catch (const OSError& e) {
      // Said before the first fork: a pipe that failed midway says less.
      const bool says =
          std::string(e.what()).find(
              "Too many open files: a parallel call over 200 device(s) needs") != std::string::npos;
      const bool none_left = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
      ::_exit(says && none_left ? 0 : 3);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(5);
  });
  child.start();
  // A child that overruns 60 s is killed and joined again, so a hang fails the check below instead
  // of blocking the suite.
  if (!child.join(60)) child.kill(), child.join(10);
  EXPECT_EQ(child.exitcode(), 0);
}

}  // namespace
}  // namespace korvo::async

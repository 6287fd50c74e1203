#include "platform/debugger/debugger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/debugger/terminal.h"
#include "platform/raii/raii.h"

namespace korvo::debugger {
namespace {

// Standard input replaced by `fd` for the guard's lifetime.
struct StdinFrom {
  explicit StdinFrom(int fd) : saved(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinFrom() { ::dup2(saved.get(), STDIN_FILENO); }
  raii::UniqueFd saved;
};

TEST(DebuggerTest, StopShowsWhereAndGoesOnAtEnterOrEndOfInput) {
  int pipe_fds[2];
  // Non-blocking: a stop that read past the line would fail here, never hang.
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  raii::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Enter, then a second line that must stay unread for the program.
  ASSERT_EQ(::write(write_end.get(), "\nnext\n", 6), 6);
  {
    StdinFrom in(read_end.get());
    testing::internal::CaptureStderr();
    set_trace("frame one\n");
    const std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("frame one"), std::string::npos) << shown;
    char rest[8] = {};
    EXPECT_EQ(::read(STDIN_FILENO, rest, 5), 5);
    EXPECT_STREQ(rest, "next\n");
  }
  write_end.reset();
  {
    // End of input: go on, never wait.
    StdinFrom in(read_end.get());
    testing::internal::CaptureStderr();
    post_mortem("Traceback text");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Traceback text"), std::string::npos);
  }
  EXPECT_NE(current_stack().find("DebuggerTest"), std::string::npos);
}

// What a check in a forked process found wrong, one line each; nothing when
// all held.
struct Findings {
  std::string text;
  void check(bool held, const char* what) {
    if (!held) text += std::string(what) + "\n";
  }
};

// In a session of its own with `tty` as its controlling terminal: a worker
// in a process group of its own, forked by the run, reads the terminal
// through a turn, which hands it back after; a worker of another run is
// refused and never stopped; a worker that ended holding the terminal leaves
// it to the run again.
std::string terminal_turns(int tty) {
  Findings f;
  const pid_t run = ::getpgrp();
  const auto in_worker = [&](pid_t run_group, bool hand_back) {
    int out[2];
    if (::pipe(out) != 0) return std::string("pipe\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
      set_run_group(run_group);
      ::setpgid(0, 0);
      Findings w;
      {
        TerminalTurn turn(tty);
        if (run_group == run) {
          w.check(turn.ready() && ::tcgetpgrp(tty) == ::getpgrp(), "the turn took the terminal");
          char line[16] = {};
          w.check(::read(tty, line, sizeof line - 1) == 6 && std::string(line) == "hello\n",
                  "the worker read its line");
          if (!hand_back) {
            (void)::write(out[1], w.text.data(), w.text.size());
            ::_exit(0);  // ends holding the terminal
          }
        } else {
          w.check(turn.refusal() == "the run is not in the terminal's foreground", "refused");
        }
      }
      w.check(::tcgetpgrp(tty) == run, "the terminal is the run's again");
      (void)::write(out[1], w.text.data(), w.text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // Stopped by the kernel counts as a failure, never as a hang.
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    std::string found;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) found.append(buf, n);
    ::close(out[0]);
    return WIFEXITED(status) ? found : "the worker was stopped\n";
  };
  f.text += in_worker(run, true);
  f.text += in_worker(::getppid(), true);  // a group that is not in the foreground
  // A worker that ended while it held the terminal.
  const pid_t before = ::tcgetpgrp(tty);
  f.text += in_worker(run, false);
  const pid_t holder = ::tcgetpgrp(tty);
  f.check(holder != before, "the ended worker still holds the terminal");
  reclaim_terminal(tty, holder);
  f.check(::tcgetpgrp(tty) == run, "reclaimed");
  // Not a terminal: read as it stands.
  int fds[2];
  f.check(::pipe(fds) == 0 && TerminalTurn(fds[0]).ready(), "a pipe is ready");
  return f.text;
}

TEST(TerminalTurnTest, AWorkerTakesTheRunsTerminalAndHandsItBack) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  raii::UniqueFd master_fd(master), slave_fd(slave);
  // Typed ahead: a line for each worker that takes the terminal.
  ASSERT_EQ(::write(master, "hello\nhello\n", 12), 12);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string found = "no session of its own\n";
    if (::setsid() > 0 && ::ioctl(slave, TIOCSCTTY, 0) == 0) found = terminal_turns(slave);
    (void)::write(out[1], found.data(), found.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string found;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) found.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace korvo::debugger

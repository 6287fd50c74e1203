#include "platform/debugger/terminal.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace korvo::debugger {
namespace {

pid_t g_run_group = 0;

// Hands the terminal to `group`. A process outside the foreground group
// that changes it is sent SIGTTOU (and stopped) unless it blocks it.
bool hand_terminal(int fd, pid_t group) {
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
  const bool done = ::tcsetpgrp(fd, group) == 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return done;
}

}  // namespace

void set_run_group(pid_t group) { g_run_group = group; }

TerminalTurn::TerminalTurn(int fd) : fd_(fd) {
  if (!::isatty(fd)) return;
  const pid_t foreground = ::tcgetpgrp(fd);
  const pid_t own = ::getpgrp();
  // Not our controlling terminal: reading it never stops us.
  if (foreground < 0 || foreground == own) return;
  if (foreground == g_run_group && hand_terminal(fd, own)) {
    previous_ = foreground;
    return;
  }
  refusal_ = "the run is not in the terminal's foreground";
}

TerminalTurn::~TerminalTurn() {
  // Only when we still hold it: never take it from whoever came since.
  if (previous_ != 0 && ::tcgetpgrp(fd_) == ::getpgrp()) hand_terminal(fd_, previous_);
}

void reclaim_terminal(int fd, pid_t holder) {
  if (holder > 0 && ::isatty(fd) && ::tcgetpgrp(fd) == holder) hand_terminal(fd, ::getpgrp());
}

}  // namespace korvo::debugger

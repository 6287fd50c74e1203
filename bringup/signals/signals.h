// Signals during a bring-up: the handlers turn a signal into SignalError at
// the first registered worker that is not shutting down yet, so that the
// launch in progress ends in order instead of the process dying mid-launch.
// Logs on "korvo.bringup.signals".
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "platform/errors/errors.h"

namespace korvo::bringup::signals {

// A signal received while a worker could still act on it.
class SignalError : public Exception {
 public:
  // `frame` is the stack of the dispatch point where the signal was acted on
  // (null when unknown).
  SignalError(int signum, std::shared_ptr<const std::string> frame);

  int signum;
  std::shared_ptr<const std::string> frame;
  // The signal's name from our table; its number in decimal when it has none.
  std::string signame;

  std::string _get_signame() const;
  // "SIGNAL RECEIVED: " and the current `signame`, also after it changed.
  const char* what() const noexcept override;

 private:
  mutable std::string text_;
};

// Routes SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, SIGBUS,
// SIGSYS and SIGTRAP, in this order, to _signal_handler at the dispatch points
// (the event loop, blocking waits). Installing again replaces the action. A
// fault the kernel raises never reaches the handler: it ends the process.
void install_signal_handlers();

// The per-signal rules, walking the registered workers in order: empty or
// false entries are passed over; SIGQUIT enters the debugger once per live
// worker and never raises; SIGUSR2 raises at the first live worker; any other
// signal warns for each worker already shutting down and raises at the first
// one that is not. Without such a worker the signal has no effect.
void _signal_handler(int signum, std::shared_ptr<const std::string> frame);

// The SIGUSR1 console, run at a dispatch point: prints "Signal recieved :
// entering korvo shell.", "Traceback:" and `frame` (the stack, innermost
// first as debugger::current_stack() gives it) outermost first, then reads
// commands from standard input, a terminal: where, names, show NAME (the
// stack as "_frame", or a registered worker's lab_map), continue. A process
// outside the terminal's foreground group holds the terminal while the
// console runs (debugger::TerminalTurn). Without a terminal, or while the run
// is not in its foreground, it adds one line that says so and returns.
void _break_into_debug(int unused_sig, const std::string& frame);
// The console over `input` (none: print the banner and return) and `out`.
void run_console(const std::string& frame, std::istream* input, std::ostream& out);

// Tears down every registered worker that is not shutting down yet, in order;
// a teardown's error ends it.
void _exit_handler();
// Registers _exit_handler with process::at_exit; again on every call.
void _install_exit_handler();

}  // namespace korvo::bringup::signals

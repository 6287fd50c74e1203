#include "platform/debugger/debugger.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <utility>

#include "platform/debugger/terminal.h"
#include "platform/fileio/fileio.h"

namespace korvo::debugger {
namespace {

Hook& hook() {
  static Hook* h = new Hook;
  return *h;
}

void write_err(const std::string& text) { fileio::write_all(STDERR_FILENO, text); }

// Reads standard input up to a line break or its end; raw read(), so no
// buffered input is left behind for the program.
void wait_for_enter() {
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

void stop(const std::string& heading, const std::string& where) {
  if (const Hook& h = hook()) {
    h(where);
    return;
  }
  const std::string shown =
      heading + "\n" + where + (where.empty() || where.back() == '\n' ? "" : "\n");
  // A stop that cannot read the terminal without being stopped by the
  // kernel goes on at once: nobody could answer it.
  const TerminalTurn turn(STDIN_FILENO);
  if (!turn.ready()) {
    write_err(shown + "(debugger) not waiting: " + turn.refusal() + "\n");
    return;
  }
  write_err(shown + "(debugger) press Enter to continue\n");
  wait_for_enter();
}

}  // namespace

std::string current_stack() {
  // Skip this function's own frame.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

void set_trace(const std::string& stack) { stop("--Stopped-- at:", stack); }

void post_mortem(const std::string& traceback) { stop("--Post mortem--", traceback); }

Hook set_hook(Hook h) { return std::exchange(hook(), std::move(h)); }

}  // namespace korvo::debugger

// The terminal while a process asks its user something (a debugger stop, a
// console): a process that reads its terminal from a background process
// group is stopped by the kernel, and nobody would ever answer it. So the
// process either takes the terminal for its group, as a shell hands it to a
// job, or says why it cannot and asks nothing.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvo::debugger {

// The process group this process's run holds the terminal with. A process
// that moved into a group of its own (so that a Ctrl-C typed at the
// terminal reaches its parent only) names the group it left: while that
// group is in the foreground, this process may take the terminal from it.
// Unset, only the process's own group counts.
void set_run_group(pid_t group);

// While it lives, reading `fd` does not stop the process, or refusal() says
// why it would. A terminal that the foreground group of the run holds is
// taken for this process's group (with SIGTTOU blocked) and handed back to
// that group at destruction. What is not a terminal, or not this process's
// controlling terminal, is read as it stands.
class TerminalTurn {
 public:
  explicit TerminalTurn(int fd);
  ~TerminalTurn();
  TerminalTurn(const TerminalTurn&) = delete;
  TerminalTurn& operator=(const TerminalTurn&) = delete;

  bool ready() const { return refusal_.empty(); }
  // Empty when ready; else one line without a line break.
  const std::string& refusal() const { return refusal_; }

 private:
  int fd_;
  // The group the terminal goes back to; 0 when it was not taken.
  pid_t previous_ = 0;
  std::string refusal_;
};

// Gives the terminal `fd` back to this process's group when the group
// `holder` still holds it (a worker that ended while its console was open).
void reclaim_terminal(int fd, pid_t holder);

}  // namespace korvo::debugger

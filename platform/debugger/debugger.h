// A minimal debugger stop: shows where the process stands and waits for the
// user to go on.
// Stand-in for the host framework's debugger.
#pragma once

#include <functional>
#include <string>

namespace korvo::debugger {

// The calling thread's stack as text, innermost frame first.
std::string current_stack();

// Shows `stack` (where the process stopped) on standard error and waits for a
// line on standard input; end of input goes on as well. A terminal that this
// process cannot read without being stopped by the kernel is not waited on:
// one line says why, and the process goes on (TerminalTurn).
void set_trace(const std::string& stack);

// After a failure: shows its traceback text and waits the same way.
void post_mortem(const std::string& traceback);

// Tests: a function called in place of the interactive stop (with the stack or
// traceback text); an empty function restores it. Returns the previous one.
using Hook = std::function<void(const std::string& where)>;
Hook set_hook(Hook hook);

}  // namespace korvo::debugger

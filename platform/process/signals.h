// Signals without work in signal context: a handler only writes the signal's
// number to a non-blocking self-pipe; whatever a signal should do runs later,
// at a dispatch point (the event loop watching fd(), or a blocking wait).
// Handlers take the signal's siginfo: a fault the kernel raises for the
// running instruction (SIGBUS, SIGSEGV, SIGSYS, SIGTRAP, SIGFPE, SIGILL with
// si_code > 0) is never queued; it gets its default action back and is raised
// again, since returning would only repeat the faulting instruction. The same
// signals sent by kill() or raise() are queued like any other.
// Stand-in for the host framework's signal handling.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace korvo::process::signals {

using Action = std::function<void(int signum)>;

// Routes `signum` to the self-pipe (created on first use). `action`, when
// given, is what dispatch() runs for it; installing again replaces it. The
// disposition found before the first install is kept for restore(). SIGHUP
// found ignored is left ignored and not routed, as nohup promises.
void install(int signum, Action action = {});
// Gives `signum` back the disposition it had before install(); forgets it.
void restore(int signum);
// Signals currently routed to the self-pipe, in installation order.
std::vector<int> installed();

// Routes signals for the life of a scope. A signal not routed yet is installed
// with `action` and given back when the scope ends; one routed already keeps
// its routing, and takes `action` only when one is given (it is not given
// back: the caller that routed it still holds it).
class Route {
 public:
  explicit Route(std::initializer_list<int> signums, Action action = {});
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

 private:
  std::vector<int> added_;
};

// Read end of the self-pipe, for poll() and event loops; -1 before the first
// install().
int fd();
// Signal numbers received since the last drain or dispatch, oldest first.
// Never blocks.
std::vector<int> drain();
// Runs the action of every pending signal, oldest first; signals without an
// action are dropped. An action may throw (KeyboardInterrupt, ...): the
// signals after it stay pending for the next dispatch. Returns how many
// signals were taken.
std::size_t dispatch();
// As dispatch(), but `intercept` sees each signal first: when it returns
// true the signal is taken without running its action (a wait that forwards
// Ctrl-C to a child instead of ending).
std::size_t dispatch(const std::function<bool(int signum)>& intercept);
// The one pause that takes signals: sleeps up to `seconds` (none: no limit),
// running each signal's action as it comes, so that an action that throws
// (KeyboardInterrupt, ...) leaves from here as from any dispatch point.
// `intercept` sees each signal first, as in dispatch(); the pause ends as soon
// as it has taken one, and returns true. False when the time ran out.
bool pause(std::optional<double> seconds, const std::function<bool(int signum)>& intercept = {});
// Queues `signum` again, as if it had just come: the next dispatch runs its
// action. For a wait that intercepts a signal and must let it act only once
// the step it protects has finished (a teardown).
void requeue(int signum);

// In a freshly forked child: every installed signal goes back to its default
// disposition and the self-pipe is closed, so that the child neither shares
// the parent's pipe nor runs the parent's actions.
void reset_in_child();

// "SIGINT", "SIGTERM", ... from our own table (the C library's names differ
// between systems); "SIGRTMIN+3" for real-time signals; "signal N" otherwise.
std::string signal_name(int signum);

}  // namespace korvo::process::signals

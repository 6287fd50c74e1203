// The event loop that bring-up coroutines run on: one asio::io_context per
// loop, a process-wide current loop, and the signal self-pipe watched by the
// loop so that a signal's action runs (and may throw) at the point where the
// loop's run was interrupted. Logs on "korvo.async".
// Stand-in for the host framework's event loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "platform/value/value.h"

namespace korvo::async {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `main` on this loop until it has finished, and every other piece of
  // work of the loop meanwhile. Returns when `main` returns; its exception
  // leaves here. While it runs, the loop watches the signal self-pipe (one
  // that appears during the run too) and dispatches the signals' actions; an
  // action's exception leaves here with `main` still pending, and the next run
  // of the loop resumes it. RuntimeError when the loop is closed or already
  // running.
  void run_until_complete(asio::awaitable<void> main);

  bool is_running() const { return running_; }
  bool is_closed() const { return !context_; }

  // Destroys every pending coroutine without resuming it. RuntimeError while
  // the loop runs; closing again does nothing.
  void close();

  // The loop's executor context. RuntimeError when closed.
  asio::io_context& context();

 private:
  void watch_signals();
  void arm();

  std::unique_ptr<asio::io_context> context_;
  struct Watch;
  std::unique_ptr<Watch> watch_;
  bool running_ = false;
};

// The loop whose run_until_complete is on the stack of the calling thread;
// RuntimeError("no running event loop") when none is.
std::shared_ptr<EventLoop> get_running_loop();
std::shared_ptr<EventLoop> new_event_loop();
// Makes `loop` the current loop of the process (null: none).
void set_event_loop(std::shared_ptr<EventLoop> loop);
// The current loop; null when none was set.
std::shared_ptr<EventLoop> get_event_loop();
// Forgets the current loop, as a fresh process has none.
void reset_policy();

// Runs the coroutines concurrently on the calling coroutine's loop and
// finishes when all of them have; then the first failure (in completion order)
// is raised.
asio::awaitable<void> gather(std::vector<asio::awaitable<void>> coroutines);

// Suspends the calling coroutine for `seconds`.
asio::awaitable<void> sleep(double seconds);

// Arguments of pcall: targets[i] runs with device[i].
struct PcallArgs {
  std::vector<std::function<void(const Value& device)>> targets;
  double timeout = 0;
  std::vector<Value> device;
};

// Runs every target in its own forked child and waits for all of them, at
// most `timeout` seconds, taking signals meanwhile (a signal's action that
// throws kills and reaps the children first). Children still running at the
// deadline get SIGTERM, then SIGKILL after pcall_kill_grace_seconds. Every
// child is reaped before it returns. RuntimeError naming each device whose
// target raised, whose child crashed ("killed by SIGSEGV") or timed out.
void pcall(const PcallArgs& args);
extern double pcall_kill_grace_seconds;

}  // namespace korvo::async

/*
 * Drives coroutines on an asio context, one handler at a time, until a chosen one completes, with
 * signal dispatch fitted in between. A run spawns its coroutine, marks both the object and the
 * thread as running, then alternates run_one with a check that the current signal descriptor is
 * watched. The watch's handler dispatches from inside run_one, so whatever a signal's action
 * throws passes straight to the caller of the run.
 */
#include "platform/async/async.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"

namespace korvo::async {
namespace {

log::Logger& logger() { return log::get_logger("korvo.async"); }

thread_local EventLoop* t_running = nullptr;

std::shared_ptr<EventLoop>& current() {
  static auto* loop = new std::shared_ptr<EventLoop>;
  return *loop;
}

}  // namespace

// The loop's own duplicate of the self-pipe's read end, so that closing the
// loop never closes the descriptor other dispatch points poll.
// It is parent-only: a forked child must not read the parent's signals.
struct EventLoop::Watch {
  Watch(int source, asio::io_context& context, int own)
      : source_fd(source), descriptor(context, own) {
    process::register_parent_fd(own);
  }
  // Runs before the members are destroyed, so the number is unregistered while the descriptor is
  // still open and cannot yet belong to another file.
  ~Watch() { process::unregister_parent_fd(descriptor.native_handle()); }
  int source_fd;
  asio::posix::stream_descriptor descriptor;
};

EventLoop::EventLoop() : context_(std::make_unique<asio::io_context>(1)) {
  logger().debug("Using asio io_context event loop");
}

EventLoop::~EventLoop() {
  if (!running_) close();
}

asio::io_context& EventLoop::context() {
  if (!context_) throw RuntimeError("Event loop is closed");
  return *context_;
}

void EventLoop::close() {
  if (running_) throw RuntimeError("Cannot close a running event loop");
  if (!context_) return;
  // The watch's descriptor is registered with the context and must go before it.
  watch_.reset();
  // Destroying the context destroys the handlers that hold suspended
  // coroutines, and with them their frames; none is resumed.
  context_.reset();
}

void EventLoop::watch_signals() {
  const int fd = process::signals::fd();
  if (watch_ && watch_->source_fd == fd) return;
  watch_.reset();
  if (fd < 0) return;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) raise_os_error(errno);
  watch_ = std::make_unique<Watch>(fd, *context_, own);
  arm();
}

void EventLoop::arm() {
  Watch* w = watch_.get();
  w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, w](const asio::error_code& ec) {
                             // Resetting the watch cancels its wait, but a wait that had already
                             // completed arrives without an error; comparing the pointer, without
                             // following it, catches that one.
                             if (ec || watch_.get() != w) return;
                             // Watch again first: an action that throws
                             // leaves the run, and the next run must still
                             // see the signals that follow.
                             arm();
                             process::signals::dispatch();
                           });
}

void EventLoop::run_until_complete(asio::awaitable<void> main) {
  if (!context_) throw RuntimeError("Event loop is closed");
  if (running_) throw RuntimeError("This event loop is already running");
  if (t_running) throw RuntimeError("Cannot run the event loop while another loop is running");

  struct Completion {
    bool done = false;
    std::exception_ptr error;
  };
  // Shared with the handler because a signal's action can end this call while the coroutine is
  // pending; the handler then writes here during a later run.
  auto completion = std::make_shared<Completion>();
  asio::co_spawn(*context_, std::move(main), [completion](std::exception_ptr e) {
    completion->done = true;
    completion->error = e;
  });

  running_ = true;
  t_running = this;
  struct Reset {
    EventLoop* loop;
    ~Reset() {
      loop->running_ = false;
      t_running = nullptr;
    }
  } reset{this};

  watch_signals();
  while (!completion->done) {
    // A context that ran out of work stays stopped, and run_one would return 0 at once, as on a
    // second run after the first drained it.
    if (context_->stopped()) context_->restart();
    const std::size_t ran = context_->run_one();
    // The handler just run may have opened the signal pipe; the next run_one could block without
    // noticing it.
    watch_signals();
    // An armed signal wait counts as work, so zero means that none is armed and nothing is left to
    // wake the coroutine.
    if (ran == 0 && !completion->done)
      throw RuntimeError("Event loop ran out of work before the coroutine completed");
  }
  if (completion->error) std::rethrow_exception(completion->error);
}

std::shared_ptr<EventLoop> get_running_loop() {
  if (!t_running) throw RuntimeError("no running event loop");
  return t_running->shared_from_this();
}

std::shared_ptr<EventLoop> new_event_loop() { return std::make_shared<EventLoop>(); }

void set_event_loop(std::shared_ptr<EventLoop> loop) { current() = std::move(loop); }

std::shared_ptr<EventLoop> get_event_loop() { return current(); }

void reset_policy() { current().reset(); }

asio::awaitable<void> gather(std::vector<asio::awaitable<void>> coroutines) {
  auto executor = co_await asio::this_coro::executor;
  struct State {
    std::size_t left;
    std::exception_ptr first;
    // Used as an event: it expires at the end of time, so in practice the last coroutine's cancel
    // ends the wait.
    asio::steady_timer done;
  };
  auto state = std::make_shared<State>(
      State{coroutines.size(), nullptr,
            asio::steady_timer(executor, std::chrono::steady_clock::time_point::max())});
  for (auto& coroutine : coroutines) {
    asio::co_spawn(executor, std::move(coroutine), [state](std::exception_ptr e) {
      if (e && !state->first) state->first = e;
      if (--state->left == 0) state->done.cancel();
    });
  }
  // An empty list has no completion to cancel the timer, and a cancel made before the wait begins
  // would wake nobody.
  if (state->left > 0) {
    // The cancel arrives as an error code; redirected here, it does not throw.
    asio::error_code ec;
    co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state->first) std::rethrow_exception(state->first);
}

asio::awaitable<void> sleep(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvo::async

/*
 * Exercises the loop through real runs, with short sleeps setting the order of events. The checks
 * cover which loop counts as running or current, how gather orders and reports failures, and what
 * becomes of a coroutine when a signal's action throws out of the run.
 */
#include "platform/async/async.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "platform/errors/errors.h"
#include "platform/process/signals.h"

namespace korvo::async {
namespace {

TEST(EventLoopTest, RunningLoopOnlyWhileItRuns) {
  EXPECT_THROW(get_running_loop(), RuntimeError);
  auto loop = new_event_loop();
  std::shared_ptr<EventLoop> seen;
  // The lambda is a temporary that lives until this full expression ends, so its captures stay
  // valid for the whole run.
  loop->run_until_complete([&]() -> asio::awaitable<void> {
    seen = get_running_loop();
    EXPECT_THROW(loop->close(), RuntimeError);
    EXPECT_THROW(loop->run_until_complete([]() -> asio::awaitable<void> { co_return; }()),
                 RuntimeError);
    co_return;
  }());
  EXPECT_EQ(seen, loop);
  EXPECT_THROW(get_running_loop(), RuntimeError);

  set_event_loop(loop);
  EXPECT_EQ(get_event_loop(), loop);
  reset_policy();
  EXPECT_EQ(get_event_loop(), nullptr);

  loop->close();
  loop->close();
  EXPECT_TRUE(loop->is_closed());
  EXPECT_THROW(loop->run_until_complete([]() -> asio::awaitable<void> { co_return; }()),
               RuntimeError);
}

TEST(EventLoopTest, GatherRunsAllAndRaisesTheFirstFailure) {
  auto loop = new_event_loop();
  std::vector<int> order;
  auto step = [&](int id, double wait, bool fail) -> asio::awaitable<void> {
    co_await sleep(wait);
    order.push_back(id);
    if (fail) throw ValueError("failed " + std::to_string(id));
  };
  std::vector<asio::awaitable<void>> all;
  // The waits finish as 2 (0 s), 3 (10 ms), 1 (30 ms). Both 2 and 3 fail, and only the earlier
  // failure is raised.
  all.push_back(step(1, 0.03, false));
  all.push_back(step(2, 0.0, true));
  all.push_back(step(3, 0.01, true));
  try {
    loop->run_until_complete(gather(std::move(all)));
    ADD_FAILURE() << "no failure raised";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "failed 2");
  }
  // Every coroutine ran to its end, concurrently (the shortest wait first).
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  // With no coroutines the count starts at zero and gather must skip its wait, or this run would
  // not return.
  loop->run_until_complete(gather({}));
}

// Destroying a frame without resuming it runs its locals' destructors only.
struct Tracker {
  int* destroyed;
  ~Tracker() { ++*destroyed; }
};

TEST(EventLoopTest, SignalActionLeavesRunWithCoroutinePendingThenCloseDestroysIt) {
  struct Interrupted {};
  auto loop = new_event_loop();  // before the pipe exists: the run must pick it up
  int resumed = 0;
  int destroyed = 0;
  // Kept in a named variable because the coroutine is still using the lambda's captures in the
  // second run.
  auto body = [&]() -> asio::awaitable<void> {
    Tracker tracker{&destroyed};
    process::signals::install(SIGUSR2, [](int) { throw Interrupted{}; });
    ::kill(::getpid(), SIGUSR2);
    co_await sleep(0.05);
    ++resumed;
    co_await sleep(10);  // left pending when the loop closes
    ++resumed;
  };
  EXPECT_THROW(loop->run_until_complete(body()), Interrupted);
  EXPECT_EQ(resumed, 0);
  // The next run resumes the interrupted coroutine.
  loop->run_until_complete(sleep(0.3));
  // The 0.3 s run outlasts the 0.05 s sleep but not the 10 s one, so exactly one increment has
  // happened.
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(destroyed, 0);
  loop->close();
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(destroyed, 1);
  process::signals::restore(SIGUSR2);
}

}  // namespace
}  // namespace korvo::async

/*
 * Exercises the bring-up signal rules, the debug console, the exit hook and the platform's signal
 * dispatch, with fakes in place of real workers. The fakes go into the process-wide registry as
 * raw pointers; the fixture empties that registry before each of its tests and puts the old
 * content back afterwards. Warnings and debugger entries are diverted into the fixture, so a rule
 * is judged by what it raised, how often it warned and which workers it asked. The rule table
 * calls the handler directly, while other tests send a real signal into a running event loop or
 * let child processes die from a fault.
 */
#include "bringup/signals/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <sstream>

#include "platform/async/async.h"
#include "platform/clean/utils/bringup.h"
#include "platform/debugger/debugger.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "platform/warnings/warnings.h"

namespace korvo::bringup::signals {
namespace {

using clean::utils::bringup_globals;
using clean::utils::BringupInstance;

// A registered worker that records how the handler looked at it.
struct FakeWorker : BringupInstance {
  FakeWorker(bool live, bool shutting) : live(live), shutting(shutting) {}
  // A false result makes the walk treat the entry like an empty slot, before it asks about
  // shutting down: the false-entry cases expect zero reads.
  bool truthy() const override { return live; }
  bool is_shutting_down() const override {
    ++reads;
    return shutting;
  }
  void tear_down_topology(bool) override {}
  bool live;
  bool shutting;
  // Mutable because the const query above counts its own calls. The count shows where the walk
  // stopped, which the raised signal alone cannot tell.
  mutable int reads = 0;
};

// Swaps in a registry and fakes for the warnings and the debugger.
class SignalRulesTest : public ::testing::Test {
 protected:
  // Copies the registry before clearing it, and keeps the previous handlers that the two setters
  // return, since TearDown needs all three.
  void SetUp() override {
    saved_ = bringup_globals().bringup_instances;
    bringup_globals().bringup_instances.clear();
    previous_warn_ =
        warnings::set_handler([this](const std::string& text, const std::string& category) {
          warnings_.push_back(text);
          // Checked inside the callback because the category is not stored; a wrong one fails
          // whichever test caused the warning.
          EXPECT_EQ(category, warnings::DEFAULT_CATEGORY);
        });
    previous_hook_ = debugger::set_hook([this](const std::string&) { ++debugger_entries_; });
  }
  // The installed handlers capture this fixture and would dangle once it is destroyed, so the
  // previous ones must go back in here. Restoring the registry also drops the pointers to workers
  // that lived on a test's stack.
  void TearDown() override {
    bringup_globals().bringup_instances = saved_;
    warnings::set_handler(previous_warn_);
    debugger::set_hook(previous_hook_);
  }

  // The signum of the SignalError raised, or none.
  std::optional<int> handle(int signum) {
    // Only SignalError is caught: another exception escapes and fails the test instead of passing
    // for "nothing raised".
    try {
      _signal_handler(signum, nullptr);
    } catch (const SignalError& e) {
      return e.signum;
    }
    return std::nullopt;
  }

  std::vector<std::string> warnings_;
  int debugger_entries_ = 0;

 private:
  // Pointers, not owners: the copy remembers which workers were registered but does not keep them
  // alive.
  std::vector<BringupInstance*> saved_;
  warnings::Handler previous_warn_;
  debugger::Hook previous_hook_;
};

// Runs each row against its own registry. For example, SIGTERM with {true, true} and {true, false}
// asks the first worker once and warns, then asks the second once and raises, which gives SIGTERM,
// 1 warning, no debugger entry and reads {1, 1}.
TEST_F(SignalRulesTest, PerSignalRules) {
  // Each worker is {live, shutting down}; `reads` expects how often the
  // handler asked each one whether it is shutting down.
  struct Case {
    const char* name;
    std::vector<std::pair<bool, bool>> workers;
    int signum;
    // Empty when the signal must have no effect beyond warnings or debugger entries.
    std::optional<int> raised;
    int warnings;
    int debugger;
    // Needs one entry per worker, in registry order, because the check at the end of the loop
    // indexes it by worker.
    std::vector<int> reads;
  };
  const Case cases[] = {
      {"one live worker", {{true, false}}, SIGTERM, SIGTERM, 0, 0, {1}},
      {"first shutting down", {{true, true}, {true, false}}, SIGTERM, SIGTERM, 1, 0, {1, 1}},
      {"first live stops the walk", {{true, false}, {true, false}}, SIGTERM, SIGTERM, 0, 0, {1, 0}},
      {"all shutting down", {{true, true}, {true, true}}, SIGINT, std::nullopt, 2, 0, {1, 1}},
      {"SIGUSR2 ignores shutting down", {{true, true}}, SIGUSR2, SIGUSR2, 0, 0, {0}},
      {"SIGQUIT debugs each live worker",
       {{true, false}, {true, true}},
       SIGQUIT,
       std::nullopt,
       0,
       2,
       {0, 0}},
      {"false entry passed over", {{false, false}, {true, false}}, SIGHUP, SIGHUP, 0, 0, {0, 1}},
      {"only false entries", {{false, false}}, SIGTERM, std::nullopt, 0, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owns the workers of one row only. The previous row's workers are already destroyed here
    // while the registry still points at them, so it is cleared before anything walks it.
    std::vector<std::unique_ptr<FakeWorker>> workers;
    bringup_globals().bringup_instances.clear();
    for (auto [live, shutting] : c.workers) {
      workers.push_back(std::make_unique<FakeWorker>(live, shutting));
      // The registry gets the heap address, which stays valid when the owning vector grows and
      // moves its unique_ptrs.
      bringup_globals().bringup_instances.push_back(workers.back().get());
    }
    // SetUp ran once for the whole table, so the counters have to be reset for each row.
    warnings_.clear();
    debugger_entries_ = 0;
    EXPECT_EQ(handle(c.signum), c.raised);
    EXPECT_EQ(static_cast<int>(warnings_.size()), c.warnings);
    // The text carries the signal's number, not its name: SIGINT gives "Ignoring received 2 signal
    // -- shutting down already".
    for (const auto& text : warnings_)
      EXPECT_EQ(text, "Ignoring received " + std::to_string(c.signum) +
                          " signal -- shutting down already");
    EXPECT_EQ(debugger_entries_, c.debugger);
    for (std::size_t i = 0; i < workers.size(); ++i) EXPECT_EQ(workers[i]->reads, c.reads[i]) << i;
  }
}

// Tries each signal on a registry without entries and then on one holding a single null, which
// must be skipped without being dereferenced. SIGQUIT is among them, so the debugger count of 0
// shows that it is entered per live worker and not per signal.
TEST_F(SignalRulesTest, EmptyRegistryAndEmptySlotsSwallowEverySignal) {
  for (int signum :
       {SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, SIGBUS, SIGSYS, SIGTRAP}) {
    EXPECT_EQ(handle(signum), std::nullopt) << signum;
    bringup_globals().bringup_instances.push_back(nullptr);
    EXPECT_EQ(handle(signum), std::nullopt) << signum;
    bringup_globals().bringup_instances.clear();
  }
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(debugger_entries_, 0);
}

// Covers the whole path: the signal arrives while the coroutine runs, the loop acts on it at a
// dispatch point, and the SignalError leaves through run_until_complete.
TEST_F(SignalRulesTest, RealSignalRaisesInsideTheLoopRun) {
  FakeWorker worker(true, false);
  bringup_globals().bringup_instances.push_back(&worker);
  // Has to precede the kill, since the default action of SIGTERM would end the test process.
  install_signal_handlers();
  auto loop = async::new_event_loop();
  bool resumed = false;
  auto body = [&]() -> asio::awaitable<void> {
    ::kill(::getpid(), SIGTERM);
    co_await async::sleep(10);  // bounded: the signal ends the run long before
    resumed = true;
  };
  try {
    loop->run_until_complete(body());
    ADD_FAILURE() << "the loop run ended without the signal";
  } catch (const SignalError& e) {
    EXPECT_EQ(e.signum, SIGTERM);
    EXPECT_EQ(std::string(e.what()), "SIGNAL RECEIVED: SIGTERM");
    // An ASSERT because the next line dereferences the pointer. A dispatched signal must bring its
    // stack, unlike the direct calls that pass null.
    ASSERT_TRUE(e.frame);
    EXPECT_FALSE(e.frame->empty());
  }
  // Still false, so the sleep was abandoned and the coroutine never went past it.
  EXPECT_FALSE(resumed);
  loop->close();
  for (int signum : process::signals::installed()) process::signals::restore(signum);
}

// 100 has no name in the table and falls back to its decimal text. 11 shows that the table also
// names a signal that install_signal_handlers does not route.
TEST(SignalErrorTest, NamesFromOurTable) {
  struct Case {
    int signum;
    const char* name;
  };
  for (const auto& c : {Case{100, "100"}, Case{11, "SIGSEGV"}, Case{1, "SIGHUP"}}) {
    const SignalError e(c.signum, nullptr);
    EXPECT_EQ(e.signum, c.signum);
    EXPECT_EQ(e.signame, c.name);
    EXPECT_EQ(e._get_signame(), c.name);
    EXPECT_EQ(std::string(e.what()), std::string("SIGNAL RECEIVED: ") + c.name);
    EXPECT_EQ(e.frame, nullptr);
  }
}

// The text follows the name, wherever the error is shown from.
TEST(SignalErrorTest, TextFollowsAChangedName) {
  SignalError e(SIGTERM, nullptr);
  e.signame = "SIGRENAMED";
  EXPECT_EQ(std::string(e.what()), "SIGNAL RECEIVED: SIGRENAMED");
  // make_exception_ptr copies the error, so this also checks that a copy takes the changed name
  // along.
  EXPECT_EQ(format_exception_only(std::make_exception_ptr(e)),
            "SignalError: SIGNAL RECEIVED: SIGRENAMED");
}

// A fault the kernel raises must end the process by that signal even though
// a handler is installed for it; queuing it would repeat the fault forever.
TEST(KernelFaultTest, EndsTheProcessByTheSignal) {
  struct Case {
    const char* name;
    int signum;
    // Provokes the fault itself instead of calling raise, because a signal that is merely sent
    // goes to the handler and would not test this rule.
    void (*fault)();
  };
  static const Case cases[] = {
    {"SIGBUS", SIGBUS,
     [] {
       // A writable array, since mkstemp puts the chosen name over the XXXXXX.
       char path[] = "/tmp/korvo_fault.XXXXXX";
       const int fd = ::mkstemp(path);
       ::unlink(path);
       // A mapping past the end of an empty file: touching it is SIGBUS.
       auto* p = static_cast<volatile char*>(
           ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
       // The volatile pointer keeps the compiler from dropping this store, whose value is never
       // read.
       p[0] = 1;
     }},
#if defined(__x86_64__) || defined(__i386__)
    {"SIGTRAP", SIGTRAP, [] { __asm__ volatile("int3"); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs a process of its own, as the expected result is its death; installing the handlers
    // inside it leaves the parent's signal actions alone.
    process::Process child([&c] {
      install_signal_handlers();
      c.fault();
      // Reached only when the fault did not end the child; the exit code 0 then fails the
      // comparison with -signum.
      throw SystemExit(0);
    });
    child.start();
    // The wait is bounded so that a child stuck on its fault is killed and reported, and the
    // remaining cases still run.
    if (!child.join(30)) {
      child.kill();
      child.join(5);
      ADD_FAILURE() << "the faulting child did not end";
      continue;
    }
    // Death by a signal shows as the negated number: SIGTRAP, 5, gives -5.
    EXPECT_EQ(child.exitcode(), -c.signum);
  }
}

// A worker for the console and the exit hook: a lab map, a teardown counter.
struct TearingWorker : BringupInstance {
  explicit TearingWorker(bool shutting = false, bool fails = false)
      : shutting(shutting), fails(fails) {}
  bool is_shutting_down() const override { return shutting; }
  void tear_down_topology(bool) override {
    ++teardowns;
    // Set before the throw, so a worker whose teardown failed also counts as shutting down, and a
    // later walk skips it.
    shutting = true;
    if (fails) throw RuntimeError("teardown broke");
  }
  Value console_view() const override {
    // The password sits below the device name so that the console test can require R1 in the
    // output and its secret value absent from it.
    return Value::dict({{"devices", Value::dict({{"R1", Value::dict({{"password", "s3cret"}})}})}});
  }
  bool shutting;
  bool fails;
  int teardowns = 0;
};

TEST_F(SignalRulesTest, ConsoleAnswersCommandsFromItsInput) {
  TearingWorker worker;
  // The null takes slot 0, and names follow the slot: the worker is listed as worker1, and worker0
  // must not appear.
  bringup_globals().bringup_instances = {nullptr, &worker};
  const std::string stack = " 0# inner\n 1# middle\n 2# outer\n";
  std::istringstream input("names\nshow worker1\nshow _frame\nbogus\nwhere\ncontinue\nnames\n");
  std::ostringstream out;
  run_console(stack, &input, out);
  const std::string text = out.str();
  // rfind with position 0 can match only at the start, which makes this a prefix check: the banner
  // and the reversed stack come before all other output.
  EXPECT_EQ(
      text.rfind("Signal recieved : entering korvo shell.\nTraceback:\n 2# outer\n 1# middle\n"
                 " 0# inner\n",
                 0),
      0u)
      << text;
  EXPECT_NE(text.find("_frame\nworker1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("worker0"), std::string::npos) << text;
  EXPECT_NE(text.find("R1"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("Commands: where, names, show NAME, continue"), std::string::npos);
  // Nothing after "continue" was read.
  std::string rest;
  std::getline(input, rest);
  EXPECT_EQ(rest, "names");

  // Without a terminal: the banner only; end of input ends the console too.
  std::ostringstream banner_only;
  run_console(stack, nullptr, banner_only);
  // "(korvo)" appears once the console starts reading commands, so a null input must not show it,
  // while the empty stream below must.
  EXPECT_EQ(banner_only.str().find("(korvo)"), std::string::npos);
  std::istringstream empty;
  std::ostringstream ended;
  run_console(stack, &empty, ended);
  EXPECT_NE(ended.str().find("(korvo)"), std::string::npos);
}

// The first walk passes over done and the null, tears down first, and ends when failing throws, so
// after keeps its count of 0.
TEST_F(SignalRulesTest, ExitHookTearsDownLiveWorkersOnceAndStopsAtAFailure) {
  TearingWorker done(/*shutting=*/true), first, failing(false, /*fails=*/true), after;
  bringup_globals().bringup_instances = {&done, nullptr, &first, &failing, &after};
  EXPECT_THROW(_exit_handler(), RuntimeError);
  EXPECT_EQ(done.teardowns, 0);
  EXPECT_EQ(first.teardowns, 1);
  EXPECT_EQ(failing.teardowns, 1);
  EXPECT_EQ(after.teardowns, 0);

  // Registered twice through the exit hooks: the second run passes over every
  // worker the first one tore down; the failure is logged, later hooks run.
  failing.fails = false;
  // Makes this worker live again. Without it the next walk would skip the worker, and its count
  // would stay at 1 instead of reaching 2.
  failing.shutting = false;
  int later = 0;
  // Registered ahead of the exit handlers and therefore run after them, because hooks run in
  // reverse order of registration.
  process::at_exit([&later] { ++later; });
  _install_exit_handler();
  _install_exit_handler();
  process::run_exit_hooks();
  process::run_exit_hooks();  // nothing left to run
  EXPECT_EQ(first.teardowns, 1);
  EXPECT_EQ(failing.teardowns, 2);
  EXPECT_EQ(after.teardowns, 1);
  // One, although the hooks were run twice: the first run uses them up.
  EXPECT_EQ(later, 1);
}

// The last registered hook runs first: 3 is recorded, the middle hook throws, and 1 is still
// recorded, giving {3, 1}.
TEST(ExitHooksTest, FailingHookIsLoggedAndLaterOnesRun) {
  std::vector<int> order;
  process::at_exit([&order] { order.push_back(1); });
  process::at_exit([] { throw ValueError("hook broke"); });
  process::at_exit([&order] { order.push_back(3); });
  // Must exist before the hooks run, because the failure shows up only in the log and not as an
  // exception here.
  log::CaptureLogs logs(log::DEBUG);
  process::run_exit_hooks();
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
  EXPECT_NE(logs.text().find("ValueError: hook broke"), std::string::npos) << logs.text();
}

// Both signals wait until dispatch and are handed over one by one, not merged. The intercept takes
// the first by returning true; the second gets false and goes on to its action, hence 2 seen and 1
// action.
TEST(DispatchTest, InterceptTakesSignalsWithoutTheirAction) {
  int actions = 0;
  process::signals::install(SIGUSR2, [&actions](int) { ++actions; });
  ::raise(SIGUSR2);
  ::raise(SIGUSR2);
  int seen = 0;
  // The comparison uses the old value of seen, so it holds for the first SIGUSR2 only, while the
  // count still rises for both.
  process::signals::dispatch([&seen](int signum) { return signum == SIGUSR2 && seen++ == 0; });
  process::signals::restore(SIGUSR2);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(actions, 1);
}

}  // namespace
}  // namespace korvo::bringup::signals

/*
 * Drives BringUp managers against real worker processes and checks what a caller sees of calls,
 * errors, teardowns, signals and forced ends. FakeOrchestrator is the worker's side: the fixture
 * registers it under a dotted name, and the method name or the "debug" argument selects how it
 * behaves, from echoing to hanging. What happened in the worker comes back as a reply, as an
 * exception, as a marker file or as a captured log record. Several tests build the manager in an
 * inner scope, so that its destructor has run before they look for leftover children or log lines.
 */
#include "platform/bringup/manager/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/bringup/exceptions/exceptions.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "platform/utils/argv.h"

namespace korvo::bringup::manager {
namespace {

// Where the device of a deaf launch marks that it was told to end.
std::string g_told_file;

// Behaves by the method name it is called with.
class FakeOrchestrator : public Orchestrator {
 public:
  explicit FakeOrchestrator(Value kwargs) : kwargs_(std::move(kwargs)) {}
  Value call(const std::string& method, const Value& args) override {
    if (method == "kwargs") return kwargs_;
    if (method == "echo") return args;
    // The first argument is the size, so a small request can ask for a reply of a chosen length.
    if (method == "bytes") return Value::bytes(std::string(args.at(0).as_int(), 'x'));
    if (method == "argv") {
      Value out = Value::list();
      for (const auto& a : utils::argv::sys_argv()) out.append(Value(a));
      return out;
    }
    // The count lives in the worker's copy of this object, so a test can read it only by calling
    // "help_updates".
    if (method == "update_help") {
      ++help_updates_;
      return {};
    }
    if (method == "help_updates") return help_updates_;
    if (method == "fail") throw KeyError("missing thing");
    if (method == "launch_topology") {
      // A launch that takes no notice of a forwarded Ctrl-C.
      if (kwargs_.get("debug") == Value("deaf")) {
        // These names differ on purpose from the A1 of "lab_map": the launch never answers, so a
        // log line naming A7 and A8 can only have them from this report.
        report_launched_devices(Value::dict(
            {{"devices", Value::dict({{"A7", Value::dict()}, {"A8", Value::dict()}})}}));
        // The device is forked before SIGINT is ignored, because a child inherits the dispositions
        // its parent has at the fork.
        start_device();
        ::signal(SIGINT, SIG_IGN);
        // pause() returns after a handled signal, so the loop is what keeps this launch from ever
        // answering.
        for (;;) ::pause();
      }
      return {};
    }
    if (method == "lab_map")
      return Value::dict({{"devices", Value::dict({{"A1", Value::dict()}})}});
    if (method == "output_clean_config") return Value::dict();
    // Maps the one device of "lab_map", A1, to the logical name R1, which the tests look up in
    // both directions.
    if (method == "dev_name_xref") return Value::dict({{"A1", "R1"}});
    if (method == "tear_down_topology") {
      // A teardown that takes its time and goes on whatever comes, as a
      // worker that is shutting down does; at its end it may fail.
      if (const Value debug = kwargs_.get("debug");
          debug == Value("slow") || debug == Value("slow, failing")) {
        const pid_t device = start_device();
        ::signal(SIGINT, SIG_IGN);
        // Long enough for two presses 400 ms apart to fall inside the teardown, at about 400 and
        // 800 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // start_device() gives 0 when no file was named, and kill(0, ...) would signal the
        // worker's whole group, so the check on the pid has to come first. Waiting for the device
        // means its marker file exists before the teardown goes on.
        if (device > 0 && ::kill(device, SIGTERM) == 0) ::waitpid(device, nullptr, 0);
        // Thrown before the shutdown request, so a failing teardown never asks the worker to stop
        // serving.
        if (debug == Value("slow, failing")) throw RuntimeError("the teardown failed");
        request_bringup_worker_server_shutdown();
        return {};
      }
      // A teardown that never ends, with a device of its own in the group.
      if (kwargs_.get("debug") == Value("hang")) {
        // The child's pid is not kept and nothing here waits for it, so the test depends on the
        // whole group being killed.
        if (::fork() == 0)
          for (;;) ::pause();
        for (;;) ::pause();
      }
      request_bringup_worker_server_shutdown();
      return {};
    }
    // SIGKILL cannot be caught, so the worker ends in the middle of the call without a reply or an
    // error of its own.
    if (method == "die") ::kill(::getpid(), SIGKILL);
    // The reply after the two requests shows that a request lets the current call finish instead
    // of ending the worker on the spot.
    if (method == "shutdown_twice") {
      request_bringup_worker_server_shutdown();
      request_bringup_worker_server_shutdown();
      return "bye";
    }
    throw AttributeError(method);
  }

 private:
  // A device of the topology, in the worker's group, which marks that it was
  // told to end (when the test gave a file for it).
  pid_t start_device() const {
    // Without a "told_file" no process is forked and the result is 0. Otherwise the worker gets
    // fork()'s result, and the child never returns from here.
    const Value told = kwargs_.get("told_file");
    if (!told.is_str()) return 0;
    if (const pid_t pid = ::fork(); pid != 0) return pid;
    // signal() takes a plain function pointer, so the handler can capture nothing and reads the
    // path from a global, which must be set before the handler is installed. The mark is the
    // file's existence; its content stays empty. _exit() ends the child without running the exit
    // handlers it copied from the worker.
    g_told_file = told.as_str();
    ::signal(SIGTERM, [](int) {
      ::close(::open(g_told_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ::_exit(0);
    });
    for (;;) ::pause();
  }

  // Both the answer to "kwargs" and the switch for the special behaviours, through its "debug" and
  // "told_file" entries.
  Value kwargs_;
  int help_updates_ = 0;
};

// Gives each test a known command line and two registered classes, one that works and one whose
// construction fails. Registration has to precede the first BringUp of a test, since the manager
// names its class only by the dotted text.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_argv_ = utils::argv::sys_argv();
    // A bare program name, so that no option is found unless a test sets one.
    utils::argv::sys_argv() = {"tool"};
    register_orchestrator(
        "tests_manager.Fake",
        {[](const Value& kwargs) { return std::make_unique<FakeOrchestrator>(kwargs); },
         [](const Value& kwargs) {
           // This second function also gets the keyword arguments and refuses by throwing. "debug"
           // may be absent or not text, so its type is checked before it is read as a string.
           if (kwargs.get("debug").is_str() && kwargs.get("debug").as_str() == "deny")
             throw ValueError("not allowed");
         }});
    // The factory itself throws, which stands for a class that is found but cannot be constructed.
    register_orchestrator(
        "tests_manager.Broken",
        {[](const Value&) -> std::unique_ptr<Orchestrator> { throw ValueError("bad option"); },
         {}});
  }
  void TearDown() override { utils::argv::sys_argv() = saved_argv_; }

  // No child of ours is left, reaped or not.
  static void expect_no_children() {
    // With WNOHANG, waitpid() gives 0 for a child still running and a pid for one that ended
    // unreaped. Only -1 with ECHILD means there is no child at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

 private:
  std::vector<std::string> saved_argv_;
};

// The manager hands each of its keyword arguments under the name the one
// keyword table gives it, and a worker reading the same table takes each
// back into its own member, or passes it on.
TEST_F(ManagerTest, EveryKeywordArgumentReachesTheWorkerByTheTablesName) {
  BringUpArgs args{.orchestrator = "tests_manager.Fake"};
  std::size_t handed = 0;
  // Rows without a "handed" member are not the manager's to send. Each value is derived from its
  // row's name, such as "v_debug" for "debug", so two arguments that changed places would show.
  for (const WorkerKeyword& row : WORKER_KEYWORDS)
    if (row.handed) args.*row.handed = Value(std::string("v_") + row.name), ++handed;
  // Pins the size of the table's handed part: a new handed keyword needs this number raised.
  EXPECT_EQ(handed, 7u);
  BringUp manager(args);
  const Value kwargs = manager.call("kwargs");
  const WorkerKeywords taken = WorkerKeywords::from_value(kwargs);
  for (const WorkerKeyword& row : WORKER_KEYWORDS) {
    if (!row.handed) continue;
    SCOPED_TRACE(row.name);
    const Value sent(std::string("v_") + row.name);
    EXPECT_EQ(kwargs.get(row.name), sent);
    // A row with a "taken" member must land there; one without must still be found among the
    // worker's remaining kwargs.
    EXPECT_EQ(row.taken ? taken.*row.taken : taken.kwargs.get(row.name), sent);
  }
  // Equal sizes prove that nothing beyond the table's names was sent.
  EXPECT_EQ(kwargs.size(), handed);
}

TEST_F(ManagerTest, CallsRoundTripAndErrorsKeepTheirType) {
  {
    // The entries of worker_kwargs arrive beside the named arguments, not nested under a key of
    // their own.
    BringUp manager({.interactive = true,
                     .orchestrator = "tests_manager.Fake",
                     .bringup_log_level = "info",
                     .worker_kwargs = Value::dict({{"extra", 1}})});
    EXPECT_GT(manager.worker_pid(), 0);
    EXPECT_NE(manager.worker_pid(), ::getpid());
    const Value kwargs = manager.call("kwargs");
    EXPECT_EQ(kwargs.at("interactive"), Value(true));
    EXPECT_EQ(kwargs.at("bringup_log_level"), Value("info"));
    EXPECT_EQ(kwargs.at("extra"), Value(1));
    // The class name selects what the worker builds and is not passed on to the orchestrator.
    EXPECT_FALSE(kwargs.contains("orchestrator"));
    // An integer key, a float and bytes, so the comparison covers more than text.
    const Value payload = Value::list({Value::dict({{1, 2.5}}), Value::bytes("b")});
    EXPECT_EQ(manager.call("echo", payload), payload);
    try {
      manager.call("fail");
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.type_name(), "KeyError");
      EXPECT_EQ(std::string(e.what()), "missing thing");
      // The worker's traceback travels as the cause, which keeps the message itself equal to the
      // original text.
      EXPECT_NE(exception_message(e.cause()).find("Traceback"), std::string::npos);
    }
    // The worker still serves after an error.
    EXPECT_EQ(manager.call("echo", Value::list({1})), Value::list({1}));
    // Replies many times the socket's buffer come whole; one over the frame
    // limit is the call's error, and the worker goes on serving.
    const std::int64_t big = std::int64_t{8} << 20;
    // 8 << 20 is 8,388,608 bytes. Here only the reply is large, while the echo below makes the
    // request large as well.
    EXPECT_EQ(manager.call("bytes", Value::list({big})).as_bytes().size(),
              static_cast<std::size_t>(big));
    const Value many = Value::list(std::vector<Value>(200'000, Value("device")));
    EXPECT_EQ(manager.call("echo", many), many);
    try {
      // 65 << 20 is 68,157,440 bytes, which must be over the limit, as the 8 MiB reply above must
      // be under it. A change of the limit has to keep both true.
      manager.call("bytes", Value::list({std::int64_t{65} << 20}));
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.type_name(), "ValueError");
      EXPECT_NE(std::string(e.what()).find("the limit is"), std::string::npos) << e.what();
    }
    EXPECT_EQ(manager.call("echo", Value::list({2})), Value::list({2}));
    // Outside a worker the request does nothing.
    request_bringup_worker_server_shutdown();
    EXPECT_FALSE(bringup_worker_server_shutdown_requested());
  }
  expect_no_children();
}

TEST_F(ManagerTest, EnterThenExitOnceAndABoundedTeardown) {
  {
    BringUp manager({.interactive = false, .orchestrator = "tests_manager.Fake"});
    manager.enter();
    // The topology comes from the worker's "lab_map", which holds the single device A1.
    EXPECT_EQ(manager.topology_config.at("devices").size(), 1u);
    EXPECT_EQ(manager.dev_name_xref, Value::dict({{"A1", "R1"}}));
    EXPECT_EQ(manager.names.to_actual("R1"), "A1");
    EXPECT_EQ(manager.names.to_logical("A1"), "R1");
    EXPECT_THROW(manager.enter(), RuntimeError);
    // False means that exit() swallows no exception of the caller.
    EXPECT_FALSE(manager.exit());
    EXPECT_FALSE(manager.exit());  // nothing the second time
  }
  expect_no_children();
  {
    BringUp manager({.interactive = false, .orchestrator = "tests_manager.Fake", .debug = "hang"});
    // Half a second bounds the teardown that never ends, and the test's own duration with it.
    manager.teardown_timeout = 0.5;
    manager.enter();
    // Taken before the exit, because the checks after it need the pid once the worker is gone. It
    // also serves as the id of the worker's process group.
    const pid_t worker = manager.worker_pid();
    EXPECT_THROW(manager.exit(), TimeoutError);
    // The worker's whole group was killed, the worker reaped.
    EXPECT_EQ(::kill(worker, 0), -1);
    // A killed member is gone once the kernel has finished it (bounded wait).
    for (int i = 0; i < 100 && !process::live_group_members(worker).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(process::live_group_members(worker).empty());
  }
  expect_no_children();
}

TEST_F(ManagerTest, SecondCtrlCWhileWaitingKillsTheWorkerAndTellsItsDevices) {
  char folder[] = "/tmp/korvo_manager_test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string told = std::string(folder) + "/told";
  {
    // The call timeout is far above the presses at 300 and 600 ms, so it cannot be what ends the
    // launch.
    BringUp manager({.interactive = false,
                     .orchestrator = "tests_manager.Fake",
                     .debug = "deaf",
                     .worker_kwargs = Value::dict({{"told_file", told}}),
                     .call_timeout = 30});
    const pid_t worker = manager.worker_pid();
    // The signal goes to this process alone, unlike a terminal's Ctrl-C, which reaches the whole
    // foreground group. The worker sees the first press only if the manager forwards it, and
    // ignores it; the second press makes the manager kill it.
    std::thread presser([] {
      for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
      }
    });
    try {
      manager.enter();
      ADD_FAILURE() << "the launch answered";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("killed by SIGKILL"), std::string::npos) << e.what();
    }
    presser.join();
    // The device was told to end, not killed, and had ended by then.
    EXPECT_EQ(::access(told.c_str(), F_OK), 0);
    EXPECT_TRUE(process::live_group_members(worker).empty());
    EXPECT_FALSE(manager.exit());  // the entry failed
  }
  expect_no_children();
  std::filesystem::remove_all(folder);
}

// One signal during the teardown lets it finish and then acts; a second is a
// forced stop that tells the devices to end. A teardown that fails or is cut
// ends with its own error, and leaves no signal to end what comes next.
TEST_F(ManagerTest, SignalsDuringTheTeardown) {
  // With "slow" one press at 400 ms leaves the teardown to end at about 1500 ms, while a second at
  // 800 ms cuts it short.
  const std::pair<int, const char*> cases[] = {{1, "slow"}, {2, "slow"}, {1, "slow, failing"}};
  for (const auto& [presses, debug] : cases) {
    SCOPED_TRACE(std::to_string(presses) + " " + debug);
    char folder[] = "/tmp/korvo_manager_test.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string told = std::string(folder) + "/told";
    // Declared outside the manager's scope, so that lines logged by its destructor are captured as
    // well.
    log::CaptureLogs logs(log::INFO);
    {
      // Built before the manager and so destroyed after it: the route to KeyboardInterrupt stays
      // in place for the manager's whole life.
      const process::signals::Route route({SIGINT}, [](int) { throw KeyboardInterrupt(); });
      BringUp manager({.interactive = false,
                       .orchestrator = "tests_manager.Fake",
                       .debug = debug,
                       .worker_kwargs = Value::dict({{"told_file", told}}),
                       .call_timeout = 30});
      manager.enter();
      // presses is a structured binding, so it is copied into a capture of its own.
      std::thread presser([presses = presses] {
        for (int i = 0; i < presses; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          ::kill(::getpid(), SIGINT);
        }
      });
      // The one case in which the teardown succeeds, so the held signal acts afterwards as the
      // route's KeyboardInterrupt.
      if (presses == 1 && std::string(debug) == "slow") {
        EXPECT_THROW(manager.exit(), KeyboardInterrupt);
      } else {
        try {
          manager.exit();
          ADD_FAILURE() << "the teardown answered";
        } catch (const Exception& e) {  // the worker's error keeps its type name only
          EXPECT_NE(std::string(e.what()).find(presses == 2 ? "(killed by SIGKILL on a second SIGINT)"
                                                            : "the teardown failed"),
                    std::string::npos)
              << e.what();
        }
        // The teardown ended with its error: no signal is left to stop
        // whatever comes next.
        EXPECT_EQ(process::signals::drain(), std::vector<int>{});
        // The device was told to end in both remaining cases: by the failing teardown itself, or
        // by the forced stop.
        EXPECT_EQ(::access(told.c_str(), F_OK), 0);
      }
      presser.join();
    }
    // Only the forced stop may log this line. A teardown that ran and failed reports its error
    // through exit() and leaves the count at 0.
    std::size_t left_behind = 0;
    for (const auto& r : logs.records())
      if (r.level == log::ERROR && r.message.find("may be left behind") != std::string::npos) {
        ++left_behind;
        EXPECT_NE(r.message.find("ended during its teardown"), std::string::npos) << r.message;
      }
    EXPECT_EQ(left_behind, presses == 2 ? 1u : 0u);
    expect_no_children();
    std::filesystem::remove_all(folder);
  }
}

// A worker that ends before its teardown leaves its topology to nobody: one
// ERROR line says which orchestrator's devices may be left.
TEST_F(ManagerTest, ForcedEndsSayWhatMayBeLeft) {
  enum class End {
    second_ctrl_c,
    killed_after_launch,
    teardown_timeout,
    died_before_launch,
    clean
  };
  struct Case {
    const char* name;
    End end;
    Value debug;
    const char* devices;  // nullptr: no line
  };
  // The launch cut by Ctrl-C never returned, so its devices are those it reported, A7 and A8.
  // After a finished launch the line names A1 from "lab_map".
  const Case cases[] = {
      {"second Ctrl-C during the launch", End::second_ctrl_c, "deaf", "devices: A7, A8"},
      {"killed after the launch", End::killed_after_launch, {}, "devices: A1"},
      {"teardown past its time", End::teardown_timeout, "hang", "devices: A1"},
      {"died before any launch", End::died_before_launch, {}, nullptr},
      {"ordinary teardown", End::clean, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs(log::INFO);
    {
      // No "told_file" is given, so the deaf launch forks no device and its reported names are all
      // there is.
      BringUp manager({.interactive = false,
                       .orchestrator = "tests_manager.Fake",
                       .debug = c.debug,
                       .call_timeout = 30});
      manager.teardown_timeout = 0.5;
      switch (c.end) {
        case End::second_ctrl_c: {
          std::thread presser([] {
            for (int i = 0; i < 2; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              ::kill(::getpid(), SIGINT);
            }
          });
          EXPECT_THROW(manager.enter(), RuntimeError);
          presser.join();
          break;
        }
        case End::killed_after_launch:
          manager.enter();
          ::kill(manager.worker_pid(), SIGKILL);
          // The worker is already dead, so the exit fails on the missing worker instead of running
          // a teardown.
          EXPECT_THROW(manager.exit(), RuntimeError);
          break;
        case End::teardown_timeout:
          manager.enter();
          EXPECT_THROW(manager.exit(), TimeoutError);
          break;
        case End::died_before_launch:
          // enter() was never called, so there is no topology to leave behind and no line is
          // expected.
          EXPECT_THROW(manager.call("die"), RuntimeError);
          break;
        case End::clean:
          manager.enter();
          manager.exit();
          break;
      }
    }
    std::vector<std::string> errors;
    for (const auto& r : logs.records())
      if (r.level == log::ERROR) errors.push_back(r.message);
    if (!c.devices) {
      // The streamed text is evaluated only when the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    // An assertion that stops the test, since the checks below index the first element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("orchestrator tests_manager.Fake may be left behind"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find(c.devices), std::string::npos) << errors[0];
    expect_no_children();
  }
}

TEST_F(ManagerTest, HelpRequestReachesTheWorkerAsItsOwnOption) {
  utils::argv::sys_argv() = {"tool", "--help"};
  BringUp manager({.orchestrator = "tests_manager.Fake"});
  EXPECT_TRUE(manager.help_requested);
  const Value argv = manager.call("argv");
  // The two-dash form given to the tool must arrive with a single dash, as the last argument.
  EXPECT_EQ(argv.at(argv.size() - 1), Value("-help"));
  // The help update has already run once by the time the first calls are served.
  EXPECT_EQ(manager.call("help_updates"), Value(1));
}

TEST_F(ManagerTest, CreationFailuresLeaveNoProcess) {
  struct Case {
    const char* name;
    BringUpArgs args;
    const char* text;
  };
  const Case cases[] = {
      {"plug-in missing", {.orchestrator = "tests_manager_missing.Nope"}, "tests_manager_missing"},
      {"construction error", {.orchestrator = "tests_manager.Broken"}, "bad option"},
      {"authentication refused",
       {.orchestrator = "tests_manager.Fake", .debug = "deny"},
       "not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logged like a failed launch: one ERROR record with the worker's
    // traceback, whatever the caller then shows.
    log::CaptureLogs logs(log::INFO);
    try {
      // The constructor itself must throw, so there is no manager to close and the failure path
      // has to reap the worker.
      BringUp manager(c.args);
      ADD_FAILURE() << "created";
    } catch (const exceptions::FailedToCreateBringupWorker& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Exactly one record, so the failure is not logged a second time on its way to the caller.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::ERROR);
    const std::string message = logs.records()[0].message;
    EXPECT_NE(
        message.find("The bring-up worker " + c.args.orchestrator.str() + " could not be built: "),
        std::string::npos)
        << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_NE(message.find("Traceback (most recent call last)"), std::string::npos) << message;
    expect_no_children();
  }
  // Neither an argument, an option on the bare command line nor a configuration supplies a class
  // here.
  EXPECT_THROW(BringUp({}), ValueError);  // no class named anywhere
}

TEST_F(ManagerTest, ClassFromOptionsOrCleanConfiguration) {
  utils::argv::sys_argv() = {"tool", "-orchestrator", "tests_manager.Fake"};
  // The populator is shared by later managers, so it is cleared again below, before the part that
  // must find its class in the configuration.
  set_manager_parser_populator([](argparse::ArgvQuotingParser& parser) {
    parser.add_argument("-orchestrator", {.help = argparse::SUPPRESS});
  });
  EXPECT_EQ(BringUp({}).orchestrator(), "tests_manager.Fake");
  set_manager_parser_populator({});
  utils::argv::sys_argv() = {"tool"};
  BringUp from_config({.clean_config = Value::dict(
                           {{"bringup", Value::dict({{"tests_manager.Fake",
                                                      Value::dict({{"log_level", "debug"}})}})}})});
  // With no option left, the first key under "bringup" names the class, and the value under that
  // key reaches the worker as "bringup_clean_config".
  EXPECT_EQ(from_config.orchestrator(), "tests_manager.Fake");
  EXPECT_EQ(from_config.call("kwargs").at("bringup_clean_config"),
            Value::dict({{"log_level", "debug"}}));
}

// Needs no worker: it checks the choice of the class and the lookup of the first entry as two
// separate functions over the same table.
TEST(OrchestratorChoiceTest, OptionElseFirstBringupKey) {
  const Value two =
      Value::dict({{"a.First", Value::dict()}, {"b.Second", Value::dict({{"x", 1}})}});
  struct Case {
    const char* name;
    Value option;
    Value config;
    std::optional<std::string> chosen;
    Value entry_config;  // none: no entry
  };
  // The option changes only the choice. In the first row "o.Opt" is chosen, yet the first entry is
  // still a.First with its empty mapping. An empty option text counts as no option, and a
  // configuration or section of the wrong type gives no entry instead of an error.
  const Case cases[] = {
      {"option wins", "o.Opt", Value::dict({{"bringup", two}}), "o.Opt", Value::dict()},
      {"first key, whatever its value", Value(), Value::dict({{"bringup", two}}), "a.First",
       Value::dict()},
      {"empty option text", "", Value::dict({{"bringup", two}}), "a.First", Value::dict()},
      {"no section", Value(), Value::dict(), std::nullopt, Value()},
      {"empty section", Value(), Value::dict({{"bringup", Value::dict()}}), std::nullopt, Value()},
      {"section a list", Value(), Value::dict({{"bringup", Value::list({"a.B"})}}), std::nullopt,
       Value()},
      {"configuration none", Value(), Value(), std::nullopt, Value()},
      {"configuration a list", "o.Opt", Value::list(), "o.Opt", Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_orchestrator(c.option, c.config), c.chosen);
    const auto entry = first_bringup_entry(c.config);
    // Stops the test on a mismatch. An empty mapping is an entry with an empty configuration,
    // while none means no entry.
    ASSERT_EQ(entry.has_value(), !c.entry_config.is_none());
    if (entry) {
      EXPECT_EQ(entry->config, c.entry_config);
    }
  }
  // The value under the first key is the configuration's own object.
  const Value config = Value::dict({{"bringup", two}});
  EXPECT_TRUE(same(first_bringup_entry(config)->config, two.at("a.First")));
}

TEST_F(ManagerTest, ManagerOptionParseErrorForksNothing) {
  set_manager_parser_populator([](argparse::ArgvQuotingParser& parser) {
    parser.add_argument("-bringup_log_level",
                        {.choices = {"debug", "info"}, .help = argparse::SUPPRESS});
  });
  utils::argv::sys_argv() = {"tool", "-bringup_log_level", "verbose"};
  // "verbose" is not among the choices, and the error must come before any worker is started.
  EXPECT_THROW(BringUp({.orchestrator = "tests_manager.Fake"}), argparse::ArgsParseError);
  set_manager_parser_populator({});
  expect_no_children();
}

TEST_F(ManagerTest, WorkerDyingMidCallSaysHow) {
  BringUp manager({.orchestrator = "tests_manager.Fake"});
  try {
    manager.call("die");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("killed by SIGKILL"), std::string::npos) << e.what();
  }
  // Later calls on a dead worker fail at once with an error type callers already handle.
  EXPECT_THROW(manager.call("echo"), RuntimeError);
  // The manager is still in scope, so it is closed by hand before the children are counted.
  manager.close();
  expect_no_children();
}

TEST_F(ManagerTest, TwoShutdownRequestsEndServingOnce) {
  BringUp manager({.orchestrator = "tests_manager.Fake"});
  EXPECT_EQ(manager.call("shutdown_twice"), Value("bye"));
  EXPECT_THROW(manager.call("echo"), RuntimeError);
  manager.close();
  // A repeated close must do nothing, and the destructor follows with yet another end of the same
  // manager.
  manager.close();
  expect_no_children();
}

}  // namespace
}  // namespace korvo::bringup::manager

/*
 * Runs the engine with real forked workers whose behaviour is scripted by device name, and checks
 * results, messages, order and exit codes. The fixture registers a factory that records a Seen in
 * the test's process for each worker built; the engine then forks the worker, whose run drives a
 * ScriptedCleaner in the child and normally sends one result message back. What the child changes
 * in memory is lost to the parent, so the tests learn about a worker only through its message, its
 * exit code and what the factory noted before the fork.
 */
#include "purgo/engine/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <limits>

#include "platform/clean/exceptions/exceptions.h"
#include "platform/process/child_set.h"
#include "platform/process/signals.h"

namespace korvo::purgo::engine {
namespace {

using clean::exceptions::CleanExceptionWithTraceback;
using clean::exceptions::CleanRetryRequest;
using DevicePtr = std::shared_ptr<topology::Device>;

// Behaves by the device's name: pass*, fail, crash (_exit without a word),
// sigkill, hang, interrupt (signals the engine, then hangs), retry (asks for a
// retry on its first attempt).
class ScriptedCleaner : public clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  // Runs in the forked child, so ending the process here ends only the worker. A name that matches
  // no branch, such as pass_1, falls through to the last line and leaves a fragment; so does retry
  // on its second attempt.
  void clean(const clean::bases::CleanArgs& args) override {
    const std::string& name = args.device->name();
    if (name == "fail") throw ValueError("image missing");
    if (name == "crash") ::_exit(3);
    if (name == "sigkill") ::raise(SIGKILL);
    // The parent is the engine's process, as the worker is forked directly from it. The pause that
    // follows keeps this worker running when the signal is dealt with, so there is something to
    // kill.
    if (name == "interrupt") ::kill(::getppid(), SIGUSR1);
    if (name == "hang" || name == "interrupt")
      for (;;) ::pause();
    if (name == "retry" && attempt == 1)
      throw CleanRetryRequest("recovered by power cycle", Value::dict({{"power_cycled", true}}));
    lab_map->add_device(name, Value::dict({{"attempt", attempt}}));
  }
  int attempt = 1;  // set by the worker in its child
};

// cleaner_for puts this same text in its definitions; from_cleandefs looks the class up by it and
// refuses a definition whose class it cannot find.
KORVO_REGISTER_CLEANER("tests_engine.scripted.ScriptedCleaner", ScriptedCleaner);

// Lets a cleaner write its fragments through the collector interface while a LabMapCollector keeps
// them.
class Collector : public clean::bases::FragmentCollector {
 public:
  Value add(const Value& fragment, const Value& source) override { return c.add(fragment, source); }
  Value add_device(const Value& name, const Value& device, const Value& topology,
                   const Value& source) override {
    return c.add_device(name, device, topology, source);
  }
  Value as_dict() const override { return c.as_dict(); }
  bool empty() const override { return !c; }
  lab_map::LabMapCollector c;
};

// What a test sees of a worker, also after the engine has dropped it.
struct Seen {
  std::string device;
  int attempt;
  Value trigger;
  // Whether the workers built before this one had an exit code when it was built; true for the
  // first, which has none before it.
  bool earlier_workers_ended;
  // Not owned. Set by the worker's constructor and cleared by its destructor, so it is null once
  // the engine has dropped the worker.
  class TestWorker* live = nullptr;
  std::optional<int> exitcode;
  // The settings of the definition the device was cleaned with.
  Value settings;
  std::optional<int> current_exitcode() const;
};

// A worker that speaks the engine's protocol the way the tool's worker does.
class TestWorker : public WorkerBase {
 public:
  TestWorker(const WorkerArgs& a, std::shared_ptr<Seen> seen)
      : WorkerBase("test-worker"), args(a), seen(std::move(seen)) {
    this->seen->live = this;
  }
  ~TestWorker() override {
    // Last chance to keep the exit code: the Seen outlives the worker, which the engine drops for
    // a retry or when its clean is over.
    seen->exitcode = exitcode();
    seen->live = nullptr;
  }
  // Executes in the child. Apart from the oversized case it puts one message whether the cleaner
  // returns or throws a standard exception, because the engine takes a worker that ends without
  // one as failed.
  void run() override {
    if (args.device->name() == "oversized") {
      // A frame header claiming a terabyte, as a corrupted child might send.
      const char header[8] = {0, 0, 0, 0, 0, 1, 0, 0};
      // Goes straight to the descriptor, past put, so the parent's reader finds a broken frame and
      // the engine reports a malformed message instead of a missing one.
      [[maybe_unused]] auto n = ::write(args.queue->fd(), header, sizeof header);
      return;
    }
    // Changes the child's copy only: the engine's cleaner object is shared by a device's attempts
    // and stays as it was created, so the attempt number has to be set here in each child.
    auto& cleaner = dynamic_cast<ScriptedCleaner&>(*args.cleaner);
    cleaner.attempt = args.attempt;
    cleaner.lab_map = std::make_shared<Collector>();
    Value err, retry_request;
    try {
      cleaner.clean({.device = args.device});
    } catch (const std::exception& e) {
      // A retry request travels twice, as retry_request and as err. The engine acts on the first
      // while attempts remain and otherwise falls back to err as the reason for the failure.
      if (auto* r = dynamic_cast<const CleanRetryRequest*>(&e)) retry_request = r->as_dict();
      err = CleanExceptionWithTraceback(std::current_exception(), args.device->name()).to_value();
    }
    const Value fragment = cleaner.output_lab_map();
    args.queue->put(Value::dict(
        {{"device_name", args.device->name()},
         {"err", err},
         {"device_clean", args.device->clean()},
         {"lab_map", fragment.truthy() ? fragment : Value::dict()},
         {"lab_map_source", Value::dict({{"device", args.device->name()},
                                         {"cleaner", cleaner.class_name()},
                                         {"taskid", Value()},
                                         {"pid", static_cast<std::int64_t>(::getpid())}})},
         {"retry_request", retry_request}}));
  }
  WorkerArgs args;
  std::shared_ptr<Seen> seen;
};

std::optional<int> Seen::current_exitcode() const { return live ? live->exitcode() : exitcode; }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called by the engine in the parent, before the fork, so started is filled in the test's own
    // memory. The flag is worked out before the new entry is appended, otherwise a worker would
    // count itself as still running.
    register_worker_factory([this](const WorkerArgs& a) {
      bool ended = true;
      for (const auto& s : started) ended = ended && s->current_exitcode().has_value();
      auto seen = std::make_shared<Seen>(Seen{a.device->name(), a.attempt, a.retry_trigger, ended});
      seen->settings = a.cleaner->settings();
      started.push_back(seen);
      return std::make_unique<TestWorker>(a, seen);
    });
  }
  // The factory holds this fixture's address, so it must be gone before the fixture is.
  void TearDown() override { register_worker_factory({}); }

  static Value cleaner_for(std::initializer_list<Value> devices, Value timeout = {}) {
    Value def = Value::dict(
        {{"class", "tests_engine.scripted.ScriptedCleaner"}, {"devices", Value::list(devices)}});
    if (!timeout.is_none()) def.set("timeout", timeout);
    return def;
  }
  static DevicePtr device(const std::string& name) {
    return std::make_shared<topology::Device>(name);
  }
  std::vector<std::string> started_devices() const {
    std::vector<std::string> out;
    // Gives entries such as retry#2, in the order the workers were built.
    for (const auto& s : started) out.push_back(s->device + "#" + std::to_string(s->attempt));
    return out;
  }

  std::vector<std::shared_ptr<Seen>> started;
};

TEST_F(EngineTest, GroupsRunOneAfterAnotherAndFragmentsKeepDeviceOrder) {
  auto engine = PurgoEngine::from_cleandefs({cleaner_for({"pass_a", "pass_b", "pass_c"})});
  const Value results = engine.clean({{device("pass_b"), device("pass_a")}, {device("pass_c")}});
  EXPECT_EQ(started_devices(), (std::vector<std::string>{"pass_b#1", "pass_a#1", "pass_c#1"}));
  // pass_c is in the second group, so it is built only after both workers of the first have ended.
  EXPECT_TRUE(started[2]->earlier_workers_ended);
  EXPECT_EQ(results.at("pass_a").at("status"), "passed");
  EXPECT_EQ(results.at("pass_c").at("attempts"), 1);

  const Value docs = engine.output_lab_map.documents();
  ASSERT_EQ(docs.size(), 3u);
  std::vector<std::string> order;
  for (const Value& d : docs.as_list()) {
    order.push_back(d.at("source").at("device").as_str());
    EXPECT_EQ(d.at("source").at("cleaner"), "ScriptedCleaner");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pass_b", "pass_a", "pass_c"}));
  EXPECT_EQ(docs.at(0).at("fragment").repr(), "{'devices': {'pass_b': {'attempt': 1}}}");
}

TEST_F(EngineTest, CleanTestbedTakesTheDevicesWithACleanerAndTheirSettings) {
  auto tb = std::make_shared<topology::Testbed>(
      "lab", Value::dict(),
      std::vector<DevicePtr>{device("pass_2"), device("server"), device("pass_1")});
  PurgoEngine::update_testbed(*tb, Value::dict({{"pass_1", Value::dict({{"images", "x.bin"}})},
                                                {"absent", Value::dict()}}));
  EXPECT_THROW(PurgoEngine::update_testbed(*tb, Value()), TypeError);

  auto engine = PurgoEngine::from_cleandefs({cleaner_for({"pass_1", "pass_2"})});
  const Value results = engine.clean_testbed(*tb);
  EXPECT_EQ(started_devices(), (std::vector<std::string>{"pass_2#1", "pass_1#1"}));
  EXPECT_EQ(results.at("pass_1").at("device_clean").repr(), "{'images': 'x.bin'}");
  EXPECT_FALSE(results.contains("server"));

  auto stray = PurgoEngine::from_cleandefs({cleaner_for({"pass_1", "elsewhere"})});
  EXPECT_THROW(stray.clean_testbed(*tb), ValueError);
}

// Logical R1 launched as R3 and logical R2 as R1: renamed to actual names,
// the definitions name R3 and R1, while R1 is also R3's alias.
TEST_F(EngineTest, AListedNameIsTheDeviceThatBearsItBeforeTheOneAliasedSo) {
  const auto r1 = std::make_shared<topology::Device>("R1", Value::dict({{"alias", "R2"}}));
  const auto r3 = std::make_shared<topology::Device>("R3", Value::dict({{"alias", "R1"}}));
  const topology::Testbed tb("launched", Value::dict(), {r1, r3});
  auto tagged = [](const char* device, const char* tag) {
    Value def = cleaner_for({device});
    def.set("tag", tag);
    return def;
  };
  struct Case {
    std::vector<Value> defs;
    std::vector<std::string> cleaned;  // device=tag, in testbed order
  };
  // Workers follow the testbed's order, not the definitions': listing R3 before R1 still gives R1
  // first.
  const std::vector<Case> cases = {
      {{tagged("R1", "a")}, {"R1=a"}},
      {{tagged("R3", "a")}, {"R3=a"}},
      {{tagged("R1", "a"), tagged("R3", "b")}, {"R1=a", "R3=b"}},
      {{tagged("R3", "a"), tagged("R1", "b")}, {"R1=b", "R3=a"}},
      // A name no device bears finds the device aliased so.
      {{tagged("R2", "a")}, {"R1=a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Value::list(c.defs).repr());
    started.clear();
    PurgoEngine::from_cleandefs(c.defs).clean_testbed(tb);
    std::vector<std::string> cleaned;
    for (const auto& s : started) cleaned.push_back(s->device + "=" + s->settings.at("tag").str());
    EXPECT_EQ(cleaned, c.cleaned);
  }
  // Chosen devices are matched among the whole testbed's: R1 names a device
  // that is not chosen, not the chosen R3.
  started.clear();
  // With the testbed given, R1 resolves to r1, so r3 is left without a definition; read among the
  // group alone, the alias would have matched r3 and it would have been cleaned.
  EXPECT_THROW(PurgoEngine::from_cleandefs({tagged("R1", "a")}).clean({{r3}}, &tb), ValueError);
  EXPECT_TRUE(started.empty());
}

TEST_F(EngineTest, ADeviceListedByNameAndByAliasInTwoDefinitionsIsRefusedBeforeAnyWorkerStarts) {
  const auto r1 = std::make_shared<topology::Device>("r1", Value::dict({{"alias", "uut"}}));
  const topology::Testbed tb("lab", Value::dict(), {r1, device("r2")});
  for (bool alias_first : {false, true}) {
    std::vector<Value> defs = {cleaner_for({"r1"}), cleaner_for({"uut", "r2"})};
    if (alias_first) std::swap(defs[0], defs[1]);
    auto engine = PurgoEngine::from_cleandefs(defs);
    // The strings differ, so from_cleandefs accepts the pair and the clash shows only when names
    // are resolved to devices. The text names the first definition's spelling first.
    const std::string text = alias_first ? "as uut and as r1" : "as r1 and as uut";
    for (int whole_testbed = 0; whole_testbed < 2; ++whole_testbed) {
      try {
        whole_testbed ? engine.clean_testbed(tb) : engine.clean({{r1}});
        ADD_FAILURE() << "cleaned";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "device r1 is listed by more than one cleaner, " + text);
      }
    }
  }
  EXPECT_TRUE(started.empty());
  // One definition may list a device by both.
  PurgoEngine::from_cleandefs({cleaner_for({"r1", "uut"})}).clean_testbed(tb);
  // Both names lead to the same definition index, so the device is neither refused nor cleaned
  // twice.
  EXPECT_EQ(started_devices(), std::vector<std::string>{"r1#1"});
}

TEST_F(EngineTest, FailedAndVanishedWorkersFailTheGroupAfterItFinishes) {
  auto engine = PurgoEngine::from_cleandefs(
      {cleaner_for({"pass_1", "fail", "crash", "sigkill", "oversized", "pass_later"})});
  try {
    engine.clean({{device("pass_1"), device("fail"), device("crash"), device("sigkill"),
                   device("oversized")},
                  {device("pass_later")}});
    FAIL() << "expected CleanError";
  } catch (const CleanError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Clean failed on 4 device(s):"), std::string::npos) << text;
    EXPECT_NE(text.find("oversized: its worker (pid"), std::string::npos) << text;
    EXPECT_NE(text.find("sent a malformed result message"), std::string::npos) << text;
    EXPECT_NE(text.find("fail: Clean of device 'fail' failed: ValueError: image missing"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("crash: its worker (pid"), std::string::npos) << text;
    EXPECT_NE(text.find("ended without sending its result (exit status 3)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("(killed by SIGKILL)"), std::string::npos) << text;
    EXPECT_EQ(text.find("pass_1"), std::string::npos) << text;
  }
  // The later group never started; every worker of the failed group was reaped.
  EXPECT_EQ(started.size(), 5u);
  // The throw has unwound the slots that own the workers, so their destructors have stored the
  // exit codes by now.
  for (const auto& s : started) EXPECT_TRUE(s->exitcode) << s->device;
  // Fragments are collected before the error is raised, so the device that passed keeps its own.
  ASSERT_EQ(engine.output_lab_map.size(), 1u);
  EXPECT_EQ(engine.output_lab_map.documents().at(0).at("source").at("device"), "pass_1");
}

// Workers are forked in waves; a group of several waves keeps every device's
// result and its fragment in device order.
TEST_F(EngineTest, AGroupOfSeveralWavesCleansEveryDeviceInOrder) {
  std::vector<Value> names;
  std::vector<DevicePtr> group;
  // A wave holds at most 64 workers, so with enough free descriptors 150 devices go as 64, 64 and
  // 22.
  for (int i = 0; i < 150; ++i) {
    names.emplace_back("pass_" + std::to_string(i));
    group.push_back(device(names.back().as_str()));
  }
  Value def = Value::dict(
      {{"class", "tests_engine.scripted.ScriptedCleaner"}, {"devices", Value::list(names)}});
  auto engine = PurgoEngine::from_cleandefs({def});
  const Value results = engine.clean({group});
  ASSERT_EQ(results.size(), names.size());
  for (const Value& name : names) EXPECT_EQ(results.at(name).at("status"), "passed") << name.str();
  ASSERT_EQ(engine.output_lab_map.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(engine.output_lab_map.documents().at(i).at("source").at("device"), names[i]);
  for (const auto& s : started) EXPECT_EQ(s->exitcode, 0) << s->device;
}

// Runs `body` in a child whose limit of open files leaves it `room`
// descriptors beyond those it has open; its exit code is the body's result.
int with_open_file_room(std::size_t room, const std::function<int()>& body) {
  // The limit is lowered in a child because a lowered hard limit cannot be raised again without
  // privilege and would bind the later tests. Code 90 stays apart from the codes the body returns.
  process::Process child([room, &body] {
    const rlim_t limit = process::open_file_count() + room;
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(90);
    ::_exit(body());
  });
  child.start();
  // A body that hangs is killed after two minutes; no exit code at all becomes -1.
  if (!child.join(120)) child.kill(), child.join(10);
  return child.exitcode().value_or(-1);
}

// The channels of every worker of a group fit under the limit of open
// files, or the clean says before its first fork how many it needs.
TEST_F(EngineTest, AGroupNearTheLimitOfOpenFilesCleansEveryDeviceOrSaysWhatItNeeds) {
  constexpr int kDevices = 150;
  std::vector<Value> names;
  std::vector<DevicePtr> group;
  for (int i = 0; i < kDevices; ++i) {
    names.emplace_back("pass_" + std::to_string(i));
    group.push_back(device(names.back().as_str()));
  }
  const Value def = Value::dict(
      {{"class", "tests_engine.scripted.ScriptedCleaner"}, {"devices", Value::list(names)}});
  // Returns 0 when every device passed and 10 when the clean was refused with the expected text
  // before a worker was built; 2, 3 and 4 tell the unwanted endings apart.
  auto clean = [&] {
    auto engine = PurgoEngine::from_cleandefs({def});
    try {
      const Value results = engine.clean({group});
      for (const Value& name : names)
        if (results.at(name).at("status") != "passed") return 2;
      return 0;
    } catch (const OSError& e) {
      const std::string text = e.what();
      const bool says =
          text.find("Too many open files: cleaning 150 device(s) at once needs") !=
          std::string::npos;
      return says && started.empty() ? 10 : 3;
    } catch (...) {
      return 4;
    }
  };
  // Just enough for every channel and one more being started.
  EXPECT_EQ(with_open_file_room(kDevices + 12, clean), 0);
  // 75 is below 159, so the clean is refused.
  EXPECT_EQ(with_open_file_room(kDevices / 2, clean), 10);
}

TEST_F(EngineTest, HungWorkerIsKilledAtItsTimeoutWhileOthersFinish) {
  auto engine = PurgoEngine::from_cleandefs({cleaner_for({"hang"}, 1), cleaner_for({"pass_1"})});
  try {
    engine.clean({{device("hang"), device("pass_1")}});
    FAIL() << "expected CleanError";
  } catch (const CleanError& e) {
    EXPECT_NE(std::string(e.what()).find("did not finish within 1 s and was killed"),
              std::string::npos)
        << e.what();
  }
  ASSERT_EQ(started.size(), 2u);
  // A negative exit code is the number of the signal that ended the worker.
  EXPECT_EQ(started[0]->exitcode, -SIGKILL);
  EXPECT_EQ(started[1]->exitcode, 0);
  EXPECT_EQ(engine.output_lab_map.size(), 1u);
}

TEST_F(EngineTest, DebugModeCleansOneDeviceAtATime) {
  auto engine =
      PurgoEngine::from_cleandefs({cleaner_for({"pass_a", "fail", "pass_b"})}, {.debug_ = true});
  // The failure in the middle does not stop pass_b, as it belongs to the same group.
  EXPECT_THROW(engine.clean({{device("pass_a"), device("fail"), device("pass_b")}}), CleanError);
  EXPECT_EQ(started_devices(), (std::vector<std::string>{"pass_a#1", "fail#1", "pass_b#1"}));
  for (const auto& s : started) EXPECT_TRUE(s->earlier_workers_ended) << s->device;
}

// 1e12 is positive and finite, so the definition check accepts it and the clock arithmetic has to
// cope.
TEST_F(EngineTest, TimeoutBeyondTheClocksRangeIsNoLimit) {
  // Converted to clock ticks unchecked, 1e12 s overflowed into a deadline in
  // the past and the worker was killed at once.
  auto engine = PurgoEngine::from_cleandefs({cleaner_for({"pass_1"}, 1e12)});
  const Value results = engine.clean({{device("pass_1")}});
  EXPECT_EQ(results.at("pass_1").at("status"), "passed");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->exitcode, 0);
}

TEST_F(EngineTest, InterruptDispatchedWhileWaitingKillsTheRunningWorkers) {
  process::signals::install(SIGUSR1, [](int) { throw KeyboardInterrupt(); });
  auto engine = PurgoEngine::from_cleandefs({cleaner_for({"interrupt"})});
  // The exception leaves run_group, whose ChildSet kills and reaps the worker; then clean's slots
  // go and the exit code is stored.
  EXPECT_THROW(engine.clean({{device("interrupt")}}), KeyboardInterrupt);
  process::signals::restore(SIGUSR1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->exitcode, -SIGKILL);
}

TEST_F(EngineTest, RetryRequestStartsAFreshAttemptWithinTheRetryLimit) {
  // Two retries allow three attempts, but the second passes and ends it.
  auto engine = PurgoEngine::from_cleandefs({cleaner_for({"retry"})}, {.max_clean_retries = 2});
  const Value results = engine.clean({{device("retry")}});
  EXPECT_EQ(started_devices(), (std::vector<std::string>{"retry#1", "retry#2"}));
  EXPECT_EQ(started[0]->trigger, Value());
  EXPECT_TRUE(started[1]->earlier_workers_ended);
  // The bookkeeping entries are gone; the reason and the cleaner's own entries remain.
  EXPECT_EQ(started[1]->trigger.repr(),
            "{'reason': 'recovered by power cycle', 'power_cycled': True}");
  EXPECT_EQ(results.at("retry").at("attempts"), 2);
  // Only the attempt that counts contributes its fragment.
  ASSERT_EQ(engine.output_lab_map.size(), 1u);
  EXPECT_EQ(engine.output_lab_map.as_dict().repr(), "{'devices': {'retry': {'attempt': 2}}}");

  started.clear();
  // With no retries allowed, attempt 1 is already the last, so the request is reported as a
  // failure.
  auto no_retries = PurgoEngine::from_cleandefs({cleaner_for({"retry"})});
  try {
    no_retries.clean({{device("retry")}});
    FAIL() << "expected CleanError";
  } catch (const CleanError& e) {
    EXPECT_NE(std::string(e.what()).find("CleanRetryRequest: recovered by power cycle"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(started_devices(), std::vector<std::string>{"retry#1"});
}

TEST_F(EngineTest, BadInputIsRefusedBeforeAnyWorkerStarts) {
  auto engine = PurgoEngine::from_cleandefs({cleaner_for({"pass_1"})});
  // The known device is not cleaned either, as the missing definition is found while planning.
  EXPECT_THROW(engine.clean({{device("pass_1"), device("unknown")}}), ValueError);
  EXPECT_THROW(engine.clean({{device("pass_1"), device("pass_1")}}), ValueError);
  // Empty groups and an empty group list clean nothing.
  EXPECT_EQ(engine.clean({}).size(), 0u);
  EXPECT_EQ(engine.clean({{}, {}}).size(), 0u);
  register_worker_factory({});
  EXPECT_THROW(engine.clean({{device("pass_1")}}), RuntimeError);
  EXPECT_TRUE(started.empty());

  EXPECT_THROW(PurgoEngine::from_cleandefs({cleaner_for({"a"}), cleaner_for({"a"})}), ValueError);
  EXPECT_THROW(PurgoEngine::from_cleandefs({Value::dict({{"devices", Value::list()}})}),
               ValueError);
  EXPECT_THROW(PurgoEngine::from_cleandefs({cleaner_for({"a"}, -1)}), ValueError);
  EXPECT_THROW(PurgoEngine::from_cleandefs({cleaner_for({"a"})}, {.max_clean_retries = -1}),
               ValueError);
  EXPECT_THROW(PurgoEngine::from_cleandefs({cleaner_for({"a"})},
                                           {.max_clean_retries = std::numeric_limits<int>::max()}),
               ValueError);
}

}  // namespace
}  // namespace korvo::purgo::engine

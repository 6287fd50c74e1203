/*
 * Checks how a bring-up worker is built from keywords and command line, and how it then classifies
 * devices, stores and raises exceptions and answers remote calls. The fixture puts a one-word
 * argument vector and a fixed clock in place, builds a worker with a scripted teardown and runs
 * initialize() before a test looks at the fields. Lab maps, configuration, logical devices and
 * logger levels are shared by the whole process, so a test that changes them sets what it needs
 * first or puts the old value back. Further worker classes check that the base and the manager
 * reach a plug-in's own methods.
 */
#include "bringup/bases/bases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <set>

#include "bringup/signals/signals.h"
#include "bringup/worker_flags/worker_flags.h"
#include "platform/bringup/exceptions/exceptions.h"
#include "platform/errors/errors.h"
#include "platform/utils/argv.h"
#include "platform/utils/utils.h"
#include "tests/support/support.h"

namespace korvo::bringup::bases {
namespace {

using exceptions::BringupError;
using exceptions::TopologyTerminatedDueToSignal;
using signals::SignalError;

// The levels as loading the module left them: read while the program starts,
// after the libraries it links have loaded and before any test has built a
// worker, whatever order the tests then run in.
const int level_at_load = logger().level();
const int loader_level_at_load = log::get_logger("korvo.topology.loader").level();

TEST(BasesModuleTest, LoadingSetsWarningLevels) {
  EXPECT_EQ(level_at_load, log::WARNING);
  EXPECT_EQ(loader_level_at_load, log::WARNING);
}

// A worker with a scripted teardown.
class TestWorker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
  void tear_down_topology(bool raise_stored_exception) override {
    ++teardowns;
    // In these tests the caller is _raise_stored_exception_if_present, which raises the stored
    // exception itself once the teardown is over, so it has to pass false.
    EXPECT_FALSE(raise_stored_exception);
    // The count has gone up by now, so a failing teardown is counted as well.
    if (teardown_error) std::rethrow_exception(teardown_error);
  }
  int teardowns = 0;
  std::exception_ptr teardown_error;
};

// 5 March 2024 14:07:09.123456, local time.
std::chrono::system_clock::time_point fixed_time() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  // mktime gives whole seconds; the added microseconds become the .123456 at the end of the
  // expected topology names.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(123456);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sys_argv() hands out the process-wide vector by reference, so the runner's own arguments are
    // kept and put back in TearDown.
    saved_argv_ = utils::argv::sys_argv();
    utils::argv::sys_argv() = {"/usr/bin/tool"};
    utils::utils::set_clock(fixed_time);
    // Both maps are static and a worker built without files leaves them as they are, so files
    // loaded by an earlier test would still show.
    BringUpWorkerBase::static_lab_map = Value::dict();
    BringUpWorkerBase::logical_lab_map = Value::dict();
  }
  void TearDown() override {
    utils::argv::sys_argv() = saved_argv_;
    utils::utils::set_clock({});
    // LogLevelDerivation moves the root level, which a worker without any level setting takes
    // over. TearDown also runs after a failed ASSERT, so the next test starts from WARNING.
    log::root().set_level(log::WARNING);
  }
  std::unique_ptr<TestWorker> make(WorkerArgs args = {}) {
    auto worker = std::make_unique<TestWorker>(args);
    // A separate step after construction: a virtual call made inside the base constructor would
    // not reach a derived class's override. If it throws, the unique_ptr destroys the worker on
    // the way out.
    worker->initialize();
    return worker;
  }

  test_support::TempDir dir_;

 private:
  std::vector<std::string> saved_argv_;
};

TEST_F(WorkerTest, DefaultsWithoutKeywordsOrOptions) {
  const Value caller_config = Value::dict();
  auto w = make({.clean_config = caller_config});
  EXPECT_EQ(w->interactive, Value(false));
  EXPECT_EQ(w->taskora, Value(false));
  EXPECT_EQ(w->skip_teardown, Value(false));
  EXPECT_EQ(w->help, Value(false));
  EXPECT_TRUE(BringUpBase::clean_config.is_dict());
  // same() compares identity, not content: an empty configuration is replaced, so the caller's
  // dict and the class-level one are two objects.
  EXPECT_FALSE(same(BringUpBase::clean_config, caller_config));  // a new mapping
  EXPECT_EQ(BringUpBase::bringup_clean_config, Value::dict());
  for (const Value* v : {&w->lab_map, &w->output_clean_config, &w->dev_name_xref, &w->dev_intf_xref,
                         &w->enhanced_logical_lab_map})
    EXPECT_EQ(*v, Value::dict());
  EXPECT_EQ(w->_max_post_launch_wait_min, Value(45));
  // Made of the last path component of argv[0], \"tool\", and the fixed time with its
  // microseconds.
  EXPECT_EQ(w->topology_name, Value("tool_2024Mar05_14_07_09.123456"));
  EXPECT_FALSE(w->shutting_down);
  EXPECT_EQ(w->_loop_stored_exception, nullptr);
  EXPECT_TRUE(same(w->_logical_device_keys_to_ignore, LOGICAL_DEVICE_KEYS_TO_IGNORE));
  EXPECT_TRUE(same(w->_logical_interface_keys_to_ignore, LOGICAL_INTERFACE_KEYS_TO_IGNORE));

  // A non-empty configuration is the caller's object itself.
  const Value config = Value::dict({{"cleaners", Value::dict()}});
  // The worker is gone at the end of this statement, but clean_config is static and can still be
  // read.
  make({.clean_config = config});
  EXPECT_TRUE(same(BringUpBase::clean_config, config));
}

TEST(WorkerArgsTest, NamedKeywordsTakenTheRestPassedOn) {
  Value keywords = Value::dict();
  const char* named[] = {"topology_name",
                         "interactive",
                         "taskora",
                         "taskid",
                         "runinfo_dir",
                         "testbed_file",
                         "logical_testbed_file",
                         "clean_config",
                         "bringup_clean_config",
                         "bringup_log_level",
                         "skip_teardown",
                         "tb_yaml_output_file_name"};
  // Each keyword gets a value made from its own name, so two swapped members would be noticed:
  // interactive has to hold \"v_interactive\" and nothing else.
  for (const char* name : named) keywords.set(name, std::string("v_") + name);
  // "help" is an option of the worker, not a keyword; a key that is no text
  // names nothing.
  keywords.set("help", true);
  keywords.set("debug", 1);
  keywords.set(7, "seven");
  const WorkerArgs args = WorkerArgs::from_value(keywords);
  // Must list the members in the order of named, since the loop below pairs the two arrays by
  // index.
  const Value* members[] = {&args.topology_name,
                            &args.interactive,
                            &args.taskora,
                            &args.taskid,
                            &args.runinfo_dir,
                            &args.testbed_file,
                            &args.logical_testbed_file,
                            &args.clean_config,
                            &args.bringup_clean_config,
                            &args.bringup_log_level,
                            &args.skip_teardown,
                            &args.tb_yaml_output_file_name};
  for (std::size_t i = 0; i < std::size(named); ++i)
    EXPECT_EQ(*members[i], Value(std::string("v_") + named[i])) << named[i];
  EXPECT_EQ(args.kwargs, Value::dict({{"help", true}, {"debug", 1}, {7, "seven"}}));
  EXPECT_THROW(WorkerArgs::from_value(Value::list()), TypeError);
}

// The worker's options and the manager's keyword table agree: every option of
// the base parser is a row that says so, and each sets the worker's attribute.
TEST_F(WorkerTest, EveryWorkerOptionIsARowOfTheKeywordTable) {
  argparse::ArgvQuotingParser parser(argparse::ParserOptions{.add_help = false});
  worker_flags::populate_base_bringup_parser(parser);
  std::set<std::string> options;
  // Parsing the program name alone fills in the default of each option, so the keys of the result
  // are the parser's full list of options.
  const Value defaults = argparse::parse_cli_args(parser, {"tool"});
  for (const auto& [dest, value] : defaults.as_dict()) options.insert(dest.as_str());
  for (const std::string& option : options) {
    const manager::WorkerKeyword* row = manager::find_worker_keyword(option);
    ASSERT_NE(row, nullptr) << option;
    EXPECT_TRUE(row->option) << option;
  }
  // The other direction: a row not marked as an option must be absent from the parser. A set's
  // count is 0 or 1, so it compares directly with the flag.
  for (const manager::WorkerKeyword& row : manager::WORKER_KEYWORDS)
    EXPECT_EQ(options.count(row.name), row.option ? 1u : 0u) << row.name;

  // The text \"7\" after -interactive has to arrive as the number 7, while the file name and the
  // level stay text.
  utils::argv::sys_argv() = {"tool",     "-topology_name",     "lab",   "-tb_yaml_output_file_name",
                             "out.yaml", "-bringup_log_level", "debug", "-interactive",
                             "7"};
  const auto w = make();
  EXPECT_EQ(w->tb_yaml_output_file_name, Value("out.yaml"));
  EXPECT_EQ(w->bringup_log_level, Value("debug"));
  EXPECT_EQ(w->interactive, Value(7));
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // timestamp out of it.
  EXPECT_EQ(w->topology_name.str().rfind("lab_", 0), 0u) << w->topology_name.str();
}

TEST_F(WorkerTest, HelpOptionSetsHelp) {
  utils::argv::sys_argv() = {"tool", "-help"};
  EXPECT_EQ(make()->help, Value(true));
}

TEST_F(WorkerTest, TopologyName) {
  struct Case {
    const char* name;
    WorkerArgs args;
    const char* argv0;
    const char* expected;
  };
  // Without taskora the name is a base plus the time. With taskora a given name also gets the task
  // id at its end, and without a name the last component of runinfo_dir is used with no time:
  // \"/runs/job7\" and 3 give \"job7_3\". After a trailing slash that component is empty, which
  // leaves \"_3\". In the first row the text after the space in argv[0] is dropped.
  const Case cases[] = {
      {"program name", {}, "/usr/bin/tool extra", "tool_2024Mar05_14_07_09.123456"},
      {"own name, colons replaced", {.topology_name = "a:b"}, "x", "a_b_2024Mar05_14_07_09.123456"},
      {"job runner with name",
       {.topology_name = "lab", .taskora = true, .taskid = "t1"},
       "x",
       "lab_2024Mar05_14_07_09.123456_t1"},
      {"job runner, run directory",
       {.taskora = true, .taskid = 3, .runinfo_dir = "/runs/job7"},
       "x",
       "job7_3"},
      {"job runner, no task id", {.taskora = true, .runinfo_dir = "/runs/job7"}, "x", "job7"},
      {"job runner, trailing slash",
       {.taskora = true, .taskid = 3, .runinfo_dir = "/runs/job7/"},
       "x",
       "_3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in place before make(), because the worker reads the argument vector while it is
    // initialized.
    utils::argv::sys_argv() = {c.argv0};
    EXPECT_EQ(make(c.args)->topology_name, Value(c.expected));
  }
  // Without a run directory to name it after, the job runner's topology has no name.
  EXPECT_THROW(make({.taskora = true}), TypeError);
}

TEST_F(WorkerTest, CommandLineOverridesOnlyTheOptionsItNames) {
  const std::string given = dir_.write("given.yaml", "devices: {r1: {logical: true}}\n");
  const std::string named = dir_.write("named.yaml", "devices: {r9: {logical: true}}\n");
  // The leading --testbed-file x must not keep the options after it from being read.
  utils::argv::sys_argv() = {"tool", "--testbed-file", "x", "-logical_testbed_file",
                             named,  "-skip_teardown"};
  auto w = make({.interactive = true, .logical_testbed_file = given, .bringup_log_level = "info"});
  EXPECT_EQ(w->logical_testbed_file, Value(named));
  // The devices come from the file named on the command line, r9 and not r1, so the override is
  // applied before the file is loaded.
  EXPECT_EQ(BringUpBase::logical_devices, Value::list({"r9"}));
  EXPECT_EQ(w->skip_teardown, Value(true));
  // Not named on the command line: the keywords stand.
  EXPECT_EQ(w->interactive, Value(true));
  EXPECT_EQ(w->bringup_log_level, Value("info"));
}

TEST_F(WorkerTest, LogLevelKeywordForms) {
  struct Case {
    Value keyword;
    Value stored;
  };
  // A number is stored as its text, 10 as \"10\"; the text \"None\" and the empty text both mean
  // no level. \"Info\" keeps its capitals here, and case is dealt with only when the level is
  // derived.
  for (const auto& c :
       {Case{10, "10"}, Case{"None", Value()}, Case{"", Value()}, Case{"Info", "Info"}}) {
    SCOPED_TRACE(c.keyword.repr());
    EXPECT_EQ(make({.bringup_log_level = c.keyword})->bringup_log_level, c.stored);
  }
}

TEST_F(WorkerTest, ParseErrorRaisesUserErrorAndEmptiesTheSlot) {
  // As a command-line value this word is an error, while the same word given as a keyword is
  // accepted and falls back to the root's level, as LogLevelDerivation shows.
  utils::argv::sys_argv() = {"tool", "-bringup_log_level", "verbose"};
  auto& instances = clean::utils::bringup_globals().bringup_instances;
  const std::size_t before = instances.size();
  const Value config = Value::dict({{"k", 1}});
  testing::internal::CaptureStdout();
  try {
    // The worker registers itself before its options are parsed. The exception then destroys it,
    // which adds a slot to the list and leaves that slot null.
    make({.clean_config = config});
    ADD_FAILURE() << "no error";
  } catch (const BringupError& e) {
    EXPECT_NE(std::string(e.what()).find("ArgsParseError"), std::string::npos) << e.what();
    EXPECT_NE(e.cause(), nullptr);
  }
  const std::string usage = testing::internal::GetCapturedStdout();
  EXPECT_NE(usage.find("usage:"), std::string::npos);
  // The class-level configuration was replaced before the parse.
  EXPECT_TRUE(same(BringUpBase::clean_config, config));
  // The slot is emptied, not removed, so the list is one longer than before.
  ASSERT_EQ(instances.size(), before + 1);
  EXPECT_EQ(instances.back(), nullptr);
}

TEST_F(WorkerTest, RegistersAliveAndLeavesAnEmptySlotWhenGone) {
  auto& instances = clean::utils::bringup_globals().bringup_instances;
  auto w = make();
  ASSERT_EQ(instances.back(), w.get());
  // Code that walks the list can ask a live entry this, but has to skip the null entries that
  // destroyed workers leave behind.
  EXPECT_FALSE(instances.back()->is_shutting_down());
  w.reset();
  EXPECT_EQ(instances.back(), nullptr);
}

TEST_F(WorkerTest, ClassStateIsSharedAndTheLastWorkerWins) {
  const std::string file =
      dir_.write("l.yaml", "devices: {r2: {logical: true}, r1: {logical: true}}\n");
  const std::string tb = dir_.write("tb.yaml", "testbed: {name: lab}\n");
  auto first = make({.testbed_file = tb, .logical_testbed_file = file});
  // Built without files, so it must leave the maps loaded by the first worker in place.
  auto second = make();
  EXPECT_EQ(BringUpWorkerBase::static_lab_map.at("testbed").at("name"), Value("lab"));
  // The names come out sorted, although the file lists r2 before r1.
  EXPECT_EQ(BringUpBase::logical_devices, Value::list({"r1", "r2"}));
  second->_logical_device_keys_to_ignore.append("extra");
  EXPECT_EQ(LOGICAL_DEVICE_KEYS_TO_IGNORE, Value::list({"logical", "extra"}));
  // Takes the \"extra\" back out. The list is shared with each worker built later, so it would
  // otherwise carry over into other tests.
  LOGICAL_DEVICE_KEYS_TO_IGNORE.as_list().pop_back();
  // A file that does not load leaves the class value and the registration.
  EXPECT_THROW(make({.logical_testbed_file = dir_.path().string() + "/missing.yaml"}), OSError);
  // Both r1 and r2 from the first worker's file are still there after the failed load.
  EXPECT_EQ(BringUpWorkerBase::logical_lab_map.at("devices").size(), 2u);
}

// A logical testbed of a wrong shape stops the worker's construction with an
// error that names the file it came from.
TEST_F(WorkerTest, MalformedLogicalTestbedNamesItsFile) {
  // A list and a plain number both stand where a mapping of devices belongs. An error of another
  // type would pass the catch below and fail the test.
  for (const char* text : {"devices: [a, b]\n", "devices: 7\n"}) {
    const std::string file = dir_.write("bad.yaml", text);
    try {
      make({.logical_testbed_file = file});
      ADD_FAILURE() << text;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(" (-logical_testbed_file " + file + ")"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(WorkerTest, EventLoopIsCreatedOrAdopted) {
  auto first = make();
  ASSERT_TRUE(first->event_loop);
  // The loop a worker creates also becomes the current one.
  EXPECT_EQ(async::get_event_loop(), first->event_loop);
  auto second = make();
  // No loop is running at this point, so being current is not enough to be adopted. The first
  // worker is still alive, so its loop's address cannot have been reused.
  EXPECT_NE(second->event_loop, first->event_loop);
  std::shared_ptr<async::EventLoop> adopted;
  // Within a running loop a worker takes that loop over. The coroutine reaches adopted through the
  // lambda object, a temporary that lives until this whole statement ends; calling the lambda in
  // an earlier statement would leave the coroutine with a dangling closure.
  second->event_loop->run_until_complete([&]() -> asio::awaitable<void> {
    adopted = make()->event_loop;
    co_return;
  }());
  EXPECT_EQ(adopted, second->event_loop);
  async::reset_policy();
}

TEST_F(WorkerTest, DebugOutputShowsBannerLevelAndMasksSecrets) {
  log::CaptureLogs logs(log::DEBUG);
  make({.clean_config = Value::dict({{"password", "hunter2"}}), .bringup_log_level = "DEBUG"});
  const std::string text = logs.text();
  EXPECT_NE(text.find("BringUpWorkerBase instantiated."), std::string::npos);
  EXPECT_NE(text.find("Set log level : 10"), std::string::npos);
  EXPECT_NE(text.find("***"), std::string::npos);
  // The value under \"password\" must not appear anywhere in the captured text, with *** standing
  // in its place.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(WorkerTest, LogLevelDerivation) {
  struct Case {
    const char* name;
    Value keyword;
    Value config_level;
    int root;
    int expected;
    int async_level;
  };
  // A keyword comes before the configuration even when it is unknown: \"verbose\" with \"debug\"
  // configured still ends at the root's ERROR. The korvo.async logger follows its own rule, INFO
  // when the derived level is DEBUG and WARNING in the other rows, the ERROR one included.
  const Case cases[] = {
      {"keyword in capitals", "DEBUG", Value(), log::WARNING, log::DEBUG, log::INFO},
      {"unknown keyword takes the root's level", "verbose", "debug", log::ERROR, log::ERROR,
       log::WARNING},
      {"configuration, mixed case", Value(), "Warning", log::ERROR, log::WARNING, log::WARNING},
      {"nothing: the root's level", Value(), Value(), log::DEBUG, log::DEBUG, log::INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before make(), because the root's level is the fallback that is read while the worker is
    // initialized.
    log::root().set_level(c.root);
    Value bringup_config = Value::dict();
    if (!c.config_level.is_none()) bringup_config.set("log_level", c.config_level);
    make({.bringup_clean_config = bringup_config, .bringup_log_level = c.keyword});
    EXPECT_EQ(logger().level(), c.expected);
    EXPECT_EQ(log::get_logger("korvo.purgo.bringup_signals").level(), c.expected);
    EXPECT_EQ(log::get_logger("korvo.purgo.utils").level(), c.expected);
    EXPECT_EQ(log::get_logger("korvo.async").level(), c.async_level);
  }
  // A configured level has to be text, unlike the keyword, where the number 10 is accepted.
  EXPECT_THROW(make({.bringup_clean_config = Value::dict({{"log_level", 10}})}), AttributeError);
}

TEST_F(WorkerTest, UpdateHelpSplitsUsageOnce) {
  auto w = make();
  argparse::ArgvQuotingParser parser(argparse::ParserOptions{.prog = "tool", .add_help = false});
  parser.add_argument("-a");
  parser.add_argument("-b", {.action = argparse::Action::StoreTrue});
  // Pins the exact usage line, since the pieces expected below are cut from it.
  ASSERT_EQ(parser.format_usage(), "usage: tool [-a A] [-b]\n");
  w->_update_help(parser);
  // The usage is kept from its first bracket on, behind a newline and twelve spaces of
  // indentation.
  EXPECT_EQ(w->cli_usage_details,
            (std::vector<std::string>{"\n", std::string(12, ' '), "[-a A] [-b]"}));
  ASSERT_EQ(w->cli_help_details.size(), 1u);
  EXPECT_EQ(w->cli_help_details[0].find("usage:"), std::string::npos);
  w->_update_help(parser);
  // A second call adds another help text but leaves the three usage pieces alone, so the lists
  // stand at 3 and 2.
  EXPECT_EQ(w->cli_usage_details.size(), 3u);
  EXPECT_EQ(w->cli_help_details.size(), 2u);

  argparse::ArgvQuotingParser plain(argparse::ParserOptions{.prog = "tool", .add_help = false});
  plain.add_argument("-c", {.help = "see"});
  plain.usage = "usage without brackets";
  w->_update_help(plain);
  // A usage line without a bracket adds no pieces, while its help text is still appended as the
  // third.
  EXPECT_EQ(w->cli_usage_details.size(), 3u);
  EXPECT_EQ(w->cli_help_details.size(), 3u);

  // The worker's own options: their visible help reaches the lists.
  auto fresh = make();
  fresh->update_help();
  ASSERT_EQ(fresh->cli_help_details.size(), 1u);
  EXPECT_NE(fresh->cli_help_details[0].find("-logical_testbed_file"), std::string::npos);
}

TEST_F(WorkerTest, SettersAndRemoteCalls) {
  log::CaptureLogs logs(log::DEBUG);
  auto w = make({.bringup_log_level = "debug"});
  w->call("set_interactive", Value::list({false}));
  EXPECT_EQ(w->interactive, Value(false));
  EXPECT_NE(logs.text().find("Setting interactive to False."), std::string::npos);
  // A list holding a none value counts as one argument, so none is stored. The empty list further
  // down has no argument at all and gives a TypeError.
  w->call("set_skip_teardown", Value::list({Value()}));
  EXPECT_TRUE(w->skip_teardown.is_none());
  EXPECT_EQ(w->call("output_clean_config", Value::list()), Value::dict());
  EXPECT_THROW(w->call("no_such_method", Value::list()), AttributeError);
  EXPECT_THROW(w->call("set_interactive", Value::list()), TypeError);
}

// A plug-in that authenticates the user itself.
class AuthenticatingWorker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
  // Being static, this hides the base's hook instead of overriding it, so it is reached only
  // through this class and not by virtual dispatch.
  static void authenticate(const Value& kwargs) { seen = kwargs; }
  // Static because no worker is built in the test that reads it.
  inline static Value seen;
};

// The quoted names are the keys that find_orchestrator looks up in the test below.
KORVO_REGISTER_ORCHESTRATOR("tests_bases.auth.AuthenticatingWorker", AuthenticatingWorker);
KORVO_REGISTER_ORCHESTRATOR("tests_bases.plain.TestWorker", TestWorker);

// The manager authenticates through the class it builds: a plug-in's own
// hook is the one called, and the base's accepts anything without failing.
TEST(AuthenticateTest, TheManagerCallsTheClassesOwnHook) {
  const Value kwargs = Value::dict({{"user", "x"}});
  manager::find_orchestrator("tests_bases.auth.AuthenticatingWorker").authenticate(kwargs);
  // An identity check: the hook receives the caller's own mapping, not a copy of it.
  EXPECT_TRUE(same(AuthenticatingWorker::seen, kwargs));
  // TestWorker declares no hook, so the one found here is inherited from the base.
  const auto base = manager::find_orchestrator("tests_bases.plain.TestWorker").authenticate;
  for (const Value& v : {kwargs, Value(), Value::list({1, 2})})
    EXPECT_NO_THROW(base(v)) << v.repr();
}

TEST_F(WorkerTest, DeviceClassification) {
  BringUpWorkerBase::logical_lab_map = Value::dict();
  auto w = make();
  EXPECT_EQ(w->_get_logical_devices(), Value::list());
  // Replaced after the worker was built, because the methods read the static map when they are
  // called. The entries cover logical with and without a type, a truthy text instead of true,
  // false, no logical key, and a device with no data.
  BringUpWorkerBase::logical_lab_map = Value::dict(
      {{"devices", Value::dict({
                       {"r2", Value::dict({{"logical", true}, {"type", "virtual_router"}})},
                       {"r10", Value::dict({{"logical", true}})},
                       {"s1", Value::dict({{"logical", "yes"}, {"type", "virtual_switch"}})},
                       {"p1", Value::dict({{"logical", false}, {"type", "router"}})},
                       {"p2", Value::dict({{"type", "router"}})},
                       {"empty", Value()},
                   })}});
  log::CaptureLogs logs(log::DEBUG);
  // make() has set this logger to the root's WARNING, which would hold back the debug messages
  // checked below.
  logger().set_level(log::DEBUG);
  // Sorted as text, so \"r10\" comes before \"r2\". s1 counts because \"yes\" is truthy.
  EXPECT_EQ(w->_get_logical_devices(), Value::list({"r10", "r2", "s1"}));
  EXPECT_EQ(w->_get_logical_virtual_devices(), Value::list({"r2", "s1"}));
  // Physical here means logical without a virtual type; r10 has no type and therefore lands in
  // this list.
  EXPECT_EQ(w->_get_logical_physical_devices(), Value::list({"r10"}));
  // The stored value is handed back as it is and not turned into a bool.
  EXPECT_EQ(w->_is_logical_device("s1"), Value("yes"));
  // A device missing from the map is not logical and so counts as physical.
  EXPECT_TRUE(w->_is_physical_device("unknown"));
  EXPECT_EQ(w->_is_logical_device("unknown"), Value(false));
  const std::string text = logs.text();
  EXPECT_NE(text.find("Did not find device empty in the testbed configuration."),
            std::string::npos);
  EXPECT_NE(text.find("Did not find device unknown in the testbed configuration."),
            std::string::npos);
  EXPECT_NE(text.find("Did not find a devices or device type key"), std::string::npos);
  // p1 is in the map and just not logical, which is no reason for a message.
  EXPECT_EQ(text.find("p1"), std::string::npos);

  // A text key and a number key cannot be ordered against each other, so sorting the names throws.
  BringUpWorkerBase::logical_lab_map =
      Value::dict({{"devices", Value::dict({{"x", Value::dict({{"logical", true}})},
                                            {1, Value::dict({{"logical", true}})}})}});
  EXPECT_THROW(w->_get_logical_devices(), TypeError);
  // A devices key holding none is an error, while a missing key gives the empty list seen at the
  // start.
  BringUpWorkerBase::logical_lab_map = Value::dict({{"devices", Value()}});
  EXPECT_THROW(w->_get_logical_devices(), TypeError);
  BringUpWorkerBase::logical_lab_map = Value::dict();
}

TEST_F(WorkerTest, StoredExceptionsChainAndRaiseAfterTeardown) {
  auto w = make();
  log::CaptureLogs logs(log::ERROR);
  const auto a = std::make_exception_ptr(ValueError("A"));
  const auto b = std::make_exception_ptr(KeyError("B"));
  const auto c = std::make_exception_ptr(std::runtime_error("C"));
  w->_store_exception(a);
  w->_store_exception(b);
  w->_store_exception(c);
  // Newest first, each linking the one before as its cause.
  std::exception_ptr stored = w->_loop_stored_exception;
  std::vector<std::string> chain;
  // The walk follows the cause links and can only pass C because the store gives the standard
  // exception a cause too. It has to be caught as Exception below, or the chain would end after
  // one entry.
  for (std::exception_ptr e = stored; e;) {
    chain.push_back(format_exception_only(e));
    try {
      std::rethrow_exception(e);
    } catch (const Exception& error) {
      e = error.cause();
    } catch (...) {
      e = nullptr;
    }
  }
  EXPECT_EQ(chain,
            (std::vector<std::string>{"std::runtime_error: C", "KeyError: B", "ValueError: A"}));
  // One record for each stored exception.
  EXPECT_EQ(logs.messages().size(), 3u);
  EXPECT_NE(logs.text().find("The following exception was stored : ValueError('A')\nValueError: A"),
            std::string::npos)
      << logs.text();

  // The teardown fails: its error is stored last and raised; the store empties.
  w->called_as_context_mgr = true;
  // Handed to the scripted teardown, which throws it while three exceptions are already stored.
  w->teardown_error = std::make_exception_ptr(RuntimeError("teardown broke"));
  logs.clear();
  try {
    w->_raise_stored_exception_if_present();
    ADD_FAILURE() << "nothing raised";
  } catch (const BringupError& e) {
    EXPECT_EQ(std::string(e.what()), "RuntimeError: teardown broke");
    try {
      std::rethrow_exception(e.cause());
    } catch (const Exception& teardown) {
      // The links run from the raised BringupError to the teardown's error and on to C, so the
      // earlier failures are not lost.
      EXPECT_EQ(format_exception_only(teardown.cause()), "std::runtime_error: C");
    }
  }
  EXPECT_EQ(w->teardowns, 1);
  // Emptied even though the call ended in a throw, so the next call finds nothing to raise.
  EXPECT_EQ(w->_loop_stored_exception, nullptr);
  const auto messages = logs.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "tear_down_topology failed due to an exception : teardown broke");
  // This last record comes with called_as_context_mgr set; the later part of the test clears the
  // flag and finds only the store's record.
  EXPECT_EQ(messages.back(), "teardown broke");

  // Nothing stored: nothing happens.
  w->_raise_stored_exception_if_present();
  EXPECT_EQ(w->teardowns, 1);

  // Without teardown and outside the reporting mode, the stored one is raised
  // and only the store's own record is logged.
  w->called_as_context_mgr = false;
  logs.clear();
  w->_store_exception(a);
  // With false the teardown is left out, so the count below stays at 1.
  EXPECT_THROW(w->_raise_stored_exception_if_present(false), BringupError);
  EXPECT_EQ(w->teardowns, 1);
  EXPECT_EQ(logs.messages().size(), 1u);
}

TEST_F(WorkerTest, InteractiveCtrlCIsStoredSilently) {
  struct Case {
    bool interactive;
    int signum;
    std::size_t records;
  };
  // Each round stores two exceptions, so 2 means one record apiece. Only SIGINT together with
  // interactive mode logs nothing; SIGTERM is still reported there.
  for (const auto& c : {Case{true, SIGINT, 0}, Case{false, SIGINT, 2}, Case{true, SIGTERM, 2}}) {
    SCOPED_TRACE(std::to_string(c.interactive) + " " + std::to_string(c.signum));
    auto w = make({.interactive = c.interactive});
    // Starts after make(), so that only records of the two stores are counted.
    log::CaptureLogs logs(log::ERROR);
    try {
      throw SignalError(c.signum, nullptr);
    } catch (const SignalError&) {
      w->_store_exception(std::current_exception());
      // Built while the signal is handled: its context carries the number.
      w->_store_exception(std::make_exception_ptr(TopologyTerminatedDueToSignal()));
    }
    EXPECT_EQ(logs.messages().size(), c.records);
  }
}

// A stored exception's context is what the caller handles when it stores it,
// never the exception itself.
TEST_F(WorkerTest, StoredExceptionLinksTheContextOfTheStore) {
  auto context_of = [](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const Exception& error) {
      return format_exception_only(error.context());
    }
  };
  auto w = make();
  log::CaptureLogs logs(log::ERROR);
  w->_store_exception(std::make_exception_ptr(ValueError("first")));
  // Built while the KeyError is being handled, but stored later under a TypeError. The link has to
  // name the TypeError, as the moment of storing decides.
  std::exception_ptr built_earlier;
  try {
    throw KeyError("while built");
  } catch (const KeyError&) {
    built_earlier = std::make_exception_ptr(RuntimeError("late"));
  }
  try {
    throw TypeError("while stored");
  } catch (const TypeError&) {
    w->_store_exception(built_earlier);
  }
  EXPECT_EQ(context_of(w->_loop_stored_exception), "TypeError: while stored");

  // A standard exception stored while it is handled is shown once.
  try {
    throw std::runtime_error("once");
  } catch (const std::exception&) {
    w->_store_exception(std::current_exception());
  }
  // The exception being handled is the stored one itself, so no context is linked and the text is
  // empty.
  EXPECT_EQ(context_of(w->_loop_stored_exception), "");
  const std::string text = format_exception(w->_loop_stored_exception);
  EXPECT_EQ(text.find("During handling"), std::string::npos) << text;
  // Equal first and last positions mean the message is not repeated in the output.
  EXPECT_EQ(text.find("std::runtime_error: once"), text.rfind("std::runtime_error: once")) << text;
}

TEST_F(WorkerTest, InterruptionIsNotStoredOverAStoredFailure) {
  auto w = make();
  w->_store_exception(std::make_exception_ptr(ValueError("A")));
  const auto stored = w->_loop_stored_exception;
  // With a failure already stored, an interruption leaves the store as an exception at once, and
  // the stored pointer stays the same.
  EXPECT_THROW(w->_store_exception(std::make_exception_ptr(KeyboardInterrupt())),
               KeyboardInterrupt);
  EXPECT_EQ(w->_loop_stored_exception, stored);
}

// A plug-in that replaces the methods a plug-in may override, recording each
// call and then doing what the base does.
class RecordingWorker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
  std::vector<std::string> calls;

  void _derive_and_set_log_level() override {
    calls.push_back("_derive_and_set_log_level");
    BringUpWorkerBase::_derive_and_set_log_level();
  }
  // Answers without asking the base, so a \"mine\" in logical_devices can only have come through
  // this override.
  Value _get_logical_devices() override {
    calls.push_back("_get_logical_devices");
    return Value::list({"mine"});
  }
  Value _get_logical_virtual_devices() override {
    calls.push_back("_get_logical_virtual_devices");
    return BringUpWorkerBase::_get_logical_virtual_devices();
  }
  Value _get_logical_physical_devices() override {
    calls.push_back("_get_logical_physical_devices");
    return BringUpWorkerBase::_get_logical_physical_devices();
  }
  void set_skip_teardown(const Value& skip) override {
    calls.push_back("set_skip_teardown");
    BringUpWorkerBase::set_skip_teardown(skip);
  }
  void set_interactive(const Value& value) override {
    calls.push_back("set_interactive");
    BringUpWorkerBase::set_interactive(value);
  }
  void _update_help(argparse::ArgvQuotingParser& parser) override {
    calls.push_back("_update_help");
    BringUpWorkerBase::_update_help(parser);
  }
  void _store_exception(std::exception_ptr e) override {
    calls.push_back("_store_exception");
    BringUpWorkerBase::_store_exception(e);
  }
  void _raise_stored_exception_if_present(bool do_teardown) override {
    calls.push_back("_raise_stored_exception_if_present");
    BringUpWorkerBase::_raise_stored_exception_if_present(do_teardown);
  }
  [[noreturn]] void _raise_exception(std::exception_ptr e) override {
    calls.push_back("_raise_exception");
    BringUpWorkerBase::_raise_exception(e);
  }
  asio::awaitable<void> _tear_down_topology() override {
    // The co_await makes this a coroutine, so the error appears when the result is awaited.
    // Without it the function would throw directly at the call.
    co_await async::sleep(0);
    throw RuntimeError("teardown broke");
  }
};

TEST_F(WorkerTest, TheBaseReachesAPluginsOverrides) {
  // Built by hand because make() builds a TestWorker, which replaces tear_down_topology; this test
  // needs the base's version to run.
  auto w = std::make_unique<RecordingWorker>(WorkerArgs{});
  w->initialize();
  EXPECT_EQ(BringUpBase::logical_devices, Value::list({"mine"}));
  w->call("set_skip_teardown", Value::list({false}));
  w->call("set_interactive", Value::list({false}));
  w->update_help();
  EXPECT_THROW(w->tear_down_topology(), BringupError);
  // The first four calls come from initialize(), with the virtual and physical lists asked for
  // before the combined one. The last three come from the failing teardown. _store_exception
  // appears once, so raising the error does not start a second teardown.
  EXPECT_EQ(w->calls,
            (std::vector<std::string>{"_derive_and_set_log_level", "_get_logical_virtual_devices",
                                      "_get_logical_physical_devices", "_get_logical_devices",
                                      "set_skip_teardown", "set_interactive", "_update_help",
                                      "_store_exception", "_raise_stored_exception_if_present",
                                      "_raise_exception"}));
  // The list is static and outlives the worker, so \"mine\" would otherwise stay for later tests.
  BringUpBase::logical_devices = Value::list();
}

TEST(BringUpBaseTest, ContextAndAbstractOperations) {
  EXPECT_EQ(BringUpBase(Value::dict({{"skip_teardown", true}})).skip_teardown, Value(true));
  EXPECT_EQ(BringUpBase(Value::dict({{"other", 3}})).skip_teardown, Value(false));
  BringUpBase base;
  log::CaptureLogs logs(log::INFO);
  // The two messages are info records and would not pass the WARNING level set at load time.
  logger().set_level(log::INFO);
  // With no logical devices enter() and exit() only log, so the base's unimplemented launch and
  // teardown are not reached.
  BringUpBase::logical_devices = Value::list();
  EXPECT_EQ(&base.enter(), &base);
  EXPECT_TRUE(base.called_as_context_mgr);
  EXPECT_FALSE(base.exit());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Launching dynamic topology ...",
                                                       "Tearing down dynamic topology ..."}));
  // One device is enough to make both calls go on to the operations the base does not implement.
  BringUpBase::logical_devices = Value::list({"r1"});
  EXPECT_THROW(base.enter(), NotImplementedError);
  EXPECT_THROW(base.exit(), NotImplementedError);
  EXPECT_THROW(base._set_log_level(10), NotImplementedError);
  BringUpBase::logical_devices = Value::list();
}

}  // namespace
}  // namespace korvo::bringup::bases

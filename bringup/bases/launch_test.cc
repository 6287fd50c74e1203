// The worker's launch side: the synthesized testbed file, the post-launch
// mini-clean and the launch and teardown driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "bringup/bases/bases.h"
#include "bringup/signals/signals.h"
#include "platform/bringup/exceptions/exceptions.h"
#include "platform/bringup/manager/manager.h"
#include "platform/clean/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/process/signals.h"
#include "platform/topology/topology.h"
#include "platform/utils/argv.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo::bringup::bases {
namespace {

namespace fs = std::filesystem;

// Overrides neither coroutine. The file-writing and mini-clean tests don't need them, as they call
// the worker's methods directly, and the last driver test relies on their absence to make a launch
// fail.
class PlainWorker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
};

// A file that can't be opened gives an empty string instead of an error, so a missing file shows
// up as a failed text comparison in the calling test.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Base fixture for the whole suite. It pins process-wide state that workers share: the argument
// vector, the two static lab maps and the pause before the testbed is committed. Derived fixtures
// call this SetUp first and this TearDown last, so their own changes sit inside these.
class LaunchSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_argv_ = utils::argv::sys_argv();
    // Drops the test runner's own flags, so code that reads the argument vector finds a bare
    // program name.
    utils::argv::sys_argv() = {"/usr/bin/tool"};
    BringUpWorkerBase::static_lab_map = Value::dict();
    BringUpWorkerBase::logical_lab_map = Value::dict();
    // No pause keeps the writing tests fast; the swap test sets its own value after this has run.
    // TearDown puts back a fixed 1.0, not a saved value, so a change of the default has to be made
    // there too.
    BringUpWorkerBase::actual_tb_yaml_pause_seconds = 0;
  }
  void TearDown() override {
    utils::argv::sys_argv() = saved_argv_;
    BringUpWorkerBase::actual_tb_yaml_pause_seconds = 1.0;
  }
  // Construction and initialize() are two separate steps, and each worker in these tests goes
  // through both here. The concrete type is returned so that a test can reach the script fields
  // and counters of its own subclass.
  template <class W = PlainWorker>
  std::unique_ptr<W> make(WorkerArgs args = {}) {
    auto worker = std::make_unique<W>(args);
    worker->initialize();
    return worker;
  }
  // Lists each entry of the directory, so a leftover temporary file shows up next to the expected
  // one. Sorted because directory iteration has no defined order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempDir dir_;

 private:
  std::vector<std::string> saved_argv_;
};

TEST_F(LaunchSideTest, SynthesizedFileNameByCase) {
  const std::string d = dir_.path();
  struct Case {
    Value output, taskora, taskid, runinfo;
    std::optional<std::string> expected;
  };
  // An explicit output name wins even when taskora and a task id are set. Without one, the id
  // builds the name: "7" and the integer 7 both give testbed_7.actual.yaml, while an empty id
  // drops the underscore as well and gives testbed.actual.yaml. With taskora false and no output
  // name there is no file name at all, hence nullopt.
  const Case cases[] = {
      {Value(d + "/out.yaml"), true, "7", Value(d), d + "/out.yaml"},
      {Value(), true, "7", Value(d), d + "/testbed_7.actual.yaml"},
      {Value(), true, Value(7), Value(d), d + "/testbed_7.actual.yaml"},
      {Value(), true, "", Value(d), d + "/testbed.actual.yaml"},
      {Value(), false, "7", Value(d), std::nullopt},
  };
  for (const auto& c : cases) {
    WorkerArgs args;
    args.tb_yaml_output_file_name = c.output;
    args.taskora = c.taskora;
    args.taskid = c.taskid;
    args.runinfo_dir = c.runinfo;
    args.topology_name = "t";
    auto worker = make(args);
    EXPECT_EQ(worker->_actual_tb_yaml_file_name(), c.expected) << c.taskid.repr();
  }
}

TEST_F(LaunchSideTest, UnsafeTaskIdOrMissingRunDirectoryIsRefused) {
  // Each of these ids has a path meaning of its own: a separator in the first two, a directory
  // reference in the last two. The id becomes part of a file name, so it has to be refused before
  // anything is written.
  for (const Value& id : {Value("../x"), Value("a/b"), Value(".."), Value(".")}) {
    WorkerArgs args;
    args.taskora = true;
    args.taskid = id;
    args.runinfo_dir = std::string(dir_.path());
    auto worker = make(args);
    // The map must hold something: an empty one makes the writer return without writing, and the
    // refusal would not be reached.
    worker->lab_map = Value::dict({{"devices", Value::dict({{"R1", Value::dict()}})}});
    EXPECT_THROW(worker->_write_final_actual_tb_yaml_file(), ValueError) << id.repr();
  }
  // Here the id is not the problem: taskora asks for a synthesized file, but neither an output
  // name nor a run directory says where it should go.
  WorkerArgs args;
  args.taskora = true;
  args.topology_name = "t";
  auto worker = make(args);
  worker->lab_map = Value::dict({{"a", 1}});
  EXPECT_THROW(worker->_write_final_actual_tb_yaml_file(), ValueError);
  EXPECT_TRUE(files().empty());
}

TEST_F(LaunchSideTest, WritesSortedKeysOwnerOnlyAndReplacesAnOldFile) {
  const fs::path target = dir_.path() / "actual.yaml";
  // Longer than the new content on purpose: overwriting in place without truncating would leave a
  // tail of this text behind and fail the exact comparison below.
  std::ofstream(target) << "old content that is longer than the new one ...........\n";
  WorkerArgs args;
  args.tb_yaml_output_file_name = std::string(target);
  auto worker = make(args);

  worker->lab_map = Value::dict();
  worker->_write_final_actual_tb_yaml_file();  // empty: the old file stays
  EXPECT_NE(read_text(target).find("old content"), std::string::npos);

  // Keys are inserted out of order at both levels, z before devices and b before a, so the
  // expected text proves that sorting also reaches nested maps.
  worker->lab_map = Value::dict(
      {{"z", 1}, {"devices", Value::dict({{"R2", Value::dict({{"b", 1}, {"a", 2}})}})}});
  worker->_write_final_actual_tb_yaml_file();
  EXPECT_EQ(read_text(target), "devices:\n  R2:\n    a: 2\n    b: 1\nz: 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The target is the sole entry, so the write left no temporary file beside it.
  EXPECT_EQ(files(), std::vector<std::string>{"actual.yaml"});
}

TEST_F(LaunchSideTest, FailedDumpOrMissingDirectoryLeavesNoFile) {
  const fs::path target = dir_.path() / "actual.yaml";
  std::ofstream(target) << "previous: 1\n";
  WorkerArgs args;
  args.tb_yaml_output_file_name = std::string(target);
  auto worker = make(args);
  // A bytes value can't be dumped, so the failure comes while the content is being produced. The
  // earlier file must survive it unchanged, with no partial file next to it.
  worker->lab_map = Value::dict({{"bad", Value::bytes("x")}});
  EXPECT_THROW(worker->_write_final_actual_tb_yaml_file(), yaml::YAMLError);
  EXPECT_EQ(read_text(target), "previous: 1\n");
  EXPECT_EQ(files(), std::vector<std::string>{"actual.yaml"});

  // Changing the field after initialize() works because the name is worked out at write time. The
  // missing parent directory is reported, not created.
  worker->tb_yaml_output_file_name = std::string(dir_.path() / "missing" / "a.yaml");
  worker->lab_map = Value::dict({{"a", 1}});
  EXPECT_THROW(worker->_write_final_actual_tb_yaml_file(), FileNotFoundError);
}

// The synthesized testbed's folder passes the folder rule; a refused one
// gets no file, not even a temporary one.
TEST_F(LaunchSideTest, TheTestbedIsNeverWrittenIntoAFolderOthersCouldChange) {
  const fs::path folder = dir_.path() / "open";
  // The mode given at creation is filtered by the umask, so the explicit chmod is what makes the
  // folder 0777 in any environment.
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  WorkerArgs args;
  args.tb_yaml_output_file_name = (folder / "tb.yaml").string();
  auto worker = make(args);
  worker->lab_map = Value::dict({{"devices", Value::dict({{"R1", Value::dict()}})}});
  // Caught by hand because the message matters too: it has to name the option, the folder and the
  // mode, so that a user can tell what to change.
  try {
    worker->_write_final_actual_tb_yaml_file();
    ADD_FAILURE() << "written into a folder anyone may change";
  } catch (const fileio::UnsafeFolderError& e) {
    EXPECT_EQ(e.message(),
              "The folder of the synthesized testbed file (-tb_yaml_output_file_name) '" +
                  folder.string() + "' is writable by others (mode 0777) and not sticky");
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

// In a folder its group shares, another member who replaces whatever it
// finds there during the pause before the commit cannot make the testbed
// theirs: the file has no name before it is committed. The member stops
// well before the pause ends, as in the writer's own test: at the commit the
// file has a temporary name for an instant, and a swap won there ends the
// write with an error instead, which is not what this test is about.
TEST_F(LaunchSideTest, AnotherUserCannotSwapTheTestbedDuringThePause) {
  if (!test_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as a second user";
  ::chmod(dir_.path().c_str(), 0755);
  // A folder owned by root whose group is the second user's. Mode 02775 lets that group create and
  // remove entries, and there is no sticky bit to stop a member from unlinking files that belong
  // to someone else.
  const fs::path team = dir_.path() / "team";
  fs::create_directory(team);
  ASSERT_EQ(::chown(team.c_str(), 0, test_support::OTHER_GID), 0);
  ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
  const fs::path target = team / "tb.yaml";
  WorkerArgs args;
  args.tb_yaml_output_file_name = target.string();
  auto worker = make(args);
  worker->lab_map = Value::dict({{"devices", Value::dict({{"R1", Value::dict()}})}});
  BringUpWorkerBase::actual_tb_yaml_pause_seconds = 0.5;
  // The swapping ends 300 ms from here. The writer's 500 ms pause starts later than this line, so
  // at least 200 ms free of swaps remain before the commit.
  const auto swaps_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  test_support::AsOtherUser other([&] {
    while (std::chrono::steady_clock::now() < swaps_end) {
      for (const auto& e : fs::directory_iterator(team)) {
        // Leaves the committed name alone: what is tested is whether anything can be replaced
        // before the commit, not what a group member may do to the finished file.
        if (e.path() == target) continue;
        if (::unlink(e.path().c_str()) == 0) std::ofstream(e.path()) << "devices: {THEIRS: {}}\n";
      }
      ::usleep(1000);
    }
    return 0;
  });
  worker->_write_final_actual_tb_yaml_file();
  // Waits for the other user to finish before the result is read, so the checks below see the
  // final state of the folder.
  other.join(true);
  EXPECT_EQ(read_text(target), "devices:\n  R1: {}\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Content alone would not prove the point: the file must also belong to the user who ran the
  // writer and be closed to the group, although the folder is shared.
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the mini-clean's cleaners saw: device name and its clean settings.
std::vector<std::pair<std::string, Value>> g_cleaned;

// Notes what each device was given and cleans nothing. The global list can collect this because
// the fixture runs the targets in the test's own process; a forked child would fill its own copy.
class RecordingCleaner : public clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  void clean(const clean::bases::CleanArgs& args) override {
    g_cleaned.emplace_back(args.device->name(), args.device->clean());
  }
};
// The registered name is what the "class" entries in the test configurations refer to.
KORVO_REGISTER_CLEANER("launchtest.RecordingCleaner", RecordingCleaner);

// Declares a parameter, "steps", that the test configuration doesn't supply, so preparing the
// device fails with a TypeError before clean() is reached.
class StepsCleaner : public RecordingCleaner {
 public:
  using RecordingCleaner::RecordingCleaner;
  std::vector<std::string> clean_parameters() const override { return {"device", "steps"}; }
};
KORVO_REGISTER_CLEANER("launchtest.StepsCleaner", StepsCleaner);

// Runs the post-launch mini-clean with the parallel call replaced by a plain loop in this process,
// so tests can see the timeout, the log pattern in force and the devices handed over, and can
// inject a failure.
class MiniCleanTest : public LaunchSideTest {
 protected:
  void SetUp() override {
    LaunchSideTest::SetUp();
    g_cleaned.clear();
    calls_ = 0;
    // The replacement is stored in a static member and captures this fixture, so TearDown has to
    // put async::pcall back before the fixture is destroyed.
    BringUpWorkerBase::_pcall = [this](const async::PcallArgs& args) {
      ++calls_;
      timeout_ = args.timeout;
      ASSERT_EQ(args.targets.size(), args.device.size());
      // Read during the call because the task log is switched just for its duration; afterwards
      // the old pattern is back.
      pattern_seen_ = log::task_log().forked_log_pattern();
      // targets and device are parallel lists: target i gets device i. An injected error is thrown
      // after the loop, so the cleaners have already run by then.
      for (std::size_t i = 0; i < args.targets.size(); ++i) args.targets[i](args.device[i]);
      if (pcall_error_) std::rethrow_exception(pcall_error_);
    };
    worker_ = make();
    // Three starting points: R1 has static clean settings, R2 has nothing, and R3 already carries
    // an auto_bringup section that the mini-clean must not replace.
    worker_->lab_map = yaml::load(
        "devices:\n  R1: {os: demo, clean: {static: 1}}\n  R2: {os: demo}\n"
        "  R3: {os: demo, auto_bringup: {kept: true}}\n");
  }
  void TearDown() override {
    BringUpWorkerBase::_pcall = async::pcall;
    BringUpBase::autogenerated_clean_config = Value();
    LaunchSideTest::TearDown();
  }
  // Turns the outcome into text, with "no error" for success, and keeps the error's cause in
  // cause_. A success doesn't clear cause_, so tests that loop reset it before each call.
  std::string error_of() {
    try {
      worker_->_wait_for_devices_to_be_ready();
    } catch (const Exception& e) {
      cause_ = e.cause();
      return e.what();
    }
    return "no error";
  }

  std::unique_ptr<PlainWorker> worker_;
  int calls_ = 0;
  double timeout_ = 0;
  std::string pattern_seen_;
  // Null means that the replaced parallel call succeeds.
  std::exception_ptr pcall_error_;
  std::exception_ptr cause_;
};

TEST_F(MiniCleanTest, RecordsSettingsAndRunsEachDeviceWithItsOwnDefinition) {
  // Cleaner A's shared settings apply to both of its devices, and R1 overrides x. R1 should
  // therefore see x = 1 and R2 the cleaner's x = 0, which also shows that the merge for one device
  // doesn't alter the settings used for the next.
  BringUpBase::autogenerated_clean_config = yaml::load(
      "cleaners:\n"
      "  A: {class: launchtest.RecordingCleaner, devices: [R1, R2], shared: {x: 0}}\n"
      "  B: {class: launchtest.RecordingCleaner, devices: [R3]}\n"
      "devices:\n  R1: {shared: {x: 1}, ready: 5}\n  R2: {other: 2}\n  R3: {ready: 1}\n");
  const std::string pattern = log::task_log().forked_log_pattern();
  worker_->_wait_for_devices_to_be_ready();

  // One parallel call covers the devices of both cleaners, not one call per cleaner.
  EXPECT_EQ(calls_, 1);
  // The default wait is 45 minutes, handed over in seconds: 2700.
  EXPECT_EQ(timeout_, 45.0 * 60);
  EXPECT_EQ(pattern_seen_, AUTOCONFIG_FORKED_LOG_PATTERN);
  EXPECT_EQ(log::task_log().forked_log_pattern(), pattern);
  ASSERT_EQ(g_cleaned.size(), 3u);
  EXPECT_EQ(g_cleaned[0].first, "R1");
  EXPECT_EQ(g_cleaned[0].second.at("shared").at("x"), Value(1));
  EXPECT_EQ(g_cleaned[1].first, "R2");
  // R1's settings never reach R2.
  EXPECT_EQ(g_cleaned[1].second.at("shared").at("x"), Value(0));
  EXPECT_FALSE(g_cleaned[1].second.contains("ready"));
  EXPECT_EQ(g_cleaned[2].first, "R3");

  const Value devices = worker_->lab_map.at("devices");
  // What is recorded is the device's own section, without the cleaner's shared settings: R2 gets
  // {other: 2} and no x. R3 keeps its existing section instead of taking {ready: 1}, and R1's
  // static clean settings stay as they were.
  EXPECT_EQ(devices.at("R1").at("auto_bringup"), yaml::load("{shared: {x: 1}, ready: 5}"));
  EXPECT_EQ(devices.at("R2").at("auto_bringup"), yaml::load("{other: 2}"));
  EXPECT_EQ(devices.at("R3").at("auto_bringup"), yaml::load("{kept: true}"));
  EXPECT_EQ(devices.at("R1").at("clean"), yaml::load("{static: 1}"));
}

TEST_F(MiniCleanTest, ErrorsBeforeAnyFork) {
  struct Case {
    const char* config;
    const char* message;
    const char* cause;
  };
  // An empty cause means that the cause isn't checked. In the second case R1 is fine and R9 is
  // absent from the lab map; one bad device is enough to stop the whole mini-clean, so R1 isn't
  // cleaned either.
  const Case cases[] = {
      {"cleaners: {}\ndevices: {R1: {}}\n", "No cleaners found in autogenerated", ""},
      {"cleaners:\n  A: {class: launchtest.RecordingCleaner, devices: [R1, R9]}\n"
       "devices: {R1: {}, R9: {}}\n",
       "for device R9 : Cleaner: A, Cleaner config: ", "KeyError"},
      {"cleaners:\n  A: {class: launchtest.StepsCleaner, devices: [R1]}\ndevices: {R1: {}}\n",
       "for device R1 : Cleaner: A", "TypeError"},
      // The clean loader already refuses a cleaner without devices.
      {"cleaners:\n  A: {class: launchtest.RecordingCleaner}\n", "needs a 'devices' list", ""},
  };
  for (const auto& c : cases) {
    BringUpBase::autogenerated_clean_config = yaml::load(c.config);
    cause_ = nullptr;
    const std::string text = error_of();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (*c.cause) {
      EXPECT_EQ(exception_type_name(cause_), c.cause) << text;
    }
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(g_cleaned.empty());
}

TEST_F(MiniCleanTest, FailedParallelCallRestoresTheTaskLog) {
  BringUpBase::autogenerated_clean_config = yaml::load(
      "cleaners:\n  A: {class: launchtest.RecordingCleaner, devices: [R2]}\ndevices: {R2: {}}\n");
  const std::string pattern = log::task_log().forked_log_pattern();
  const bool registered = log::task_log().fork_registered();
  // Thrown from inside the parallel call, when the task log has already been switched. Both the
  // pattern and the fork registration must be back afterwards, or later logging would go on with
  // the mini-clean's settings.
  pcall_error_ = std::make_exception_ptr(RuntimeError("R2 timed out"));
  EXPECT_NE(error_of().find("R2 timed out"), std::string::npos);
  EXPECT_EQ(log::task_log().forked_log_pattern(), pattern);
  EXPECT_EQ(log::task_log().fork_registered(), registered);
}

// Adds no behaviour; being a distinct type is enough for the cast below to prove that the
// registered class was built and not the plain Device.
class TestRouter : public topology::Device {
 public:
  using Device::Device;
};
KORVO_REGISTER_DEVICE_CLASS("launchtest.TestRouter", TestRouter);

// The device object each cleaner was handed.
std::vector<std::shared_ptr<topology::Device>> g_devices;

// Keeps a shared pointer, so the device object can still be examined after the mini-clean has
// returned.
class DeviceKeepingCleaner : public clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  void clean(const clean::bases::CleanArgs& args) override { g_devices.push_back(args.device); }
};
KORVO_REGISTER_CLEANER("launchtest.DeviceKeepingCleaner", DeviceKeepingCleaner);

TEST_F(MiniCleanTest, DeviceClassIsResolvedThroughThePluginRegistry) {
  const auto resolved = topology::DeviceClass::find("launchtest.TestRouter");
  struct Case {
    Value cls;
    const char* cause;       // "": the device is prepared
    const char* class_text;  // the device's "class" as text afterwards
  };
  // The class may be given as a dotted name or as an already resolved class object. An unknown
  // class and an unknown module both end in ImportError, while text without any dot is a
  // ValueError because it can't be split into module and class.
  const Case cases[] = {
      {"launchtest.TestRouter", "", "launchtest.TestRouter"},
      {Value::object(resolved), "", "launchtest.TestRouter"},
      {"launchtest.NoSuchRouter", "ImportError", ""},
      {"no_such_module.Router", "ImportError", ""},
      {"not a dotted name", "ValueError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls.repr());
    g_devices.clear();
    calls_ = 0;
    worker_->lab_map.at("devices").at("R2").set("class", c.cls);
    // A successful round records an auto_bringup section, and an existing one is kept, so it is
    // removed to give each case the same start.
    worker_->lab_map.at("devices").at("R2").as_dict().erase("auto_bringup");
    BringUpBase::autogenerated_clean_config = yaml::load(
        "cleaners:\n  A: {class: launchtest.DeviceKeepingCleaner, devices: [R2]}\n"
        "devices: {R2: {}}\n");
    cause_ = nullptr;
    const std::string text = error_of();
    if (*c.cause) {
      EXPECT_NE(text.find("Could not apply autogenerated clean configuration for device R2 : "
                          "Cleaner: A, Cleaner config: "),
                std::string::npos)
          << text;
      EXPECT_EQ(exception_type_name(cause_), c.cause) << text;
      // The class is resolved while devices are being prepared, so a bad name stops the run before
      // the parallel call.
      EXPECT_EQ(calls_, 0);
      continue;
    }
    ASSERT_EQ(text, "no error");
    ASSERT_EQ(g_devices.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<TestRouter>(g_devices[0]), nullptr);
    const auto cls = g_devices[0]->get("class").object_as<topology::DeviceClass>();
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->name(), c.class_text);
    // A class passed as an object must arrive as that same object, not as an equal copy or a
    // second lookup.
    if (c.cls.is_object()) {
      EXPECT_TRUE(same(g_devices[0]->get("class"), c.cls));
    }
    // The actual testbed keeps the name as written.
    EXPECT_EQ(worker_->lab_map.at("devices").at("R2").at("class").str(), c.class_text);
  }
}

TEST_F(MiniCleanTest, WaitThatIsNotANumberFailsBeforeTheTaskLogIsSwitched) {
  BringUpBase::autogenerated_clean_config = yaml::load(
      "cleaners:\n  A: {class: launchtest.RecordingCleaner, devices: [R2]}\ndevices: {R2: {}}\n");
  const std::string pattern = log::task_log().forked_log_pattern();
  const bool registered = log::task_log().fork_registered();
  // Besides text and null, this covers values that could slip through a loose numeric check: true,
  // a negative number and infinity. None of them gives a usable timeout.
  for (const Value& wait : {Value("soon"), Value(), Value(true), Value(-1),
                            Value(std::numeric_limits<double>::infinity())}) {
    SCOPED_TRACE(wait.repr());
    worker_->_max_post_launch_wait_min = wait;
    EXPECT_NE(error_of().find("max_post_launch_wait_min must be a number of minutes"),
              std::string::npos);
    EXPECT_EQ(log::task_log().forked_log_pattern(), pattern);
    EXPECT_EQ(log::task_log().fork_registered(), registered);
  }
  EXPECT_EQ(calls_, 0);
  // Fractions of a minute are accepted: 0.5 * 60 = 30 seconds. It also shows that the same worker
  // can still run after the refusals above.
  worker_->_max_post_launch_wait_min = 0.5;
  EXPECT_EQ(error_of(), "no error");
  EXPECT_EQ(timeout_, 30.0);
}

// An orchestrator whose two coroutines do what the test asks.
class ScriptedWorker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
  // How the launch ends: fill returns normally with a lab map, raise throws out of the coroutine,
  // store returns normally but leaves a stored error, and signal sends SIGTERM to the process.
  enum class Launch { fill, raise, store, signal };
  Launch launch = Launch::fill;
  bool teardown_raises = false;
  int launches = 0;
  int teardowns = 0;

  // Counts before the first await, so a launch that fails later is still counted.
  asio::awaitable<void> _launch_topology() override {
    ++launches;
    co_await async::sleep(0);
    switch (launch) {
      case Launch::fill:
        lab_map = Value::dict({{"devices", Value::dict({{"R1", Value::dict()}})}});
        break;
      case Launch::raise:
        throw ValueError("no such image");
      case Launch::store:
        // Nothing is thrown here, so the driver's catch blocks aren't involved. It has to look at
        // _loop_stored_exception after the loop returns to notice the failure.
        _store_exception(std::make_exception_ptr(RuntimeError("stored on the loop")));
        break;
      case Launch::signal:
        ::raise(SIGTERM);
        co_await async::sleep(30);  // the signal ends the run first
        break;
    }
  }
  asio::awaitable<void> _tear_down_topology() override {
    ++teardowns;
    co_await async::sleep(0);
    if (teardown_raises) throw RuntimeError("teardown broke");
  }
};

// Drives launch_topology() and tear_down_topology() with scripted coroutines and checks three
// things: how often each coroutine ran, what reached the caller and how many server shutdowns were
// requested.
class DriverTest : public LaunchSideTest {
 protected:
  // A launch routes the ending signals to the signal pipe for the rest of the
  // process: give them back, and drop what is still pending, so that the
  // tests after this one run as in a process of their own.
  void TearDown() override {
    for (int signum : process::signals::installed()) process::signals::restore(signum);
    process::signals::drain();
    LaunchSideTest::TearDown();
  }
  // The manager's counter covers the whole process, so the result is the difference from a
  // baseline. scripted() takes a new baseline each time, which makes the number relate to the
  // latest worker.
  std::size_t shutdowns() const {
    return manager::bringup_worker_server_shutdown_request_count() - shutdowns_before_;
  }
  std::unique_ptr<ScriptedWorker> scripted(WorkerArgs args = {}) {
    shutdowns_before_ = manager::bringup_worker_server_shutdown_request_count();
    args.bringup_log_level = "DEBUG";
    return make<ScriptedWorker>(args);
  }
  std::size_t shutdowns_before_ = 0;
};

TEST_F(DriverTest, GoodLaunchThenTeardownOnce) {
  auto w = scripted();
  log::CaptureLogs logs(log::DEBUG);
  w->launch_topology();
  EXPECT_NE(logs.text().find("Launching topology..."), std::string::npos);
  EXPECT_NE(logs.text().find("Topology has been launched."), std::string::npos);
  EXPECT_EQ(w->teardowns, 0);
  EXPECT_EQ(shutdowns(), 0u);

  // The second call finds shutting_down set and skips the coroutine, but the shutdown request
  // stands outside that condition. Two calls therefore give one teardown and two requests.
  w->tear_down_topology();
  w->tear_down_topology();
  EXPECT_EQ(w->teardowns, 1);
  EXPECT_TRUE(w->shutting_down);
  EXPECT_TRUE(w->event_loop->is_closed());
  EXPECT_EQ(async::get_event_loop(), nullptr);
  EXPECT_EQ(shutdowns(), 2u);
  EXPECT_NE(logs.text().find("Topology has been torn down."), std::string::npos);
}

TEST_F(DriverTest, FailedLaunchTearsDownOnceAndRaisesTheUserError) {
  struct Case {
    ScriptedWorker::Launch launch;
    const char* user_text;
    const char* logged;
  };
  // The text raised to the user names the error's type, while the driver's log line has just the
  // message, joined directly to the full stop. The stored error bypasses that log line, so its
  // case looks for other text.
  const Case cases[] = {
      {ScriptedWorker::Launch::raise, "ValueError: no such image",
       "Launch_topology failed due to an exception.no such image"},
      {ScriptedWorker::Launch::store, "RuntimeError: stored on the loop", "was stored"},
      {ScriptedWorker::Launch::signal, "TopologyTerminatedDueToSignal", "Received : "},
  };
  for (const auto& c : cases) {
    auto w = scripted();
    w->launch = c.launch;
    log::CaptureLogs logs(log::DEBUG);
    try {
      w->launch_topology();
      ADD_FAILURE() << "nothing raised";
    } catch (const exceptions::BringupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.user_text), std::string::npos) << e.what();
    }
    EXPECT_NE(logs.text().find(c.logged), std::string::npos) << logs.text();
    // The success message must be missing in all three cases, including the one where the
    // coroutine itself returned without an error.
    EXPECT_EQ(logs.text().find("Topology has been launched."), std::string::npos);
    EXPECT_EQ(w->teardowns, 1);
    EXPECT_TRUE(w->event_loop->is_closed());
    EXPECT_EQ(shutdowns(), 2u);  // end of the teardown, then the raise
    // Each call to tear_down_topology() that returns normally adds a request, so the count has to
    // be checked before this one.
    w->tear_down_topology();     // the caller's own teardown does nothing more
    EXPECT_EQ(w->teardowns, 1);
  }
}

TEST_F(DriverTest, SkipHelpAndFailingTeardown) {
  {
    WorkerArgs args;
    // The warning needs both settings: skipping without taskora is silent. The loop stays open
    // because closing it is part of the teardown, yet the server shutdown is still requested.
    args.skip_teardown = true;
    args.taskora = true;
    args.runinfo_dir = std::string(dir_.path());
    auto w = scripted(args);
    log::CaptureLogs logs(log::DEBUG);
    w->tear_down_topology();
    EXPECT_NE(logs.text().find("It is now the user's responsibility"), std::string::npos);
    EXPECT_EQ(w->teardowns, 0);
    EXPECT_FALSE(w->event_loop->is_closed());
    EXPECT_EQ(shutdowns(), 1u);
  }
  {
    auto w = scripted();
    w->help = true;
    w->launch_topology();
    w->tear_down_topology();
    // Neither coroutine may run, and the counters can't be negative, so a zero sum covers both.
    // The launch returns at once without a request; the single one comes from the teardown call.
    EXPECT_EQ(w->launches + w->teardowns, 0);
    EXPECT_EQ(shutdowns(), 1u);
  }
  {
    auto w = scripted();
    w->teardown_raises = true;
    // With raising turned off, the failure stays in _loop_stored_exception for the caller to find,
    // and the loop is closed all the same.
    w->tear_down_topology(/*raise_stored_exception=*/false);
    EXPECT_NE(w->_loop_stored_exception, nullptr);
    EXPECT_TRUE(w->event_loop->is_closed());
    EXPECT_EQ(shutdowns(), 1u);
  }
  {
    auto w = scripted();
    w->teardown_raises = true;
    // The stored error is raised while the teardown is finishing, after the loop is closed but
    // before the request at the end of tear_down_topology(), which is therefore not made.
    EXPECT_THROW(w->tear_down_topology(), exceptions::BringupError);
    EXPECT_EQ(shutdowns(), 1u);  // by the raise only
  }
}

TEST_F(DriverTest, PluginWithoutCoroutinesFailsBothWays) {
  // Taken by hand because this test builds its worker with make(), not scripted(). Left at zero,
  // the baseline would count requests made by earlier tests too.
  shutdowns_before_ = manager::bringup_worker_server_shutdown_request_count();
  auto w = make();
  try {
    w->launch_topology();
    ADD_FAILURE() << "nothing raised";
  } catch (const exceptions::BringupError& e) {
    // The error carries no text of its own, so the user sees the bare type name without a colon.
    // The original error must still be reachable as the cause.
    EXPECT_EQ(std::string(e.what()), "NotImplementedError");
    EXPECT_NE(e.cause(), nullptr);
  }
  EXPECT_EQ(shutdowns(), 2u);
}

}  // namespace
}  // namespace korvo::bringup::bases

// The clean step, the publication of clean-generated testbed configuration and
// the live log viewer, run with the example cleaner plug-ins and a stand-in
// viewer program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/argparse/argparse.h"
#include "platform/bringup/manager/manager.h"
#include "platform/clean/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/reporter/server.h"
#include "platform/topology/loader.h"
#include "platform/yaml/yaml.h"
#include "purgo/lab_map.h"
#include "purgo/purgo_driver/driver_fixture.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "purgo/reporter/standalone.h"
#include "tests/support/support.h"

namespace korvo::purgo::purgo_driver {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string clean_file_for(const std::string& cleaner, const std::string& devices) {
  return "cleaners:\n  C:\n    class: examples." + cleaner + "\n    devices: [" + devices +
         "]\ndevices:\n  r1: {}\n  r2: {}\n";
}

class CleanStepTest : public driver_testing::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    write_inputs(work, clean_file_for("noop_cleaner.NoopCleaner", "r1, r2"));

    // The stand-in viewer records its arguments, one a line, and the
    // callback it is handed in its environment, and ends, or holds on until
    // it is terminated while the file "hold" exists.
    fs::create_directories(work / "bin");
    write_file(work / "bin" / "korvo",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (work / "argv").string() +
                   "'\nprintf '%s\\n' \"$KORVO_LIVEVIEW_CALLBACK_URL\" "
                   "\"$KORVO_LIVEVIEW_CALLBACK_TOKEN\" > '" +
                   (work / "callback").string() + "'\n[ -e '" + (work / "hold").string() +
                   "' ] && exec sleep 30\nexit 0\n");
    fs::permissions(work / "bin" / "korvo", fs::perms::owner_all);
    saved_viewer = detail::viewer_program();
    detail::viewer_program() = (work / "bin" / "korvo").string();
  }
  void TearDown() override {
    detail::viewer_program() = saved_viewer;
    DriverFixture::TearDown();
  }

  // A driver set up from the command line, with a run directory unless
  // `extra` says "-no_logdir".
  std::unique_ptr<PurgoMain> driver(std::vector<std::string> extra = {}) {
    log::close_task_log();
    sys_argv() = {"purgo",
                  "-testbed_file",
                  testbed_path,
                  "-clean_file",
                  clean_path,
                  "-runinfo_dir",
                  (work / ("runs" + std::to_string(++runs))).string(),
                  "-no_mail"};
    sys_argv().insert(sys_argv().end(), extra.begin(), extra.end());
    return std::make_unique<PurgoMain>(PurgoMainArgs{.commandline = true});
  }

  static std::string directory_of(const PurgoMain& m) {
    return m.runinfo_dir ? *m.runinfo_dir : m.tmplogdir->name();
  }
  static bool report_stopped(const PurgoMain& m) {
    return m.reporter->server && !m.reporter->server->running() &&
           fs::exists(fs::path(m.reporter->directory) / "results.json");
  }
  static std::vector<std::string> artifacts(const PurgoMain& m) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(directory_of(m))) {
      const std::string n = e.path().filename().string();
      if (n.ends_with(".clean.generated.yaml") || n.ends_with(".clean.merged.yaml"))
        out.push_back(n);
    }
    return out;
  }
  // A viewer a failed check left running is ended here, not left behind.
  static void end_viewer(PurgoMain& m) {
    if (m.liveview_process && m.liveview_process->is_alive()) {
      m.liveview_process->kill();
      m.liveview_process->join(10.0);
    }
  }
  static int count_message(const log::CaptureLogs& logs, const std::string& message) {
    int n = 0;
    for (const auto& r : logs.records()) n += r.message == message;
    return n;
  }

  TempDir tmp{"clean_test."};
  const fs::path work = tmp.path();
  int runs = 0;
  std::string saved_viewer;
};

// ---------------------------------------------------------------------------
// Live log viewer

// The callback's URL and token are secrets: the viewer gets them in its
// environment, and its command line, which every user can read, has neither.
TEST_F(CleanStepTest, ViewerCommandLineFollowsTheOptions) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> expected_tail;  // after "--liveview"
    std::vector<std::string> callback;       // the URL and the token handed over
  };
  const std::vector<Case> cases = {
      {{"-liveview_host", "h1"}, {"--host", "h1", "-q"}, {"", ""}},
      {{"-liveview_host", "h1", "-liveview_port", "8080", "-liveview_callback_url",
        "http://u:pw@cb/x", "-liveview_callback_token", "tok"},
       {"--host", "h1", "--port", "8080", "--no-browser", "-q"},
       {"http://u:pw@cb/x", "tok"}},
      {{"-liveview_host", "h1", "-liveview_callback_url", "http://cb/x"},
       {"--host", "h1", "--no-browser", "-q"},
       {"http://cb/x", ""}},
      {{"-liveview_host", "h1", "-liveview_callback_token", "two", "words"},
       {"--host", "h1", "-q"},
       {"", "two words"}},
      {{"-liveview_host", "h 1", "-liveview_port", "", "-liveview_callback_url", ""},
       {"--host", "h 1", "-q"},
       {"", ""}},
  };
  // A callback the driver inherits is not the run's.
  ScopedEnv inherited("KORVO_LIVEVIEW_CALLBACK_TOKEN", "inherited");
  for (const Case& c : cases) {
    std::vector<std::string> options = {"-liveview"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto m = driver(options);
    fs::remove(work / "argv");
    log::CaptureLogs logs(log::DEBUG);
    m->start_liveview();
    ASSERT_NE(m->liveview_process, nullptr);
    ASSERT_TRUE(m->liveview_process->join(10.0));
    EXPECT_EQ(m->liveview_process->exitcode(), 0);
    std::vector<std::string> expected = {"logs", "view", *m->runinfo_dir, "--liveview"};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_THAT(lines_of(read_file(work / "argv")), ElementsAreArray(expected))
        << ::testing::PrintToString(c.options);
    EXPECT_THAT(lines_of(read_file(work / "callback")), ElementsAreArray(c.callback))
        << ::testing::PrintToString(c.options);
    EXPECT_EQ(count_message(logs, "runinfo_dir: " + *m->runinfo_dir), 1);
    m->stop_liveview();  // already ended: nothing to do
    EXPECT_EQ(m->liveview_process->exitcode(), 0);
  }

  // The default host is the loopback address.
  auto m = driver({"-liveview"});
  m->start_liveview();
  ASSERT_NE(m->liveview_process, nullptr);
  ASSERT_TRUE(m->liveview_process->join(10.0));
  EXPECT_THAT(
      lines_of(read_file(work / "argv")),
      ElementsAre("logs", "view", *m->runinfo_dir, "--liveview", "--host", "127.0.0.1", "-q"));
}

TEST_F(CleanStepTest, NoViewerWithoutTheOptionOrWithoutARunDirectory) {
  for (const auto& options :
       std::vector<std::vector<std::string>>{{}, {"-liveview", "-no_logdir"}}) {
    auto m = driver(options);
    log::CaptureLogs logs(log::DEBUG);
    m->start_liveview();
    EXPECT_EQ(m->liveview_process, nullptr);
    m->stop_liveview();
    for (const auto& r : logs.records()) EXPECT_THAT(r.message, Not(StartsWith("runinfo_dir:")));
    EXPECT_FALSE(fs::exists(work / "argv"));
  }
}

TEST_F(CleanStepTest, StopTerminatesAndReapsARunningViewer) {
  write_file(work / "hold", "");
  auto m = driver({"-liveview"});
  m->stop_liveview();  // none started yet
  m->start_liveview();
  ASSERT_NE(m->liveview_process, nullptr);
  const pid_t pid = m->liveview_process->pid();
  m->stop_liveview();
  EXPECT_EQ(m->liveview_process->exitcode(), -SIGTERM);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no zombie is left
  m->stop_liveview();            // a second stop signals nothing
  end_viewer(*m);
}

// A report that cannot be stopped must not keep the viewer serving.
TEST_F(CleanStepTest, ViewerIsStoppedEvenWhenTheReportCannotBe) {
  write_file(work / "hold", "");
  auto m = driver({"-liveview"});
  fs::create_directories(fs::path(*m->runinfo_dir) / "results.json" / "occupied");
  log::CaptureLogs logs(log::INFO);
  EXPECT_THROW(m->do_clean_if_required(), OSError);
  ASSERT_NE(m->liveview_process, nullptr);
  EXPECT_EQ(m->liveview_process->exitcode(), -SIGTERM);
  EXPECT_EQ(count_message(logs, "Clean finished!"), 1);
  end_viewer(*m);
}

// ---------------------------------------------------------------------------
// Clean step

TEST_F(CleanStepTest, DeviceGroupsKeepOnlyTestbedDevicesAndEmptiedGroups) {
  write_file(testbed_path, "testbed:\n  name: tb\ndevices:\n  r1:\n    type: router\n");
  write_file(clean_path,
             "cleaners:\n  C:\n    class: examples.noop_cleaner.NoopCleaner\n"
             "    devices: [r1]\ndevices:\n  r1: {}\n");
  struct Case {
    Value clean_devices;
    std::vector<std::string> group_lines;
    std::string result;
    std::vector<std::string> warnings;  // one per dropped name
  };
  const std::vector<Case> cases = {
      {Value::list({Value::list({"r1", "x9"}), Value::list({"x8"})}),
       {"Cleaning group 1 of 2: r1"},
       "['r1']",
       {"Device x9 is not in testbed tb: it is not cleaned",
        "Device x8 is not in testbed tb: it is not cleaned"}},
      {Value::list(), {}, "[]", {}},
      {Value(), {"Cleaning group 1 of 1: r1"}, "['r1']", {}},
  };
  for (const Case& c : cases) {
    auto m = driver();
    m->clean_devices = c.clean_devices;
    log::CaptureLogs logs(log::INFO);
    const Value result = m->do_clean_if_required();
    std::vector<std::string> group_lines;
    for (const auto& r : logs.records())
      if (r.message.rfind("Cleaning group", 0) == 0) group_lines.push_back(r.message);
    EXPECT_THAT(group_lines, ElementsAreArray(c.group_lines)) << c.clean_devices.repr();
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
      if (r.level == log::WARNING) warnings.push_back(r.message);
    EXPECT_THAT(warnings, ElementsAreArray(c.warnings)) << c.clean_devices.repr();
    EXPECT_EQ(Value::list(result.as_dict().keys()).repr(), c.result) << c.clean_devices.repr();
    EXPECT_EQ(count_message(logs, "Clean finished!"), 1);
    EXPECT_TRUE(report_stopped(*m));
  }
}

TEST_F(CleanStepTest, FailureBeforeTheCleanLeavesWithoutTheClosingLineAndStopsTheReport) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string error_type;
    bool report_started;
  };
  const std::vector<Case> cases = {
      {"devices none", {"-clean_config_override", "devices=None"}, "TypeError", false},
      {"cleaners none", {"-clean_config_override", "cleaners=None"}, "TypeError", false},
      {"no viewer program", {"-liveview"}, "FileNotFoundError", true},
  };
  for (const Case& c : cases) {
    auto m = driver(c.options);
    detail::viewer_program() = (work / "nowhere" / "korvo").string();
    log::CaptureLogs logs(log::INFO);
    try {
      m->do_clean_if_required();
      ADD_FAILURE() << c.name << ": the step returned";
    } catch (const Exception& e) {
      EXPECT_EQ(e.type_name(), c.error_type) << c.name << ": " << e.what();
    }
    EXPECT_EQ(count_message(logs, "Clean finished!"), 0) << c.name;
    if (c.report_started) {
      EXPECT_TRUE(report_stopped(*m)) << c.name;
    } else {
      EXPECT_EQ(m->reporter->server, nullptr) << c.name;
    }
    EXPECT_EQ(m->liveview_process, nullptr) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The clean configuration a run cleans with and saves

// A clean file that shares one device's settings with another through an
// anchor means what its written-out form means: an override or an image
// option that names one of the two devices changes that device alone, in
// the configuration the run cleans with and in the clean.yaml it saves; so
// does a later clean file that adds to one of them.
TEST_F(CleanStepTest, AnAnchoredCleanFileMeansItsWrittenOutForm) {
  write_file(testbed_path,
             "testbed:\n  name: tb\ndevices:\n"
             "  r1: {type: router, os: iosxe, platform: p1, model: m1, groups: [g1]}\n"
             "  r2: {type: router, os: nxos, platform: p2, model: m2, groups: [g2]}\n");
  const std::string head =
      "cleaners:\n  C:\n    class: examples.noop_cleaner.NoopCleaner\n    devices: [r1, r2]\n"
      "devices:\n";
  const std::string anchored = head + "  r1: &d\n    note: old\n    images: [/old.bin]\n  r2: *d\n";
  const std::string written_out =
      head +
      "  r1:\n    note: old\n    images: [/old.bin]\n  r2:\n    note: old\n"
      "    images: [/old.bin]\n";
  const std::string later_file = (work / "later.yaml").string();
  write_file(later_file, "devices:\n  r2:\n    note: later\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"override", {"-clean_config_override", "devices__r1__note=x"}},
      {"device image", {"-clean_device_image", "r1:/new.bin"}},
      {"device image, older option", {"-clean_image", "r1:/new.bin"}},
      {"os image", {"-clean_os_image", "iosxe:/new.bin"}},
      {"os image, older option", {"-clean_platform", "iosxe:/new.bin"}},
      {"group image", {"-clean_group_image", "g1:/new.bin"}},
      {"platform image", {"-clean_platform_image", "p1:/new.bin"}},
      {"model image", {"-clean_model_image", "m1:/new.bin"}},
      {"image JSON", {"-clean_image_json", R"({"device": {"r1": "/new.bin"}})"}},
      {"later clean file", {"-clean_file", clean_path, later_file}},
  };
  for (const Case& c : cases) {
    // What each form gives: the configuration after the set-up and after the
    // clean step's re-read, and the clean.yaml each of them saved.
    std::vector<std::string> seen[2];
    for (int form = 0; form < 2; ++form) {
      write_file(clean_path, form == 0 ? anchored : written_out);
      auto m = driver(c.options);
      const fs::path saved = fs::path(directory_of(*m)) / "clean.yaml";
      seen[form].push_back(m->cleaninfo.repr());
      seen[form].push_back(read_file(saved));
      m->do_clean_if_required();
      seen[form].push_back(m->cleaninfo.repr());
      seen[form].push_back(read_file(saved));
    }
    EXPECT_THAT(seen[0], ElementsAreArray(seen[1])) << c.name;
    // The case changes one of the two devices, else it would show nothing.
    const Value devices = yaml::load(seen[1].back()).at("devices");
    EXPECT_NE(devices.at("r1").repr(), devices.at("r2").repr()) << c.name;
  }
}

// An override whose result the run could not save, or save and read back,
// is refused where it enters with its ERROR line, at the set-up and again in
// the clean step; the run goes on with the overrides after it, and the
// clean.yaml it saves loads again.
TEST_F(CleanStepTest, OverridesTheSavedConfigurationCouldNotHoldAreRefused) {
  auto path = [](std::size_t levels) {
    std::string p = "k";
    for (std::size_t i = 1; i < levels; ++i) p += "__k";
    return p;
  };
  const std::string deep_list = path(1000) + "=[1]";
  const std::string deep_mapping = path(999) + "={'a': [1]}";
  struct Case {
    std::string override_text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {deep_list,
       cut_text(deep_list) + " (its key path and value nest 1001 levels, more than 1000)"},
      {deep_mapping,
       cut_text(deep_mapping) + " (its key path and value nest 1001 levels, more than 1000)"},
      {"t=(1, 2)",
       "t=(1, 2) (its value holds a 'tuple' value, which the saved configuration cannot hold)"},
      {"s={1, 2}",
       "s={1, 2} (its value holds a 'set' value, which the saved configuration cannot hold)"},
      {"b=b'x'",
       "b=b'x' (its value holds a 'bytes' value, which the saved configuration cannot hold)"},
      {"l=[1, [(2,)]]",
       "l=[1, [(2,)]] (its value holds a 'tuple' value, which the saved configuration cannot "
       "hold)"},
      {"d={(1, 2): 3}",
       "d={(1, 2): 3} (its value holds a 'tuple' value, which the saved configuration cannot "
       "hold)"},
      {"=1", "=1 (its key path has an empty part)"},
      {"____=1", "____=1 (its key path has an empty part)"},
      {"devices____r1__x=1", "devices____r1__x=1 (its key path has an empty part)"},
      {"devices__r1__=1", "devices__r1__=1 (its key path has an empty part)"},
  };
  for (const Case& c : cases) {
    log::CaptureLogs logs(log::INFO);
    auto m = driver({"-clean_config_override", c.override_text, "after=1"});
    m->do_clean_if_required();
    std::vector<std::string> errors;
    for (const auto& r : logs.records())
      if (r.level == log::ERROR) errors.push_back(r.message);
    const std::string expected = "Invalid config override format: " + c.error;
    EXPECT_THAT(errors, ElementsAre(expected, expected)) << c.override_text;
    EXPECT_EQ(count_message(logs, "Clean finished!"), 1) << c.override_text;
    const Value saved = yaml::load(read_file(fs::path(directory_of(*m)) / "clean.yaml"));
    EXPECT_EQ(saved.repr(), m->cleaninfo.repr()) << c.override_text;
    EXPECT_EQ(saved.at("after").as_int(), 1) << c.override_text;
  }
}

// ---------------------------------------------------------------------------
// Publication of clean-generated configuration

TEST_F(CleanStepTest, NothingCollectedPublishesNothing) {
  auto m = driver();
  const auto testbed = m->testbed;
  const auto testbed_file = m->testbed_file;
  log::CaptureLogs logs(log::INFO);
  m->do_clean_if_required();
  EXPECT_THAT(artifacts(*m), IsEmpty());
  EXPECT_EQ(m->testbed, testbed);
  EXPECT_EQ(m->testbed_file, testbed_file);
  EXPECT_EQ(count_message(logs, "Clean finished!"), 1);
  EXPECT_TRUE(report_stopped(*m));
}

TEST_F(CleanStepTest, FragmentsBecomeTheActiveTestbedWithOrWithoutARunDirectory) {
  ScopedEnv state("PURGO_DEMO_STATE", (work / "state").string());
  write_file(clean_path, clean_file_for("demo_cleaner.DemoCleaner", "r1, r2"));
  for (const auto& options : std::vector<std::vector<std::string>>{{}, {"-no_logdir"}}) {
    auto m = driver(options);
    const auto before = m->testbed;
    m->do_clean_if_required();
    const fs::path dir = directory_of(*m);
    EXPECT_EQ(m->testbed_file, (dir / "testbed.clean.merged.yaml").string());
    ASSERT_NE(m->testbed, before);
    EXPECT_EQ(m->testbed->name(), "tb");
    for (const char* device : {"r1", "r2"}) {
      EXPECT_EQ(m->testbed->find(device)->custom().at("version"), Value("factory-default"));
      EXPECT_TRUE(before->find(device)->custom().is_none());  // the old testbed is untouched
    }
    EXPECT_EQ(yaml::load_all(read_file(dir / "testbed.clean.generated.yaml")).size(), 2u);
    EXPECT_EQ(yaml::load_file((dir / "testbed.clean.merged.yaml").string()),
              m->testbed->raw_config());
    EXPECT_TRUE(report_stopped(*m));
  }
}

TEST_F(CleanStepTest, FailedPublicationKeepsTheTestbedAndTheArtifactsWrittenSoFar) {
  ScopedEnv state("PURGO_DEMO_STATE", (work / "state").string());
  write_file(clean_path, clean_file_for("demo_cleaner.DemoCleaner", "r1, r2"));
  struct Case {
    const char* name;
    bool loader_rejects;  // else the merged artifact cannot be written
    std::string cause_type;
  };
  for (const Case& c : std::vector<Case>{{"loader rejects", true, "ValueError"},
                                         {"merged unwritable", false, "IsADirectoryError"}}) {
    auto m = driver();
    const fs::path dir = directory_of(*m);
    const fs::path merged = dir / "testbed.clean.merged.yaml";
    if (c.loader_rejects) {
      // A configuration the loader takes apart only once the merge rewrites it.
      Value raw = yaml::load(std::string(driver_testing::TESTBED) + "  spare: 7\n");
      std::vector<std::shared_ptr<topology::Device>> devices;
      for (const char* d : {"r1", "r2"})
        devices.push_back(std::make_shared<topology::Device>(d, raw.at("devices").at(d)));
      m->testbed = std::make_shared<topology::Testbed>("tb", raw, devices);
    } else {
      fs::create_directory(merged);
    }
    const auto testbed = m->testbed;
    const auto testbed_file = m->testbed_file;
    log::CaptureLogs logs(log::INFO);
    try {
      m->do_clean_if_required();
      ADD_FAILURE() << c.name << ": the step returned";
    } catch (const lab_map::LabMapError& e) {
      ASSERT_TRUE(e.cause()) << c.name;
      EXPECT_EQ(exception_type_name(e.cause()), c.cause_type) << c.name;
      EXPECT_EQ(e.message(),
                "Unable to apply clean-generated testbed config: " + exception_message(e.cause()))
          << c.name;
      if (c.loader_rejects) {
        try {
          topology::loader::load(yaml::load_file(merged.string()));
          ADD_FAILURE() << "the merged artifact loads";
        } catch (const ValueError& loader_error) {
          EXPECT_EQ(exception_message(e.cause()), loader_error.message());
        }
      }
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "testbed.clean.generated.yaml")) << c.name;
    EXPECT_EQ(fs::is_regular_file(merged), c.loader_rejects) << c.name;
    EXPECT_EQ(m->testbed, testbed) << c.name;
    EXPECT_EQ(m->testbed_file, testbed_file) << c.name;
    EXPECT_EQ(count_message(logs, "Clean finished!"), 1) << c.name;
    EXPECT_TRUE(report_stopped(*m)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Device names after a bring-up

// Tags each device it cleans with its definition's "tag" in the testbed the
// clean publishes, so that a test sees which definition cleaned which device.
class TaggingCleaner : public clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  void clean(const clean::bases::CleanArgs& args) override {
    lab_map->add_device(
        Value(args.device->name()),
        Value::dict({{"custom", Value::dict({{"cleaned_by", settings().get("tag")}})}}));
  }
};

KORVO_REGISTER_CLEANER("tests_clean.tagging.TaggingCleaner", TaggingCleaner);

// Launches the user's two routers with their names swapped: logical R1 is
// actual R3, and logical R2 is actual R1, a name the user gave the other one.
class SwappingOrchestrator : public bringup::manager::Orchestrator {
 public:
  Value call(const std::string& method, const Value&) override {
    if (method == "launch_topology" || method == "set_interactive") return {};
    if (method == "lab_map")
      return yaml::load(
          "testbed:\n  name: launched\ndevices:\n  R1: {type: router, alias: R2}\n"
          "  R3: {type: router, alias: R1}\n");
    if (method == "output_clean_config") return Value::dict();
    if (method == "dev_name_xref") return Value::dict({{"R3", "R1"}, {"R1", "R2"}});
    if (method == "tear_down_topology") {
      bringup::manager::request_bringup_worker_server_shutdown();
      return {};
    }
    throw AttributeError(method);
  }
};

constexpr const char* kSwapping = "tests_clean.swapping.SwappingOrchestrator";

class BringupCleanTest : public CleanStepTest {
 protected:
  void SetUp() override {
    CleanStepTest::SetUp();
    bringup::manager::register_orchestrator(
        kSwapping, {[](const Value&) { return std::make_unique<SwappingOrchestrator>(); }, {}});
    write_file(testbed_path,
               "testbed:\n  name: tb\ndevices:\n  R1:\n    type: router\n"
               "  R2:\n    type: router\n");
  }

  // Writes a clean file of tagging cleaners, one per (tag, device) pair, each
  // device with the clean settings {note: its name}.
  void write_cleaners(const std::vector<std::pair<std::string, std::string>>& cleaners) {
    std::string text = "cleaners:\n";
    std::string devices = "devices:\n";
    for (const auto& [tag, device] : cleaners) {
      text += "  " + tag + ":\n    class: tests_clean.tagging.TaggingCleaner\n    devices: [" +
              device + "]\n    tag: " + tag + "\n";
      devices += "  " + device + ": {note: " + device + "}\n";
    }
    write_file(clean_path, text + devices);
  }

  // A driver whose topology is launched, without the hold at its teardown
  // that waits for Ctrl-C at a terminal.
  std::unique_ptr<PurgoMain> launched_driver(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-orchestrator", kSwapping});
    auto m = driver(extra);
    if (!m->bringup) throw RuntimeError("the driver created no bring-up manager");
    m->launch_dynamic_topology_if_required();
    m->bringup->set_interactive(false);
    return m;
  }

  // The bring-up worker and every worker of the clean were reaped.
  static void expect_no_children() {
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

TEST_F(BringupCleanTest, DefinitionsNameLogicalDevicesAndCleanTheDevicesLaunchedForThem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> cleaners;  // tag, logical device
    std::map<std::string, std::string> cleaned_by;              // actual device -> tag
    Value clean_devices;
  };
  const std::vector<Case> cases = {
      {{{"A", "R1"}}, {{"R3", "A"}}},
      {{{"A", "R2"}}, {{"R1", "A"}}},
      {{{"A", "R1"}, {"B", "R2"}}, {{"R1", "B"}, {"R3", "A"}}},
      {{{"A", "R2"}, {"B", "R1"}}, {{"R1", "A"}, {"R3", "B"}}},
      // Only R3 chosen: R1 is still the other device's name, not R3's alias.
      {{{"A", "R1"}, {"B", "R2"}}, {{"R3", "A"}}, Value::list({Value::list({"R3"})})},
  };
  for (const Case& c : cases) {
    write_cleaners(c.cleaners);
    SCOPED_TRACE(read_file(clean_path) + "clean_devices: " + c.clean_devices.repr());
    {
      auto m = launched_driver();
      ASSERT_EQ(m->testbed->name(), "launched");
      m->clean_devices = c.clean_devices;
      const Value result = m->do_clean_if_required();
      std::map<std::string, std::string> cleaned_by;
      for (const auto& device : m->testbed->devices()) {
        const Value custom = device->custom();
        if (custom.is_dict() && custom.contains("cleaned_by"))
          cleaned_by[device->name()] = custom.at("cleaned_by").str();
      }
      EXPECT_EQ(cleaned_by, c.cleaned_by);
      // Each device is cleaned once, with the clean settings of the logical
      // device it was launched for.
      std::map<std::string, std::string> settings;
      for (const auto& [device, outcome] : result.as_dict())
        settings[device.str()] = outcome.at("device_clean").repr();
      std::map<std::string, std::string> expected;
      for (const auto& [device, tag] : c.cleaned_by)
        expected[device] = device == "R3" ? "{'note': 'R1'}" : "{'note': 'R2'}";
      EXPECT_EQ(settings, expected);
      m->teardown_dynamic_topology_if_required();
    }
    expect_no_children();
  }
}

// Images given for a device by its logical name reach the device launched for
// it, and only that one, also when another launched device bears the name.
TEST_F(BringupCleanTest, DeviceImagesNameLogicalDevices) {
  write_cleaners({{"A", "R1"}, {"B", "R2"}});
  {
    auto m = launched_driver({"-clean_device_image", "R1:/images/one.bin", "R2:/images/two.bin"});
    const Value result = m->do_clean_if_required();
    EXPECT_EQ(result.at("R3").at("device_clean").repr(),
              "{'note': 'R1', 'images': ['/images/one.bin']}");
    EXPECT_EQ(result.at("R1").at("device_clean").repr(),
              "{'note': 'R2', 'images': ['/images/two.bin']}");
    m->teardown_dynamic_topology_if_required();
  }
  expect_no_children();
}

TEST_F(BringupCleanTest, ADeviceTwoDefinitionsReachIsRefusedBeforeAnyWorkerStarts) {
  struct Case {
    const char* name;
    bool bringup;
    const char* testbed;  // none: the fixture's
    std::vector<std::pair<std::string, std::string>> cleaners;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"one by name, one by alias",
       false,
       "testbed:\n  name: tb\ndevices:\n  R1: {type: router, alias: uut}\n"
       "  R2: {type: router}\n",
       {{"A", "R1"}, {"B", "uut"}},
       "device R1 is listed by more than one cleaner"},
      {"two after the renaming",
       true,
       nullptr,
       {{"A", "R1"}, {"B", "R3"}},
       "device R3 is listed by more than one cleaner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.testbed) write_file(testbed_path, c.testbed);
    write_cleaners(c.cleaners);
    {
      auto m = c.bringup ? launched_driver() : driver();
      log::CaptureLogs logs(log::INFO);
      try {
        m->do_clean_if_required();
        ADD_FAILURE() << "the step returned";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), c.error);
      }
      for (const auto& r : logs.records())
        EXPECT_THAT(r.message, Not(StartsWith("Cleaning group")));
      EXPECT_TRUE(report_stopped(*m));
      m->teardown_dynamic_topology_if_required();
    }
    expect_no_children();
  }
}

// Launches the fixture's testbed as it is and hands back, as its clean
// configuration overlay, its settings' "overlay" entry; reports the keywords
// it was built with.
class OverlayOrchestrator : public bringup::manager::Orchestrator {
 public:
  explicit OverlayOrchestrator(Value kwargs) : kwargs_(std::move(kwargs)) {}
  Value call(const std::string& method, const Value&) override {
    if (method == "launch_topology" || method == "set_interactive") return {};
    if (method == "kwargs") return kwargs_;
    if (method == "lab_map" || method == "dev_name_xref") return Value::dict();
    if (method == "output_clean_config") {
      const Value settings = kwargs_.get("bringup_clean_config");
      return settings.is_dict() ? settings.get("overlay") : Value();
    }
    if (method == "tear_down_topology") {
      bringup::manager::request_bringup_worker_server_shutdown();
      return {};
    }
    throw AttributeError(method);
  }

 private:
  Value kwargs_;
};

constexpr const char* kOverlay = "tests_clean.overlay.OverlayOrchestrator";

class LaunchLogTest : public CleanStepTest {
 protected:
  void SetUp() override {
    CleanStepTest::SetUp();
    bringup::manager::register_orchestrator(
        kOverlay,
        {[](const Value& kwargs) { return std::make_unique<OverlayOrchestrator>(kwargs); }, {}});
  }
  // The fixture's clean file with `bringup` (YAML text) as its bringup section.
  void write_bringup(const std::string& bringup) {
    write_file(clean_path,
               clean_file_for("noop_cleaner.NoopCleaner", "r1, r2") + "bringup: " + bringup + "\n");
  }
  static std::vector<std::string> at_level(const log::CaptureLogs& logs, int level,
                                           const std::string& logger) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level == level && r.logger == logger) out.push_back(r.message);
    return out;
  }
};

constexpr const char* kNotFound = "No bringup clean configuration was found.";
constexpr const char* kCleanOnly = "Running in clean-only mode (with bringup disabled).";
constexpr const char* kNoOrchestrator =
    "No bringup orchestrator has been specified either via the -orchestrator argument or via the "
    "clean file.";

TEST_F(LaunchLogTest, BringupSectionDecidesTheManagerAndItsSettings) {
  const std::string first = std::string("{") + kOverlay + ": {log_level: debug}";
  struct Case {
    const char* name;
    std::string section;  // "": none
    bool orchestrator_option;
    std::vector<std::string> debug;  // the driver's DEBUG lines
    Value settings;                  // none: no manager
  };
  const std::vector<Case> cases = {
      {"no section", "", false, {kNotFound, kCleanOnly, kNoOrchestrator}, {}},
      {"empty section", "{}", false, {kNotFound, kCleanOnly, kNoOrchestrator}, {}},
      {"first key empty",
       std::string("{") + kOverlay + ": {}}",
       false,
       {kCleanOnly, kNoOrchestrator},
       {}},
      {"a list", "[a, b]", false, {kNotFound, kCleanOnly, kNoOrchestrator}, {}},
      {"two keys",
       first + ", tests_clean.other.Other: {log_level: error}}",
       false,
       {},
       Value::dict({{"log_level", "debug"}})},
      {"option without section", "", true, {kNotFound}, Value::dict()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.section.empty())
      write_file(clean_path, clean_file_for("noop_cleaner.NoopCleaner", "r1, r2"));
    else
      write_bringup(c.section);
    std::unique_ptr<PurgoMain> m;
    std::vector<std::string> debug;
    {
      log::CaptureLogs logs(log::DEBUG);
      m = driver(c.orchestrator_option ? std::vector<std::string>{"-orchestrator", kOverlay}
                                       : std::vector<std::string>{});
      debug = at_level(logs, log::DEBUG, "korvo.purgo.purgo_driver");
    }
    std::erase_if(debug, [](const std::string& line) {
      return line != kNotFound && line != kCleanOnly && line != kNoOrchestrator;
    });
    EXPECT_EQ(debug, c.debug);
    ASSERT_EQ(m->bringup != nullptr, !c.settings.is_none());
    if (m->bringup) {
      EXPECT_EQ(m->bringup->call("kwargs").at("bringup_clean_config"), c.settings);
      m->bringup->close();
    }
  }
}

TEST_F(LaunchLogTest, RejectedOverlayIsLoggedAndTheRunGoesOnWithTheEarlierConfiguration) {
  // A cleaner without devices is refused by the clean loader.
  write_bringup(std::string("{") + kOverlay + ": {overlay: {cleaners: {Bad: {class: x.Y}}}}}");
  auto m = driver();
  ASSERT_TRUE(m->bringup);
  const Value before = m->cleaninfo.deep_copy();
  {
    log::CaptureLogs logs(log::INFO);
    m->launch_dynamic_topology_if_required();
    m->bringup->set_interactive(false);
    const auto errors = at_level(logs, log::ERROR, "korvo.purgo.purgo_driver");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("Just-in-time clean configuration could not be merged : "));
    EXPECT_THAT(errors[0], ::testing::HasSubstr("Bad"));
    const auto infos = at_level(logs, log::INFO, "korvo.purgo.purgo_driver");
    ASSERT_GE(infos.size(), 3u);
    EXPECT_EQ(infos[0], "Just-in-time clean configuration detected.  Merging ...");
    EXPECT_THAT(infos[1], ::testing::HasSubstr("Merged Clean Information"));
    EXPECT_EQ(infos[2], before.pformat() + "\n");
  }
  EXPECT_EQ(m->cleaninfo, before);
  // The clean goes on with the earlier configuration.
  const Value result = m->do_clean_if_required();
  EXPECT_TRUE(result.contains("r1")) << result.repr();
  EXPECT_FALSE(m->cleaninfo.at("cleaners").contains("Bad"));
  m->teardown_dynamic_topology_if_required();
}

TEST_F(LaunchLogTest, MergedConfigurationIsShownMaskedAndLaidOnce) {
  write_bringup(std::string("{") + kOverlay +
                ": {overlay: {devices: {r1: {password: hunter2, api_key: k3y, "
                "url: 'https://ann:s3cret@images.example/x'}}}}}");
  auto m = driver();
  ASSERT_TRUE(m->bringup);
  std::string shown;
  {
    log::CaptureLogs logs(log::INFO);
    m->launch_dynamic_topology_if_required();
    m->bringup->set_interactive(false);
    shown = logs.text();
  }
  EXPECT_THAT(shown, ::testing::HasSubstr("Merged Clean Information"));
  for (const char* secret : {"hunter2", "k3y", "s3cret"})
    EXPECT_THAT(shown, Not(::testing::HasSubstr(secret)));
  // The configuration itself keeps the values for the clean.
  EXPECT_EQ(m->cleaninfo.at("devices").at("r1").at("password"), Value("hunter2"));
  const Value result = m->do_clean_if_required();
  EXPECT_TRUE(result.contains("r1")) << result.repr();
  EXPECT_EQ(m->cleaninfo.at("devices").at("r1").at("api_key"), Value("k3y"));
  m->teardown_dynamic_topology_if_required();
}

}  // namespace
}  // namespace korvo::purgo::purgo_driver

// `korvo clean` with the demo orchestrator, as a user runs it: a topology of
// simulated devices is launched, mapped, prepared, cleaned and torn down
// once, whatever fails or whichever signal comes, and nothing of it is left.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/value/value.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using korvo::Value;
using korvo::test_support::count;
using korvo::test_support::entries;
using korvo::test_support::hidden_entries;
using korvo::test_support::korvo_env;
using korvo::test_support::parent_of;
using korvo::test_support::processes_of_run;
using korvo::test_support::read_file;
using korvo::test_support::run_korvo;
using korvo::test_support::run_log;
using korvo::test_support::run_program;
using korvo::test_support::started_here;
using korvo::test_support::TempDir;
using korvo::test_support::wait_for;
using korvo::test_support::write_file;
using Result = korvo::test_support::KorvoRun;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class DemoBringup : public ::testing::Test {
 protected:
  void SetUp() override {
    env["KORVO_PLUGIN_PATH"] = KORVO_PLUGIN_DIR;
    env["PURGO_DEMO_STATE"] = (dir / "state").string();
    env["KORVO_E2E_RUN"] = dir.string();
  }
  void TearDown() override {
    for (pid_t pid : processes_of_run(marker())) ::kill(pid, SIGKILL);
    if (runner.joinable()) runner.join();
  }
  std::string marker() const { return "KORVO_E2E_RUN=" + dir.string(); }

  // The demo clean file with the orchestrator's settings and the cleaner's
  // device settings changed.
  std::string clean_file(const std::string& name, const Value& orchestrator,
                         const Value& devices = Value::dict()) {
    Value config = korvo::yaml::load_file(std::string(EXAMPLES_DIR) + "/bringup/clean.yaml");
    Value settings = config.at("bringup").at("examples.demo_orchestrator.DemoOrchestrator");
    for (const auto& [key, value] : orchestrator.as_dict()) settings.set(key, value);
    for (const auto& [key, value] : devices.as_dict())
      for (const auto& [k, v] : value.as_dict()) config.at("devices").at(key).set(k, v);
    const fs::path path = dir / (name + ".yaml");
    write_file(path, korvo::yaml::dump(config));
    return path.string();
  }

  std::vector<std::string> argv(const std::string& clean, std::vector<std::string> extra = {}) {
    std::vector<std::string> out = {KORVO_BIN,
                                    "clean",
                                    "--clean-file",
                                    clean,
                                    "-logical_testbed_file",
                                    logical_testbed,
                                    "-tb_yaml_output_file_name",
                                    synthesized.string(),
                                    "--runinfo-dir",
                                    runs.string(),
                                    "--no-mail"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  Result run(const std::string& clean, std::vector<std::string> extra = {}) {
    return run_korvo(argv(clean, std::move(extra)), env, dir, runs);
  }

  // No simulated device process is left, and nothing in the state root: no
  // topology folder, and no folder the cleaner kept for a launched device.
  void expect_nothing_left() {
    EXPECT_TRUE(
        wait_for([&] { return processes_of_run(marker()).empty(); }, std::chrono::seconds(15)))
        << "processes of the run still alive";
    for (const auto& e : entries(dir / "state")) ADD_FAILURE() << "left behind: " << e;
  }

  // The folder of the launched topology (named with its time of launch);
  // empty while there is none.
  fs::path topology_dir() const {
    for (const auto& e : entries(dir / "state"))
      if (e.filename().string().rfind("bringup-", 0) == 0) return e;
    return {};
  }

  // The process of the simulated device `actual`, from the pid it wrote when
  // it started; 0 when it has not started.
  pid_t device_pid(const std::string& actual) const {
    const fs::path topology = topology_dir();
    const std::string text = topology.empty() ? "" : read_file(topology / actual / "started");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  TempDir tmp{"korvo_bringup_e2e."};
  const fs::path dir = tmp.path();
  const fs::path runs = dir / "runs";
  const fs::path synthesized = dir / "testbed.actual.yaml";
  std::string logical_testbed = std::string(EXAMPLES_DIR) + "/bringup/testbed.yaml";
  std::map<std::string, std::string> env = korvo_env(dir);
  // A run on a thread of its own, and what it ended with: a member, so that a
  // failed check that leaves the test early never leaves the thread writing to
  // a finished stack frame (TearDown ends the run and joins the thread).
  std::thread runner;
  Result result;
};

TEST_F(DemoBringup, GoodRunLaunchesMapsPreparesCleansAndTearsDownOnce) {
  const Result r = run(std::string(EXAMPLES_DIR) + "/bringup/clean.yaml");
  ASSERT_EQ(r.exit_code, 0) << r.out;

  std::size_t at = 0;
  for (const char* step :
       {"Launching topology...", "Topology has been launched.", "Clean finished!",
        "Tearing down topology...", "Topology has been torn down."}) {
    const auto found = r.log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << r.log;
    at = found;
  }
  EXPECT_EQ(count(r.log, "Tearing down topology..."), 1u);

  // Actual names, the logical one as alias, the mini-clean's record, keys
  // sorted, the owner's only.
  const std::string text = read_file(synthesized);
  const Value actual = korvo::yaml::load(text);
  EXPECT_EQ(actual.at("devices").at("sim1-R1").at("alias"), Value("R1"));
  EXPECT_EQ(actual.at("devices").at("sim2-R2").at("custom").at("role"), Value("edge"));
  EXPECT_TRUE(actual.at("devices").at("sim2-R2").at("auto_bringup").contains("state_dir"));
  EXPECT_EQ(korvo::yaml::dump(actual, {.sort_keys = true}), text);
  struct stat st {};
  ASSERT_EQ(::stat(synthesized.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path run_dir = r.run;
  bool forked_log = false;
  for (const auto& e : fs::directory_iterator(run_dir))
    forked_log |= e.path().filename().string().rfind("Purgo.log_DeviceLaunch_:pid-", 0) == 0;
  EXPECT_TRUE(forked_log);
  EXPECT_THAT(read_file(run_dir / "clean.yaml"), HasSubstr("demo_state_dir"));
  EXPECT_THAT(r.log, HasSubstr("Device sim1-R1 cleaned successfully"));
  expect_nothing_left();
}

// The temporary folder's parent belongs to another user, who renames the
// folder away while the topology boots and makes a folder of their own under
// its name. The run made its folders in the temporary folder it judged when it
// began, and reaches and removes them there: the report socket's folder (the
// run directory is too deep for a socket path) and the temporary log folder
// (no run directory). Every device is cleaned, the other user's folder gets
// nothing, and the moved one is left as it was.
TEST_F(DemoBringup, TemporaryFolderRenamedAwayMidRunChangesNothing) {
  if (!korvo::test_support::can_act_as_other_user())
    GTEST_SKIP() << "needs root to act as a second user (nobody)";
  const std::string clean = clean_file("slow", Value::dict({{"boot_seconds", 5}}));
  const fs::path theirs = dir / "theirs", tmpdir = theirs / "tmp", moved = theirs / "moved";
  const fs::path deep_runs = dir / std::string(110, 'd') / "runs";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // the other user reaches their folder
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{"report socket of a deep run directory", {"--runinfo-dir", deep_runs.string()}},
                        {"temporary log folder", {"--no-logdir"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(theirs);
    fs::create_directories(tmpdir);
    ASSERT_EQ(::chmod(tmpdir.c_str(), 01777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), korvo::test_support::OTHER_UID,
                      korvo::test_support::OTHER_GID),
              0);
    env["TMPDIR"] = tmpdir.string();
    korvo::test_support::RunResult r;
    runner = std::thread([&] { r = run_program(argv(clean, c.extra), env, dir); });
    // No early return while the run's thread writes to `r`.
    EXPECT_TRUE(wait_for([&] { return device_pid("sim1-R1") > 0; })) << "no device started";
    korvo::test_support::AsOtherUser other([&] {
      return ::rename(tmpdir.c_str(), moved.c_str()) == 0 && ::mkdir(tmpdir.c_str(), 0777) == 0
                 ? 0
                 : 1;
    });
    EXPECT_EQ(other.join(), 0);
    runner.join();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* device : {"sim1-R1", "sim2-R2"})
      EXPECT_THAT(r.out + r.err, HasSubstr(std::string("Device ") + device + " cleaned successfully"));
    EXPECT_THAT(entries(tmpdir), IsEmpty());
    EXPECT_THAT(entries(moved), IsEmpty());
    expect_nothing_left();
  }
}

// The ids of the report's sections below the suite (a device's is its name),
// at every depth.
void section_names(const Value& record, std::vector<std::string>& out) {
  const Value sections = record.is_dict() ? record.get("sections") : Value();
  if (!sections.is_list()) return;
  for (const Value& section : sections.as_list()) {
    if (section.is_dict() && section.get("id").is_str()) out.push_back(section.at("id").as_str());
    section_names(section, out);
  }
}

// The user knows the devices by their logical names only: every input that
// names a device takes the logical name after a bring-up, the launched device
// is cleaned, and the report's section bears the logical name again.
TEST_F(DemoBringup, EveryInputThatNamesADeviceTakesItsLogicalName) {
  // The demo clean file with `extra` laid over it.
  const auto clean_with = [&](const std::string& name, const Value& extra) {
    Value config = korvo::yaml::load_file(std::string(EXAMPLES_DIR) + "/bringup/clean.yaml");
    for (const auto& [key, value] : extra.as_dict()) config.set(key, value);
    const fs::path path = dir / (name + ".yaml");
    write_file(path, korvo::yaml::dump(config));
    return path.string();
  };
  const std::string demo = std::string(EXAMPLES_DIR) + "/bringup/clean.yaml";
  const Value r1_in_group =
      Value::dict({{"R1", Value::dict({{"images", Value::list({"/images/demo-os-17.2.1.bin"})},
                                       {"groups", Value::list({"core"})}})},
                   {"R2", Value::dict({{"images", Value::list({"/images/demo-os-17.2.1.bin"})}})}});
  struct Case {
    const char* name;
    std::string clean;
    std::vector<std::string> extra;
    std::vector<std::string> cleaned;  // actual names
    std::string r1_version;            // "" : R1 is not cleaned
  };
  const Case cases[] = {
      {"--clean-devices", demo, {"--clean-devices", "R1"}, {"sim1-R1"}, "demo-os-17.2.1"},
      {"clean_devices of the clean file",
       clean_with("clean_devices", Value::dict({{"clean_devices", "R2"}})),
       {},
       {"sim2-R2"},
       ""},
      {"device groups",
       demo,
       {"--clean-devices", "[[R2], [R1]]"},
       {"sim2-R2", "sim1-R1"},
       "demo-os-17.2.1"},
      {"actual name", demo, {"--clean-devices", "sim1-R1"}, {"sim1-R1"}, "demo-os-17.2.1"},
      {"device image",
       demo,
       {"--clean-devices", "R1", "--clean-device-image", "R1:/images/demo-os-18.1.bin"},
       {"sim1-R1"},
       "demo-os-18.1"},
      {"override",
       demo,
       {"--clean-config-override", "devices__R1__images=['/images/demo-os-18.2.bin']"},
       {"sim1-R1", "sim2-R2"},
       "demo-os-18.2"},
      {"group image",
       clean_with("groups", Value::dict({{"devices", r1_in_group}})),
       {"--clean-group-image", "core:/images/demo-os-18.3.bin"},
       {"sim1-R1", "sim2-R2"},
       "demo-os-18.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.clean, c.extra);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.log, Not(HasSubstr("is not in testbed")));
    std::vector<std::string> sections;
    section_names(korvo::yaml::load(read_file(r.run / "results.json")).at("testsuite"), sections);
    for (const char* actual : {"sim1-R1", "sim2-R2"}) {
      const std::string logical = std::string(actual).substr(5);
      const bool cleaned = std::count(c.cleaned.begin(), c.cleaned.end(), actual) > 0;
      EXPECT_EQ(r.log.find("Device " + std::string(actual) + " cleaned successfully") !=
                    std::string::npos,
                cleaned)
          << actual << "\n"
          << r.log;
      EXPECT_EQ(std::count(sections.begin(), sections.end(), logical) > 0, cleaned) << actual;
      EXPECT_EQ(std::count(sections.begin(), sections.end(), actual), 0) << actual;
    }
    if (!c.r1_version.empty()) {
      EXPECT_THAT(r.log, HasSubstr("Device sim1-R1 runs version " + c.r1_version));
    }
    expect_nothing_left();
  }
  // One device named twice, by each of its names: refused after the launch,
  // before anything is cleaned; the topology is still torn down.
  const Result twice = run(demo, {"--clean-devices", "R1", "sim1-R1"});
  EXPECT_EQ(twice.exit_code, 1) << twice.out;
  EXPECT_THAT(twice.log, HasSubstr("Device sim1-R1 is given twice among the devices to clean: as "
                                   "R1 and as sim1-R1"));
  EXPECT_THAT(twice.log, Not(HasSubstr("cleaned successfully")));
  EXPECT_EQ(count(twice.log, "Tearing down topology..."), 1u);
  expect_nothing_left();
}

TEST_F(DemoBringup, FailuresEndWithOneTeardownExitOneAndNothingLeft) {
  const Value fault_r1 = Value::dict({{"R1", Value::dict({{"fault", "launch"}})}});
  // R1 of the demo's logical testbed with a device class nothing registers.
  Value logical = korvo::yaml::load_file(std::string(EXAMPLES_DIR) + "/bringup/testbed.yaml");
  logical.at("devices").at("R1").set("class", "examples.no_such_devices.Router");
  const fs::path bad_class = dir / "bad_class.testbed.yaml";
  write_file(bad_class, korvo::yaml::dump(logical));
  const std::string demo_logical = logical_testbed;
  // The plug-ins without the device program beside the orchestrator.
  const fs::path no_device = dir / "no_device";
  fs::create_directories(no_device / "examples");
  for (const char* plugin : {"demo_orchestrator.so", "demo_cleaner.so"})
    fs::copy_file(fs::path(KORVO_PLUGIN_DIR) / "examples" / plugin,
                  no_device / "examples" / plugin);
  struct Case {
    const char* name;
    std::string clean;
    const char* logged;
    bool cleaned;
    std::string logical = {};  // "": the demo's
    std::string plugins = {};  // "": the build's
  };
  const Case cases[] = {
      {"launch", clean_file("launch", Value::dict({{"devices", fault_r1}})),
       "Simulated device R1 failed to start (exit status 3)", false},
      {"no_device_program",
       clean_file("no_device_program", Value::dict()),
       "Simulated device R1 failed to start (exit status 127)",
       false,
       {},
       no_device.string()},
      {"clean",
       clean_file("clean", Value::dict(), Value::dict({{"R2", Value::dict({{"fault", "fail"}})}})),
       "Clean failed on 1 device(s)", true},
      {"never_ready",
       clean_file("never_ready",
                  Value::dict({{"max_post_launch_wait_min", 0.03},
                               {"devices",
                                Value::dict({{"R2", Value::dict({{"fault", "never_ready"}})}})}})),
       "sim2-R2 timed out", false},
      {"teardown",
       clean_file(
           "teardown",
           Value::dict({{"devices", Value::dict({{"R1", Value::dict({{"fault", "teardown"}})}})}})),
       "Simulated teardown fault on R1", true},
      {"device_class", clean_file("device_class", Value::dict()),
       "Could not apply autogenerated clean configuration for device sim1-R1 : Cleaner: "
       "ReadyWaiter, Cleaner config: ",
       false, bad_class.string()},
      // Reported in the run's own log, not in a device's forked one.
      {"wait_not_a_number",
       clean_file("wait_not_a_number", Value::dict({{"max_post_launch_wait_min", "soon"}})),
       "max_post_launch_wait_min must be a number of minutes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(synthesized);
    logical_testbed = c.logical.empty() ? demo_logical : c.logical;
    env["KORVO_PLUGIN_PATH"] = c.plugins.empty() ? KORVO_PLUGIN_DIR : c.plugins;
    const Result r = run(c.clean);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.log, HasSubstr(c.logged));
    EXPECT_EQ(count(r.log, "Tearing down topology..."), 1u) << r.log;
    EXPECT_EQ(r.log.find("Clean finished!") != std::string::npos, c.cleaned);
    // Written only after a launch that fully succeeded.
    EXPECT_EQ(fs::exists(synthesized), c.cleaned);
    expect_nothing_left();
  }
}

// A file-size limit of 16 KiB during the bring-up of 40 devices: the topology
// is launched (its synthesized testbed is smaller), the report (larger)
// fails with EFBIG instead of killing korvo or its worker, the topology is
// torn down, and the run ends 1 saying why, with no temporary file left.
TEST_F(DemoBringup, AFileSizeLimitIsAWriteErrorAndTheTopologyIsStillTornDown) {
  std::string devices, names;
  for (int i = 1; i <= 40; ++i) {
    devices += "  D" + std::to_string(i) + ": {logical: true, os: demo, type: router}\n";
    names += (i > 1 ? ", D" : "D") + std::to_string(i);
  }
  logical_testbed = (dir / "forty.testbed.yaml").string();
  write_file(logical_testbed, "testbed: {name: forty}\ndevices:\n" + devices);
  const fs::path clean = dir / "forty.clean.yaml";
  write_file(clean,
             "bringup:\n  examples.demo_orchestrator.DemoOrchestrator: {boot_seconds: 0}\n"
             "cleaners:\n  Noop: {class: examples.noop_cleaner.NoopCleaner, devices: [" +
                 names + "]}\n");
  std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -f \"$0\" && exec \"$@\"", "32"};
  for (const auto& arg : argv(clean.string())) limited.push_back(arg);
  const Result r = run_korvo(limited, env, dir, runs);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_THAT(r.out + r.log, HasSubstr("File too large"));
  EXPECT_TRUE(fs::exists(synthesized)) << r.out;
  EXPECT_FALSE(fs::exists(r.run / "results.json"));
  EXPECT_THAT(hidden_entries(dir), IsEmpty());
  expect_nothing_left();
}

TEST_F(DemoBringup, SignalDuringLaunchIsPassedToTheWorkerOnce) {
  const std::string clean = clean_file("slow", Value::dict({{"boot_seconds", 60}}));
  for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signum);
    fs::remove_all(runs);  // an earlier run's log must not answer below
    runner = std::thread([&] { result = run_korvo(argv(clean), env, dir, runs); });
    // The launch waits in its mini-clean for devices that take a minute.
    ASSERT_TRUE(wait_for([&] {
      return run_log(runs).find("Topology has been launched.") != std::string::npos;
    })) << run_log(runs);
    const pid_t korvo = started_here(marker());
    ASSERT_GT(korvo, 0);
    ASSERT_EQ(::kill(korvo, signum), 0);
    runner.join();
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_THAT(result.log, HasSubstr(std::string("Received : SIGNAL RECEIVED: ") +
                                      (signum == SIGINT    ? "SIGINT"
                                       : signum == SIGTERM ? "SIGTERM"
                                                           : "SIGHUP")));
    EXPECT_EQ(count(result.log, "Tearing down topology..."), 1u);
    EXPECT_THAT(result.log, Not(HasSubstr("Clean finished!")));
    expect_nothing_left();
  }
}

// A run started under nohup outlives a hang-up, also one sent to its whole
// process group as a terminal's is; SIGTERM still ends it in order.
TEST_F(DemoBringup, UnderNohupAHangUpIsIgnoredWhileSIGTERMStillStopsTheRun) {
  struct Case {
    int boot_seconds;
    std::vector<int> signals;  // sent to the group, in order
    int exit_code;
  };
  for (const Case& c : {Case{3, {SIGHUP}, 0}, Case{60, {SIGHUP, SIGTERM}, 1}}) {
    SCOPED_TRACE(c.exit_code);
    fs::remove_all(runs);  // an earlier run's log must not answer below
    std::vector<std::string> args =
        argv(clean_file("nohup", Value::dict({{"boot_seconds", c.boot_seconds}})));
    args.insert(args.begin(), "/usr/bin/nohup");
    runner = std::thread([&] { result = run_korvo(args, env, dir, runs, true); });
    ASSERT_TRUE(wait_for([&] {
      return run_log(runs).find("Topology has been launched.") != std::string::npos;
    })) << run_log(runs);
    const pid_t korvo = started_here(marker());
    ASSERT_GT(korvo, 0);
    for (int signum : c.signals) ASSERT_EQ(::kill(-korvo, signum), 0);
    runner.join();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out;
    EXPECT_THAT(result.log, Not(HasSubstr("SIGHUP")));
    EXPECT_EQ(count(result.log, "Tearing down topology..."), 1u);
    if (c.exit_code == 0) {
      EXPECT_THAT(result.log, HasSubstr("Clean finished!"));
    } else {
      EXPECT_THAT(result.log, HasSubstr("SIGNAL RECEIVED: SIGTERM"));
    }
    expect_nothing_left();
  }
}

// An impatient double Ctrl-C (or two signals of a job runner): the worker is
// ended at once, its devices are told to end and remove their folders.
TEST_F(DemoBringup, SecondSignalEndsTheWorkerAndLeavesNoDevice) {
  const std::string clean = clean_file("slow", Value::dict({{"boot_seconds", 60}}));
  const std::pair<const char*, int> moments[] = {{"Launching topology...", SIGINT},
                                                 {"Topology has been launched.", SIGINT},
                                                 {"Topology has been launched.", SIGTERM}};
  for (const auto& [moment, signum] : moments) {
    SCOPED_TRACE(std::string(moment) + " " + std::to_string(signum));
    fs::remove_all(runs);
    runner = std::thread([&] { result = run_korvo(argv(clean), env, dir, runs); });
    ASSERT_TRUE(wait_for([&] { return run_log(runs).find(moment) != std::string::npos; }))
        << run_log(runs);
    const pid_t korvo = started_here(marker());
    ASSERT_GT(korvo, 0);
    ASSERT_EQ(::kill(korvo, signum), 0);
    // Two signals sent at once may reach korvo as one.
    ASSERT_TRUE(wait_for([&] {
      return run_log(runs).find("passing it to the bring-up worker") != std::string::npos;
    })) << run_log(runs);
    ASSERT_EQ(::kill(korvo, signum), 0);
    runner.join();
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_THAT(result.log, Not(HasSubstr("Clean finished!")));
    EXPECT_THAT(result.log, HasSubstr("again: killing the bring-up worker"));
    // korvo ends once the devices have: nothing of them is left by then.
    EXPECT_TRUE(processes_of_run(marker()).empty());
    EXPECT_TRUE(entries(dir / "state").empty()) << entries(dir / "state").front();
    expect_nothing_left();
  }
}

TEST_F(DemoBringup, KilledKorvoLeavesTheTeardownToTheWorker) {
  const std::string clean =
      clean_file("hang", Value::dict(), Value::dict({{"R1", Value::dict({{"fault", "hang"}})}}));
  runner = std::thread([&] { result = run_korvo(argv(clean), env, dir, runs); });
  ASSERT_TRUE(wait_for([&] { return run_log(runs).find("does not come up") != std::string::npos; }))
      << run_log(runs);
  const pid_t korvo = started_here(marker());
  EXPECT_GT(korvo, 0);
  if (korvo > 0) ::kill(korvo, SIGKILL);
  runner.join();
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  EXPECT_TRUE(wait_for(
      [&] { return run_log(runs).find("Topology has been torn down.") != std::string::npos; },
      std::chrono::seconds(20)))
      << run_log(runs);
  expect_nothing_left();
}

TEST_F(DemoBringup, DevicesRemoveTheirFoldersOnASignalAndWhenTheWorkerIsKilled) {
  // The devices take a minute to boot, so the run waits in its mini-clean.
  const std::string clean = clean_file("slow", Value::dict({{"boot_seconds", 60}}));
  runner = std::thread([&] { result = run_korvo(argv(clean), env, dir, runs); });
  ASSERT_TRUE(wait_for([&] { return device_pid("sim1-R1") > 0 && device_pid("sim2-R2") > 0; }));
  const fs::path topology = topology_dir();

  // A device told to stop by anyone removes its own folder.
  ASSERT_EQ(::kill(device_pid("sim1-R1"), SIGHUP), 0);
  EXPECT_TRUE(
      wait_for([&] { return !fs::exists(topology / "sim1-R1"); }, std::chrono::seconds(15)));
  EXPECT_TRUE(fs::exists(topology / "sim2-R2"));

  // The worker killed outright: its remaining device removes its folder, and
  // the topology folder goes with the last one.
  const pid_t worker = parent_of(device_pid("sim2-R2"));
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(topology); }, std::chrono::seconds(15)))
      << "left behind: " << (entries(topology).empty() ? fs::path() : entries(topology).front());
  runner.join();
  EXPECT_EQ(result.exit_code, 1) << result.out;
  expect_nothing_left();
}

TEST_F(DemoBringup, HelpLaunchesNothingAndAnUnknownOrchestratorIsLoggedAndShown) {
  const auto help = run_program({KORVO_BIN, "clean", "--help", "--orchestrator",
                                 "examples.demo_orchestrator.DemoOrchestrator"},
                                env, dir);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  for (const char* option :
       {"-logical_testbed_file FILE", "-tb_yaml_output_file_name FILE", "-demo_boot_seconds"})
    EXPECT_THAT(help.out, HasSubstr(option));
  EXPECT_FALSE(fs::exists(dir / "state"));

  const auto unknown =
      run_program({KORVO_BIN, "clean", "--orchestrator", "examples.nowhere.Orchestrator",
                   "--runinfo-dir", runs.string(), "--no-mail"},
                  env, dir);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.out, HasSubstr("examples/nowhere.so"));
  // Logged like a failed launch, the worker's traceback with it; the bare
  // line still ends the output.
  EXPECT_THAT(unknown.out, HasSubstr("-ERROR: The bring-up worker examples.nowhere.Orchestrator "
                                     "could not be built: No plug-in module named"));
  EXPECT_THAT(unknown.out, HasSubstr("Traceback (most recent call last)"));
}

// A boot time that is not a finite number of 0 or more, or one longer than
// the post-launch wait, stops the worker before anything is launched; the
// run's log names the setting.
TEST_F(DemoBringup, BadBootTimesAreRefusedNamingTheSetting) {
  struct Case {
    const char* name;
    std::string clean;
    std::vector<std::string> extra;
    const char* logged;
  };
  const Case cases[] = {
      {"a text",
       clean_file("text", Value::dict({{"boot_seconds", "1e308"}})),
       {},
       "boot_seconds must be a finite number of seconds, 0 or more, not '1e308'"},
      {"nan",
       clean_file("nan", Value::dict({{"boot_seconds", std::nan("")}})),
       {},
       "boot_seconds must be a finite number of seconds, 0 or more, not nan"},
      {"negative",
       clean_file("negative", Value::dict({{"boot_seconds", -1}})),
       {},
       "boot_seconds must be a finite number of seconds, 0 or more, not -1"},
      {"infinite option",
       clean_file("inf", Value::dict()),
       {"-demo_boot_seconds", "inf"},
       "-demo_boot_seconds must be a finite number of seconds, 0 or more, not inf"},
      // Boot times the mini-clean's wait cannot hold: the run would wait out
      // its whole bound for devices that boot later.
      {"option past the bound",
       clean_file("eons", Value::dict()),
       {"-demo_boot_seconds", "1e18"},
       "-demo_boot_seconds 1e+18 cannot be held by the post-launch wait bound "
       "max_post_launch_wait_min = 1 (60.0 seconds)"},
      {"setting past the bound",
       clean_file("years", Value::dict({{"boot_seconds", 1.0e9}})),
       {},
       "boot_seconds 1000000000.0 cannot be held by the post-launch wait bound "
       "max_post_launch_wait_min = 1 (60.0 seconds)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.clean, c.extra);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.log,
                HasSubstr("-ERROR: The bring-up worker "
                          "examples.demo_orchestrator.DemoOrchestrator could not be built: " +
                          std::string(c.logged)));
    EXPECT_THAT(r.out, HasSubstr(c.logged));
    EXPECT_TRUE(topology_dir().empty());
    expect_nothing_left();
  }
}

// Runs korvo on a pseudo-terminal; returns its pid, the master side in `fd`.
pid_t start_on_terminal(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env, const fs::path& cwd,
                        int& fd) {
  const pid_t pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
  if (pid != 0) return pid;
  ::chdir(cwd.c_str());
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Waits for the child at most `limit`, draining the terminal meanwhile (into
// `shown` when given).
std::optional<int> reap(pid_t pid, int fd, std::chrono::seconds limit,
                        std::string* shown = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      if (shown) shown->append(buf, n);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(DemoBringup, AtATerminalAGoodRunHoldsUntilCtrlCAndAFailedCleanDoesNot) {
  const std::string good = std::string(EXAMPLES_DIR) + "/bringup/clean.yaml";
  const std::string failing =
      clean_file("fail", Value::dict(), Value::dict({{"R1", Value::dict({{"fault", "fail"}})}}));
  for (const auto& [clean, holds] : {std::pair{good, true}, std::pair{failing, false}}) {
    SCOPED_TRACE(holds);
    fs::remove_all(runs);
    int fd = -1;
    const pid_t pid = start_on_terminal(argv(clean), env, dir, fd);
    ASSERT_GT(pid, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    if (holds) {
      ASSERT_TRUE(wait_for([&] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        return run_log(runs).find("Press Ctrl-C to tear it down.") != std::string::npos;
      })) << run_log(runs);
      EXPECT_THAT(run_log(runs), Not(HasSubstr("Tearing down topology...")));
      ::kill(pid, SIGINT);
    }
    const auto code = reap(pid, fd, std::chrono::seconds(60));
    if (!code) {
      ::kill(pid, SIGKILL);
      reap(pid, fd, std::chrono::seconds(10));
    }
    ::close(fd);
    ASSERT_TRUE(code.has_value()) << run_log(runs);
    EXPECT_EQ(*code, holds ? 0 : 1) << run_log(runs);
    EXPECT_EQ(count(run_log(runs), "Press Ctrl-C"), holds ? 1u : 0u);
    EXPECT_EQ(count(run_log(runs), "Topology has been torn down."), 1u);
    expect_nothing_left();
  }
}

// korvo on a pseudo-terminal as a user at a terminal meets it: what it shows
// there is kept in `shown`, what the user types goes in. A run still going at
// destruction is killed.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& cwd)
      : pid_(start_on_terminal(argv, env, cwd, fd_)) {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~OnTerminal() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      end(std::chrono::seconds(10));
    }
    ::close(fd_);
  }
  bool started() const { return pid_ > 0; }
  // The terminal's foreground process group.
  pid_t foreground() const { return ::tcgetpgrp(fd_); }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Whether `text` shows after offset `from` of `shown` within `limit`.
  bool shows(const std::string& text, std::size_t from, std::chrono::milliseconds limit) {
    return wait_for(
        [&] {
          drain();
          return shown.find(text, std::min(from, shown.size())) != std::string::npos;
        },
        limit);
  }

  // The exit code once the program ended within `limit`.
  std::optional<int> end(std::chrono::seconds limit) {
    if (!code_) code_ = reap(pid_, fd_, limit, &shown);
    return code_;
  }

  std::string shown;

 private:
  void drain() {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) shown.append(buf, n);
  }

  int fd_ = -1;
  pid_t pid_;
  std::optional<int> code_;
};

// The run's bring-up worker: the leader of a process group of its own that
// korvo forked; 0 while there is none.
pid_t bringup_worker(const std::string& marker) {
  for (pid_t pid : processes_of_run(marker)) {
    const pid_t parent = parent_of(pid);
    if (::getpgid(pid) == pid && parent > 0 &&
        read_file("/proc/" + std::to_string(parent) + "/comm") == "korvo\n")
      return pid;
  }
  return 0;
}

// The launch waits for devices that boot in 10 s: the time to open the
// worker's console or debugger at the terminal.
class BringupAtTerminal : public DemoBringup {
 protected:
  // The worker once the launch waits for its devices.
  pid_t launched_worker() {
    EXPECT_TRUE(wait_for([&] {
      return run_log(runs).find("Topology has been launched.") != std::string::npos;
    })) << run_log(runs);
    return bringup_worker(marker());
  }
  std::string booting(int seconds = 10) {
    return clean_file("boot", Value::dict({{"boot_seconds", seconds}}));
  }
  // A Ctrl-C at the hold that a good run ends in: the run ends 0.
  void expect_held_then_ended(OnTerminal& terminal) {
    EXPECT_TRUE(terminal.shows("Press Ctrl-C to tear it down.", 0, std::chrono::seconds(60)))
        << terminal.shown;
    terminal.type("\x03");
    EXPECT_EQ(terminal.end(std::chrono::seconds(60)), std::optional<int>(0)) << terminal.shown;
    EXPECT_EQ(count(run_log(runs), "Topology has been torn down."), 1u);
  }
};

TEST_F(BringupAtTerminal, TheWorkersConsoleAnswersAtTheTerminalAndHandsItBack) {
  // A secret of the logical testbed: the worker's lab map holds it.
  logical_testbed = tmp.write("logical.yaml", R"(testbed:
  name: demo-logical
devices:
  R1: {logical: true, os: demo, type: router, custom: {password: Zq8vPlumTree}}
  R2: {logical: true, os: demo, type: router}
)");
  OnTerminal terminal(argv(booting()), env, dir);
  ASSERT_TRUE(terminal.started());
  const pid_t worker = launched_worker();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGUSR1), 0);
  ASSERT_TRUE(terminal.shows("(korvo) ", 0, std::chrono::seconds(30))) << terminal.shown;
  EXPECT_EQ(terminal.foreground(), worker);
  std::size_t at = terminal.shown.size();
  terminal.type("names\r");
  EXPECT_TRUE(terminal.shows("worker0", at, std::chrono::seconds(5))) << terminal.shown;
  at = terminal.shown.size();
  terminal.type("show worker0\r");
  EXPECT_TRUE(terminal.shows("(korvo) ", at, std::chrono::seconds(5))) << terminal.shown;
  const std::string shown = terminal.shown.substr(at);
  EXPECT_THAT(shown, HasSubstr("'password': ***")) << shown;
  EXPECT_THAT(terminal.shown, Not(HasSubstr("Zq8v")));
  terminal.type("continue\r");
  expect_held_then_ended(terminal);
  expect_nothing_left();
}

TEST_F(BringupAtTerminal, TheWorkersDebuggerGoesOnAtEnter) {
  OnTerminal terminal(argv(booting()), env, dir);
  ASSERT_TRUE(terminal.started());
  const pid_t worker = launched_worker();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGQUIT), 0);
  ASSERT_TRUE(terminal.shows("press Enter to continue", 0, std::chrono::seconds(30)))
      << terminal.shown;
  terminal.type("\r");
  expect_held_then_ended(terminal);
  expect_nothing_left();
}

// The terminal is korvo's again once the console ended: a Ctrl-C typed there
// ends the launch in order.
TEST_F(BringupAtTerminal, CtrlCAfterTheConsoleEndsTheRun) {
  // A boot that outlasts any wait below: the Ctrl-C comes during the launch.
  OnTerminal terminal(argv(booting(60)), env, dir);
  ASSERT_TRUE(terminal.started());
  const pid_t worker = launched_worker();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGUSR1), 0);
  ASSERT_TRUE(terminal.shows("(korvo) ", 0, std::chrono::seconds(30))) << terminal.shown;
  const std::size_t at = terminal.shown.size();
  terminal.type("continue\r");
  ASSERT_TRUE(terminal.shows("continue", at, std::chrono::seconds(5))) << terminal.shown;
  // The console gave the terminal back to korvo's group.
  ASSERT_TRUE(wait_for([&] { return terminal.foreground() != worker; }, std::chrono::seconds(5)));
  terminal.type("\x03");
  EXPECT_EQ(terminal.end(std::chrono::seconds(30)), std::optional<int>(1)) << terminal.shown;
  EXPECT_THAT(run_log(runs), HasSubstr("SIGNAL RECEIVED: SIGINT"));
  EXPECT_EQ(count(run_log(runs), "Topology has been torn down."), 1u);
  expect_nothing_left();
}

// A worker killed while its console holds the terminal (a second SIGTERM to
// korvo): korvo takes the terminal back, and the run ends in order.
TEST_F(BringupAtTerminal, KorvoTakesTheTerminalBackFromAKilledWorker) {
  OnTerminal terminal(argv(booting(60)), env, dir);
  ASSERT_TRUE(terminal.started());
  const pid_t worker = launched_worker();
  ASSERT_GT(worker, 0);
  const pid_t korvo = parent_of(worker);
  ASSERT_EQ(::kill(worker, SIGUSR1), 0);
  ASSERT_TRUE(terminal.shows("(korvo) ", 0, std::chrono::seconds(30))) << terminal.shown;
  ASSERT_EQ(::kill(korvo, SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] {
    return run_log(runs).find("passing it to the bring-up worker") != std::string::npos;
  })) << run_log(runs);
  ASSERT_EQ(::kill(korvo, SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return terminal.foreground() == korvo; }, std::chrono::seconds(30)));
  EXPECT_EQ(terminal.end(std::chrono::seconds(60)), std::optional<int>(1)) << terminal.shown;
  expect_nothing_left();
}

// A stop that cannot read the terminal says so in one line and the run goes
// on: korvo's standard input is not the terminal, or korvo runs as a
// background job of a job-control shell (it holds the topology then, until
// a SIGINT that the test sends it).
TEST_F(BringupAtTerminal, AStopThatCannotReadTheTerminalSaysSoAndTheRunGoesOn) {
  const char* const kNoTerminal = R"(exec "$0" "$@" </dev/null)";
  const char* const kBackground = R"(set -m; "$0" "$@" & wait $!)";
  const std::string failing = clean_file("fail", Value::dict({{"boot_seconds", 10}}),
                                         Value::dict({{"R1", Value::dict({{"fault", "fail"}})}}));
  struct Case {
    const char* name;
    const char* shell;
    int signum;  // sent to the worker once the launch waits; 0: none
    std::string clean;
    std::vector<std::string> extra;
    const char* said;
    int exit_code;
  };
  const Case cases[] = {
      {"console, no terminal",
       kNoTerminal,
       SIGUSR1,
       booting(),
       {},
       "No console: standard input is not a terminal.",
       0},
      {"console, in the background",
       kBackground,
       SIGUSR1,
       booting(),
       {},
       "No console: the run is not in the terminal's foreground.",
       0},
      {"debugger, in the background",
       kBackground,
       SIGQUIT,
       booting(),
       {},
       "(debugger) not waiting: the run is not in the terminal's foreground",
       0},
      {"post-mortem, in the background",
       kBackground,
       0,
       failing,
       {"--debug"},
       "(post-mortem) clean failed; not waiting: the run is not in the terminal's foreground",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runs);
    std::vector<std::string> args = argv(c.clean, c.extra);
    args.insert(args.begin(), {"/bin/sh", "-c", c.shell});
    OnTerminal terminal(args, env, dir);
    ASSERT_TRUE(terminal.started());
    const pid_t worker = launched_worker();
    ASSERT_GT(worker, 0);
    const pid_t korvo = parent_of(worker);
    if (c.signum != 0) {
      ASSERT_EQ(::kill(worker, c.signum), 0);
    }
    EXPECT_TRUE(terminal.shows(c.said, 0, std::chrono::seconds(60))) << terminal.shown;
    // A good run of the background job holds its topology.
    if (c.exit_code == 0 && c.shell == kBackground) {
      EXPECT_TRUE(wait_for([&] {
        return run_log(runs).find("Press Ctrl-C to tear it down.") != std::string::npos;
      })) << terminal.shown;
      ::kill(korvo, SIGINT);
    }
    EXPECT_EQ(terminal.end(std::chrono::seconds(60)), std::optional<int>(c.exit_code))
        << terminal.shown;
    EXPECT_EQ(count(terminal.shown, c.said), 1u);
    EXPECT_EQ(count(run_log(runs), "Topology has been torn down."), 1u);
    expect_nothing_left();
  }
}

// --debug at the terminal: the failed clean's worker waits for Enter there.
TEST_F(BringupAtTerminal, ACleanersPostMortemStopGoesOnAtEnter) {
  const std::string failing =
      clean_file("fail", Value::dict(), Value::dict({{"R1", Value::dict({{"fault", "fail"}})}}));
  OnTerminal terminal(argv(failing, {"--debug"}), env, dir);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.shows("(post-mortem) clean failed; press Enter to continue", 0,
                             std::chrono::seconds(60)))
      << terminal.shown;
  terminal.type("\r");
  EXPECT_EQ(terminal.end(std::chrono::seconds(60)), std::optional<int>(1)) << terminal.shown;
  EXPECT_EQ(count(run_log(runs), "Topology has been torn down."), 1u);
  expect_nothing_left();
}

}  // namespace

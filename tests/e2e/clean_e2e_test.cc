// `korvo clean` on the example testbed with the example cleaner plug-in: the
// devices are cleaned in forked workers, a flaky device recovers through a
// retry, failing and crashing workers fail the run without stopping it, and
// the clean-generated configuration is published in the run directory. A run
// stopped by a signal mid-clean ends in order and leaves no process behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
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
using korvo::test_support::hidden_entries;
using korvo::test_support::korvo_env;
using korvo::test_support::processes_of_run;
using korvo::test_support::read_file;
using korvo::test_support::run_korvo;
using korvo::test_support::run_log;
using korvo::test_support::started_here;
using korvo::test_support::TempDir;
using korvo::test_support::wait_for;
using korvo::test_support::write_file;
using Result = korvo::test_support::KorvoRun;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::vector<std::string> kDevices = {"R1", "R2", "R3", "R4"};

class ExampleClean : public ::testing::Test {
 protected:
  void SetUp() override {
    env["KORVO_PLUGIN_PATH"] = KORVO_PLUGIN_DIR;
    env["PURGO_DEMO_STATE"] = (dir / "state").string();
  }

  // The example clean file with `fault` set on device R2.
  std::string clean_file_with_fault(const std::string& fault) {
    Value config = korvo::yaml::load_file(clean);
    config.at("devices").at("R2").set("fault", fault);
    const fs::path path = dir / ("clean_" + fault + ".yaml");
    write_file(path, korvo::yaml::dump(config));
    return path.string();
  }

  // `korvo clean` on the example testbed in a fresh runs folder; every wait is
  // bounded.
  Result clean_run(const std::string& clean_file, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KORVO_BIN,      "clean",    "--testbed-file", testbed,
                                     "--clean-file", clean_file, "--runinfo-dir",  runs.string()};
    if (!mail) argv.emplace_back("--no-mail");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_korvo(argv, env, dir, runs, own_process_group);
  }

  // Whether runs send the report mail (to env's KORVO_SMTP_URL), and lead a
  // process group of their own.
  bool mail = false;
  bool own_process_group = false;

  TempDir tmp{"korvo_clean_e2e."};
  const fs::path dir = tmp.path();
  const fs::path runs = dir / "runs";
  std::map<std::string, std::string> env = korvo_env(dir);
  const std::string testbed = std::string(EXAMPLES_DIR) + "/testbed.yaml";
  const std::string clean = std::string(EXAMPLES_DIR) + "/clean.yaml";
};

std::string started(const std::string& device) {
  return "Starting to clean device '" + device + "' using 'DemoCleaner'";
}

TEST_F(ExampleClean, CleansEveryDeviceRetriesTheFlakyOneAndPublishesTheirConfiguration) {
  const Result r = clean_run(clean);
  ASSERT_EQ(r.exit_code, 0) << r.out;

  EXPECT_THAT(r.log, HasSubstr("Executing purgo on testbed: demo"));
  for (const auto& device : kDevices) {
    EXPECT_EQ(count(r.log, started(device)), device == "R3" ? 2u : 1u) << device;
    EXPECT_THAT(r.log, HasSubstr("Finished cleaning device '" + device + "' using 'DemoCleaner'."));
  }
  // R3's first attempt asks for the retry, its second one passes.
  const auto retry = r.log.find("Device R3 asked for a clean retry after recovery");
  ASSERT_NE(retry, std::string::npos) << r.log;
  EXPECT_NE(r.log.find(started("R3"), retry), std::string::npos);
  EXPECT_THAT(r.log, HasSubstr("Clean finished!"));

  // The simulated devices carry their images and versions.
  const fs::path state = dir / "state";
  EXPECT_TRUE(fs::is_regular_file(state / "R4" / "demo-os-17.3.0.bin"));
  EXPECT_TRUE(fs::is_regular_file(state / "R4" / "demo-os-17.3.0-patch1.bin"));
  EXPECT_EQ(read_file(state / "R4" / "version.txt"), "demo-os-17.3.0\n");
  EXPECT_EQ(read_file(state / "R3" / "version.txt"), "demo-os-17.2.1\n");

  // One document per device, in device order, each under its provenance.
  const std::string generated = read_file(r.run / "testbed.clean.generated.yaml");
  std::vector<std::string> lines;
  std::istringstream in(generated);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "---") starts.push_back(i);
  ASSERT_EQ(starts.size(), kDevices.size()) << generated;
  EXPECT_EQ(starts[0], 0u);
  for (std::size_t n = 0; n < kDevices.size(); ++n) {
    const std::size_t at = starts[n];
    ASSERT_GT(lines.size(), at + 6);
    EXPECT_EQ(lines[at + 1], "# generated_by:");
    EXPECT_EQ(lines[at + 2], "#   device: " + kDevices[n]);
    EXPECT_EQ(lines[at + 3], "#   cleaner: DemoCleaner");
    EXPECT_EQ(lines[at + 4], "#   taskid: null");
    EXPECT_THAT(lines[at + 5], ::testing::MatchesRegex("#   pid: [1-9][0-9]*"));
    EXPECT_EQ(lines[at + 6], "#   order: " + std::to_string(n));
  }
  const std::vector<Value> documents = korvo::yaml::load_all(generated);
  ASSERT_EQ(documents.size(), kDevices.size());
  EXPECT_EQ(documents[3], korvo::yaml::load(R"(
devices:
  R4:
    custom:
      version: demo-os-17.3.0
      images: [demo-os-17.3.0.bin, demo-os-17.3.0-patch1.bin]
      state_dir: )" + (state / "R4").string()));

  // The merged configuration is the testbed with every device's fragment.
  const Value merged = korvo::yaml::load_file((r.run / "testbed.clean.merged.yaml").string());
  EXPECT_EQ(merged.at("testbed").at("name"), Value("demo"));
  for (const auto& device : kDevices) {
    const Value entry = merged.at("devices").at(device);
    EXPECT_EQ(entry.at("os"), Value("demo-os")) << device;
    EXPECT_TRUE(entry.at("custom").at("version").is_str()) << device;
  }
}

TEST_F(ExampleClean, AFailedOrVanishedDeviceFailsTheRunWhileTheOthersAreCleaned) {
  struct Case {
    std::string fault;
    std::vector<std::string> extra;
    std::string log_has;  // how R2's failure shows in the log
  };
  const std::vector<Case> cases = {
      {"fail", {}, "did not come up on its new images"},
      {"kill", {}, "killed by SIGKILL"},
      {"exit", {}, "exit status 3"},
      // Without retries a device that asks for one has failed.
      {"flaky", {"--clean-retries", "0"}, "recovered by a power cycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const Result r = clean_run(clean_file_with_fault(c.fault), c.extra);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.log, HasSubstr(c.log_has));
    EXPECT_EQ(count(r.log, started("R2")), 1u);
    for (const char* device : {"R1", "R4"})
      EXPECT_THAT(r.log, HasSubstr("Device " + std::string(device) + " cleaned successfully"));
    EXPECT_THAT(r.log, Not(HasSubstr("Device R2 cleaned successfully")));
    EXPECT_THAT(r.log, HasSubstr("Clean finished!"));
    EXPECT_TRUE(fs::is_regular_file(dir / "state" / "R1" / "version.txt"));
    if (c.fault == "fail") {
      // The worker's traceback starts at its own body: nothing of the
      // engine's stack before the fork, no std::function internals.
      const std::string report = read_file(r.run / "results.json");
      EXPECT_THAT(report, HasSubstr("PurgoWorker::run()"));
      EXPECT_THAT(report, Not(HasSubstr("PurgoEngine::")));
      EXPECT_THAT(report, Not(HasSubstr("_M_invoke")));
    }
  }
}

// Under a file-size limit a write that passes it fails (EFBIG) instead of
// killing korvo: at 1 KiB env.txt fails as the run starts, at 4 KiB the log and
// the report. The run ends 1, says why, and leaves no temporary file.
TEST_F(ExampleClean, AFileSizeLimitIsAWriteErrorThatEndsTheRunWithOne) {
  for (const char* blocks : {"2", "8"}) {  // of 512 bytes
    SCOPED_TRACE(blocks);
    const Result r = run_korvo({"/bin/sh", "-c", "ulimit -f \"$0\" && exec \"$@\"", blocks,
                                KORVO_BIN, "clean", "--testbed-file", testbed, "--clean-file",
                                clean, "--runinfo-dir", runs.string(), "--no-mail"},
                               env, dir, runs);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out + r.log, HasSubstr("File too large"));
    EXPECT_THAT(hidden_entries(dir), IsEmpty());
  }
}

TEST_F(ExampleClean, AFileOfADeviceThatIsALinkIsNeitherWrittenNorReadThrough) {
  // R1 writes its version.txt, R4 an image, R2 (given no images) reads the
  // version it keeps: each of those names is a link to a file outside.
  Value config = korvo::yaml::load_file(clean);
  config.at("devices").at("R2").set("images", Value::list());
  const fs::path clean_file = dir / "clean_links.yaml";
  write_file(clean_file, korvo::yaml::dump(config));
  const std::vector<std::pair<std::string, std::string>> links = {
      {"R1", "version.txt"}, {"R4", "demo-os-17.3.0.bin"}, {"R2", "version.txt"}};
  const fs::path outside = dir / "outside.txt";
  write_file(outside, "not the device's\n");
  for (const auto& [device, file] : links) {
    fs::create_directories(dir / "state" / device);
    fs::create_symlink(outside, dir / "state" / device / file);
  }

  const Result r = clean_run(clean_file.string());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(read_file(outside), "not the device's\n");
  for (const auto& [device, file] : links) {
    EXPECT_THAT(r.log, Not(HasSubstr("Device " + device + " cleaned successfully")));
    EXPECT_TRUE(fs::is_symlink(dir / "state" / device / file)) << device;
  }
  // R2 would otherwise report the text it read as its version.
  EXPECT_THAT(r.log, Not(HasSubstr("runs version not the device's")));
  EXPECT_THAT(r.log, HasSubstr("Device R3 cleaned successfully"));
}

// A run of the example clean with a device that never comes up, and the live
// viewer, on a thread of its own; the test stops it from outside.
class StoppedClean : public ExampleClean {
 protected:
  void SetUp() override {
    ExampleClean::SetUp();
    env["KORVO_E2E_RUN"] = dir.string();
  }
  void TearDown() override {
    // Whatever the test did, nothing of the run survives it.
    for (pid_t pid : processes_of_run(marker())) ::kill(pid, SIGKILL);
    if (runner.joinable()) runner.join();
  }

  std::string marker() const { return "KORVO_E2E_RUN=" + dir.string(); }

  // Starts the run and waits until device R2 hangs; returns korvo's pid, or
  // 0 when the run did not get there.
  pid_t start_hanging_run() {
    const std::string clean_file = clean_file_with_fault("hang");
    fs::remove_all(runs);  // an earlier run's log must not answer below
    runner = std::thread([this, clean_file] {
      result = clean_run(clean_file, {"--liveview", "--liveview-host", "127.0.0.1"});
    });
    const bool hanging = wait_for(
        [&] { return run_log(runs).find("Device R2 does not come up") != std::string::npos; });
    return hanging ? started_here(marker()) : 0;
  }

  bool viewer_running() const {
    for (pid_t pid : processes_of_run(marker()))
      if (read_file("/proc/" + std::to_string(pid) + "/cmdline")
              .find(std::string("logs\0view", 9)) != std::string::npos)
        return true;
    return false;
  }

  bool nothing_left() const { return processes_of_run(marker()).empty(); }

  std::thread runner;
  Result result;
};

TEST_F(StoppedClean, ASignalMidCleanEndsTheRunInOrderAndLeavesNoProcess) {
  struct Case {
    int signum;
    const char* reported;
  };
  for (const Case& c :
       {Case{SIGTERM, "Terminated: received SIGTERM"}, Case{SIGHUP, "Terminated: received SIGHUP"},
        Case{SIGINT, "KeyboardInterrupt"}}) {
    SCOPED_TRACE(c.reported);
    const pid_t korvo = start_hanging_run();
    ASSERT_GT(korvo, 0) << "the run never reached the hanging device";
    EXPECT_TRUE(viewer_running());
    ASSERT_EQ(::kill(korvo, c.signum), 0);
    runner.join();

    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_TRUE(fs::is_regular_file(result.run / "results.json"));
    EXPECT_THAT(result.log, HasSubstr("Purgo has failed"));
    EXPECT_THAT(result.log, HasSubstr(c.reported));
    EXPECT_THAT(result.log, Not(HasSubstr("Device R2 cleaned successfully")));
    EXPECT_TRUE(wait_for([&] { return nothing_left(); }, std::chrono::seconds(10)))
        << "processes of the run still alive";
  }
}

// A job runner that cancels a job, or a terminal that hangs up, signals the
// whole process group: the report server, a helper in that group, leaves the
// stop to korvo, so the report is written and mailed however the signal came.
TEST_F(StoppedClean, ASignalToTheProcessGroupKeepsTheReportAndTheMail) {
  mail = true;
  own_process_group = true;
  env["USER"] = "tester";
  struct Case {
    int signum;
    bool group;
  };
  for (const Case& c :
       {Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(std::string(c.group ? "group " : "pid ") + ::strsignal(c.signum));
    korvo::test_support::SmtpSink sink(false, std::chrono::minutes(2));
    env["KORVO_SMTP_URL"] = sink.url();
    const pid_t korvo = start_hanging_run();
    ASSERT_GT(korvo, 0) << "the run never reached the hanging device";
    ASSERT_EQ(::getpgid(korvo), korvo);
    ASSERT_EQ(::kill(c.group ? -korvo : korvo, c.signum), 0);
    runner.join();
    sink.join();

    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_TRUE(fs::is_regular_file(result.run / "results.json")) << result.out;
    EXPECT_THAT(result.out, Not(HasSubstr("Report server connection lost")));
    EXPECT_THAT(sink.data, HasSubstr("Subject: korvo Report -- Error\r\n"));
    EXPECT_TRUE(wait_for([&] { return nothing_left(); }, std::chrono::seconds(10)))
        << "processes of the run still alive";
  }
}

TEST_F(StoppedClean, NoWorkerOrViewerOutlivesAKilledRun) {
  const pid_t korvo = start_hanging_run();
  ASSERT_GT(korvo, 0) << "the run never reached the hanging device";
  EXPECT_TRUE(viewer_running());
  ASSERT_EQ(::kill(korvo, SIGKILL), 0);
  runner.join();
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  EXPECT_TRUE(wait_for([&] { return nothing_left(); }, std::chrono::seconds(10)))
      << "processes of the run still alive";
}

TEST_F(ExampleClean, DeviceGroupsAreCleanedOneAfterTheOther) {
  const Result r = clean_run(clean, {"--clean-devices", "[[R1, R2], R3]"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The second group starts once both devices of the first have finished.
  const auto second = r.log.find("Cleaning group 2 of 2: R3");
  ASSERT_NE(second, std::string::npos) << r.log;
  for (const char* device : {"R1", "R2"}) {
    const auto done = r.log.find("Finished cleaning device '" + std::string(device) + "'");
    ASSERT_NE(done, std::string::npos) << device;
    EXPECT_LT(done, second) << device;
  }
  const auto r3 = r.log.find(started("R3"));
  ASSERT_NE(r3, std::string::npos) << r.log;
  EXPECT_GT(r3, second);
  EXPECT_THAT(r.log, Not(HasSubstr(started("R4"))));
  // Only the cleaned devices contribute configuration.
  const std::string generated = read_file(r.run / "testbed.clean.generated.yaml");
  EXPECT_EQ(count(generated, "\n---\n") + 1, 3u) << generated;
  EXPECT_THAT(generated, Not(HasSubstr("device: R4")));
}

// A device name holding escape sequences reaches the screen and the task log
// escaped: it can neither clear the screen nor overprint a line there. The
// files written for machines keep its bytes.
TEST_F(ExampleClean, ControlCharactersInANameAreShownEscaped) {
  const std::string name = "R1\x1b[2J\x1b[31mFAKE\rOK";
  const std::string shown = "R1\\x1b[2J\\x1b[31mFAKE\\rOK";
  const std::string tb = (dir / "testbed.yaml").string();
  write_file(tb,
             "testbed:\n  name: demo\ndevices:\n  \"R1\\e[2J\\e[31mFAKE\\rOK\":\n"
             "    type: router\n    os: demo-os\n");
  const std::string cf = (dir / "clean.yaml").string();
  write_file(cf,
             "cleaners:\n  NoopCleaner:\n    class: examples.noop_cleaner.NoopCleaner\n"
             "    devices: [\"R1\\e[2J\\e[31mFAKE\\rOK\"]\n");
  const Result r = run_korvo({KORVO_BIN, "clean", "--testbed-file", tb, "--clean-file", cf,
                              "--runinfo-dir", runs.string(), "--no-mail"},
                             env, dir, runs);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (const std::string* text : {&r.out, &r.log}) {
    EXPECT_THAT(*text, HasSubstr("device '" + shown + "'"));
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\r'), std::string::npos) << *text;
  }
  EXPECT_EQ(read_file(r.run / "testbed.static.yaml"), read_file(tb));
  // JSON writes the bytes in its own escapes.
  EXPECT_THAT(read_file(r.run / "results.json"), HasSubstr(R"("R1\u001b[2J\u001b[31mFAKE\rOK")"));
}

}  // namespace

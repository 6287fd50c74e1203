// `korvo clean` on the example testbed with the example cleaner plug-in: the
// devices are cleaned in forked workers, a flaky device recovers through a
// retry, failing and crashing workers fail the run without stopping it, and
// the clean-generated configuration is published in the run directory. A run
// stopped by a signal mid-clean ends in order and leaves no process behind.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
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
using korvo::test_support::unused_port;
using korvo::test_support::wait_for;
using korvo::test_support::write_file;
using Result = korvo::test_support::KorvoRun;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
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
    // The run's standard output into a file that the test reads as it goes.
    if (!console.empty())
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >\"$0\"", console.string()});
    return run_korvo(argv, env, dir, runs, own_process_group);
  }

  // Whether runs send the report mail (to env's KORVO_SMTP_URL), and lead a
  // process group of their own.
  bool mail = false;
  bool own_process_group = false;
  // Where the run's standard output goes instead of the result, when set.
  fs::path console;

  TempDir tmp{"korvo_clean_e2e."};
  const fs::path dir = tmp.path();
  const fs::path runs = dir / "runs";
  std::map<std::string, std::string> env = korvo_env(dir);
  std::string testbed = std::string(EXAMPLES_DIR) + "/testbed.yaml";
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

// Headless Chromium driven through its driver's HTTP interface. The driver
// and the browser it starts run in a process group of their own, marked by
// `marker` in their environment; the group is killed at destruction and the
// driver reaped.
class Browser {
 public:
  static constexpr const char* kChromium = "/usr/bin/chromium";
  static constexpr const char* kDriver = "/usr/bin/chromedriver";
  static bool installed() { return ::access(kChromium, X_OK) == 0 && ::access(kDriver, X_OK) == 0; }

  Browser(const fs::path& profile, const std::string& marker)
      : port_(unused_port()), client_("127.0.0.1", port_) {
    client_.set_connection_timeout(5);
    client_.set_read_timeout(30);
    std::string program = kDriver;
    std::string port = "--port=" + std::to_string(port_);
    char* argv[] = {program.data(), port.data(), nullptr};
    std::vector<std::string> env = {marker, "HOME=" + profile.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0 || !wait_for([this] { return static_cast<bool>(client_.Get("/status")); },
                               std::chrono::seconds(20)))
      return;
    const nlohmann::json args = {"--headless=new",
                                 "--no-sandbox",
                                 "--disable-gpu",
                                 "--disable-dev-shm-usage",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--user-data-dir=" + (profile / "chromium").string()};
    const nlohmann::json request = {
        {"capabilities",
         {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
    if (auto res = client_.Post("/session", request.dump(), "application/json")) {
      const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
      if (answer.contains("value") && answer["value"].is_object())
        session_ = answer["value"].value("sessionId", "");
    }
  }
  ~Browser() {
    if (!session_.empty()) client_.Delete("/session/" + session_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool started() const { return !session_.empty(); }

  void open(const std::string& url) {
    client_.Post("/session/" + session_ + "/url", nlohmann::json{{"url", url}}.dump(),
                 "application/json");
  }
  // What `script` returns, as text; "" when it failed.
  std::string run(const std::string& script) {
    auto res =
        client_.Post("/session/" + session_ + "/execute/sync",
                     nlohmann::json{{"script", script}, {"args", nlohmann::json::array()}}.dump(),
                     "application/json");
    if (!res) return "";
    const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
    if (!answer.contains("value") || !answer["value"].is_string()) return "";
    return answer["value"].get<std::string>();
  }
  std::string text() { return run("return document.body ? document.body.innerText : '';"); }
  // Whether the page shows `what` within 20 s.
  bool shows(const std::string& what) {
    return wait_for([&] { return text().find(what) != std::string::npos; },
                    std::chrono::seconds(20));
  }

 private:
  int port_;
  httplib::Client client_;
  pid_t pid_ = -1;
  std::string session_;
};

// The live viewer in a real browser, over a real run: opened with the key
// from the run's console, its first page leads to the log, which shows the
// run so far, then the lines the run writes later without a reload. A
// Ctrl-C reaches the run and its viewer together, and the run still writes
// its last lines after it: the page shows the log once and in order, up to
// at least where it was when the viewer stopped, and says that the clean
// has ended and the viewer has stopped. Without the key, nothing but the
// error page.
TEST_F(StoppedClean, TheLiveViewerFollowsTheRunInABrowser) {
  if (!Browser::installed())
    GTEST_SKIP() << "needs Debian's chromium and chromium-driver (scripts/install-deps)";
  console = dir / "console.txt";
  own_process_group = true;
  const pid_t korvo = start_hanging_run();
  ASSERT_GT(korvo, 0) << "the run never reached the hanging device";
  std::string address;
  ASSERT_TRUE(wait_for([&] {
    const std::string out = read_file(console);
    const auto at = out.find("Live log viewer: ");
    const auto end = out.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    address = out.substr(at + 17, end - at - 17);
    return true;
  })) << read_file(console);
  ASSERT_THAT(address, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?key=[0-9a-f]{32}"));
  const std::string key = address.substr(address.find("key=") + 4);
  const std::string base = address.substr(0, address.find('?'));
  EXPECT_THAT(run_log(runs), Not(HasSubstr(key)));

  Browser browser(dir, marker());
  ASSERT_TRUE(browser.started()) << "the browser did not start";
  browser.open(base + "files/Purgo.log");
  EXPECT_TRUE(browser.shows("403 Forbidden"));
  EXPECT_THAT(browser.text(), Not(HasSubstr("Executing purgo")));

  browser.open(address);
  browser.run("document.getElementById('log').click(); return '';");
  ASSERT_TRUE(browser.shows("Device R2 does not come up")) << browser.text();
  EXPECT_THAT(browser.text(), Not(HasSubstr("Clean finished!")));
  browser.run("window.notReloaded = 'yes'; return '';");

  ASSERT_EQ(::kill(-korvo, SIGINT), 0);  // as a terminal sends it
  // What the log held while the viewer still ran: all of it reaches the page.
  std::size_t held = 0;
  EXPECT_TRUE(wait_for(
      [&] {
        const std::size_t size = run_log(runs).size();
        if (!viewer_running()) return true;
        held = size;
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(browser.shows("The clean has ended and the viewer has stopped.")) << browser.text();
  EXPECT_EQ(browser.run("return String(window.notReloaded);"), "yes");
  const std::string shown = browser.run("return document.getElementById('log').textContent;");
  runner.join();
  EXPECT_EQ(result.exit_code, 1) << result.out;
  // Each line once and in order: the page holds the log's beginning, up to
  // at least where it was when the viewer stopped, and nothing else.
  const std::string log = run_log(runs);
  EXPECT_EQ(log.substr(0, shown.size()), shown);
  EXPECT_GE(shown.size(), held) << "the end of the log never reached the page";
  EXPECT_THAT(shown, HasSubstr("Clean finished!"));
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

// Every kind of value YAML reads, under a device of the testbed or of the
// clean file: the run cleans the device and saves the value so that each file
// it wrote loads back with the same value (an ordered map's or pairs' items as
// two-item lists). Bytes cannot be saved: they are refused at load, naming the
// file, the line and the key, before any device is cleaned. The report
// writes dates and timestamps as their text, sets and pairs as arrays.
TEST_F(ExampleClean, EveryKindOfYamlValueRunsAndItsSavedFilesLoadBack) {
  struct Case {
    std::string text;  // the value as the input file writes it
    std::string want;  // how the saved files read back; empty: refused
    std::string json;  // the device's clean settings in the report
  };
  const std::vector<Case> cases = {
      {"2024-01-01", "2024-01-01", R"("2024-01-01")"},
      {"2024-01-01 10:00:00", "2024-01-01 10:00:00", R"("2024-01-01 10:00:00")"},
      {"2024-01-01T10:00:00.25-05:30", "2024-01-01 10:00:00.25-05:30",
       R"("2024-01-01 10:00:00.250000-05:30")"},
      {"!!set {a, 1, 2024-01-01}", "!!set {a, 1, 2024-01-01}", R"(["a",1,"2024-01-01"])"},
      {"!!omap [b: 1, a: {x: [2]}]", "[[b, 1], [a, {x: [2]}]]", R"([["b",1],["a",{"x":[2]}]])"},
      {"!!pairs [a: 1, a: 2]", "[[a, 1], [a, 2]]", R"([["a",1],["a",2]])"},
      {"{2024-01-01: a}", "{2024-01-01: a}", R"({"2024-01-01":"a"})"},
      {"!!binary aGk=", "", ""},
  };
  const std::string device = "R1:\n    os: demo-os\n";
  for (const bool in_testbed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((in_testbed ? "testbed: " : "clean file: ") + c.text);
      const std::string setting = "    value: " + c.text + "\n";
      testbed = (dir / "testbed.yaml").string();
      write_file(testbed,
                 "testbed:\n  name: kinds\ndevices:\n  " + device + (in_testbed ? setting : ""));
      const std::string cf = (dir / "clean.yaml").string();
      write_file(cf,
                 "cleaners:\n  DemoCleaner:\n    class: examples.demo_cleaner.DemoCleaner\n"
                 "    devices: [R1]\ndevices:\n  R1:\n" +
                     (in_testbed ? "    images: []\n" : setting));
      const Result r = clean_run(cf);
      if (c.want.empty()) {
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr("found a binary value at 'devices.R1.value'"));
        EXPECT_THAT(r.out, HasSubstr("in \"" + (in_testbed ? testbed : cf) + "\", line " +
                                     (in_testbed ? "6" : "7")));
        EXPECT_THAT(r.log, Not(HasSubstr(started("R1"))));
        continue;
      }
      EXPECT_EQ(r.exit_code, 0) << r.out;
      if (r.exit_code != 0) continue;
      EXPECT_THAT(r.log, HasSubstr("Device R1 cleaned successfully"));
      const Value want = korvo::yaml::load(c.want);
      auto saved = [&](const char* file) {
        return korvo::yaml::load_file((r.run / file).string()).at("devices").at("R1");
      };
      if (in_testbed) {
        EXPECT_EQ(saved("testbed.static.yaml").at("value"), korvo::yaml::load(c.text));
        const Value merged = saved("testbed.clean.merged.yaml");
        EXPECT_EQ(merged.at("value"), want);
        EXPECT_TRUE(merged.at("custom").at("version").is_str()) << merged.repr();
      } else {
        EXPECT_EQ(saved("testbed.clean.yaml").at("value"), korvo::yaml::load(c.text));
        EXPECT_EQ(saved("clean.yaml").at("value"), want);
        const auto report = nlohmann::json::parse(read_file(r.run / "results.json"));
        EXPECT_EQ(report["testsuite"]["sections"][0]["sections"][0]["device_clean"]["value"],
                  nlohmann::json::parse(c.json));
      }
    }
  }
}

// A device YAML reads as a number is named by its text wherever it is named:
// written 101 in the testbed and the cleaner's list and '101' among the
// clean file's devices, it is one device, and its generated settings land on it.
TEST_F(ExampleClean, ADeviceNamedAsANumberIsOneDevice) {
  testbed = (dir / "testbed.yaml").string();
  write_file(testbed, "testbed:\n  name: numbers\ndevices:\n  101:\n    os: demo-os\n");
  const std::string cf = (dir / "clean.yaml").string();
  write_file(cf,
             "cleaners:\n  DemoCleaner:\n    class: examples.demo_cleaner.DemoCleaner\n"
             "    devices: [101]\ndevices:\n  '101':\n    images: [/images/demo-os-9.bin]\n");
  const Result r = clean_run(cf);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.log, HasSubstr("Device 101 cleaned successfully"));
  const Value merged = korvo::yaml::load_file((r.run / "testbed.clean.merged.yaml").string());
  EXPECT_EQ(merged.at("devices").as_dict().keys(), std::vector<Value>{"101"});
  EXPECT_EQ(merged.at("devices").at("101").at("os"), Value("demo-os"));
  EXPECT_EQ(merged.at("devices").at("101").at("custom").at("version"), Value("demo-os-9"));
  const Value saved = korvo::yaml::load_file((r.run / "clean.yaml").string());
  EXPECT_EQ(saved.at("cleaners").at("DemoCleaner").at("devices"), Value::list({"101"}));
}

}  // namespace

// `korvo clean` with secrets planted in every input a run shows (clean values,
// overrides, the environment, the command line) and in a plug-in's own log
// record and exception text: none of them reaches what people read (standard
// output, Purgo.log, env.txt, results.json, the report mail) or the command
// line of the live viewer, which every user of the machine can read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test_support::korvo_env;
using korvo::test_support::processes_of_run;
using korvo::test_support::read_file;
using korvo::test_support::run_korvo;
using korvo::test_support::SmtpSink;
using korvo::test_support::TempDir;
using korvo::test_support::wait_for;
using ::testing::HasSubstr;
using ::testing::Not;

// Every planted secret holds "XqZ"; nothing else of the run does.
constexpr const char* kCleanFile = R"(cleaners:
  Leaky:
    class: tests.leaky_cleaner.LeakyCleaner
    devices: [R1]
devices:
  R1:
    opts: '{"password":"XqZVal05"}'
    header: 'Authorization: Bearer XqZVal06'
    note: 'passphrase: horse XqZVal07 staple'
    netrc: machine h login u password XqZVal08
    config: username admin password 0 XqZVal09
    env: export PASSWORD='a b'XqZVal10 next
    tok: 'token: --password XqZVal11'
    url: ssh://u:pa'XqZVal12@h
    ending: 'run --password=XqZVal13: now'
    flow: '{password:XqZVal14}'
)";

class SecretsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env["KORVO_PLUGIN_PATH"] = KORVO_PLUGIN_DIR;
    env["LEAKY_HOLD"] = (dir / "release").string();
    env["KORVO_E2E_RUN"] = dir.string();
    env["LEAKY_OPTS"] = R"({"password":"XqZEnv17"})";
    env["LEAKY_NETRC"] = "machine h login u password XqZEnv18";
    env["LEAKY_HDR"] = "Authorization: Bearer XqZEnv19";
  }
  void TearDown() override {
    fs::path release = dir / "release";
    korvo::test_support::write_file(release, "");
    for (pid_t pid : processes_of_run(marker())) ::kill(pid, SIGKILL);
    if (runner.joinable()) runner.join();
  }
  std::string marker() const { return "KORVO_E2E_RUN=" + dir.string(); }

  // The command line of the run's live viewer, its words joined by blanks;
  // empty when no viewer showed up.
  std::string viewer_command_line() const {
    std::string found;
    wait_for([&] {
      for (pid_t pid : processes_of_run(marker())) {
        const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find(std::string("logs\0view", 9)) != std::string::npos) found = cmdline;
      }
      return !found.empty();
    });
    for (char& c : found)
      if (c == '\0') c = ' ';
    return found;
  }

  TempDir tmp{"korvo_secrets_e2e."};
  const fs::path dir = tmp.path();
  std::map<std::string, std::string> env = korvo_env(dir);
  std::thread runner;
};

TEST_F(SecretsRun, NoPlantedSecretReachesWhatPeopleRead) {
  const std::string clean_file = tmp.write("clean.yaml", kCleanFile);
  SmtpSink sink;
  env["KORVO_SMTP_URL"] = sink.url();
  const fs::path runs = dir / "runs";
  const std::vector<std::string> argv = {KORVO_BIN,
                                         "clean",
                                         "--testbed-file",
                                         std::string(EXAMPLES_DIR) + "/testbed.yaml",
                                         "--clean-file",
                                         clean_file,
                                         "--runinfo-dir",
                                         runs.string(),
                                         "--clean-config-override",
                                         R"(devices__R1__extra={"auth":{"token":"XqZOvr15"}})",
                                         "--clean-config-override",
                                         "devices__R1__more=Authorization: Basic XqZOvr16",
                                         "--PWD",
                                         "XqZCli20",
                                         "--liveview",
                                         "--liveview-host",
                                         "127.0.0.1",
                                         "--liveview-callback-url",
                                         "https://cb:XqZCb21@127.0.0.1:9/x",
                                         "--liveview-callback-token",
                                         "XqZCb22"};
  korvo::test_support::KorvoRun r;
  runner = std::thread([&] { r = run_korvo(argv, env, dir, runs); });
  const std::string viewer = viewer_command_line();
  korvo::test_support::write_file(dir / "release", "");
  runner.join();
  sink.join();

  EXPECT_THAT(viewer, HasSubstr("logs view"));
  EXPECT_THAT(viewer, Not(HasSubstr("XqZ"))) << viewer;
  ASSERT_EQ(r.exit_code, 1) << r.out;
  // The secrets' neighbours show, so the texts did reach each place.
  EXPECT_THAT(r.log, HasSubstr("connecting with token=***"));
  EXPECT_THAT(r.log, HasSubstr("login failed: password=***"));
  EXPECT_THAT(sink.data, HasSubstr("R1"));
  EXPECT_THAT(r.out, Not(HasSubstr("XqZ"))) << r.out;
  EXPECT_THAT(r.log, Not(HasSubstr("XqZ"))) << r.log;
  EXPECT_THAT(sink.data, Not(HasSubstr("XqZ"))) << sink.data;
  for (const char* name : {"env.txt", "results.json"}) {
    const std::string text = read_file(r.run / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_THAT(text, Not(HasSubstr("XqZ"))) << name << ":\n" << text;
  }
}

}  // namespace

// `korvo clean` against peers that hang, drip, flood or redirect during the
// late steps of a run (the results-service upload, the log-archive uploads,
// the report mail), and stopped by a signal during them: each such run ends
// with 1 and a clear line, the report mail still goes, no secret reaches a
// file of the run or the mail, and nothing of the run outlives korvo.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_http.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test_support::FakeHttpService;
using korvo::test_support::FakeReply;
using korvo::test_support::HostilePeer;
using korvo::test_support::KorvoRun;
using korvo::test_support::processes_of_run;
using korvo::test_support::read_file;
using korvo::test_support::run_log;
using korvo::test_support::SmtpSink;
using korvo::test_support::started_here;
using korvo::test_support::TempDir;
using korvo::test_support::wait_for;
using korvo::test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "Tok3n-late-secret";
const std::string kPassword = "PASSW0RD-late";

// The address of a loopback service with a user:password in it.
std::string with_password(const std::string& url) {
  return "http://u:" + kPassword + "@" + url.substr(std::string("http://").size());
}

class LateSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    env["KORVO_PLUGIN_PATH"] = KORVO_PLUGIN_DIR;
    env["PURGO_DEMO_STATE"] = (dir / "state").string();
    env["USER"] = "tester";
    env["KORVO_E2E_RUN"] = dir.string();
  }
  void TearDown() override {
    for (pid_t pid : processes_of_run(marker())) ::kill(pid, SIGKILL);
    if (runner.joinable()) runner.join();
  }

  std::string marker() const { return "KORVO_E2E_RUN=" + dir.string(); }

  std::vector<std::string> argv(const std::vector<std::string>& extra) const {
    std::vector<std::string> a = {
        KORVO_BIN,  "clean",         "--testbed-file", testbed,         "--clean-file",
        clean_file, "--runinfo-dir", runs.string(),    "--archive-dir", (dir / "archive").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The results-service options naming `url` (with a password added).
  static std::vector<std::string> results_to(const std::string& url) {
    return {"--result-postback-url",
            with_password(url),
            "--result-postback-token",
            kToken,
            "--result-id",
            "42"};
  }

  KorvoRun run(const std::vector<std::string>& extra) {
    return korvo::test_support::run_korvo(argv(extra), env, dir, runs);
  }

  // Starts the run on a thread; waits until `reached` says the run is in the
  // step to stop, then sends `signum` to korvo. False when the run never got
  // there.
  bool stop_when(const std::vector<std::string>& extra, const std::function<bool()>& reached,
                 int signum) {
    fs::remove_all(runs);
    runner = std::thread([this, extra] { result = run(extra); });
    if (!wait_for(reached)) return false;
    const pid_t korvo = started_here(marker());
    if (korvo <= 0) return false;
    return ::kill(korvo, signum) == 0;
  }

  // No file of the run, no archive and no mail holds the token or the
  // password.
  void expect_no_secret(const KorvoRun& r, const std::string& mail) {
    std::vector<std::pair<std::string, std::string>> texts = {{"output", r.out}, {"mail", mail}};
    for (const fs::path& top : {r.run, dir / "archive"})
      if (!top.empty() && fs::exists(top))
        for (const auto& e : fs::recursive_directory_iterator(top))
          if (e.is_regular_file()) texts.emplace_back(e.path().string(), read_file(e.path()));
    for (const auto& [where, text] : texts) {
      EXPECT_THAT(text, Not(HasSubstr(kToken))) << where;
      EXPECT_THAT(text, Not(HasSubstr(kPassword))) << where;
    }
  }

  // Starts a run of the probe orchestrator, whose teardown takes `seconds`,
  // with a clean of two devices that does nothing; waits until the teardown
  // began and returns korvo's process id (0 when it never got there).
  pid_t start_in_teardown(const std::string& seconds) {
    env["PROBE_TEARDOWN_SECONDS"] = seconds;
    const fs::path probe_clean = dir / "probe.yaml";
    write_file(
        probe_clean,
        "bringup:\n  tests.probe_orchestrator.ProbeOrchestrator: {max_post_launch_wait_min: 1}\n"
        "cleaners:\n  Noop:\n    class: examples.noop_cleaner.NoopCleaner\n"
        "    devices: [r1, r2]\n"
        "devices:\n  r1: {images: [/images/r1.bin]}\n  r2: {images: [/images/r2.bin]}\n");
    fs::remove_all(runs);
    fs::remove_all(dir / "archive");
    runner = std::thread([this, probe_clean] {
      result = korvo::test_support::run_korvo(
          {KORVO_BIN, "clean", "--clean-file", probe_clean.string(), "--runinfo-dir",
           runs.string(), "--archive-dir", (dir / "archive").string()},
          env, dir, runs);
    });
    if (!wait_for([this] {
          return run_log(runs).find("The probe's teardown begins") != std::string::npos;
        }))
      return 0;
    return started_here(marker());
  }

  bool nothing_left() const {
    return wait_for([&] { return processes_of_run(marker()).empty(); }, std::chrono::seconds(10));
  }

  TempDir tmp{"korvo_late_e2e."};
  const fs::path dir = tmp.path();
  const fs::path runs = dir / "runs";
  std::map<std::string, std::string> env = korvo::test_support::korvo_env(dir);
  const std::string testbed = std::string(EXAMPLES_DIR) + "/testbed.yaml";
  const std::string clean_file = std::string(EXAMPLES_DIR) + "/clean.yaml";
  std::thread runner;
  KorvoRun result;
};

struct Stop {
  int signum;
  const char* reported;
};
const Stop kStops[] = {{SIGINT, "KeyboardInterrupt"},
                       {SIGTERM, "Terminated: received SIGTERM"},
                       {SIGHUP, "Terminated: received SIGHUP"}};

TEST_F(LateSteps, SignalDuringAnUploadIsReportedAndTheReportMailStillGoes) {
  for (const Stop& s : kStops) {
    SCOPED_TRACE(s.reported);
    FakeHttpService hanging({FakeReply{200, "{}", std::chrono::minutes(5)}});
    SmtpSink sink;
    env["KORVO_SMTP_URL"] = sink.url();
    ASSERT_TRUE(stop_when(
        results_to(hanging.url("/results")), [&] { return !hanging.requests().empty(); },
        s.signum));
    runner.join();
    sink.join();
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_THAT(result.log, HasSubstr("Purgo has failed"));
    EXPECT_THAT(result.log, HasSubstr(s.reported));
    // The interruption ends the step: no further attempt.
    EXPECT_EQ(hanging.requests().size(), 1u);
    EXPECT_THAT(result.log, Not(HasSubstr("Quenta upload attempt #2")));
    EXPECT_THAT(sink.data, HasSubstr("Subject: korvo Report -- Error\r\n"));
    EXPECT_THAT(sink.data, HasSubstr(s.reported));
    expect_no_secret(result, sink.data);
    EXPECT_TRUE(nothing_left());
  }
}

// The teardown is left to finish whatever comes; a signal that comes during
// it is still the run's stop.
TEST_F(LateSteps, SignalDuringTheTeardownLetsItFinishAndIsReported) {
  for (const Stop& s : kStops) {
    SCOPED_TRACE(s.reported);
    SmtpSink sink;
    env["KORVO_SMTP_URL"] = sink.url();
    const pid_t korvo = start_in_teardown("2");
    ASSERT_GT(korvo, 0) << run_log(runs);
    ASSERT_EQ(::kill(korvo, s.signum), 0);
    runner.join();
    sink.join();
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_THAT(result.log, HasSubstr("Topology has been torn down."));
    EXPECT_THAT(result.log, HasSubstr(s.reported));
    EXPECT_THAT(sink.data, HasSubstr("Subject: korvo Report -- Error\r\n"));
    EXPECT_THAT(sink.data, HasSubstr(s.reported));
    EXPECT_TRUE(nothing_left());
  }
}

// A second signal during the teardown of a finished clean is a forced stop
// that cuts the teardown only: the run's results (results.json, the archive)
// are still written, the mail still goes, and the log says what was cut,
// never that a later step was stopped.
TEST_F(LateSteps, SecondSignalCutsTheTeardownOnly) {
  SmtpSink sink;
  env["KORVO_SMTP_URL"] = sink.url();
  const pid_t korvo = start_in_teardown("300");
  ASSERT_GT(korvo, 0) << run_log(runs);
  ASSERT_EQ(::kill(korvo, SIGINT), 0);
  // Two signals sent at once may reach korvo as one.
  ASSERT_TRUE(wait_for([&] {
    return run_log(runs).find("passing it to the bring-up worker") != std::string::npos;
  })) << run_log(runs);
  ASSERT_EQ(::kill(korvo, SIGINT), 0);
  runner.join();
  sink.join();
  EXPECT_EQ(result.exit_code, 1) << result.out;
  const std::string cut =
      "ended without answering tear_down_topology (killed by SIGKILL on a second SIGINT)";
  EXPECT_THAT(result.log, HasSubstr("again: killing the bring-up worker"));
  EXPECT_THAT(result.log, HasSubstr(cut));
  EXPECT_THAT(result.log, HasSubstr("The bring-up worker ended during its teardown"));
  EXPECT_THAT(result.log, Not(HasSubstr("Topology has been torn down.")));
  EXPECT_THAT(result.log, Not(HasSubstr("was not written")));
  EXPECT_THAT(result.log, Not(HasSubstr("KeyboardInterrupt")));
  EXPECT_TRUE(fs::is_regular_file(result.run / "results.json"));
  std::vector<fs::path> archives;
  if (fs::exists(dir / "archive"))
    for (const auto& e : fs::recursive_directory_iterator(dir / "archive"))
      if (e.path().extension() == ".zip") archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_THAT(read_file(archives[0]), HasSubstr("results.json"));
  EXPECT_THAT(sink.data, HasSubstr("Subject: korvo Report -- Error\r\n"));
  EXPECT_THAT(sink.data, HasSubstr(cut));
  EXPECT_TRUE(nothing_left());
}

TEST_F(LateSteps, SignalDuringTheLogArchiveUploadStillMails) {
  FakeHttpService hanging({FakeReply{200, "{}", std::chrono::minutes(5)}});
  FakeHttpService pandor({FakeReply{200, R"({"result_url": "http://pandor/run"})"}});
  env["KORVO_LODEX_URL"] = hanging.url();
  env["KORVO_PANDOR_URL"] = pandor.url();
  SmtpSink sink;
  env["KORVO_SMTP_URL"] = sink.url();
  ASSERT_TRUE(stop_when(
      {}, [&] { return !hanging.requests().empty(); }, SIGINT));
  runner.join();
  sink.join();
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_THAT(result.log, HasSubstr("KeyboardInterrupt"));
  EXPECT_THAT(sink.data, HasSubstr("Subject: korvo Report -- Error\r\n"));
  EXPECT_TRUE(nothing_left());
}

TEST_F(LateSteps, SignalDuringTheMailEndsTheRunInOrder) {
  HostilePeer relay(HostilePeer::Kind::hang);
  env["KORVO_SMTP_URL"] = relay.smtp_url();
  ASSERT_TRUE(stop_when(
      {}, [&] { return relay.connections() > 0; }, SIGINT));
  runner.join();
  EXPECT_EQ(result.exit_code, 1) << result.out;
  const auto failed = result.log.find("Failed to send email.");
  ASSERT_NE(failed, std::string::npos) << result.log;
  EXPECT_NE(result.log.find("KeyboardInterrupt", failed), std::string::npos);
  EXPECT_TRUE(nothing_left());
}

// Each hostile results service costs its attempts and nothing more: the run
// ends with 1, a line that says what went wrong, its memory bounded. The
// transfers' idle bound is cut from 10 s to 3 s, so that a service that
// hangs fails each attempt in seconds.
TEST_F(LateSteps, HostileResultsServicesEndTheStepWithAClearLine) {
  env["KORVO_TEST_IDLE_MS"] = "3000";
  FakeHttpService elsewhere;
  struct Case {
    const char* name;
    std::function<std::string()> start;  // the service's address
    const char* line;
  };
  std::unique_ptr<HostilePeer> peer;
  std::unique_ptr<FakeHttpService> service;
  const std::vector<Case> cases = {
      {"hang",
       [&] {
         peer = std::make_unique<HostilePeer>(HostilePeer::Kind::hang);
         return peer->http_url("/results");
       },
       "no response from http://***@127.0.0.1:"},
      {"huge reply",
       [&] {
         peer = std::make_unique<HostilePeer>(HostilePeer::Kind::huge_reply);
         return peer->http_url("/results");
       },
       "reply larger than 1 MiB"},
      {"echoing error page",
       [&] {
         service = std::make_unique<FakeHttpService>(std::vector<FakeReply>{
             FakeReply{500, std::string(500'000, 'E'), {}, "text/html", "", true}});
         return service->url("/results");
       },
       "Quenta upload attempt 3 : non-OK response 500 : EEEE"},
      {"redirect elsewhere",
       [&] {
         service = std::make_unique<FakeHttpService>(std::vector<FakeReply>{
             FakeReply{307, "", {}, "text/plain", with_password(elsewhere.url("/stolen"))}});
         return service->url("/results");
       },
       "to another origin refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.start();
    SmtpSink sink(false, std::chrono::minutes(3));
    env["KORVO_SMTP_URL"] = sink.url();
    const KorvoRun r = run(results_to(url));
    sink.join();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.log, HasSubstr(c.line));
    EXPECT_THAT(r.log, HasSubstr("Quenta results upload failed."));
    EXPECT_THAT(sink.data, HasSubstr("Subject: korvo Report -- Error\r\n"));
    expect_no_secret(r, sink.data);
    EXPECT_LT(r.log.size(), 1'000'000u);
    peer.reset();
    service.reset();
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  // A reply held whole would take a gigabyte; the address sanitizer's shadow
  // and quarantine alone more than double what a plain build takes.
#ifdef __SANITIZE_ADDRESS__
  constexpr long kMaxRssKb = 512 * 1024;
#else
  constexpr long kMaxRssKb = 100 * 1024;
#endif
  EXPECT_LT(usage.ru_maxrss, kMaxRssKb) << "kB at most in a korvo run";
}

// A peer that drips a byte a second never trips the idle bounds; the
// low-speed bound ends the log-archive upload and the mail alike. The bounds
// are cut so that each transfer fails in seconds: the low-speed bound from
// 30 s to 3 s, and the idle bounds (60 s and 30 s) to 8 s, which a byte a
// second still never trips; the mail's session then ends by a QUIT whose
// dripped answer is waited for up to the idle bound.
TEST_F(LateSteps, DrippingPeersAreTooSlow) {
  env["KORVO_TEST_LOW_SPEED_MS"] = "3000";
  env["KORVO_TEST_IDLE_MS"] = "8000";
  HostilePeer lodex(HostilePeer::Kind::drip);
  FakeHttpService pandor({FakeReply{200, R"({"result_url": "http://pandor/run"})"}});
  HostilePeer relay(HostilePeer::Kind::drip);
  env["KORVO_LODEX_URL"] = lodex.http_url();
  env["KORVO_PANDOR_URL"] = pandor.url();
  env["KORVO_SMTP_URL"] = relay.smtp_url();
  const KorvoRun r = run({});
  EXPECT_EQ(r.exit_code, 0) << r.out;  // neither failure is one of a guarded step
  EXPECT_THAT(r.log, HasSubstr("Lodex log archive upload attempt failed: transfer too slow"));
  EXPECT_THAT(r.log, HasSubstr("fewer than 1024 bytes a second for 3000 ms"));
  EXPECT_THAT(r.log, HasSubstr("Log archive successfully uploaded to: http://pandor/run"));
  const auto failed = r.log.find("Failed to send email.");
  ASSERT_NE(failed, std::string::npos) << r.log;
  EXPECT_NE(r.log.find("transfer too slow: fewer than 1024 bytes a second for 3 seconds", failed),
            std::string::npos)
      << r.log.substr(failed);
  EXPECT_TRUE(nothing_left());
}

}  // namespace

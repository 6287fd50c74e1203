// `korvo clean` with secrets planted in every input a run reads (the testbed,
// clean values and block scalars, overrides, the environment, the command
// line), in the shapes the masking knows, and known by value alone: a plug-in
// echoes the known ones with nothing around them that says "secret", in its
// log record, its report data and its exception text. None of them reaches
// what people read (standard output, Purgo.log, env.txt, results.json, the
// report mail; the archive and uploads carry those files) or the command line
// of any process of the run, which every user of the machine can read. The
// same holds for a secret that only an orchestrator plug-in was handed, which
// it shows from the bring-up worker's process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test_support::FakeHttpService;
using korvo::test_support::FakeReply;
using korvo::test_support::korvo_env;
using korvo::test_support::processes_of_run;
using korvo::test_support::read_file;
using korvo::test_support::run_korvo;
using korvo::test_support::run_program;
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
    password: XqZKnownClean30
    ssh_key: |
      XqZKnownBlock31 first line
      XqZKnownBlock31 second line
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
    snmp: snmp-server community XqZVal40 RO
    enable: enable secret 5 XqZVal41
    user: username u secret 9 XqZVal42
    line: " key 7 XqZVal43"
    keystring: "key-string 7 XqZVal44"
    ini: "[db]\npassword = XqZVal45 two\n"
    curl: curl -u admin:XqZVal46 https://h
    pem: "-----BEGIN RSA PRIVATE KEY-----\nXqZVal47\n-----END RSA PRIVATE KEY-----"
    pairs: "{'a': 'token=abc', 'b': 'passphrase: XqZVal48 two'}"
    shell: OPTS="--token=abc" DB="--password XqZVal49 y"
    json: '{"--password":"XqZVal50","os":"y"}'
    twice: --password==XqZVal51
    escaped: 'GET /x?api_key=X1&password=X2\nX-Api-Key: XqZVal52'
)";

// What a testbed holds beside the example's devices.
constexpr const char* kTestbedFile = R"(testbed:
  name: demo
devices:
  R1:
    type: router
    os: demo-os
    credentials:
      default: {username: admin, password: XqZKnownTb32}
  R2: {type: router, os: demo-os}
)";

// The values the plug-in echoes bare: each is known to the run by where it
// was planted, not by a shape around it.
const std::vector<std::pair<const char*, std::string>> kKnown = {
    {"clean value", "XqZKnownClean30"},
    {"block scalar", "XqZKnownBlock31 first line\nXqZKnownBlock31 second line\n"},
    {"block scalar line", "XqZKnownBlock31 second line"},
    {"testbed", "XqZKnownTb32"},
    {"override", "XqZKnownOvr33"},
    {"environment", "XqZKnownEnv34"},
    {"option", "XqZCb22"},
    {"URL password", "XqZCb21"},
};

// The members of a ZIP archive by name, as an independent reader extracts
// them into `scratch`.
std::map<std::string, std::string> members_of(const std::string& zip, const fs::path& scratch) {
  fs::create_directories(scratch);
  korvo::test_support::write_file(scratch / "archive.zip", zip);
  const fs::path out = scratch / "members";
  const auto r = run_program({"/usr/bin/python3", "-c",
                              "import sys, "
                              "zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                              (scratch / "archive.zip").string(), out.string()},
                             {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, std::string> members;
  if (fs::exists(out))
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) members[fs::relative(e.path(), out).string()] = read_file(e.path());
  return members;
}

// Input copies and the saved clean configuration are written for machines
// and keep their secrets; every other file of a run is for people.
bool for_machines(const std::string& name) { return name.ends_with(".yaml"); }

class SecretsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env["KORVO_PLUGIN_PATH"] = KORVO_PLUGIN_DIR;
    env["LEAKY_HOLD"] = (dir / "release").string();
    env["KORVO_E2E_RUN"] = dir.string();
    env["LEAKY_OPTS"] = R"({"password":"XqZEnv17"})";
    env["LEAKY_NETRC"] = "machine h login u password XqZEnv18";
    env["LEAKY_HDR"] = "Authorization: Bearer XqZEnv19";
    env["LEAKY_API_TOKEN"] = "XqZKnownEnv34";
    std::string echo;
    for (const auto& [where, value] : kKnown) echo += (echo.empty() ? "" : "|") + value;
    env["LEAKY_ECHO"] = echo;
  }
  void TearDown() override {
    fs::path release = dir / "release";
    korvo::test_support::write_file(release, "");
    for (pid_t pid : processes_of_run(marker())) ::kill(pid, SIGKILL);
    if (runner.joinable()) runner.join();
  }
  std::string marker() const { return "KORVO_E2E_RUN=" + dir.string(); }

  // The command lines of the run's processes, each with its words joined by
  // blanks, once the live viewer is among them; the viewer's is first.
  std::vector<std::string> command_lines() const {
    std::vector<std::string> lines;
    wait_for([&] {
      lines.clear();
      bool viewer = false;
      for (pid_t pid : processes_of_run(marker())) {
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : cmdline)
          if (c == '\0') c = ' ';
        if (cmdline.find("logs view") != std::string::npos) {
          viewer = true;
          lines.insert(lines.begin(), cmdline);
        } else {
          lines.push_back(cmdline);
        }
      }
      return viewer;
    });
    return lines;
  }

  TempDir tmp{"korvo_secrets_e2e."};
  const fs::path dir = tmp.path();
  std::map<std::string, std::string> env = korvo_env(dir);
  std::thread runner;
};

TEST_F(SecretsRun, NoPlantedSecretReachesWhatPeopleRead) {
  const std::string clean_file = tmp.write("clean.yaml", kCleanFile);
  const std::string testbed_file = tmp.write("testbed.yaml", kTestbedFile);
  // The mail comes at the run's end: under the sanitizers on a busy machine
  // that is well past the sink's usual wait for it.
  SmtpSink sink(false, std::chrono::minutes(3));
  env["KORVO_SMTP_URL"] = sink.url();
  const fs::path runs = dir / "runs";
  // One --clean-config-override takes every setting: a second one would
  // replace the first.
  const std::vector<std::string> argv = {KORVO_BIN,
                                         "clean",
                                         "--testbed-file",
                                         testbed_file,
                                         "--clean-file",
                                         clean_file,
                                         "--runinfo-dir",
                                         runs.string(),
                                         "--clean-config-override",
                                         R"(devices__R1__extra={"auth":{"token":"XqZOvr15"}})",
                                         "devices__R1__more=Authorization: Basic XqZOvr16",
                                         "devices__R1__enable_password=XqZKnownOvr33",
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
  // The clean holds until released: the driver, its worker, the report
  // server and the viewer all run now.
  const std::vector<std::string> lines = command_lines();
  korvo::test_support::write_file(dir / "release", "");
  runner.join();
  sink.join();

  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr("logs view"));
  EXPECT_GE(lines.size(), 3u);  // the driver and the clean's worker too
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("XqZ"))) << line;
  ASSERT_EQ(r.exit_code, 1) << r.out;
  // The secrets' neighbours show, so the texts did reach each place: the
  // overrides were applied, the plug-in spoke, its data was reported.
  EXPECT_THAT(r.log, HasSubstr("connecting with token=***"));
  EXPECT_THAT(r.log, HasSubstr("login failed: password=***"));
  EXPECT_THAT(r.log, HasSubstr("device said ***"));
  EXPECT_THAT(r.log, HasSubstr("'enable_password': ***"));
  EXPECT_THAT(r.log, HasSubstr("'more': 'Authorization: Basic ***'"));
  EXPECT_THAT(r.log, HasSubstr("'snmp': 'snmp-server community *** RO'"));
  EXPECT_THAT(sink.data, HasSubstr("R1"));
  const std::string results = read_file(r.run / "results.json");
  EXPECT_THAT(results, HasSubstr("\"said\""));
  EXPECT_THAT(r.out, Not(HasSubstr("XqZ"))) << r.out;
  EXPECT_THAT(r.log, Not(HasSubstr("XqZ"))) << r.log;
  EXPECT_THAT(sink.data, Not(HasSubstr("XqZ"))) << sink.data;
  for (const char* name : {"env.txt", "results.json"}) {
    const std::string text = read_file(r.run / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_THAT(text, Not(HasSubstr("XqZ"))) << name << ":\n" << text;
  }
  // The byte copies of the inputs stay as they came.
  EXPECT_THAT(read_file(r.run / "testbed.static.yaml"), HasSubstr("XqZKnownTb32"));
}

// Known values and whole "name=value" texts used as keys of what a plug-in
// reports (a detail, an extra) and as the name of a step it reports: none
// reaches the report, the archive's members, or what the results service and
// the log archives receive. The report still holds the entries, keys masked.
TEST_F(SecretsRun, SecretsAsKeysOfReportDataReachNothingStoredForPeople) {
  env.erase("LEAKY_HOLD");
  env.erase("LEAKY_ECHO");
  env["LEAKY_KEYS"] = "XqZKnownClean30|password=XqZShape60|XqZKnownEnv34|XqZKnown=Eq61";
  env["LEAKY_EQ_TOKEN"] = "XqZKnown=Eq61";
  FakeHttpService results({FakeReply{200, "{}"}});
  FakeHttpService lodex({FakeReply{200, R"({"log_viewer_link": "http://lodex/run"})"}});
  FakeHttpService pandor({FakeReply{200, R"({"result_url": "http://pandor/run"})"}});
  env["KORVO_LODEX_URL"] = lodex.url();
  env["KORVO_PANDOR_URL"] = pandor.url();
  const fs::path runs = dir / "runs";
  const fs::path archives = dir / "archives";
  const korvo::test_support::KorvoRun r = run_korvo(
      {KORVO_BIN, "clean", "--testbed-file", tmp.write("testbed.yaml", kTestbedFile),
       "--clean-file", tmp.write("clean.yaml", kCleanFile), "--runinfo-dir", runs.string(),
       "--archive-dir", archives.string(), "--no-mail", "--result-postback-url",
       results.url("/results"), "--result-postback-token", "XqZTok62", "--result-id", "42"},
      env, dir, runs);
  ASSERT_EQ(r.exit_code, 1) << r.out;
  const std::string report = read_file(r.run / "results.json");
  EXPECT_THAT(report, HasSubstr(R"("***": "detail")"));
  EXPECT_THAT(report, HasSubstr(R"("password=***": "***")"));
  EXPECT_THAT(report, HasSubstr(R"("***": {)"));
  EXPECT_THAT(report, Not(HasSubstr("XqZ"))) << report;

  // What is stored and sent: the archive file, and every part of every
  // request the three services took (the results service's token goes in
  // its header, as it must).
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& e : fs::recursive_directory_iterator(archives))
    if (e.is_regular_file()) stored.emplace_back(e.path().string(), read_file(e.path()));
  for (const FakeHttpService* service : {&results, &lodex, &pandor}) {
    const auto requests = service->requests();
    EXPECT_EQ(requests.size(), 1u);
    for (const auto& request : requests) {
      stored.emplace_back(request.path + " body", request.body);
      for (const auto& part : request.parts)
        stored.emplace_back(request.path + " " + part.name, part.content);
    }
  }
  int archives_seen = 0;
  for (const auto& [where, bytes] : stored) {
    if (bytes.rfind("PK\x03\x04", 0) != 0) {
      EXPECT_THAT(bytes, Not(HasSubstr("XqZ"))) << where;
      continue;
    }
    ++archives_seen;
    const auto members = members_of(bytes, dir / ("zip" + std::to_string(archives_seen)));
    EXPECT_TRUE(members.contains("results.json")) << where;
    for (const auto& [name, content] : members) {
      EXPECT_THAT(name, Not(HasSubstr("XqZ"))) << where;
      if (!for_machines(name)) {
        EXPECT_THAT(content, Not(HasSubstr("XqZ"))) << where << ": " << name;
      }
    }
  }
  EXPECT_EQ(archives_seen, 4);  // the archive file, and one for each service
}

// Secrets that a helper used to cut before it looked for known values (one
// holding "=", one glued to its option word), known values that an escape of
// the literal form changes, and a value that only starts as a mask does:
// none shows on the run's command lines while it waits, in env.txt or in the
// log.
TEST_F(SecretsRun, SecretsCutApartOrEscapedShowNowhere) {
  env["LEAKY_B64_TOKEN"] = "XqZb64tok==";
  env["LEAKY_NBSP_TOKEN"] = "XqZ\u00a0nbsp63";
  env["LEAKY_SHY_TOKEN"] = "XqZ\u00adshy64";
  env["LEAKY_BAD_TOKEN"] =
      "XqZ\xff"
      "bad65";
  env["LEAKY_STARS"] = "password=***!XqZStar66 x";
  env["LEAKY_ECHO"] =
      "XqZb64tok==|XqZ\u00a0nbsp63|XqZ\u00adshy64|XqZ\xff"
      "bad65|XqZs3cr=t!!x|XqZHunter2pw";
  const fs::path runs = dir / "runs";
  const std::vector<std::string> argv = {KORVO_BIN,
                                         "clean",
                                         "--testbed-file",
                                         tmp.write("testbed.yaml", kTestbedFile),
                                         "--clean-file",
                                         tmp.write("clean.yaml", kCleanFile),
                                         "--runinfo-dir",
                                         runs.string(),
                                         "--no-mail",
                                         "--clean-config-override",
                                         "devices__R1__opts2=password=***!XqZStar67 y",
                                         "--liveview",
                                         "--liveview-host",
                                         "127.0.0.1",
                                         "--db-password=XqZs3cr=t!!x",
                                         "XqZs3cr=t!!x",
                                         "--password=XqZHunter2pw",
                                         "-pXqZHunter2pw"};
  korvo::test_support::KorvoRun r;
  runner = std::thread([&] { r = run_korvo(argv, env, dir, runs); });
  const std::vector<std::string> lines = command_lines();
  korvo::test_support::write_file(dir / "release", "");
  runner.join();

  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("XqZ"))) << line;
  ASSERT_EQ(r.exit_code, 1) << r.out;
  // The texts did reach each place.
  EXPECT_THAT(r.log, HasSubstr("device said ***"));
  EXPECT_THAT(r.log, HasSubstr("Config override applied: devices__R1__opts2=password=***"));
  const std::string env_txt = read_file(r.run / "env.txt");
  EXPECT_THAT(env_txt, HasSubstr("LEAKY_STARS=password=***"));
  for (const auto& [name, text] :
       {std::pair{"Purgo.log", r.log}, {"env.txt", env_txt}, {"output", r.out}})
    EXPECT_THAT(text, Not(HasSubstr("XqZ"))) << name << ":\n" << text;
}

// A secret handed to the bring-up alone, known by its value (in the logical
// testbed, which only the bring-up worker reads), that the orchestrator shows
// bare in its log record, in the device clean settings it hands back and in
// the error its teardown fails with. Every log of the run is looked at.
TEST_F(SecretsRun, AnOrchestratorsSecretReachesNothingPeopleRead) {
  env["PROBE_ECHO"] = "password";
  const std::string logical = tmp.write("logical.yaml", R"(testbed:
  name: probe-logical
devices:
  r1: {logical: true, os: demo, type: router, password: Zq8vPlumTree}
)");
  const std::string clean =
      tmp.write("probe.yaml",
                "bringup:\n  tests.probe_orchestrator.ProbeOrchestrator: "
                "{max_post_launch_wait_min: "
                "1}\ncleaners:\n  Noop:\n    class: examples.noop_cleaner.NoopCleaner\n"
                "    devices: [r1]\ndevices:\n  r1: {images: [/images/r1.bin]}\n");
  const fs::path runs = dir / "runs";
  const korvo::test_support::KorvoRun r =
      run_korvo({KORVO_BIN, "clean", "--clean-file", clean, "-logical_testbed_file", logical,
                 "--runinfo-dir", runs.string(), "--no-mail"},
                env, dir, runs);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The texts did reach each place: the worker's record, the merged clean
  // settings, the failed teardown; the clean of r1 ran.
  EXPECT_THAT(r.log, HasSubstr("device r1 uses ***"));
  EXPECT_THAT(r.log, HasSubstr("'probe_said': ' device r1 uses ***'"));
  EXPECT_THAT(r.log, HasSubstr("The probe's teardown failed: device r1 uses ***"));
  EXPECT_THAT(r.log, HasSubstr("Device r1 cleaned successfully"));
  EXPECT_THAT(r.out, Not(HasSubstr("Zq8v"))) << r.out;
  std::vector<std::string> shown = {"env.txt", "results.json"};
  for (const auto& e : fs::directory_iterator(r.run)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("Purgo.log", 0) == 0) shown.push_back(name);
  }
  for (const std::string& name : shown) {
    const std::string text = read_file(r.run / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_THAT(text, Not(HasSubstr("Zq8v"))) << name << ":\n" << text;
  }
  EXPECT_TRUE(wait_for([&] { return processes_of_run(marker()).empty(); }));
}

}  // namespace

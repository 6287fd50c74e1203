#include "platform/reporter/reporter.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fileio/fileio.h"
#include "platform/raii/raii.h"
#include "platform/reporter/wire.h"
#include "tests/support/support.h"

namespace korvo::reporter {
namespace {

namespace fs = std::filesystem;
using results::Result;

using test_support::TempDir;

// Waits (bounded) for a child and returns its exit status, or -1 when it did
// not end in time (it is then killed).
int wait_child(pid_t pid) {
  auto pause = std::chrono::microseconds(100);
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Runs body in a forked child; the child's exit status is 0 when body returned
// true, 1 when it returned false, 2 when it threw.
pid_t fork_child(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 2;
    try {
      code = body() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

Value kw(std::initializer_list<std::pair<Value, Value>> items) { return Value::dict(items); }

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ReportServer>(ReportServerArgs{.runtimedir = dir.path()});
    server->start_server();
    client = std::make_shared<ReportClient>(
        ReportClientArgs{.socketpath = server->_socketpath(), .timeout = 20});
    client->connect();
  }
  void open_suite_and_plugin() {
    client->start_testsuite(kw({{"id", "Suite"}, {"type", "CleanSuite"}}));
    client->start_plugin(kw({{"id", "P-1"}, {"name", "P"}, {"type", "Standalone"}}));
  }
  TempDir dir;
  std::unique_ptr<ReportServer> server;
  std::shared_ptr<ReportClient> client;
};

TEST_F(ReporterTest, PrivateFolderAndSocketAreRemovedOnStop) {
  fs::path sock = server->_socketpath();
  EXPECT_EQ(sock.parent_path().parent_path(), dir.path());
  struct stat st {};
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  pid_t pid = server->pid();
  server->stop_server();
  EXPECT_FALSE(server->running());
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(sock.parent_path()));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped: no zombie left
  EXPECT_EQ(errno, ECHILD);
  // The server is gone: a request fails instead of waiting.
  EXPECT_THROW(client->get_report(), ReportError);
}

TEST_F(ReporterTest, RecordsTravelAndRollUp) {
  open_suite_and_plugin();
  client->start_section(kw({{"type", "Device"}, {"id", "r1"}}));
  client->add_detail("boom\nTraceback");
  client->add_extra(kw({{"clean_retry", kw({{"attempt", 2}, {"status", "passed"}})}}));
  client->stop_section(kw({{"result", results::Passx.clone("retried").to_value()},
                           {"device_clean", kw({{"images", Value::list({"a"})},
                                                {"server", kw({{"password", "hunter2"},
                                                               {"passphrase", "p"},
                                                               {"pwd", "p"},
                                                               {"pin", "1"},
                                                               {"monkey", "banana"},
                                                               {"url", "ftp://u:p/w@h/x"}})}})}}));
  client->start_section(kw({{"type", "Device"}, {"id", "r2"}}));
  // A failure's reason and traceback are read by people too.
  client->stop_section(
      kw({{"result", results::Failed
                         .clone("login failed: password=hunter2",
                                Value("Traceback\nRuntimeError: ssh://u:hunter2@h --token t0k"))
                         .to_value()},
          {"result_rollup", false}}));

  Value plugin = client->get_section();
  EXPECT_EQ(plugin.at("idlist"), Value::list({"Suite", "P-1"}));
  EXPECT_EQ(plugin.at("sections"), Value::list({"r1", "r2"}));
  Value r1 = client->get_section(Value::list({"Suite", "P-1", "r1"}));
  EXPECT_EQ(r1.at("type"), Value("Device"));
  EXPECT_EQ(r1.at("details"), Value::list({"boom\nTraceback"}));
  EXPECT_EQ(r1.at("extra").at("clean_retry").at("attempt"), Value(2));
  EXPECT_EQ(r1.at("device_clean").at("images"), Value::list({"a"}));
  EXPECT_EQ(r1.at("device_clean").at("server"), kw({{"password", "***"},
                                                    {"passphrase", "***"},
                                                    {"pwd", "***"},
                                                    {"pin", "***"},
                                                    {"monkey", "banana"},
                                                    {"url", "ftp://***@h/x"}}));
  EXPECT_EQ(Result::from_value(r1.at("result")).reason(), "retried");
  const Result r2 =
      Result::from_value(client->get_section(Value::list({"Suite", "P-1", "r2"})).at("result"));
  EXPECT_EQ(r2.reason(), "login failed: password=***");
  EXPECT_EQ(r2.data(), Value("Traceback\nRuntimeError: ssh://***@h --token ***"));
  EXPECT_THROW(client->get_section(Value::list({"Suite", "nope"})), KeyError);

  // The superseded r2 does not count: the plug-in section rolls up to passx.
  client->stop_plugin();
  Explorer explorer(client);
  auto tasks = explorer.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id(), Value("P-1"));
  EXPECT_EQ(tasks[0].name(), Value("P"));
  EXPECT_EQ(tasks[0].result()->str(), "passx");
  auto sections = tasks[0].sections();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].id(), Value("r1"));
  EXPECT_EQ(sections[1].result()->str(), "failed");

  client->stop_testsuite();
  std::string path = client->generate_report();
  EXPECT_EQ(fs::path(path).parent_path(), dir.path());
  std::ifstream f(path);
  auto report = wire::Json::parse(f);
  EXPECT_EQ(report["testsuite"]["sections"][0]["sections"][1]["id"], "r2");
  // Closing what is not open is an error, not a silent no-op.
  EXPECT_THROW(client->stop_section(), RuntimeError);
}

TEST_F(ReporterTest, ForkedChildrenUseTheirOwnConnection) {
  open_suite_and_plugin();
  // Without fork support a child may not touch the client at all.
  EXPECT_EQ(wait_child(fork_child([&] {
              try {
                client->start_section(kw({{"id", "x"}}));
              } catch (const ReportError&) {
                return true;
              }
              return false;
            })),
            0);

  client->enable_forked();
  constexpr int kRounds = 200;
  pid_t child = fork_child([&] {
    client->start_section(kw({{"type", "Device"}, {"id", "r1"}}));
    for (int i = 0; i < kRounds; ++i) client->add_extra(kw({{"n" + std::to_string(i), i}}));
    client->stop_section(kw({{"result", results::Passed.to_value()}}));
    return true;
  });
  // The parent keeps talking meanwhile; a shared socket would mix the answers.
  for (int i = 0; i < kRounds; ++i)
    ASSERT_EQ(client->get_section().at("idlist"), Value::list({"Suite", "P-1"}));
  ASSERT_EQ(wait_child(child), 0);
  Value r1 = client->get_section(Value::list({"Suite", "P-1", "r1"}));
  EXPECT_EQ(r1.at("extra").size(), static_cast<std::size_t>(kRounds));

  // A child that dies before closing its section leaves it failed, not passed.
  // Its start is confirmed first, as a worker's is: a record still unanswered
  // when its process ends comes over a connection of its own and may reach
  // the server after the parent's next request, here after the plug-in
  // section was closed, which refuses it.
  ASSERT_EQ(wait_child(fork_child([&] {
              client->start_section(kw({{"type", "Device"}, {"id", "r2"}}));
              client->flush();
              return true;
            })),
            0);
  client->stop_plugin();
  auto tasks = Explorer(client).tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const auto sections = tasks[0].sections();
  ASSERT_EQ(sections.size(), 2u);
  ASSERT_TRUE(sections[1].result());
  EXPECT_EQ(sections[1].result()->str(), "failed");
  EXPECT_EQ(tasks[0].result()->str(), "failed");
}

// A forked worker connects through the socket's folder as the process that
// forked it reached it, not by its path again: the folder renamed away, its
// records still reach the server.
TEST_F(ReporterTest, AForkedChildConnectsThroughTheFolderItsParentReached) {
  open_suite_and_plugin();
  client->enable_forked();
  const fs::path folder = fs::path(server->_socketpath()).parent_path();
  fs::rename(folder, folder.string() + ".moved");
  EXPECT_EQ(wait_child(fork_child([&] {
              client->start_section(kw({{"type", "Device"}, {"id", "r1"}}));
              client->stop_section(kw({{"result", results::Passed.to_value()}}));
              client->flush();
              return true;
            })),
            0);
  EXPECT_NO_THROW(client->get_section(Value::list({"Suite", "P-1", "r1"})));
  fs::rename(folder.string() + ".moved", folder);
}

TEST_F(ReporterTest, PipelinedRecordsOfForkedWorkersArriveWholeAndInOrder) {
  open_suite_and_plugin();
  client->enable_forked();
  // The group is opened just before the fork, unanswered: the children open
  // their sections beneath it by the handle the server gave it.
  client->start_section(kw({{"id", "group"}}));
  constexpr int kWorkers = 8;
  constexpr int kDetails = 50;
  for (int w = 0; w < kWorkers; ++w) {
    // Each worker ends right after its last record; the parent then closes
    // everything at once, so a record still on its way would be lost (or the
    // section closed as failed).
    ASSERT_EQ(wait_child(fork_child([&] {
                client->start_section(kw({{"type", "Device"}, {"id", "r" + std::to_string(w)}}));
                client->start_section(kw({{"id", "step"}}));
                for (int i = 0; i < kDetails; ++i) client->add_detail(i);
                client->stop_section(kw({{"result", results::Passx.to_value()}}));
                client->add_extra(kw({{"last", w}}));
                client->stop_section(kw({{"result", results::Passed.to_value()}}));
                return true;
              })),
              0);
    client->stop_section();
    client->start_section(kw({{"id", "group"}}));
  }
  client->stop_plugin();
  Value report = client->get_report();
  Value groups = report.at("testsuite").at("sections").at(0).at("sections");
  ASSERT_EQ(groups.size(), static_cast<std::size_t>(kWorkers + 1));
  for (int w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    Value group = groups.at(w);
    ASSERT_EQ(group.at("sections").size(), 1u);
    Value device = group.at("sections").at(0);
    EXPECT_EQ(device.at("id"), Value("r" + std::to_string(w)));
    EXPECT_EQ(Result::from_value(device.at("result")), results::Passed);
    EXPECT_EQ(device.at("extra").at("last"), Value(w));
    Value step = device.at("sections").at(0);
    EXPECT_EQ(Result::from_value(step.at("result")), results::Passx);
    Value details = Value::list();
    for (int i = 0; i < kDetails; ++i) details.append(i);
    EXPECT_EQ(step.at("details"), details);
  }
}

TEST_F(ReporterTest, AnErrorOfAPipelinedRecordIsRaisedByTheNextWait) {
  open_suite_and_plugin();
  // Each of these waits for the server; the rejected records before it were
  // sent without waiting, and their first error is raised there, once.
  const std::vector<std::pair<const char*, std::function<void(ReportClient&)>>> waits = {
      {"stop", [](ReportClient& c) { c.stop_testsuite(); }},
      {"flush", [](ReportClient& c) { c.flush(); }},
      {"get_report", [](ReportClient& c) { c.get_report(); }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    ReportClient second({.socketpath = server->_socketpath(), .timeout = 20});
    second.connect();
    second.start_testsuite(kw({{"id", "Other"}}));  // there is one already
    second.add_detail("lost with its suite");
    try {
      wait(second);
      ADD_FAILURE() << "no error raised";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), "A test suite has already been started");
    }
    EXPECT_NO_THROW(second.flush());
  }
  EXPECT_EQ(client->get_report().at("testsuite").at("id"), Value("Suite"));
}

// A server socket that takes connections and never answers.
raii::UniqueFd mute_server(const std::string& path) {
  raii::UniqueFd lfd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(lfd.get(), 4), 0);
  return lfd;
}

TEST(ReportClient, RecordsDoNotWaitForAnswersButClosingASectionDoes) {
  TempDir dir;
  std::string path = (dir.path() / "mute.sock").string();
  const raii::UniqueFd lfd = mute_server(path);
  ReportClient c({.socketpath = path, .timeout = 0.05});
  c.connect();
  c.start_testsuite(kw({{"id", "S"}}));
  c.start_section(kw({{"id", "r1"}}));
  c.add_detail("d");
  raii::UniqueFd conn(::accept(lfd.get(), nullptr, nullptr));
  ASSERT_TRUE(conn);
  std::string got;
  for (int i = 0; i < 100 && std::count(got.begin(), got.end(), '\n') < 3; ++i) {
    pollfd p{conn.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    char buf[4096];
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<wire::Json> reqs;
  for (std::size_t at = 0, eol; (eol = got.find('\n', at)) != std::string::npos; at = eol + 1)
    reqs.push_back(wire::Json::parse(got.substr(at, eol - at)));
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["op"], "start_testsuite");
  // The section opened without an answer is named by the client's own ref.
  EXPECT_EQ(reqs[1]["op"], "start");
  EXPECT_EQ(reqs[1]["parent_ref"], reqs[0]["ref"]);
  EXPECT_EQ(reqs[2]["op"], "add_detail");
  EXPECT_EQ(reqs[2]["handle_ref"], reqs[1]["ref"]);
  // The server never answers: closing the section is where that shows.
  EXPECT_THROW(c.stop_section(), ReportError);
}

TEST_F(ReporterTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  fs::path sock = server->_socketpath();
  // Open the folder and socket up so that only the credential check stands.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(sock.parent_path().c_str(), 0755);
  ::chmod(sock.c_str(), 0666);
  pid_t child = fork_child([&] {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      return false;
    raii::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string request = R"({"op":"get_report"})"
                                "\n";
    [[maybe_unused]] auto sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    // Dropped by the server, unanswered.
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char buf[64];
    return ::recv(fd.get(), buf, sizeof buf, 0) <= 0;
  });
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_NO_THROW(client->get_report());
}

// Another user who may rename a folder on the way to the report socket (the
// run directory's grandparent, or the temporary folder the socket falls back
// to) and puts a socket of their own under its name gets nothing of the run:
// the socket's folder is made through the held run directory or in a folder
// that passed the folder rule, the run's own processes reach it through the
// held descriptor, and a client talks only to a server of its own user.
TEST(ReportSocket, AnotherUserCannotTakeItOver) {
  if (!test_support::can_act_as_other_user())
    GTEST_SKIP() << "needs root to act as a second user (nobody)";
  struct Case {
    std::string what;
    bool in_temporary_folder;  // the run directory's path is too long for a socket
  };
  for (const Case& c : {Case{"beside the run directory, below another user's folder", false},
                        Case{"in a temporary folder of another user", true}}) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ::chmod(root.path().c_str(), 0755);
    const fs::path theirs = root.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), test_support::OTHER_UID, test_support::OTHER_GID), 0);
    fs::path run;
    std::unique_ptr<fileio::HeldFolder> held;
    if (c.in_temporary_folder) {
      run = root.path() / "runs" / std::string(100, 'r');
      fs::create_directories(run);
    } else {
      fs::create_directory(theirs / "runs");
      ::chmod((theirs / "runs").c_str(), 0755);
      run = theirs / "runs" / "Purgo_1";
      held = std::make_unique<fileio::HeldFolder>(fileio::make_new_folder(
          fileio::check_folder((theirs / "runs").string(), "run-information folder"), "Purgo_1"));
    }
    test_support::ScopedEnv tmpdir("TMPDIR", theirs.string());
    ReportServer server({.runtimedir = run.string()});
    try {
      server.start_server();
    } catch (const fileio::UnsafeFolderError& e) {
      EXPECT_TRUE(c.in_temporary_folder);
      EXPECT_EQ(e.message(), "temporary folder '" + theirs.string() + "' belongs to another user");
      EXPECT_TRUE(fs::is_empty(theirs));
      continue;
    }
    const fs::path sock = server._socketpath();
    const fs::path moved = c.in_temporary_folder ? sock.parent_path() : theirs / "runs";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    raii::UniqueFd ready_in(ready[0]), ready_out(ready[1]);
    // The other user moves the real folder aside, listens under the socket's
    // name, and exits 1 when any byte reaches it.
    test_support::AsOtherUser taker([&] {
      if (::rename(moved.c_str(), (moved.string() + ".old").c_str()) != 0) return 3;
      fs::create_directories(sock.parent_path());
      raii::UniqueFd lfd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
      if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::chmod(sock.c_str(), 0777) != 0 || ::listen(lfd.get(), 8) != 0)
        return 4;
      [[maybe_unused]] auto w = ::write(ready_out.get(), "r", 1);
      std::size_t received = 0;
      for (;;) {
        pollfd p{lfd.get(), POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) break;
        raii::UniqueFd conn(::accept(lfd.get(), nullptr, nullptr));
        char buf[4096];
        pollfd q{conn.get(), POLLIN, 0};
        while (::poll(&q, 1, 1000) == 1) {
          const ssize_t n = ::read(conn.get(), buf, sizeof buf);
          if (n <= 0) break;
          received += static_cast<std::size_t>(n);
        }
      }
      return received == 0 ? 0 : 1;
    });
    ready_out.reset();
    pollfd p{ready_in.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the other user never listened";
    // The run's own client holds the run directory and reaches its server.
    {
      ReportClient own({.socketpath = sock.string(), .timeout = 5});
      try {
        own.connect();
        own.start_testsuite(kw({{"id", "Suite"}}));
        EXPECT_EQ(own.get_report().at("testsuite").at("id"), Value("Suite"));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the run's own client failed: " << e.what();
      }
    }
    // A client that reaches the socket by its path meets the other user's
    // server, and sends it nothing.
    held.reset();
    ReportClient by_path({.socketpath = sock.string(), .timeout = 5});
    try {
      by_path.connect();
      by_path.start_testsuite(kw({{"id", "Suite"}}));
      by_path.flush();
      ADD_FAILURE() << "talked to another user's server";
    } catch (const PermissionError& e) {
      EXPECT_EQ(e.message(), "The report socket '" + sock.string() +
                                 "' belongs to another user (uid 65534): nothing is sent to it");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected: " << e.what();
    }
    EXPECT_EQ(taker.join(), 0) << "the other user received the run's records";
    // Stopping removes the run's own socket, never the other user's.
    server.stop_server();
    EXPECT_TRUE(fs::exists(sock));
    const fs::path real = c.in_temporary_folder ? fs::path(moved.string() + ".old")
                                                : fs::path(moved.string() + ".old") / "Purgo_1" /
                                                      sock.parent_path().filename();
    EXPECT_FALSE(fs::exists(real));
  }
}

TEST_F(ReporterTest, ARequestToADeadServerFailsAtOnce) {
  ::kill(server->pid(), SIGKILL);
  EXPECT_THROW(client->get_report(), ReportError);
  EXPECT_THROW(client->get_report(), ReportError);  // the broken connection is not reused
  server->stop_server();
}

// A signal sent to the run's whole process group is the run's to act on: the
// server outlives it and still answers.
TEST_F(ReporterTest, EndingSignalsSentToTheGroupLeaveTheServerServing) {
  client->start_testsuite(Value::dict({{"id", "S"}}));
  for (int signum : {SIGTERM, SIGHUP, SIGINT}) ASSERT_EQ(::kill(server->pid(), signum), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(::kill(server->pid(), 0), 0);
  EXPECT_EQ(client->get_report().at("testsuite").at("id"), Value("S"));
}

// However its parent ends (without stopping it, or killed outright), the
// server ends too, after removing its socket folder.
TEST(ReportServer, EndsWhenItsParentEnds) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "parent killed" : "parent exited");
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A helper process adopts the orphaned server (subreaper) so that it can
    // see it end and reap it.
    pid_t helper = ::fork();
    if (helper == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      pid_t parent = fork_child([&] {
        ReportServer server({.runtimedir = dir.path()});
        server.start_server();
        // Serving: a parent killed while its server still starts takes it along.
        ReportClient client({.socketpath = server._socketpath(), .timeout = 10});
        client.connect();
        client.get_report();
        pid_t pid = server.pid();
        const bool sent = ::write(fds[1], &pid, sizeof pid) == sizeof pid;
        if (killed) ::raise(SIGKILL);
        return sent;  // _exit without stop_server
      });
      int code = wait_child(parent) == (killed ? 128 + SIGKILL : 0) ? 0 : 3;
      if (code == 0) code = wait_child(-1) == 0 ? 0 : 4;  // the adopted server, bounded
      ::_exit(code);
    }
    ::close(fds[1]);
    pid_t server_pid = -1;
    ASSERT_EQ(::read(fds[0], &server_pid, sizeof server_pid),
              static_cast<ssize_t>(sizeof server_pid));
    ::close(fds[0]);
    EXPECT_EQ(wait_child(helper), 0);
    EXPECT_NE(::kill(server_pid, 0), 0);
    // The orphaned server removed its socket folder itself.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST(ReportClient, TimesOutOnAServerThatNeverAnswers) {
  TempDir dir;
  std::string path = (dir.path() / "mute.sock").string();
  raii::UniqueFd lfd = mute_server(path);
  ReportClient c({.socketpath = path, .timeout = 0.05});
  c.connect();
  EXPECT_THROW(c.get_report(), ReportError);
  lfd.reset();
  ReportClient nowhere({.socketpath = (dir.path() / "absent.sock").string()});
  EXPECT_THROW(nowhere.connect(), OSError);
}

// The answers read before a fork time out: the parent's next wait says so,
// not merely that the connection is gone.
TEST(ReportClient, AServerThatFailsBeforeAForkIsWhatTheNextWaitReports) {
  TempDir dir;
  std::string path = (dir.path() / "mute.sock").string();
  const raii::UniqueFd lfd = mute_server(path);
  ReportClient c({.socketpath = path, .timeout = 0.05});
  c.enable_forked();
  c.connect();
  c.start_testsuite(kw({{"id", "S"}}));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  try {
    c.flush();
    FAIL() << "no error";
  } catch (const ReportError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Report server")) << e.what();
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("not connected"))) << e.what();
  }
}

TEST(Wire, ValuesSurviveTheRoundTrip) {
  Value v = kw({{"z", 1},
                {"a", Value::list({true, nullptr, 2.5, "t"})},
                {"nan", std::nan("")},
                {"inf", -INFINITY},
                {"res", results::Failed.clone("why", Value("tb")).to_value()}});
  Value back = wire::from_json(wire::to_json(v));
  EXPECT_EQ(back.as_dict().keys(), v.as_dict().keys());  // order kept
  EXPECT_EQ(back.at("a"), v.at("a"));
  EXPECT_TRUE(std::isnan(back.at("nan").as_float()));
  EXPECT_EQ(back.at("inf").as_float(), -INFINITY);
  Result r = Result::from_value(back.at("res"));
  EXPECT_EQ(r, results::Failed);
  EXPECT_EQ(r.reason(), "why");
  EXPECT_EQ(r.data(), Value("tb"));
  // Non-text keys are kept under their text form rather than refused.
  EXPECT_EQ(wire::from_json(wire::to_json(kw({{100, "vlan"}}))).at("100"), Value("vlan"));
  EXPECT_THROW(wire::to_json(Value::bytes("x")), TypeError);
}

}  // namespace
}  // namespace korvo::reporter

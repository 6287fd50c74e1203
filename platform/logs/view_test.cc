#include "platform/logs/view.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/gate.h"
#include "platform/process/process.h"
#include "tests/support/support.h"

namespace korvo::logs {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The viewer in a forked child, its standard output on a pipe so that its
// address line (port and key) can be read.
class Viewer {
 public:
  // `hangup_ignored`: started as nohup starts a program.
  explicit Viewer(std::vector<std::string> args, bool hangup_ignored = false) {
    int fds[2];
    if (::pipe(fds) != 0) raise_os_error(errno);
    read_fd_ = fds[0];
    const int write_fd = fds[1];
    child_ = std::make_unique<process::Process>(
        [args, write_fd, read_fd = read_fd_, hangup_ignored] {
          if (hangup_ignored) ::signal(SIGHUP, SIG_IGN);
          ::close(read_fd);
          ::dup2(write_fd, STDOUT_FILENO);
          ::close(write_fd);
          throw SystemExit(view_main(args));
        },
        "viewer");
    child_->start();
    ::close(write_fd);
  }
  ~Viewer() {
    ::close(read_fd_);
    if (child_->is_alive()) {
      child_->kill();
      child_->join(10.0);
    }
  }

  // The first line the viewer printed; empty when none came within 10 s.
  std::string first_line() {
    if (!line_.empty()) return line_;
    std::string text;
    for (int round = 0; round < 100 && text.find('\n') == std::string::npos; ++round) {
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    line_ = text.substr(0, text.find('\n'));
    return line_;
  }

  // From the line's "http://HOST:PORT/?key=KEY": the port (0 when absent)
  // and the key.
  int port() {
    const std::string line = first_line();
    const auto slash = line.rfind("/?key=");
    const auto colon = line.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos) return 0;
    return std::atoi(line.c_str() + colon + 1);
  }
  std::string key() {
    const std::string line = first_line();
    const auto at = line.rfind("?key=");
    return at == std::string::npos ? "" : line.substr(at + 5);
  }

  process::Process& process() { return *child_; }

 private:
  int read_fd_ = -1;
  std::string line_;
  std::unique_ptr<process::Process> child_;
};

std::unique_ptr<httplib::Client> client_of(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(5);
  client->set_read_timeout(5);
  return client;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run / "sub");
    write_file(run / "Purgo.log", "task log line\n");
    write_file(run / "env.txt", "KEY=value\n");
    write_file(run / "sub" / "inner.log", "INNER\n");
    write_file(root / "outside.txt", "SECRET\n");
    fs::create_symlink(root / "outside.txt", run / "link.log");
    ::mkfifo((run / "pipe.log").c_str(), 0600);
  }

  test_support::TempDir tmp{"view_test."};
  const fs::path root = tmp.path();
  const fs::path run = root / "run";
};

TEST_F(ViewTest, ServesOnlyRegularFilesOfTheRunDirectoryThenEndsOnSigterm) {
  Viewer viewer({run.string(), "--liveview", "--host", "127.0.0.1"});
  const int port = viewer.port();
  ASSERT_GT(port, 0);
  const std::string key = "?key=" + viewer.key();

  auto client = client_of(port);
  struct Case {
    const char* path;
    int status;
    const char* body;  // expected body of a 200
  };
  for (const Case& c : std::vector<Case>{
           {"/files/Purgo.log", 200, "task log line\n"},
           {"/files/env.txt", 200, "KEY=value\n"},
           {"/files/missing.log", 404, ""},
           {"/files/..", 404, ""},
           {"/files/%2e%2e", 404, ""},
           {"/files/..%2Foutside.txt", 404, ""},
           {"/files/%2E%2E%2Foutside.txt", 404, ""},
           {"/files/sub%2Finner.log", 404, ""},
           {"/files/sub/inner.log", 404, ""},
           {"/files/sub", 404, ""},
           {"/files/link.log", 404, ""},
           {"/files/pipe.log", 404, ""},
           {"/nothing/here", 404, ""},
       }) {
    auto res = client->Get(c.path + key);
    ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.path;
    } else {
      // A plain page of the server's own, nothing of the request's file.
      EXPECT_THAT(res->body, StartsWith("<!doctype html>")) << c.path;
      EXPECT_THAT(res->body, HasSubstr("<h1>404 Not Found</h1>")) << c.path;
    }
    EXPECT_THAT(res->body, Not(HasSubstr("SECRET"))) << c.path;
    EXPECT_THAT(res->body, Not(HasSubstr("INNER"))) << c.path;
  }
  auto index = client->Get("/" + key);
  ASSERT_TRUE(index);
  EXPECT_THAT(index->body, HasSubstr("href=\"/files/Purgo.log" + key + "\""));
  EXPECT_THAT(index->body, HasSubstr("href=\"/log" + key + "\""));
  EXPECT_THAT(index->body, Not(HasSubstr("link.log")));

  ASSERT_TRUE(viewer.process().terminate());
  ASSERT_TRUE(viewer.process().join(10.0));
  EXPECT_EQ(viewer.process().exitcode(), 0);
}

// The key: made at random by each viewer, given on its address line only,
// and asked of every request, whatever it asks for.
TEST_F(ViewTest, AnswersOnlyRequestsThatCarryItsKey) {
  Viewer viewer({run.string(), "--liveview", "-q"});
  Viewer other({run.string(), "--liveview", "-q"});
  const std::string key = viewer.key();
  ASSERT_THAT(key, MatchesRegex("[0-9a-f]{32}")) << viewer.first_line();
  EXPECT_THAT(viewer.first_line(), StartsWith("Live log viewer: http://127.0.0.1:"));
  EXPECT_NE(other.key(), key);
  for (const char* proc : {"cmdline", "environ"}) {
    const std::string text =
        read_file("/proc/" + std::to_string(viewer.process().pid()) + "/" + proc);
    EXPECT_THAT(text, Not(HasSubstr(key))) << proc;
  }

  std::string flipped = key;
  flipped[31] = flipped[31] == '0' ? '1' : '0';
  auto client = client_of(viewer.port());
  for (const std::string path :
       {"/", "/log", "/tail?from=0", "/files/Purgo.log", "/files/missing.log", "/x"}) {
    const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    for (const std::string& given :
         {std::string(), sep + "key=", sep + "key=" + flipped, sep + "key=" + key.substr(0, 31),
          sep + "key=" + key + "0", sep + "key=" + other.key(), sep + "KEY=" + key}) {
      auto res = client->Get(path + given);
      ASSERT_TRUE(res) << path << given;
      EXPECT_EQ(res->status, 403) << path << given;
      EXPECT_THAT(res->body, StartsWith("<!doctype html>"));
      EXPECT_THAT(res->body, HasSubstr("<h1>403 Forbidden</h1>"));
      EXPECT_THAT(res->body, Not(HasSubstr("task log line")));
      EXPECT_THAT(res->body, Not(HasSubstr(run.string())));
    }
    auto res = client->Get(path + sep + "key=" + key);
    ASSERT_TRUE(res) << path;
    EXPECT_NE(res->status, 403) << path;
  }
}

// Another user of the machine can connect, but learns no key: neither from
// the viewer's process nor by asking without it.
TEST_F(ViewTest, AnotherUserGetsNothingOfTheRun) {
  if (!test_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as nobody";
  Viewer viewer({run.string(), "--liveview", "-q"});
  const int port = viewer.port();
  const std::string key = viewer.key();
  ASSERT_GT(port, 0);
  const pid_t pid = viewer.process().pid();
  test_support::AsOtherUser other([port, pid, key] {
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(key) != std::string::npos)
      return 1;
    if (!read_file("/proc/" + std::to_string(pid) + "/environ").empty()) return 2;
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    for (const char* path : {"/", "/files/Purgo.log", "/tail?from=0", "/log?key=guess"}) {
      auto res = client.Get(path);
      if (!res) return 3;
      if (res->status != 403 || res->body.find("task log line") != std::string::npos) return 4;
    }
    return 0;
  });
  EXPECT_EQ(other.join(), 0);
}

// ---- what another user may send -------------------------------------------

using Clock = std::chrono::steady_clock;

// A connection to the viewer on the loopback; -1 when none was made.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool send_all(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The status of the answer on `fd`, read within 10 s; 0 when none came.
int status_of(int fd) {
  std::string text;
  while (text.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 10000) <= 0) return 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : 0;
}

void tell_ready(int ready) { [[maybe_unused]] const ssize_t n = ::write(ready, "r", 1); }

// Sends `head`, expects `status`, then pushes a body of 800 MB after it:
// 0 when the viewer answered so and cut the body off before 64 MiB of it.
int send_with_body(int port, int ready, const std::string& head, int status) {
  const int fd = connect_to(port);
  if (fd < 0 || !send_all(fd, head)) return 1;
  if (status_of(fd) != status) return 2;
  tell_ready(ready);
  const std::string chunk(1 << 20, '0');
  std::size_t sent = 0;
  while (sent < 800'000'000 && send_all(fd, chunk)) sent += chunk.size();
  ::close(fd);
  return sent < (std::size_t{64} << 20) ? 0 : 3;
}

// `count` connections that each send `head` a byte every 100 ms (nothing
// when it is empty), kept at that number for `seconds`: one the viewer
// closes is opened again. 0 when the viewer closed every first one of them
// before the end.
int hold(int port, int ready, std::size_t count, const std::string& head, int seconds) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  struct Held {
    int fd;
    std::size_t sent;
    bool first;
  };
  std::vector<Held> held;
  for (std::size_t i = 0; i < count; ++i) {
    held.push_back({connect_to(port), 0, true});
    if (held.back().fd < 0) return 1;
  }
  tell_ready(ready);
  std::size_t first_open = count;
  for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
    ::usleep(100 * 1000);
    for (Held& h : held) {
      char byte;
      const ssize_t n = ::recv(h.fd, &byte, 1, MSG_DONTWAIT);
      const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (!closed) {
        if (h.sent < head.size() && ::send(h.fd, &head[h.sent], 1, MSG_NOSIGNAL) == 1) ++h.sent;
        continue;
      }
      ::close(h.fd);
      if (h.first) --first_open;
      h = {connect_to(port), 0, false};
      if (h.fd < 0) return 2;
    }
  }
  for (const Held& h : held) ::close(h.fd);
  return first_open == 0 ? 0 : 3;
}

// Another user, without the key, may send any method, any body, slowly or
// not at all, on many connections: the viewer reads no body, holds a
// connection only while its head comes within a short time, and the run's
// owner is still answered within 2 s all along.
TEST_F(ViewTest, WhatAnotherUserSendsDoesNotHoldTheViewer) {
  if (!test_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as nobody";
  const std::string slow = "GET /log HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
  struct Case {
    const char* name;
    std::function<int(int port, int ready)> attack;
    std::size_t descriptors = 0;  // the attacker needs
  };
  const std::vector<Case> cases = {
      {"POST with an 800 MB body",
       [](int port, int ready) {
         return send_with_body(
             port, ready, "POST /tail HTTP/1.1\r\nHost: x\r\nContent-Length: 800000000\r\n\r\n",
             405);
       }},
      {"GET announcing an 800 MB body",
       [](int port, int ready) {
         return send_with_body(port, ready,
                               "GET /log HTTP/1.1\r\nHost: x\r\ncontent-length : 800000000\r\n\r\n",
                               413);
       }},
      {"GET with a chunked body",
       [](int port, int ready) {
         return send_with_body(port, ready,
                               "GET /log HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                               413);
       }},
      {"every other method, and heads it cannot take",
       [](int port, int ready) {
         struct Row {
           std::string head;
           int status;
         };
         for (const Row& row : std::vector<Row>{
                  {"PUT /log HTTP/1.1\r\n\r\n", 405},
                  {"DELETE /log HTTP/1.1\r\n\r\n", 405},
                  {"PATCH /log HTTP/1.1\r\n\r\n", 405},
                  {"OPTIONS * HTTP/1.1\r\n\r\n", 405},
                  {"HEAD /log HTTP/1.1\r\n\r\n", 405},
                  {"get /log HTTP/1.1\r\n\r\n", 405},
                  {"GARBAGE\r\n\r\n", 400},
                  // One byte more than a head may hold, and not ended.
                  {"GET /log HTTP/1.1\r\nX: " + std::string(GatedServer::kHeadLimit - 21, 'a'),
                   431},
                  {"GET /log HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 403},
              }) {
           const int fd = connect_to(port);
           const int status = fd >= 0 && send_all(fd, row.head) ? status_of(fd) : -1;
           ::close(fd);
           if (status != row.status) return 100 + (status < 0 ? 0 : status % 100);
         }
         tell_ready(ready);
         return 0;
       }},
      {"64 slow clients", [slow](int port, int ready) { return hold(port, ready, 64, slow, 6); }},
      {"1,000 idle clients", [](int port, int ready) { return hold(port, ready, 1000, "", 6); },
       1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < c.descriptors) {
      ADD_FAILURE() << "the hard limit of open files is below " << c.descriptors;
      continue;
    }
    Viewer viewer({run.string(), "--liveview", "-q"});
    const int port = viewer.port();
    ASSERT_GT(port, 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    test_support::AsOtherUser other([&c, port, ready] {
      ::close(ready[0]);
      return c.attack(port, ready[1]);
    });
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    const bool attacking = ::poll(&p, 1, 30000) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(attacking) << "the attack never got going";
    // The owner, all along: answered, and soon.
    auto client = client_of(port);
    client->set_connection_timeout(2);
    client->set_read_timeout(2);
    for (int round = 0; round < 3; ++round) {
      const Clock::time_point asked = Clock::now();
      auto res = client->Get("/tail?from=0&key=" + viewer.key());
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "task log line\n");
      EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
      ::usleep(1500 * 1000);
    }
    EXPECT_EQ(other.join(false, std::chrono::seconds(60)), 0);
  }
}

// The page that follows the log asks for the bytes after what it has; each
// answer says where the next one starts, whether more is waiting, and
// whether the run has ended.
TEST_F(ViewTest, TheTailAnswersWhatCameAfterAnOffsetAndThenWhereTheViewerStopped) {
  Viewer viewer({run.string(), "--liveview"});
  auto client = client_of(viewer.port());
  const std::string key = "key=" + viewer.key();
  auto tail = [&](const std::string& from) {
    return client->Get("/tail?" + key + "&from=" + from);
  };

  auto first = tail("0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "task log line\n");
  EXPECT_EQ(first->get_header_value("X-Log-Next"), "14");
  EXPECT_EQ(first->get_header_value("X-Log-More"), "0");
  EXPECT_EQ(first->get_header_value("X-Log-Final"), "0");

  // Three MiB more, a character cut at the first chunk's end: one chunk of
  // 1 MiB per answer, byte-exact, until the log's end.
  std::string more = "\xc3\xa9";  // é
  more += std::string(3 << 20, 'x') + "\nlast line\n";
  std::ofstream(run / "Purgo.log", std::ios::app) << more;
  std::string got;
  std::string from = "14";
  for (int answers = 1;; ++answers) {
    auto res = tail(from);
    ASSERT_TRUE(res);
    ASSERT_LE(res->body.size(), std::size_t{1} << 20);
    got += res->body;
    from = res->get_header_value("X-Log-Next");
    if (res->get_header_value("X-Log-More") == "0") {
      EXPECT_EQ(answers, 4);
      break;
    }
    ASSERT_LT(answers, 4);
  }
  EXPECT_TRUE(got == more);
  // Never compressed: a busy log would cost the viewer a core.
  auto plain = client->Get("/tail?" + key + "&from=0", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(from, std::to_string(14 + more.size()));

  for (const char* bad : {"-1", "x", "1x", "99999999999999999999999"}) {
    auto res = tail(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_THAT(res->body, StartsWith("<!doctype html>"));
  }

  // Told to stop, the viewer stays while a page still asks, and says that
  // an answer holds the last byte it serves once one reaches the log's end.
  ASSERT_TRUE(viewer.process().terminate());
  bool ended = false;
  for (int round = 0; round < 100 && !ended; ++round) {
    auto res = tail(from);
    ASSERT_TRUE(res) << "the viewer ended before it said so";
    EXPECT_EQ(res->body, "");
    ended = res->get_header_value("X-Log-Final") == "1";
    if (!ended) ::usleep(50 * 1000);
  }
  EXPECT_TRUE(ended);
  auto behind = tail("0");  // a page still behind is not told yet
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->get_header_value("X-Log-Final"), "0");
  // Stopped, it serves nothing the log gains afterwards: the end it told
  // stays the end.
  std::ofstream(run / "Purgo.log", std::ios::app) << "written after the stop\n";
  auto after = tail(from);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "");
  EXPECT_EQ(after->get_header_value("X-Log-Next"), from);
  EXPECT_EQ(after->get_header_value("X-Log-Final"), "1");
  // Then, no page asking any more, it ends by itself.
  ASSERT_TRUE(viewer.process().join(10.0));
  EXPECT_EQ(viewer.process().exitcode(), 0);
}

// Pages are HTML5 with their character set; names are escaped as text and
// as links, and the link leads to the file.
TEST_F(ViewTest, PagesAreHtml5WithEscapedNames) {
  const std::string odd = "<b>&\"x' #%?.log";
  write_file(run / odd, "odd file\n");
  Viewer viewer({run.string()});
  auto client = client_of(viewer.port());
  const std::string key = "?key=" + viewer.key();
  for (const char* path : {"/", "/log"}) {
    auto res = client->Get(path + key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(res->body, StartsWith("<!doctype html>\n<html lang=\"en\">\n<head>\n"
                                      "<meta charset=\"utf-8\">\n"));
    EXPECT_THAT(res->body, Not(HasSubstr("<b>")));
    EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
  }
  auto index = client->Get("/" + key);
  const std::string link = "/files/%3Cb%3E%26%22x%27%20%23%25%3F.log";
  EXPECT_THAT(index->body,
              HasSubstr("<a href=\"" + link + key + "\">&lt;b&gt;&amp;&quot;x&#39; #%?.log</a>"));
  auto file = client->Get(link + key);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "odd file\n");
  EXPECT_EQ(file->get_header_value("X-Content-Type-Options"), "nosniff");

  // A viewer of a finished run (no --liveview) says so at once.
  auto res = client->Get("/tail" + key + "&from=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Log-Final"), "1");
}

// The signal may come before the server's loop has started: it must still end.
TEST_F(ViewTest, EndsOnASignalThatArrivesRightAfterItStarts) {
  for (int sig : {SIGTERM, SIGINT}) {
    Viewer viewer({run.string(), "--host", "127.0.0.1"});
    ASSERT_GT(viewer.port(), 0);
    ASSERT_TRUE(viewer.process().is_alive());
    ::kill(viewer.process().pid(), sig);
    ASSERT_TRUE(viewer.process().join(10.0)) << "signal " << sig;
    EXPECT_EQ(viewer.process().exitcode(), 0) << "signal " << sig;
  }
}

// Signals that are the run's, not the viewer's: under nohup a hang-up is
// ignored, as by the run that started the viewer; a Ctrl-C at the run's
// terminal reaches a viewer started for the run too, but the run logs its
// last lines and then stops the viewer itself. The run's SIGTERM ends it.
TEST_F(ViewTest, OutlivesTheSignalsThatAreTheRuns) {
  struct Case {
    int sig;
    bool hangup_ignored;
    bool for_run;
  };
  for (const Case& c : {Case{SIGHUP, true, false}, Case{SIGINT, false, true}}) {
    std::optional<test_support::ScopedEnv> parent;
    if (c.for_run) parent.emplace("KORVO_LIVEVIEW_PARENT", std::to_string(::getpid()));
    Viewer viewer({run.string(), "--liveview", "--host", "127.0.0.1"}, c.hangup_ignored);
    const int port = viewer.port();
    ASSERT_GT(port, 0) << "signal " << c.sig;
    ::kill(viewer.process().pid(), c.sig);
    auto res = client_of(port)->Get("/files/Purgo.log?key=" + viewer.key());
    ASSERT_TRUE(res) << "signal " << c.sig;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(viewer.process().is_alive()) << "signal " << c.sig;
    ASSERT_TRUE(viewer.process().terminate());
    ASSERT_TRUE(viewer.process().join(10.0));
    EXPECT_EQ(viewer.process().exitcode(), 0);
  }
}

// A run names itself as the viewer's parent; a viewer whose parent is not
// that process any more (it died and the viewer was adopted) never serves.
TEST_F(ViewTest, ServesOnlyWhileItsRunIsItsParent) {
  {
    test_support::ScopedEnv parent("KORVO_LIVEVIEW_PARENT", std::to_string(::getpid()));
    Viewer viewer({run.string(), "--liveview", "--host", "127.0.0.1"});
    EXPECT_GT(viewer.port(), 0);
  }
  test_support::ScopedEnv parent("KORVO_LIVEVIEW_PARENT", "1");
  Viewer viewer({run.string(), "--liveview", "--host", "127.0.0.1"});
  EXPECT_EQ(viewer.first_line(), "");
  ASSERT_TRUE(viewer.process().join(10.0));
  EXPECT_EQ(viewer.process().exitcode(), 0);
}

TEST_F(ViewTest, RefusesWhatIsNotOneRunDirectory) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {(run / "Purgo.log").string(), "-q"}, {(root / "nope").string(), "-q"}}) {
    Viewer viewer(args);
    ASSERT_TRUE(viewer.process().join(10.0));
    EXPECT_EQ(viewer.process().exitcode(), 1) << args[0];
  }
}

}  // namespace
}  // namespace korvo::logs

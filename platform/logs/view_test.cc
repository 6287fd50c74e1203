#include "platform/logs/view.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/process/process.h"
#include "tests/support/support.h"

namespace korvo::logs {
namespace {

namespace fs = std::filesystem;

using test_support::write_file;

// The viewer in a forked child, its standard output on a pipe so that the
// port it chose can be read from its "Serving ..." line.
class Viewer {
 public:
  explicit Viewer(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) raise_os_error(errno);
    read_fd_ = fds[0];
    const int write_fd = fds[1];
    child_ = std::make_unique<process::Process>(
        [args, write_fd, read_fd = read_fd_] {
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
    std::string line;
    for (int round = 0; round < 100 && line.find('\n') == std::string::npos; ++round) {
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // The port from the "Serving DIR on http://HOST:PORT/" line; 0 when absent.
  int port() {
    const std::string line = first_line();
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(line.c_str() + colon + 1);
  }

  process::Process& process() { return *child_; }

 private:
  int read_fd_ = -1;
  std::unique_ptr<process::Process> child_;
};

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

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  struct Case {
    const char* path;
    int status;
    const char* body;  // expected body of a 200
  };
  for (const Case& c : std::vector<Case>{
           {"/log", 200, "task log line\n"},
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
       }) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
    EXPECT_EQ(res->body.find("SECRET"), std::string::npos) << c.path;
    EXPECT_EQ(res->body.find("INNER"), std::string::npos) << c.path;
  }
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("/files/Purgo.log"), std::string::npos);
  EXPECT_EQ(index->body.find("link.log"), std::string::npos);

  ASSERT_TRUE(viewer.process().terminate());
  ASSERT_TRUE(viewer.process().join(10.0));
  EXPECT_EQ(viewer.process().exitcode(), 0);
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

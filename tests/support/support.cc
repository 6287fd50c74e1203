/*
 * Helpers for tests that run programs and watch them from outside. run_program() starts a child
 * with its output caught in memory files and a bound on its time; run_korvo() builds on it and
 * reads the one run directory the child leaves. SmtpSink plays a mail server for one connection on
 * its own thread, and AsOtherUser runs a function in a forked child under another user id. The
 * scoped changes to the environment and the umask hold for the whole process until their
 * destructors undo them.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace korvo::test_support {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string; processes_of_run() and parent_of() rely on
// this when a process ends meanwhile.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TempDir::TempDir(const fs::path& prefix) {
  // mkdtemp replaces the six X's in place, so tmpl then holds the real name. An absolute prefix
  // replaces the temporary directory, as operator/ does.
  std::string tmpl = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = tmpl;
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  const fs::path file = path_ / name;
  write_file(file, text);
  return file.string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Lets the kernel pick a port by binding port 0, then gives it up at once. Nothing reserves the
// port afterwards.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Read before setenv changes it. If the variable did not exist, old_ stays unset and the
  // destructor removes the variable instead of leaving it empty.
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(old_); }

// Overlapping matches count, as the search goes on one character after each hit: `aa` is found
// twice in `aaa`. An empty `what` matches at each position and at the end, so `abc` gives 4.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// Goes down into subdirectories, hidden ones included, and ends at the first error with what it
// has found by then.
std::vector<fs::path> hidden_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with('.')) out.push_back(it->path());
  return out;
}

namespace {

// Output goes to anonymous in-memory files rather than pipes: nothing has to
// drain them while the program runs, and children it leaves behind holding
// them cannot delay the result.
class CaptureFile {
 public:
  explicit CaptureFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {}
  ~CaptureFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    std::string out;
    char chunk[65536];
    for (off_t at = 0;;) {
      // pread leaves the file offset alone; the child's stdout or stderr shares it, and a process
      // left behind may still be writing there.
      const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};

// Blocks until the child ends or the deadline passes; false on the deadline
// (or when the wait cannot be bounded at all).
bool wait_until_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // The pidfd turns readable when the child ends but does not reap it, so run_program() can still
  // collect the status with waitpid.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    // Clamped at 0, since a negative timeout would make poll wait for ever.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    ended = rc == 1;
    break;
  }
  ::close(pidfd);
  return ended;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const fs::path& cwd,
                      std::chrono::milliseconds timeout, bool own_process_group) {
  RunResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "run_program: no program given";
    return result;
  }
  // cargv holds pointers into these copies, so args must not change before the spawn; envs and
  // cenv below follow the same rule.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (const auto eq = kv.find('='); eq != std::string::npos)
      merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const CaptureFile out("stdout"), err("stderr");
  if (out.fd() < 0 || err.fd() < 0) {
    ADD_FAILURE() << "cannot capture the output of " << argv[0] << ": " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The memory files are close-on-exec, but the copies made by dup2 are not, so the program gets
  // them only as 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, and a relative argv[0] is looked up after the chdir, from
  // cwd. An error comes back as the result, not in errno.
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return result;
  }
  // Only the program itself is killed, not what it started. Its status and the output so far are
  // still collected; death by SIGKILL gives exit code 137 (128 + 9).
  if (!wait_until_exit(pid, timeout)) {
    result.timed_out = true;
    ADD_FAILURE() << argv[0] << " did not end within " << timeout.count() << " ms";
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out.text();
  result.err = err.text();
  return result;
}

namespace {

bool readable(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

void reply(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace

// serve() fills `commands` and `data` from its thread without a lock, so a test must call join()
// before it reads them.
SmtpSink::SmtpSink(bool refuse_data, std::chrono::milliseconds accept_wait)
    : refuse_data_(refuse_data), accept_wait_(accept_wait) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listen_fd_, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SmtpSink::~SmtpSink() {
  join();
  ::close(listen_fd_);
}

void SmtpSink::join() {
  if (thread_.joinable()) thread_.join();
}

// The line keeps its CRLF. Bytes after it stay in buffer_ for the next call, since one recv may
// bring several lines. False means that the client closed, failed or sent nothing for 10 seconds.
bool SmtpSink::read_line(int fd, std::string& line) {
  line.clear();
  for (;;) {
    if (const auto eol = buffer_.find("\r\n"); eol != std::string::npos) {
      line = buffer_.substr(0, eol + 2);
      buffer_.erase(0, eol + 2);
      return true;
    }
    if (!readable(fd)) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void SmtpSink::serve() {
  if (!readable(listen_fd_, accept_wait_)) return;
  const int fd = ::accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  reply(fd, "220 sink ready\r\n");
  std::string line;
  while (read_line(fd, line)) {
    const std::string cmd = line.substr(0, line.size() - 2);
    commands.push_back(cmd);
    if (cmd == "DATA") {
      if (refuse_data_) {
        reply(fd, "554 no thanks\r\n");
        continue;
      }
      // Message lines are kept as they came, with their CRLF and any doubled leading dot, up to
      // the line with a single dot.
      reply(fd, "354 go ahead\r\n");
      while (read_line(fd, line) && line != ".\r\n") data += line;
      reply(fd, "250 queued\r\n");
    } else if (cmd == "QUIT") {
      reply(fd, "221 bye\r\n");
      break;
    } else {
      reply(fd, "250 ok\r\n");
    }
  }
  ::close(fd);
}

// The mail URL names a port that unused_port() has just given up, so mail should find no server
// unless the caller puts in another address.
std::map<std::string, std::string> korvo_env(const fs::path& dir) {
  fs::create_directories(dir / "prefix");
  return {{"KORVO_PREFIX", (dir / "prefix").string()},
          {"TMPDIR", dir.string()},
          {"KORVO_SMTP_URL", "smtp://127.0.0.1:" + std::to_string(unused_port())}};
}

KorvoRun run_korvo(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const fs::path& cwd,
                   const fs::path& runs, bool own_process_group) {
  // Cleared first, so that the one entry found afterwards comes from this run.
  fs::remove_all(runs);
  const RunResult r = run_program(argv, env, cwd, std::chrono::minutes(2), own_process_group);
  KorvoRun result{r.exit_code, r.out + r.err, {}, {}};
  const std::vector<fs::path> made = entries(runs);
  if (made.size() != 1) {
    ADD_FAILURE() << "expected one run directory, found " << made.size() << "\n" << result.out;
    return result;
  }
  result.run = made[0];
  result.log = read_file(result.run / "Purgo.log");
  return result;
}

// Unlike run_korvo(), this records no test failure when there is no run yet, so it can be polled
// while the program works.
std::string run_log(const fs::path& runs) {
  const std::vector<fs::path> made = entries(runs);
  return made.empty() ? std::string() : read_file(made.front() / "Purgo.log");
}

std::vector<pid_t> processes_of_run(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = read_file(entry.path() / "environ");
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      // Whole entries are compared: the marker `A=1` matches `A=1` but not `A=12`. An entry ends
      // at a NUL or at the end of the text.
      if (environ.compare(at, end - at, marker) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces and parentheses, so the last one
  // counts: `12 (a) b) S 7` gives state S and parent 7.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

pid_t started_here(const std::string& marker) {
  for (pid_t pid : processes_of_run(marker))
    if (parent_of(pid) == ::getpid()) return pid;
  return 0;
}

bool can_act_as_other_user() { return ::geteuid() == 0; }

AsOtherUser::AsOtherUser(const std::function<int()>& body) {
  // Buffered output would otherwise be copied into the child and could be written twice.
  std::fflush(nullptr);
  // A test may have routed SIGTERM to its signal pipe, which the child would
  // share: join(true)'s SIGTERM must end the child, never reach the test's
  // pipe. Blocked across the fork, so it cannot come before the reset.
  sigset_t term{}, old{};
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  // The child never returns from this constructor: it leaves through _exit, so none of the test's
  // destructors or exit handlers run in it. A failed fork leaves -1 in pid_, for which join()
  // returns -1.
  pid_ = ::fork();
  if (pid_ != 0) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  ::signal(SIGTERM, SIG_DFL);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int code = 99;
  // The groups go first, as the process may no longer change them once it has given up root's user
  // id. Exit code 99 means that this step failed, 98 that body threw.
  if (::setgroups(0, nullptr) == 0 && ::setresgid(OTHER_GID, OTHER_GID, OTHER_GID) == 0 &&
      ::setresuid(OTHER_UID, OTHER_UID, OTHER_UID) == 0) {
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
  }
  ::_exit(code);
}

AsOtherUser::~AsOtherUser() {
  if (pid_ > 0) join(true, std::chrono::seconds(5));
}

// Gives the child's exit code, or 0 when it died of SIGTERM and `stop` was set. A second call,
// death by another signal or a passed limit gives -1.
int AsOtherUser::join(bool stop, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (stop) ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reset, so that a later call or the destructor cannot signal a pid the system has since given
  // to another process.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (stop && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return 0;
  return -1;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done() is asked at least once, even with a limit of 0, and once more when the limit has
    // passed.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace korvo::test_support

// One simulated device of the demo orchestrator, a small program of its own
// so that a topology of many devices costs little to start and stop: the
// bring-up worker spawns it (posix_spawn) once per device.
//
//   demo_device DIR BOOT_UNTIL FAULT WORKER
//
// DIR is the device's state folder. BOOT_UNTIL is the moment, in nanoseconds
// of the monotonic clock, at which the device has booted: it writes "started"
// (its pid) at once and "ready" then, unless FAULT is "never_ready"; FAULT
// "launch" ends it at once with 3, a device that fails to start. WORKER is
// the pid of the bring-up worker that started it. Standard input is a pipe
// only the worker writes to.
//
// The device ends, removing its folder, on SIGTERM (the teardown), SIGHUP or
// SIGINT, when the worker dies (the kernel's parent-death signal, asked for
// here since a spawned program cannot be given it; a worker that died before
// is seen by the parent's pid), and at end of input, which comes however the
// worker ends. The program starts with the three signals blocked, so that one
// sent before it reads them is not lost: it is read here like any other.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// The folder goes with the device, and so does the topology folder once the
// last device has left it. When a large topology stops, all its devices do
// this at once: each takes the topology folder's lock once (its own rmdir), and
// only a device that finds no other device folder beside its own tries to
// remove the topology folder (a folder's link count is 2 plus its
// subfolders; where a file system does not keep it so, every device tries).
[[noreturn]] void end_device(const fs::path& dir, int code) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  ::rmdir(dir.c_str());
  const fs::path topology = dir.parent_path();
  struct stat st {};
  if (::stat(topology.c_str(), &st) != 0 || st.st_nlink <= 2) ::rmdir(topology.c_str());
  ::_exit(code);
}

// Writes the pid to `file`; a link planted under the name is never followed.
bool touch(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = std::to_string(::getpid()) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == text.size();
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

long long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  long long boot_until = 0;
  pid_t worker = 0;
  if (argc != 5 || argv[1][0] != '/' || !parse_number(argv[2], boot_until) ||
      !parse_number(argv[4], worker)) {
    static constexpr char kUsage[] = "usage: demo_device DIR BOOT_UNTIL FAULT WORKER\n";
    (void)!::write(2, kUsage, sizeof kUsage - 1);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string_view fault = argv[3];
  if (fault == "launch") return 3;

  sigset_t ends;
  sigemptyset(&ends);
  for (int signum : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ends, signum);
  ::sigprocmask(SIG_BLOCK, &ends, nullptr);
  const int signals = ::signalfd(-1, &ends, SFD_CLOEXEC);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (signals < 0 || ::getppid() != worker || !touch(dir / "started")) end_device(dir, 1);

  bool ready = fault == "never_ready";
  for (;;) {
    int timeout = -1;
    if (!ready) {
      const long long left_ns = boot_until - now_ns();
      const long long left_ms = left_ns <= 0 ? 0 : (left_ns + 999'999) / 1'000'000;
      timeout = static_cast<int>(std::min<long long>(left_ms, INT_MAX));
    }
    pollfd fds[2] = {{signals, POLLIN, 0}, {0, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) end_device(dir, 1);
    if (n == 0) {
      if (!touch(dir / "ready")) end_device(dir, 1);
      ready = true;
      continue;
    }
    if (fds[0].revents != 0) end_device(dir, 0);
    char byte;
    if (fds[1].revents != 0 && ::read(0, &byte, 1) <= 0) end_device(dir, 0);
  }
}

// The floor under a clean run: forks N bare children at once, each with a pipe
// of its own on which it sends one small message and ends, while the parent
// drains the pipes with poll() and reaps the children, the way the clean
// engine runs the workers of a group. Prints the wall time in seconds.
//
//   fork_baseline [N] [ROUNDS] [LIBRARY...]
// N and ROUNDS default to 200 and 5; the best round is printed. The shared
// libraries named are loaded first, so that the forks copy the same mappings
// as a program linked with them (fork cost grows with the mappings). Like
// korvo, the program is linked with -z now (bench/CMakeLists.txt): a child
// binds no symbol on its first call, which would cost each child a lookup
// through every library loaded here.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string received;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fork_baseline: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void run_child(int fd, int index) {
  // About the size of a worker's result message header and device name.
  char message[128];
  const int n = std::snprintf(message, sizeof message, "result of device D%d: passed\n", index);
  const char* p = message;
  for (int left = n; left > 0;) {
    const ssize_t w = ::write(fd, p, static_cast<std::size_t>(left));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) ::_exit(2);
    p += w;
    left -= static_cast<int>(w);
  }
  ::_exit(0);
}

double one_round(int n) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Child> children(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(fds[0]);
      run_child(fds[1], i);
    }
    ::close(fds[1]);
    children[static_cast<std::size_t>(i)] = {pid, fds[0], {}};
  }

  int open_pipes = n;
  std::vector<pollfd> polls;
  while (open_pipes > 0) {
    polls.clear();
    for (const Child& c : children)
      if (c.fd >= 0) polls.push_back({c.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 10'000) < 0 && errno != EINTR) die("poll");
    for (Child& c : children) {
      if (c.fd < 0) continue;
      for (const pollfd& p : polls) {
        if (p.fd != c.fd || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[256];
        const ssize_t r = ::read(c.fd, buf, sizeof buf);
        if (r > 0) {
          c.received.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(c.fd);
          c.fd = -1;
          --open_pipes;
        }
      }
    }
  }
  for (const Child& c : children) {
    int status = 0;
    if (::waitpid(c.pid, &status, 0) < 0) die("waitpid");
    if (c.received.empty()) {
      std::fprintf(stderr, "fork_baseline: a child sent nothing\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (n < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: fork_baseline [N >= 1] [ROUNDS >= 1] [LIBRARY...]\n");
    return 2;
  }
  // Bound at once and in the global scope, as the libraries a program is
  // linked with are. Their initialisers run as in korvo, fork handlers
  // included (the log registry's lock).
  for (int i = 3; i < argc; ++i) {
    if (!::dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL)) {
      std::fprintf(stderr, "fork_baseline: %s\n", ::dlerror());
      return 1;
    }
  }
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const double t = one_round(n);
    if (r == 0 || t < best) best = t;
  }
  std::printf("%.6f\n", best);
  return 0;
}

#include "platform/process/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "platform/errors/errors.h"

namespace korvo::process::signals {
namespace {

// Read by the handler, so a plain atomic int rather than anything with a lock.
std::atomic<int> g_write_fd{-1};

struct Installed {
  int signum;
  Action action;
  struct sigaction previous;
};

struct State {
  std::mutex mu;
  int read_fd = -1;
  std::vector<Installed> table;
  std::deque<int> pending;
};

State& state() {
  static State* s = new State;  // never destroyed: handlers may run at exit
  return *s;
}

// Signals the kernel raises for the instruction that was running: returning
// from the handler would run that instruction again, and again.
bool is_fault(int signum) {
  switch (signum) {
    case SIGBUS:
    case SIGSEGV:
    case SIGSYS:
    case SIGTRAP:
    case SIGFPE:
    case SIGILL:
      return true;
    default:
      return false;
  }
}

extern "C" void on_signal(int signum, siginfo_t* info, void*) {
  const int saved = errno;
  // si_code > 0: raised by the kernel, not sent by kill() or raise(). Such a
  // fault is not an event to handle later: it gets its default action back
  // and is raised again, so it ends the process (with a core) when the
  // handler returns and the signal is unblocked. A trap that does not repeat
  // (int3 moves past itself) ends the process the same way.
  if (info != nullptr && info->si_code > 0 && is_fault(signum)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signum, &dfl, nullptr);
    ::raise(signum);
    errno = saved;
    return;
  }
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signum);
    // A full pipe already holds enough wake-ups; losing this byte is harmless.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void ensure_pipe(State& s) {
  if (s.read_fd >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) raise_os_error(errno);
  s.read_fd = fds[0];
  g_write_fd.store(fds[1], std::memory_order_relaxed);
}

// Moves whatever the handlers wrote into `pending`. Caller holds the lock.
void read_pipe(State& s) {
  if (s.read_fd < 0) return;
  unsigned char buf[256];
  for (;;) {
    ssize_t n = ::read(s.read_fd, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) s.pending.push_back(buf[i]);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: empty
  }
}

Installed* find(State& s, int signum) {
  for (auto& entry : s.table)
    if (entry.signum == signum) return &entry;
  return nullptr;
}

}  // namespace

void install(int signum, Action action) {
  State& s = state();
  std::lock_guard lock(s.mu);
  ensure_pipe(s);
  if (Installed* entry = find(s, signum)) {
    entry->action = std::move(action);
    return;
  }
  // A hang-up found ignored (a process started under nohup) stays ignored:
  // the user asked for the run to outlive the terminal. Nothing is routed, so
  // a Route that asks for it later finds it fresh and gives nothing back.
  if (signum == SIGHUP) {
    struct sigaction current {};
    if (::sigaction(signum, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN)
      return;
  }
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  Installed entry{signum, std::move(action), {}};
  if (::sigaction(signum, &sa, &entry.previous) != 0) raise_os_error(errno);
  s.table.push_back(std::move(entry));
}

void restore(int signum) {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (auto it = s.table.begin(); it != s.table.end(); ++it) {
    if (it->signum != signum) continue;
    ::sigaction(signum, &it->previous, nullptr);
    s.table.erase(it);
    return;
  }
}

std::vector<int> installed() {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<int> out;
  for (const auto& entry : s.table) out.push_back(entry.signum);
  return out;
}

Route::Route(std::initializer_list<int> signums, Action action) {
  const std::vector<int> routed = installed();
  for (int signum : signums) {
    const bool fresh = std::find(routed.begin(), routed.end(), signum) == routed.end();
    if (!fresh && !action) continue;
    install(signum, action);
    if (fresh) added_.push_back(signum);
  }
}

Route::~Route() {
  for (int signum : added_) restore(signum);
}

int fd() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.read_fd;
}

std::vector<int> drain() {
  State& s = state();
  std::lock_guard lock(s.mu);
  read_pipe(s);
  std::vector<int> out(s.pending.begin(), s.pending.end());
  s.pending.clear();
  return out;
}

std::size_t dispatch() { return dispatch({}); }

std::size_t dispatch(const std::function<bool(int signum)>& intercept) {
  State& s = state();
  std::size_t taken = 0;
  for (;;) {
    int signum;
    Action action;
    {
      std::lock_guard lock(s.mu);
      if (s.pending.empty()) read_pipe(s);
      if (s.pending.empty()) return taken;
      signum = s.pending.front();
      s.pending.pop_front();
      if (Installed* entry = find(s, signum)) action = entry->action;
    }
    ++taken;
    // Run without the lock: an action may install, restore or throw.
    if (intercept && intercept(signum)) continue;
    if (action) action(signum);
  }
}

bool pause(std::optional<double> seconds, const std::function<bool(int signum)>& intercept) {
  using clock = std::chrono::steady_clock;
  const auto deadline =
      seconds ? std::optional(clock::now() + std::chrono::duration_cast<clock::duration>(
                                                 std::chrono::duration<double>(*seconds)))
              : std::nullopt;
  bool intercepted = false;
  const auto take = [&](int signum) {
    if (!intercept || !intercept(signum)) return false;
    intercepted = true;
    return true;
  };
  for (;;) {
    dispatch(take);
    if (intercepted) return true;
    int ms = -1;
    if (deadline) {
      // Rounded up: a pause never ends a little before its time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
      if (left.count() <= 0) return false;
      ms = static_cast<int>(std::min<long long>(left.count(), 86'400'000));
    }
    pollfd p{fd(), POLLIN, 0};
    // Without a pipe no signal is routed here: only the time can end the pause.
    ::poll(&p, p.fd >= 0 ? 1 : 0, ms);
  }
}

void requeue(int signum) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.pending.push_back(signum);
}

void reset_in_child() {
  State& s = state();
  // The parent's lock may have been held by another thread at fork time; the
  // child has one thread, so take the state over without it.
  new (&s.mu) std::mutex;
  for (const auto& entry : s.table) ::sigaction(entry.signum, &entry.previous, nullptr);
  s.table.clear();
  s.pending.clear();
  const int wfd = g_write_fd.exchange(-1);
  if (wfd >= 0) ::close(wfd);
  if (s.read_fd >= 0) ::close(s.read_fd);
  s.read_fd = -1;
}

std::string signal_name(int signum) {
  static const std::pair<int, const char*> kNames[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGEMT
      {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
      {SIGINFO, "SIGINFO"},
#endif
  };
  for (const auto& [num, name] : kNames)
    if (num == signum) return name;
#ifdef SIGRTMIN
  if (signum >= SIGRTMIN && signum <= SIGRTMAX) {
    if (signum == SIGRTMIN) return "SIGRTMIN";
    if (signum == SIGRTMAX) return "SIGRTMAX";
    return "SIGRTMIN+" + std::to_string(signum - SIGRTMIN);
  }
#endif
  return "signal " + std::to_string(signum);
}

}  // namespace korvo::process::signals

#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/process/signals.h"
#include "platform/raii/raii.h"

namespace korvo::process {
namespace {

// The registered descriptors as a bitmap indexed by descriptor: a child
// finds and closes them without allocating or freeing (every heap page it
// wrote would be copied from the parent), in one call per run of adjacent
// numbers.
struct ParentFds {
  std::mutex mu;
  std::vector<std::uint64_t> bits;
};

ParentFds& parent_fds() {
  static ParentFds* p = new ParentFds;
  return *p;
}

// The signals by which a terminal or a job runner ends a job.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The signals routed to the self-pipe, taken once for a batch of forks: a
// write between forks (the routing table's lock, a list of its signals) is a
// page copied in the parent after each of them.
sigset_t routed_signals() {
  sigset_t routed;
  sigemptyset(&routed);
  for (int signum : signals::installed()) sigaddset(&routed, signum);
  return routed;
}

// The soft limit of open files this program was started with, kept by
// set_up_run_limits() when it raised it.
struct StartLimits {
  std::mutex mu;
  std::optional<rlim_t> open_files;
};

StartLimits& start_limits() {
  static StartLimits* l = new StartLimits;
  return *l;
}

// For its lifetime, this process's soft limit of open files is the one it
// was started with, so that a program spawned meanwhile inherits that one:
// posix_spawn has no attribute for limits, and setting the limit on the
// child after it started would race with the program reading it. Lowering
// the soft limit closes nothing already open; spawns are serialised so that
// none can leave the lowered limit in force.
class StartLimitsInForce {
 public:
  StartLimitsInForce() : lock_(start_limits().mu) {
    const std::optional<rlim_t>& started = start_limits().open_files;
    rlimit now{};
    if (!started || ::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == *started) return;
    rlimit lowered = now;
    lowered.rlim_cur = *started;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) == 0) raised_ = now;
  }
  ~StartLimitsInForce() {
    if (raised_) ::setrlimit(RLIMIT_NOFILE, &*raised_);
  }
  StartLimitsInForce(const StartLimitsInForce&) = delete;
  StartLimitsInForce& operator=(const StartLimitsInForce&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  std::optional<rlimit> raised_;
};

void flush_everything() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log::flush_all();
}

// Closes the descriptors first..last that are open. Where the system has no
// close_range(), one by one, up to the limit of open files.
void close_run(unsigned first, unsigned last) {
  if (first > last || ::close_range(first, last, 0) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit > 0) last = std::min(last, static_cast<unsigned>(std::min<long>(limit - 1, ~0u >> 1)));
  for (unsigned fd = first; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

void close_parent_fds(const std::vector<int>& keep) {
  ParentFds& p = parent_fds();
  new (&p.mu) std::mutex;  // a lock held by another parent thread stays held otherwise
  constexpr int kBits = 64;
  for (int fd : keep) {
    const std::size_t word = static_cast<std::size_t>(fd) / kBits;
    if (fd >= 0 && word < p.bits.size()) p.bits[word] &= ~(std::uint64_t{1} << (fd % kBits));
  }
  int run_start = -1;
  for (std::size_t word = 0; word < p.bits.size(); ++word) {
    const std::uint64_t bits = p.bits[word];
    if (bits == 0 && run_start < 0) continue;
    for (int bit = 0; bit < kBits; ++bit) {
      const int fd = static_cast<int>(word) * kBits + bit;
      if (bits & (std::uint64_t{1} << bit)) {
        if (run_start < 0) run_start = fd;
      } else if (run_start >= 0) {
        close_run(static_cast<unsigned>(run_start), static_cast<unsigned>(fd - 1));
        run_start = -1;
      }
    }
    if (bits != 0) p.bits[word] = 0;
  }
  if (run_start >= 0)
    close_run(static_cast<unsigned>(run_start), static_cast<unsigned>(p.bits.size() * kBits - 1));
}

// Closes every descriptor above standard error but those in `keep`.
void close_all_but(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned lo = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(lo)) continue;
    if (static_cast<unsigned>(fd) > lo) close_run(lo, static_cast<unsigned>(fd) - 1);
    lo = static_cast<unsigned>(fd) + 1;
  }
  close_run(lo, ~0u);
}

void write_stderr(const std::string& text) { fileio::write_all(STDERR_FILENO, text); }

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 1;
}

// A descriptor that becomes readable when the process ends, where the system
// has one; -1 otherwise.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

}  // namespace

void register_parent_fd(int fd) {
  if (fd < 0) return;
  ParentFds& p = parent_fds();
  std::lock_guard lock(p.mu);
  const std::size_t word = static_cast<std::size_t>(fd) / 64;
  if (word >= p.bits.size()) p.bits.resize(word + 1);
  p.bits[word] |= std::uint64_t{1} << (fd % 64);
}

void unregister_parent_fd(int fd) {
  if (fd < 0) return;
  ParentFds& p = parent_fds();
  std::lock_guard lock(p.mu);
  const std::size_t word = static_cast<std::size_t>(fd) / 64;
  if (word < p.bits.size()) p.bits[word] &= ~(std::uint64_t{1} << (fd % 64));
}

std::string describe_exitcode(int exitcode) {
  if (exitcode < 0) return "killed by " + signals::signal_name(-exitcode);
  return "exit status " + std::to_string(exitcode);
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> live;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and
    // parentheses, so the fields are read after its last ')'.
    std::string stat;
    try {
      stat = fileio::read_file(it->path() / "stat", 4096);
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') live.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return live;
}

Process::Process(std::function<void()> target, std::string name)
    : target_(std::move(target)), name_(std::move(name)) {}

// A child still running is left alone: killing or waiting here would hide
// the owner's mistake behind a hang or a lost clean.
Process::~Process() {
  if (pid_ > 0 && !exitcode_) reap();
}

void Process::run() {
  if (target_) target_();
}

void Process::start() {
  if (pid_ != 0) throw RuntimeError("process " + name_ + " was already started");
  flush_everything();
  fork_child(::getpid(), routed_signals());
}

std::vector<std::exception_ptr> Process::start_all(std::span<Process* const> processes) {
  std::vector<std::exception_ptr> errors(processes.size());
  flush_everything();
  const pid_t parent = ::getpid();
  const sigset_t routed = routed_signals();
  for (std::size_t i = 0; i < processes.size(); ++i) {
    Process& p = *processes[i];
    try {
      if (p.pid_ != 0) throw RuntimeError("process " + p.name_ + " was already started");
      p.fork_child(parent, routed);
    } catch (const std::exception&) {
      errors[i] = std::current_exception();
    }
  }
  return errors;
}

void Process::fork_child(pid_t parent, const sigset_t& routed) {
  // A routed signal sent to the new child before it has reset the handlers
  // would run the parent's handler there: the byte would land in the
  // parent's self-pipe and the child would live on. Blocked, it stays
  // pending until the child has its own dispositions back.
  sigset_t blocked = routed;
  if (ignore_ending_signals_)
    for (int signum : ENDING_SIGNALS) sigaddset(&blocked, signum);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
  const pid_t pid = ::fork();
  if (pid != 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) raise_os_error(err);
    pid_ = pid;
    return;
  }
  // Nothing we fork outlives us, even when we are killed with SIGKILL. The
  // parent may have died before the request took effect: then we are
  // somebody else's child already.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  set_traceback_root("korvo::process::Process::fork_child(");
  int code = 0;
  try {
    signals::reset_in_child();
    // Ignored before they are unblocked: one already pending is dropped.
    if (ignore_ending_signals_)
      for (int signum : ENDING_SIGNALS) ::signal(signum, SIG_IGN);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (close_other_fds_)
      close_all_but(keep_fds_);
    else
      close_parent_fds(keep_fds_);
    run();
  } catch (const SystemExit& e) {
    code = e.code;
  } catch (...) {
    code = 1;
    try {
      std::cerr.flush();
      std::fflush(stderr);
      write_stderr(format_exception(std::current_exception()));
    } catch (...) {
      write_stderr("Process ended by an exception that could not be formatted\n");
    }
  }
  try {
    flush_everything();
  } catch (...) {
  }
  ::_exit(code & 0xff);
}

void Process::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const SpawnOptions& options) {
  if (pid_ != 0) throw RuntimeError("process " + name_ + " was already started");
  if (argv.empty()) throw ValueError("no program to start");
  flush_everything();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Our pipes are all close-on-exec, so the program inherits none of them.
  // Signals we handle or ignore in this process (SIGXFSZ) go back to their
  // defaults in the program.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const raii::ScopeExit destroy_attr([&attr] { posix_spawnattr_destroy(&attr); });
  sigset_t defaults, blocked;
  sigfillset(&defaults);
  sigemptyset(&blocked);
  for (int signum : options.blocked_signals) sigaddset(&blocked, signum);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &blocked);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const raii::ScopeExit destroy_actions([&actions] { posix_spawn_file_actions_destroy(&actions); });
  if (options.stdin_fd >= 0) {
    if (const int err = posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0))
      raise_os_error(err, argv[0]);
  }
  pid_t pid = 0;
  // An entry of `env` replaces the inherited one of its name.
  auto overridden = [&env](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& e : env)
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!overridden(*e)) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int err = 0;
  {
    const StartLimitsInForce handed_back;
    err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  }
  if (err != 0) raise_os_error(err, argv[0]);
  pid_ = pid;
}

bool Process::reap() {
  if (exitcode_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitcode_ = decode_status(status);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) {
      // Reaped behind our back (a wait for any child elsewhere): the status
      // is lost, so report the child as failed rather than hang.
      exitcode_ = 255;
      return true;
    }
    return false;
  }
}

bool Process::is_alive() { return pid_ > 0 && !reap(); }

bool Process::join(std::optional<double> timeout) {
  if (pid_ <= 0) throw RuntimeError("can only join a started process");
  if (reap()) return true;
  if (!timeout) {
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        exitcode_ = decode_status(status);
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return reap();
    }
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, *timeout)));
  const raii::UniqueFd pidfd(open_pidfd(pid_));
  auto pause = std::chrono::milliseconds(1);
  bool ended = false;
  for (;;) {
    if ((ended = reap())) break;
    const auto now = clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min<clock::duration>(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  return ended;
}

bool Process::send(int signum) {
  if (pid_ <= 0 || reap()) return false;
  return ::kill(pid_, signum) == 0;
}

std::size_t set_up_run_limits() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    const std::lock_guard lock(start_limits().mu);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      start_limits().open_files = lim.rlim_cur;
      lim = raised;
    }
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

const std::string& self_executable() {
  static const std::string path = [] {
    std::error_code ec;
    const auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) raise_os_error(ec.value(), "/proc/self/exe");
    return resolved.string();
  }();
  return path;
}

bool Process::terminate() { return send(SIGTERM); }
bool Process::kill() { return send(SIGKILL); }

}  // namespace korvo::process

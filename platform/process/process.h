// Child processes made by fork(): the body runs on the child's copy of the
// parent's objects, and the child always ends with _exit() so that it never
// returns into the parent's stack or runs the parent's exit hooks.
// Stand-in for the host framework's process handling.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvo::process {

// How Process::spawn() starts a program, beyond its arguments and environment.
struct SpawnOptions {
  // Becomes the program's standard input (the caller's descriptor stays
  // open in the caller); -1 keeps the inherited one.
  int stdin_fd = -1;
  // Blocked when the program starts, for a program that reads them itself
  // (signalfd): one sent while it starts stays pending instead of ending it.
  std::vector<int> blocked_signals{};
};

class Process {
 public:
  // `target` is what run() calls unless a derived class overrides run().
  explicit Process(std::function<void()> target = {}, std::string name = {});
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& name() const { return name_; }

  // Flushes stdio and every log handler, then forks. In the child: the
  // child asks to be killed when this process dies (and ends at once when it
  // already has; the request is tied to the calling thread, so start children
  // from the main thread), the routed signals stay blocked across the fork
  // until the installed signals have gone back to their earlier dispositions and the
  // self-pipe is closed, every parent-only descriptor (below) not kept by this process is closed,
  // run() runs inside catch (...), and the child _exit()s with 0, the code of a SystemExit, or 1
  // after printing the traceback of any other uncaught exception to stderr. RuntimeError when
  // started twice; OSError when fork fails.
  void start();
  // Starts each process as start() does, with one flush before the first
  // fork: a batch of forks in a row writes as few pages as it can, each
  // written page being copied once the child shares it. Returns, for each
  // process, the error that kept it from starting, or null.
  static std::vector<std::exception_ptr> start_all(std::span<Process* const> processes);

  // Starts the program argv[0] (looked up on PATH unless it holds a '/') with
  // these arguments instead of forking run(): posix_spawnp, no shell; the
  // child inherits the environment with the "NAME=value" entries of `env`
  // added, the working directory and standard streams, and none of the
  // parent-only descriptors. The program starts with every signal at its
  // default action and the limits this program was started with (see
  // set_up_run_limits()): this process's own soft limit is lowered for the
  // moment of the spawn, so spawn from the main thread, as start() forks.
  // RuntimeError when started twice; OSError when the program cannot be
  // started.
  void spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const SpawnOptions& options = {});

  // The body of the child; never called in the parent.
  virtual void run();

  // 0 before start().
  pid_t pid() const { return pid_; }
  // Started and not yet found ended (reaps the child when it has ended).
  bool is_alive();
  // Waits until the child ends, at most `timeout` seconds when given.
  // Returns whether it ended. RuntimeError when never started.
  bool join(std::optional<double> timeout = std::nullopt);
  // Empty while the child runs (or before start); its exit status once
  // reaped, or minus the number of the signal that ended it.
  std::optional<int> exitcode() const { return exitcode_; }

  // SIGTERM / SIGKILL, sent only while the child is ours and not yet reaped,
  // so a recycled process id is never hit. Return whether a signal was sent.
  bool terminate();
  bool kill();

  // Keeps a parent-only descriptor (below) open in this process's child, such
  // as the write end of the pipe the child reports on. Before start().
  void keep_fd(int fd) { keep_fds_.push_back(fd); }
  // Makes the child close every descriptor above standard error that it does
  // not keep, not only the parent-only ones: for a long-lived child that
  // must hold no file or pipe of the parent open. Before start().
  void close_other_fds() { close_other_fds_ = true; }
  // Makes the child ignore SIGINT, SIGTERM and SIGHUP from its start (they
  // stay blocked across the fork until they are ignored): a helper that must
  // outlive a signal sent to the whole process group (a terminal's hang-up, a
  // job runner's cancel) leaves ending the run to its parent. The child then
  // has to end on its own when the parent ends. Before start().
  void ignore_ending_signals() { ignore_ending_signals_ = true; }

 private:
  // Forks with `routed` blocked around the fork; the child runs run() and
  // never returns.
  void fork_child(pid_t parent, const sigset_t& routed);
  // Non-blocking reap; true when the child has ended (now or earlier).
  bool reap();
  bool send(int signum);

  std::function<void()> target_;
  std::string name_;
  pid_t pid_ = 0;
  std::optional<int> exitcode_;
  std::vector<int> keep_fds_;
  bool close_other_fds_ = false;
  bool ignore_ending_signals_ = false;
};

// Descriptors that belong to the parent only (the read ends of children's
// pipes, the write ends of pipes handed to other children): every child that
// Process::start() makes closes them, so that one child never keeps another
// child's pipe open and end-of-file stays a reliable sign that the writer is
// gone.
void register_parent_fd(int fd);
void unregister_parent_fd(int fd);

// Called first in a program's main(). Raises the soft limit of open files
// to the hard one (a clean holds one channel per device) and ignores SIGXFSZ
// for the whole run, so that a file-size limit is a write error (EFBIG) like
// a full disk, never the end of the process. What it changed is recorded:
// programs started with Process::spawn() get back the soft limit this one was
// started with and SIGXFSZ's default action. Forked children keep both.
// Returns the soft limit of open files in force.
std::size_t set_up_run_limits();

// The path of this process's own program, read from /proc/self/exe on the
// first call and kept: what a later rebuild puts at the path, or a program
// of the same name earlier on PATH, is never started in its place. OSError
// when it cannot be read.
const std::string& self_executable();

// Registers a hook for run_exit_hooks(). Hooks run last registered first.
void at_exit(std::function<void()> hook);
// Runs and forgets every registered hook: called when a program's main or the
// bring-up worker subprocess ends normally, never in a forked child. A hook's
// error is logged with its traceback and the later hooks still run;
// interruptions pass.
void run_exit_hooks();

// The exit status of a child as text: "exit status 3", "killed by SIGKILL".
std::string describe_exitcode(int exitcode);

// The processes of process group `pgid` that still run, from /proc. A zombie
// is left out: a member whose parent died is reparented to a process that
// may never reap it, and it runs no more.
std::vector<pid_t> live_group_members(pid_t pgid);

}  // namespace korvo::process

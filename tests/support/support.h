// Helpers shared by the unit and end-to-end tests: files, temporary folders,
// local ports, environment variables and the umask, spawning a program with a
// bounded wait, a loopback mail relay that records what it is sent, and a
// `korvo` run seen from outside (its environment, run directory, log and
// processes).

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvo::test_support {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content with `text`, byte for byte.
void write_file(const std::filesystem::path& path, const std::string& text);

// A fresh folder made with mkdtemp and removed with all it holds at
// destruction. A relative prefix is placed in the temporary area ($TMPDIR);
// an absolute one is used as it stands. Throws when the folder cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& prefix = "korvo_test.");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to the file `name` in this folder; returns the file's path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// A loopback port that nothing listens on at the time of the call, so that a
// connection to it is refused at once.
int unused_port();

// Sets an environment variable and puts back what was there before (or
// nothing) at destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's umask and puts the old one back at destruction.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// How many times `what` occurs in `text`, overlapping occurrences included.
std::size_t count(const std::string& text, const std::string& what);

// The entries directly inside `dir`, in no fixed order; none when `dir` does
// not exist.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir);

// The entries at any depth under `dir` whose names start with a dot: what a
// writer's temporary names look like, so what it left behind.
std::vector<std::filesystem::path> hidden_entries(const std::filesystem::path& dir);

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv[0] (a path: no PATH search, no shell) with argv, the test's own
// environment with `env` laid over it, standard input from /dev/null, in `cwd`
// when given. A program still running after `timeout` is killed and the test
// fails; `timed_out` tells the caller so. With `own_process_group` the
// program leads a process group of its own, which a test can signal whole
// (kill(-pid, ...)) as a job runner or a terminal does.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      const std::filesystem::path& cwd = {},
                      std::chrono::milliseconds timeout = std::chrono::minutes(2),
                      bool own_process_group = false);

// A one-session SMTP relay on 127.0.0.1 that records the commands and the
// DATA exactly as they arrive. Every wait is bounded, so a broken client never
// hangs the test. Read the records after join().
class SmtpSink {
 public:
  // With `refuse_data`, DATA is answered with a permanent failure. The
  // client must connect within `accept_wait`.
  explicit SmtpSink(bool refuse_data = false,
                    std::chrono::milliseconds accept_wait = std::chrono::seconds(10));
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void join();

  std::vector<std::string> commands;  // without their CRLF
  std::string data;                   // as on the wire, up to (not including) the final ".\r\n"

 private:
  bool read_line(int fd, std::string& line);
  void serve();

  bool refuse_data_;
  std::chrono::milliseconds accept_wait_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string buffer_;
  std::thread thread_;
};

// The environment of a `korvo` run kept inside `dir`: its temporary area,
// an installation prefix `dir`/prefix (created here), and a mail relay port
// that refuses connections, so that a run never mails anyone.
std::map<std::string, std::string> korvo_env(const std::filesystem::path& dir);

// A `korvo` run and the run directory it made.
struct KorvoRun {
  int exit_code = -1;
  std::string out;            // standard output, then standard error
  std::string log;            // the run directory's Purgo.log
  std::filesystem::path run;  // the run directory; empty when there was not one
};

// Runs `argv` as run_program() does, `runs` removed first, then finds the
// run directory the run made in `runs` and reads its log. Any count of run
// directories other than one fails the test.
KorvoRun run_korvo(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                   const std::filesystem::path& runs, bool own_process_group = false);

// The Purgo.log of a run directory in `runs`; "" while there is none. For
// watching a run that is still going.
std::string run_log(const std::filesystem::path& runs);

// The live processes whose environment holds `marker` ("NAME=value"): every
// process of a run started with it inherits it, so these are what is left of
// the run. A zombie's environment reads empty, so it does not count.
std::vector<pid_t> processes_of_run(const std::string& marker);
// The parent of `pid` from /proc, 0 when it is gone.
pid_t parent_of(pid_t pid);
// The process of the run marked `marker` that this test process started
// itself (the run's `korvo`); 0 when there is none.
pid_t started_here(const std::string& marker);
// The second user that tests act as: "nobody" (uid and gid 65534), whom
// only root can become. Tests that need it skip when not run as root; none
// adds a user to the machine.
inline constexpr uid_t OTHER_UID = 65534;
inline constexpr gid_t OTHER_GID = 65534;
bool can_act_as_other_user();

// `body` run as the other user in a forked child, whose exit code is what
// `body` returns (99 when the child cannot become that user, 98 when `body`
// throws). The child is killed and reaped at destruction if still running.
class AsOtherUser {
 public:
  explicit AsOtherUser(const std::function<int()>& body);
  ~AsOtherUser();
  AsOtherUser(const AsOtherUser&) = delete;
  AsOtherUser& operator=(const AsOtherUser&) = delete;

  // Ends the child (SIGTERM) when `stop`, then waits at most `limit` for it;
  // its exit code, or -1 when it was killed by a signal other than SIGTERM
  // or did not end in time (then it is killed and reaped).
  int join(bool stop = false, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
};

// Polls `done` every 50 ms for at most `limit`; returns its last answer.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace korvo::test_support

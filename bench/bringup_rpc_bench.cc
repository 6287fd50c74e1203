// The bring-up manager's remote-call cost: N set_interactive round trips to a
// worker subprocess, against a bare socketpair ping-pong of the same request
// and reply frames between two processes (no encoding, no dispatch). Prints
// both wall times and their ratio; one run each.
//
//   bringup_rpc_bench [N]     (N defaults to 10000)
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bringup/manager/manager.h"
#include "platform/process/channel.h"
#include "platform/utils/argv.h"

namespace {

using korvo::Value;
using clock_type = std::chrono::steady_clock;

// Does next to no work per call and returns an empty value, so the measured time is that of the
// call path rather than of the orchestrator.
class Echo : public korvo::bringup::manager::Orchestrator {
 public:
  Value call(const std::string& method, const Value& args) override {
    if (method == "set_interactive") interactive_ = args.at(0);
    return {};
  }

 private:
  Value interactive_;
};

// Puts an 8-byte big-endian length before the payload, filling it from the last byte back: a
// payload of 300 bytes gets six zero bytes, then 1 and 44.
std::string frame_of(const Value& v) {
  const std::string payload = korvo::process::encode(v);
  std::string frame(8, '\0');
  std::uint64_t size = payload.size();
  for (int i = 7; i >= 0; --i, size >>= 8) frame[i] = static_cast<char>(size & 0xff);
  return frame + payload;
}

// A stream socket may deliver a frame in pieces, so this loops until n bytes are in. End of stream
// and any error, an interrupted call included, both return false.
bool read_exact(int fd, std::string& buf, std::size_t n) {
  buf.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, buf.data() + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// One call only: a partial send counts as failure and is not resumed. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would end the process.
bool send_exact(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Both sides know the frame sizes beforehand, so the length prefix is carried but never parsed.
double bare_ping_pong(int rounds) {
  // The manager's own frames: [id, method, args] and [id, ok, value].
  const std::string request = frame_of(Value::list({1, "set_interactive", Value::list({true})}));
  const std::string reply = frame_of(Value::list({1, true, Value()}));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string buf;
    // Ends when the parent closes its socket and the read returns 0. That needs the child's own
    // copy of fds[0] closed first, or the stream would never end and the parent's waitpid would
    // hang.
    while (read_exact(fds[1], buf, request.size()) && send_exact(fds[1], reply)) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string buf;
  const auto start = clock_type::now();
  for (int i = 0; i < rounds; ++i) {
    if (!send_exact(fds[0], request) || !read_exact(fds[0], buf, reply.size())) std::exit(3);
  }
  // Taken before the close and the wait; with the clock started after the fork, neither the
  // child's start nor its end is counted.
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return seconds;
}

double manager_round_trips(int rounds) {
  // Registered before the manager is built, which is given the orchestrator by this name only.
  korvo::bringup::manager::register_orchestrator(
      "bench.rpc.Echo", {[](const Value&) { return std::make_unique<Echo>(); }, {}});
  korvo::bringup::manager::BringUp manager({.orchestrator = "bench.rpc.Echo"});
  // Started once the manager is constructed, and stopped before close(), so the figure leaves out
  // both.
  const auto start = clock_type::now();
  for (int i = 0; i < rounds; ++i) manager.set_interactive(true);
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  manager.close();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the program name is passed on, so that N does not reach code that reads this argument
  // vector.
  korvo::utils::argv::sys_argv() = {argv[0]};
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Measured first, so that its child is forked from a process that holds no manager yet.
  const double bare = bare_ping_pong(rounds);
  const double rpc = manager_round_trips(rounds);
  std::printf("round trips: %d\nbare socketpair: %.4f s (%.2f us each)\n", rounds, bare,
              bare / rounds * 1e6);
  std::printf("set_interactive: %.4f s (%.2f us each)\nratio: %.2f\n", rpc, rpc / rounds * 1e6,
              rpc / bare);
  return 0;
}

// The report server: a process of its own that keeps the run's report tree
// (test suite, plug-in sections, sections) and answers the report clients of
// the run's processes over a private local socket.
// Stand-in for the host framework's report server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/raii/raii.h"
namespace korvo::process {
class Process;
}

namespace korvo::reporter {

struct ReportServerArgs {
  // Run-time directory: the private socket folder is made in it, and the
  // generated report ("results.json") is written to it.
  std::string runtimedir{};
};

class ReportServer {
 public:
  explicit ReportServer(ReportServerArgs args);
  // Stops a server that is still running (only in the process that started it).
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  // Creates the private folder (0700) and the listening socket (0600), then
  // forks the server process. The folder is made through the run-time
  // directory's descriptor (held when it is the run directory), or, when its
  // path is too long for a socket, in the temporary folder, which must pass
  // the folder rule. Raises OSError when the socket cannot be made (an
  // UnsafeFolderError for a refused temporary folder), RuntimeError when the
  // server is already running.
  void start_server();
  // Asks the server to end, waits for it (bounded; killed after that), reaps it
  // and removes the socket and its folder. Does nothing when not running or
  // when called in a process forked from the one that started the server.
  void stop_server();

  // Path of the socket the server listens on; empty before start_server.
  const std::string& _socketpath() const { return socketpath_; }
  const std::string& runtimedir() const { return runtimedir_; }
  // Process id of the server; -1 when not running.
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  std::string runtimedir_;
  std::string sockdir_;  // the private folder's name in the folder it was made in
  raii::UniqueFd sockdir_fd_;
  raii::UniqueFd sockparent_fd_;
  std::string socketpath_;
  pid_t pid_ = -1;
  pid_t owner_ = -1;
  raii::UniqueFd control_fd_;
  std::unique_ptr<process::Process> process_;
};

}  // namespace korvo::reporter

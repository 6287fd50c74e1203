// The log viewer's HTTP server. One thread takes every connection and reads
// each request's line and headers itself, under a short deadline and a bound
// on their size; a request that is not a GET, or that announces a body, is
// refused there, its body never read. Only a request whose head is whole
// reaches the few workers that answer, so that a client that sends slowly,
// or not at all, never holds one of them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/raii/raii.h"

namespace korvo::logs {

// The reason phrase of an HTTP status the viewer answers with.
const char* status_reason(int status);

class GatedServer : public httplib::Server {
 public:
  // How long a new connection may take to send a request's line and
  // headers, and how many bytes they may hold.
  static constexpr int kHeadSeconds = 3;
  static constexpr std::size_t kHeadLimit = 16 * 1024;
  // The most connections held at once: past it, the one that has waited
  // longest for its request is closed to take a new one.
  static constexpr std::size_t kMaxConnections = 1024;
  static constexpr int kWorkers = 4;

  GatedServer();
  ~GatedServer() override;

  // The page (status and body) of a refused request, and the headers that
  // go with it.
  using RefusalPage = std::function<void(int status, httplib::Response&)>;
  void set_refusal(httplib::Headers headers, RefusalPage page);

  // Serves the socket bound by bind_to_port() or bind_to_any_port() until
  // stop(); false when nothing was bound.
  bool serve();
  // Ends serve(), from any thread, also before it started.
  void stop();

 private:
  struct Connection;
  class Gate;

  bool stopped();
  void work();
  // Answers the request whose head `c` holds; true when the connection
  // stays open for the next one.
  bool answer(Connection& c, bool last);
  void refuse(Connection& c, int status) const;
  void wake() const;

  httplib::Headers refusal_headers_;
  RefusalPage refusal_page_;

  raii::UniqueFd wake_read_;
  raii::UniqueFd wake_write_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  bool stopping_ = false;
  // Heads read whole, waiting for a worker.
  std::deque<std::unique_ptr<Connection>> ready_;
  // Answered and kept open, back to the gate for their next request.
  std::vector<std::unique_ptr<Connection>> returned_;
  // Connections held anywhere: at the gate, waiting, being answered.
  std::atomic<std::size_t> open_{0};
};

}  // namespace korvo::logs

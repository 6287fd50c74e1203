// Network peers that misbehave, on 127.0.0.1, for tests of the transfers'
// bounds: each accepts connections on a thread of its own and treats every
// one the same way until the test stops it (destruction); every wait is
// bounded by `lifetime`, so a broken test never leaves one running.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace korvo::test_support {

class HostilePeer {
 public:
  enum class Kind {
    // Accepts, reads what comes, never answers (an HTTP service or a mail
    // relay that hangs).
    hang,
    // After the request's headers (an HTTP service), or after the message
    // (a mail relay, which answers promptly until then), sends one byte a
    // second.
    drip,
    // After the request's headers, answers 500 with a body of `huge_bytes`
    // bytes, as fast as the client reads it.
    huge_reply,
  };

  explicit HostilePeer(Kind kind, std::size_t huge_bytes = 50u << 20,
                       std::chrono::seconds lifetime = std::chrono::minutes(5));
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const { return port_; }
  std::string http_url(const std::string& path = "/upload") const;
  std::string smtp_url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void serve_one(int fd);
  // Sleeps up to `d`; false when the peer is stopping.
  bool pause(std::chrono::milliseconds d) const;

  Kind kind_;
  std::size_t huge_bytes_;
  std::chrono::steady_clock::time_point until_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace korvo::test_support

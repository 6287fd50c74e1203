/*
 * Accepts loopback connections on a background thread and mistreats each one as its Kind says.
 * serve() takes connections one at a time and hands each to serve_one(), so a second client waits
 * in the backlog until the first is done. The loops work in short steps and check stopping_, which
 * the destructor sets before it joins the thread.
 */
#include "tests/support/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace korvo::test_support {

namespace {

// Waits up to `ms` for `fd` to be readable.
bool readable(int fd, int ms) {
  // A hangup or an error counts as readable too; the recv that follows then returns 0 or less and
  // tells the caller.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole test program. A send may take only part of the data, hence the loop.
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

HostilePeer::HostilePeer(Kind kind, std::size_t huge_bytes, std::chrono::seconds lifetime)
    : kind_(kind), huge_bytes_(huge_bytes), until_(std::chrono::steady_clock::now() + lifetime) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);  // no destructor runs for a throwing constructor
    throw std::runtime_error("hostile peer cannot listen");
  }
  // The address was bound with port 0, so the kernel chose the port; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HostilePeer::~HostilePeer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string HostilePeer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Sleeps in slices of 20 ms so that a stop is seen soon, and also returns false when it finds the
// lifetime over. Waits round up to whole slices: pause(10 ms) takes about 20 ms.
bool HostilePeer::pause(std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_ || std::chrono::steady_clock::now() >= until_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stopping_;
}

void HostilePeer::serve() {
  while (!stopping_ && std::chrono::steady_clock::now() < until_) {
    if (!readable(listen_fd_, 50)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve_one(fd);
    ::close(fd);
  }
}

void HostilePeer::serve_one(int fd) {
  // What the client sends is read and dropped all along, so that its upload
  // never stalls on a full socket; the request's headers end at the first
  // empty line.
  std::string head;
  bool headers_done = false;
  auto drain = [&] {
    char chunk[65536];
    while (readable(fd, 0)) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      if (!headers_done) {
        // The whole head is searched, since the empty line may be split between two reads. Once it
        // is found nothing more is kept, however long the upload.
        head.append(chunk, static_cast<std::size_t>(n));
        if (head.find("\r\n\r\n") != std::string::npos) headers_done = true;
      }
    }
    return true;
  };
  auto wait_for_headers = [&] {
    while (!headers_done) {
      if (!drain() || !pause(std::chrono::milliseconds(20))) return false;
    }
    return true;
  };

  switch (kind_) {
    case Kind::hang:
      while (drain() && pause(std::chrono::milliseconds(50))) {
      }
      return;
    case Kind::drip: {
      // An HTTP client speaks first. A mail client waits for the greeting:
      // the relay then answers promptly until the message is sent, and drips
      // its answer to that.
      const bool http = readable(fd, 500);
      std::string start;
      if (http) {
        if (!wait_for_headers()) return;
        // These 43 bytes also go out one a second, so the body starts after some 43 seconds, and
        // its 100000 bytes would take over a day.
        start = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      } else {
        const std::string greeting = "220 slow relay ready\r\n";
        if (!send_all(fd, greeting.data(), greeting.size())) return;
        std::string in;
        for (bool data = false;;) {
          if (!pause(std::chrono::milliseconds(10))) return;
          char chunk[65536];
          if (!readable(fd, 0)) continue;
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) return;
          in.append(chunk, static_cast<std::size_t>(n));
          if (data) {
            if (in.find("\r\n.\r\n") != std::string::npos) break;
            continue;
          }
          for (std::size_t eol; (eol = in.find("\r\n")) != std::string::npos;) {
            const std::string line = in.substr(0, eol);
            in.erase(0, eol + 2);
            const std::string reply = line == "DATA" ? "354 go ahead\r\n" : "250 ok\r\n";
            if (!send_all(fd, reply.data(), reply.size())) return;
            // What follows the DATA line stays in `in`, as it may already be the start of the
            // message.
            if (line == "DATA") {
              data = true;
              break;
            }
          }
        }
        // There is no line end here: the x's that follow stretch this one reply line on and on, so
        // the client never has a complete answer.
        start = "250 queued";
      }
      for (std::size_t i = 0;; ++i) {
        const char c = i < start.size() ? start[i] : 'x';
        if (!send_all(fd, &c, 1) || !drain() || !pause(std::chrono::seconds(1))) return;
      }
    }
    case Kind::huge_reply: {
      if (!wait_for_headers()) return;
      const std::string head_out =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(huge_bytes_) +
          "\r\nContent-Type: text/html\r\n\r\n";
      if (!send_all(fd, head_out.data(), head_out.size())) return;
      const std::vector<char> block(65536, 'E');
      for (std::size_t sent = 0; sent < huge_bytes_ && !stopping_;) {
        const std::size_t n = std::min(block.size(), huge_bytes_ - sent);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) != 1) {
          if (std::chrono::steady_clock::now() >= until_) return;
          continue;
        }
        // Writable means only that there is some room, and a blocking send of a whole block could
        // stall past a stop. Only the bytes taken are counted, so a body of 70000 bytes ends at
        // exactly that, as Content-Length announced.
        const ssize_t k = ::send(fd, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (k <= 0) return;
        sent += static_cast<std::size_t>(k);
        drain();
      }
      return;
    }
  }
}

}  // namespace korvo::test_support

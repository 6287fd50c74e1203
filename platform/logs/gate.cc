#include "platform/logs/gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace korvo::logs {

namespace {

using Clock = std::chrono::steady_clock;

// How long an answer may wait for its client to take the next bytes.
constexpr int kWriteTimeoutMs = 5000;

// Where a request's line and headers end in `text`: just after the empty
// line that closes them; 0 while they are not whole. The first `searched`
// bytes were looked at before.
std::size_t head_end(const std::string& text, std::size_t searched) {
  for (std::size_t i = text.find('\n', searched > 2 ? searched - 2 : 0); i != std::string::npos;
       i = text.find('\n', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The status a request is refused with, judged by its head alone; 0 for a
// GET that announces no body.
int refusal(std::string_view head) {
  const std::size_t line_end = head.find('\n');
  const std::string_view line = head.substr(0, line_end);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return 400;
  if (line.substr(0, space) != "GET") return 405;
  for (std::size_t at = line_end + 1; at < head.size();) {
    const std::size_t end = std::min(head.find('\n', at), head.size());
    const std::string_view field = head.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(field.substr(0, colon));
    if (same_name(name, "Transfer-Encoding") ||
        (same_name(name, "Content-Length") && trim(field.substr(colon + 1)) != "0"))
      return 413;
  }
  return 0;
}

bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, kWriteTimeoutMs)) < 0 && errno == EINTR) {
  }
  return n > 0 && (p.revents & POLLOUT) != 0;
}

void address_of(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((local ? ::getsockname(fd, raw, &size) : ::getpeername(fd, raw, &size)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// A request on its way to an answer: its head, as the gate read it, then the
// socket for the answer. Nothing more is ever read from the client: the gate
// let through only requests without a body.
class HeadStream final : public httplib::Stream {
 public:
  HeadStream(int fd, std::string_view head) : fd_(fd), head_(head) {}

  bool is_readable() const override { return at_ < head_.size(); }
  bool is_writable() const override { return wait_writable(fd_); }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, head_.size() - at_);
    std::memcpy(ptr, head_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(fd_)) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  int socket() const override { return fd_; }

 private:
  int fd_;
  std::string_view head_;
  std::size_t at_ = 0;
};

// As many connections as the viewer's descriptors allow, up to
// kMaxConnections; the soft limit is raised toward the hard one as far as
// that takes.
std::size_t connection_cap() {
  constexpr rlim_t kSpare = 64;  // the viewer's own files and those its answers open
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 16;
  const rlim_t wanted = GatedServer::kMaxConnections + kSpare;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
    return GatedServer::kMaxConnections;
  return limit.rlim_cur > kSpare + 16 ? static_cast<std::size_t>(limit.rlim_cur - kSpare) : 16;
}

}  // namespace

const char* status_reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return status < 500 ? "Client Error" : "Server Error";
  }
}

struct GatedServer::Connection {
  Connection(int socket, std::atomic<std::size_t>& open) : fd(socket), open_(open) { ++open_; }
  ~Connection() { --open_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  raii::UniqueFd fd;
  // What the client sent and was not answered yet.
  std::string buffer;
  // How much of `buffer` was searched for the head's end, and the head's
  // length once it is whole.
  std::size_t searched = 0;
  std::size_t head = 0;
  // When the gate closes it if its head is not whole by then.
  Clock::time_point deadline;
  std::size_t answered = 0;

 private:
  std::atomic<std::size_t>& open_;
};

// The one thread that takes connections and reads heads: it never blocks on
// a client, and holds no more than a head's bytes for each.
class GatedServer::Gate {
 public:
  Gate(GatedServer& server, int listener)
      : server_(server), listener_(listener), cap_(connection_cap()) {}

  void run() {
    std::vector<pollfd> fds;
    while (!server_.stopped()) {
      take_returned();
      expire();
      const bool accepting =
          Clock::now() >= accept_paused_until_ && (server_.open_ < cap_ || !waiting_.empty());
      fds.assign({{server_.wake_read_.get(), POLLIN, 0}, {accepting ? listener_ : -1, POLLIN, 0}});
      for (const auto& c : waiting_) fds.push_back({c->fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout_ms()) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        char drained[64];
        while (::read(server_.wake_read_.get(), drained, sizeof drained) > 0) {
        }
      }
      // Only the connections polled: those accepted below are read next round.
      std::vector<std::unique_ptr<Connection>> still;
      for (std::size_t i = 0; i < waiting_.size(); ++i)
        if (fds[i + 2].revents == 0 || receive(waiting_[i]))
          still.push_back(std::move(waiting_[i]));
      waiting_ = std::move(still);
      if (fds[1].revents != 0) accept_new();
    }
  }

 private:
  // The connections the workers kept open, back for their next request.
  void take_returned() {
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard lock(server_.mutex_);
      back.swap(server_.returned_);
    }
    for (auto& c : back) {
      c->deadline = Clock::now() + std::chrono::seconds(server_.keep_alive_timeout_sec_);
      if (examine(c)) waiting_.push_back(std::move(c));
    }
  }

  void expire() {
    const Clock::time_point now = Clock::now();
    std::erase_if(waiting_, [now](const auto& c) { return c->deadline <= now; });
  }

  // Closes the connection that has waited longest for its request; false
  // when none waits.
  bool evict_oldest() {
    if (waiting_.empty()) return false;
    waiting_.erase(std::min_element(waiting_.begin(), waiting_.end(),
                                    [](auto& a, auto& b) { return a->deadline < b->deadline; }));
    return true;
  }

  void accept_new() {
    for (;;) {
      if (server_.open_ >= cap_ && !evict_oldest()) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && evict_oldest()) continue;
        // Out of descriptors with none to give back: try again a little later.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      auto c = std::make_unique<Connection>(fd, server_.open_);
      c->deadline = Clock::now() + std::chrono::seconds(kHeadSeconds);
      waiting_.push_back(std::move(c));
    }
  }

  // Reads what the client sent; false when the connection left the gate:
  // closed, refused, or handed to a worker.
  bool receive(std::unique_ptr<Connection>& c) {
    char bytes[4096];
    const std::size_t room = kHeadLimit + 1 - c->buffer.size();
    const ssize_t n = ::recv(c->fd.get(), bytes, std::min(sizeof bytes, room), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    c->buffer.append(bytes, static_cast<std::size_t>(n));
    return examine(c);
  }

  // A whole head goes to a worker, or is refused; true while it is not
  // whole and may still become so.
  bool examine(std::unique_ptr<Connection>& c) {
    c->head = head_end(c->buffer, c->searched);
    c->searched = c->buffer.size();
    if (c->head == 0 && c->buffer.size() <= kHeadLimit) return true;
    const int status = c->head == 0 ? 431 : refusal(std::string_view(c->buffer).substr(0, c->head));
    if (status != 0) {
      server_.refuse(*c, status);
      return false;
    }
    {
      std::lock_guard lock(server_.mutex_);
      server_.ready_.push_back(std::move(c));
    }
    server_.work_ready_.notify_one();
    return false;
  }

  int timeout_ms() const {
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    for (const auto& c : waiting_) next = std::min(next, c->deadline);
    if (accept_paused_until_ > Clock::now()) next = std::min(next, accept_paused_until_);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
  }

  GatedServer& server_;
  const int listener_;
  const std::size_t cap_;
  Clock::time_point accept_paused_until_;
  // Connections whose next head is not whole yet, oldest first.
  std::vector<std::unique_ptr<Connection>> waiting_;
};

GatedServer::GatedServer() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

GatedServer::~GatedServer() = default;

void GatedServer::set_refusal(httplib::Headers headers, RefusalPage page) {
  refusal_headers_ = std::move(headers);
  refusal_page_ = std::move(page);
}

bool GatedServer::serve() {
  const int listener = svr_sock_;
  if (listener == INVALID_SOCKET || !wake_read_) return false;
  // Connections may come in a burst: a long queue for them, taken without
  // ever blocking the gate.
  ::listen(listener, SOMAXCONN);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this] { work(); });
  Gate(*this, listener).run();
  stop();
  for (auto& worker : workers) worker.join();
  returned_.clear();
  ::close(svr_sock_.exchange(INVALID_SOCKET));
  return true;
}

void GatedServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  wake();
}

bool GatedServer::stopped() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void GatedServer::wake() const {
  [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), "x", 1);
}

// Answers the waiting requests one after the other; once the server stops,
// those still waiting are answered as the last on their connection.
void GatedServer::work() {
  for (;;) {
    std::unique_ptr<Connection> c;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (ready_.empty()) return;
      c = std::move(ready_.front());
      ready_.pop_front();
      last = stopping_ || c->answered + 1 >= keep_alive_max_count_;
    }
    if (!answer(*c, last)) continue;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) continue;
      returned_.push_back(std::move(c));
    }
    wake();
  }
}

bool GatedServer::answer(Connection& c, bool last) {
  HeadStream stream(c.fd.get(), std::string_view(c.buffer).substr(0, c.head));
  bool closed = false;
  const bool written = process_request(stream, last, closed, nullptr);
  c.buffer.erase(0, c.head);
  c.head = 0;
  c.searched = 0;
  ++c.answered;
  return written && !closed && !last;
}

void GatedServer::refuse(Connection& c, int status) const {
  httplib::Response res;
  res.status = status;
  if (refusal_page_) refusal_page_(status, res);
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
  if (status == 405) text += "Allow: GET\r\n";
  for (const auto& [name, value] : refusal_headers_) text += name + ": " + value + "\r\n";
  for (const auto& [name, value] : res.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += res.body;
  // One try, without waiting: a client that does not read gets no more. The
  // rest of what it sends, a body included, is never read.
  [[maybe_unused]] const ssize_t n =
      ::send(c.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.fd.get(), SHUT_WR);
}

}  // namespace korvo::logs

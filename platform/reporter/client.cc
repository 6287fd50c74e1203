#include "platform/reporter/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/reporter/wire.h"
#include "platform/secrets/secrets.h"

namespace korvo::reporter {
namespace {

using Json = wire::Json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void raise_remote(const std::string& type, const std::string& msg) {
  if (type == "KeyError") throw KeyError(msg);
  if (type == "ValueError") throw ValueError(msg);
  if (type == "TypeError") throw TypeError(msg);
  for (const char* os : {"OSError", "FileNotFoundError", "FileExistsError", "PermissionError",
                         "IsADirectoryError", "NotADirectoryError", "TimeoutError"})
    if (type == os) throw OSError(msg, type);
  if (type == "RuntimeError") throw RuntimeError(msg);
  throw ReportError(type.empty() ? msg : type + ": " + msg);
}

// Milliseconds left until the deadline, at least 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

Value kwargs_dict(const Value& kwargs) {
  if (kwargs.is_none()) return Value::dict();
  if (!kwargs.is_dict())
    throw TypeError("Report keyword arguments must be a mapping, not '" + kwargs.type_name() + "'");
  return kwargs;
}

}  // namespace

ReportClient::ReportClient(ReportClientArgs args)
    : socketpath_(std::move(args.socketpath)), timeout_(args.timeout) {}

ReportClient::~ReportClient() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportClient::connect() {
  if (fd_ >= 0 && owner_ == ::getpid() && !closed_) return;
  if (fd_ >= 0) ::close(fd_);  // only our copy: the other process keeps its connection
  fd_ = -1;
  pending_.clear();
  sockaddr_un addr{};
  if (socketpath_.size() >= sizeof addr.sun_path) raise_os_error(ENAMETOOLONG, socketpath_);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) raise_os_error(errno, socketpath_);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketpath_.c_str(), socketpath_.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    raise_os_error(err, socketpath_);
  }
  fd_ = fd;
  owner_ = ::getpid();
  closed_ = false;
}

void ReportClient::close() {
  drop_connection();
  closed_ = true;
}

void ReportClient::drop_connection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

void ReportClient::ensure_connection() {
  if (closed_) throw ReportError("The report client is closed");
  if (fd_ < 0) throw ReportError("The report client is not connected");
  if (owner_ == ::getpid()) return;
  if (!forked_)
    throw ReportError("The report client is used in a forked process but was not enabled for it");
  // A forked child never talks over its parent's socket: answers would be
  // interleaved between the two processes.
  connect();
}

Value ReportClient::request(const std::string& op, const Value& args, std::int64_t handle,
                            const char* handle_key, const Value* id_list) {
  ensure_connection();
  Json req = Json::object();
  req["op"] = op;
  if (handle_key) req[handle_key] = handle;
  if (id_list) req["id_list"] = wire::to_json(*id_list);
  // The report is read by people (report file, mails): secrets stay out of it.
  req["args"] = wire::to_json(secrets::mask_secrets(args));
  std::string line = req.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeout_ > 0 ? timeout_ : 0.0));
  auto fail = [&](const std::string& why) {
    drop_connection();
    throw ReportError("Report server " + why + " (request '" + op + "')");
  };
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, remaining_ms(deadline));
      if (r == 0) fail("did not take the request in time");
      if (r < 0 && errno != EINTR) fail(std::string("unreachable: ") + std::strerror(errno));
      continue;
    }
    fail(std::string("connection lost: ") + std::strerror(errno));
  }
  std::size_t eol;
  while ((eol = pending_.find('\n')) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) fail("did not answer in time");
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(std::string("unreachable: ") + std::strerror(errno));
    }
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      pending_.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      fail("closed the connection");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(std::string("connection lost: ") + std::strerror(errno));
    }
  }
  std::string answer = pending_.substr(0, eol);
  pending_.erase(0, eol + 1);
  Json resp;
  try {
    resp = Json::parse(answer);
  } catch (const Json::exception&) {
    fail("sent a malformed answer");
  }
  if (!resp.is_object()) fail("sent a malformed answer");
  if (!resp.value("ok", false))
    raise_remote(resp.value("type", ""), resp.value("error", "report request failed"));
  return resp.contains("value") ? wire::from_json(resp["value"]) : Value();
}

std::int64_t ReportClient::innermost() const {
  if (stack_.empty()) throw RuntimeError("No report section is open");
  return stack_.back().handle;
}

void ReportClient::open(const std::string& kind, const char* what, const Value& kwargs) {
  Value args = kwargs_dict(kwargs);
  Value out;
  if (kind == "testsuite") {
    out = request("start_testsuite", args);
  } else {
    if (stack_.empty())
      throw RuntimeError(std::string("No open section to start the ") + what + " under");
    out = request("start", args, innermost(), "parent");
  }
  stack_.push_back({out.at("handle").as_int(), kind});
}

void ReportClient::close_kind(const std::string& kind, const Value& kwargs) {
  Value args = kwargs_dict(kwargs);
  auto it = stack_.end();
  while (it != stack_.begin()) {
    --it;
    if (it->kind == kind) {
      request("stop", args, it->handle, "handle");
      // Sections opened above it were closed by the server together with it.
      stack_.erase(it, stack_.end());
      return;
    }
  }
  throw RuntimeError("No open " + kind + " to stop");
}

void ReportClient::start_testsuite(const Value& kwargs) { open("testsuite", "test suite", kwargs); }
void ReportClient::stop_testsuite(const Value& kwargs) { close_kind("testsuite", kwargs); }
void ReportClient::start_plugin(const Value& kwargs) { open("plugin", "plug-in section", kwargs); }
void ReportClient::stop_plugin(const Value& kwargs) { close_kind("plugin", kwargs); }
void ReportClient::start_section(const Value& kwargs) { open("section", "section", kwargs); }
void ReportClient::stop_section(const Value& kwargs) { close_kind("section", kwargs); }

void ReportClient::add_detail(const Value& detail) {
  request("add_detail", Value::dict({{"detail", detail}}), innermost(), "handle");
}

void ReportClient::add_extra(const Value& kwargs) {
  request("add_extra", kwargs_dict(kwargs), innermost(), "handle");
}

Value ReportClient::get_section() {
  return request("get_section", Value::dict(), innermost(), "handle");
}

Value ReportClient::get_section(const Value& id_list) {
  return request("get_section", Value::dict(), 0, nullptr, &id_list);
}

Value ReportClient::get_report() { return request("get_report", Value::dict()); }

std::string ReportClient::generate_report() {
  return request("generate_report", Value::dict()).as_str();
}

}  // namespace korvo::reporter

#include "platform/reporter/client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/fileio/fileio.h"
#include "platform/reporter/wire.h"
#include "platform/results/result.h"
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

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
}

// A pipelining client still reads its answers now and then, so that neither
// side piles up an unbounded backlog of them.
constexpr std::size_t kMaxInFlight = 128;

// The clients of this process, settled before each fork().
std::vector<ReportClient*>& live_clients() {
  static std::vector<ReportClient*> clients;
  return clients;
}

Value kwargs_dict(const Value& kwargs) {
  if (kwargs.is_none()) return Value::dict();
  if (!kwargs.is_dict())
    throw TypeError("Report keyword arguments must be a mapping, not '" + kwargs.type_name() + "'");
  return kwargs;
}

// The record's fields as people may read them: secrets masked, in the
// reason and data of the results it carries too (a failure's traceback).
Value shown_fields(const Value& args) {
  Value shown = secrets::mask_secrets(args);
  if (!shown.is_dict()) return shown;
  for (auto& [key, field] : shown.as_dict()) {
    if (!results::Result::is_result(field)) continue;
    const results::Result r = results::Result::from_value(field);
    std::optional<std::string> reason = r.reason();
    if (reason) reason = secrets::mask_command_text(*reason);
    field = r.clone(std::move(reason), secrets::mask_secrets(r.data())).to_value();
  }
  return shown;
}

}  // namespace

ReportClient::ReportClient(ReportClientArgs args)
    : socketpath_(std::move(args.socketpath)), timeout_(args.timeout) {
  static const bool hooked [[maybe_unused]] =
      (::pthread_atfork(&ReportClient::before_fork, nullptr, nullptr), true);
  live_clients().push_back(this);
}

ReportClient::~ReportClient() { std::erase(live_clients(), this); }

void ReportClient::before_fork() {
  const pid_t self = ::getpid();
  for (ReportClient* c : live_clients()) {
    // A child may use only a fork-enabled client; the others' answers can wait.
    if (!c->forked_ || c->in_flight_.empty() || !c->fd_ || c->owner_ != self) continue;
    // A fork cannot fail for the client's sake: what goes wrong here is raised
    // by the parent's next flush, as a record's error would be.
    try {
      c->drain(0);
    } catch (const korvo::Exception& e) {
      if (!c->deferred_) c->deferred_ = RemoteError{"", e.message()};
    } catch (...) {
      if (!c->deferred_) c->deferred_ = RemoteError{"", "Report server unreachable before fork"};
    }
  }
}

void ReportClient::connect() {
  if (fd_ && owner_ == ::getpid() && !closed_) return;
  // Only our copy: another process keeps its connection, and the answers and
  // errors still due on it are that process's.
  drop_connection();
  sockaddr_un addr{};
  if (socketpath_.size() >= sizeof addr.sun_path) raise_os_error(ENAMETOOLONG, socketpath_);
  const std::string& target = socket_address();
  raii::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) raise_os_error(errno, socketpath_);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) raise_os_error(errno, socketpath_);
  // Records go only to a server of our own user: the kernel took the
  // listening end's credentials when it was made, whoever planted the name.
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    raise_os_error(errno, socketpath_);
  if (cred.uid != ::geteuid())
    throw PermissionError("The report socket '" + socketpath_ + "' belongs to another user (uid " +
                          std::to_string(cred.uid) + "): nothing is sent to it");
  fd_ = std::move(fd);
  owner_ = ::getpid();
  closed_ = false;
}

const std::string& ReportClient::socket_address() {
  struct stat st {};
  if (socket_folder_ && ::fstat(socket_folder_.fd(), &st) == 0 && st.st_dev == socket_folder_dev_ &&
      st.st_ino == socket_folder_ino_)
    return folder_address_;
  socket_folder_ = fileio::Folder();
  folder_address_.clear();
  // A socket in the run directory is reached through the descriptor the run
  // holds, never the path again: whoever renamed a folder on the way and put
  // a socket of their own under the name is not the one reached. The folder
  // is kept open: a worker forked later connects through the same descriptor
  // without a walk of its own, whose allocations would copy pages it shares
  // with this process.
  const auto slash = socketpath_.rfind('/');
  if (slash == std::string::npos || slash == 0) return socketpath_;
  try {
    fileio::Folder folder = fileio::reach_folder(socketpath_.substr(0, slash));
    std::string address = "/proc/self/fd/" + std::to_string(folder.fd()) + socketpath_.substr(slash);
    if (address.size() >= sizeof(sockaddr_un::sun_path) || ::fstat(folder.fd(), &st) != 0)
      return socketpath_;
    socket_folder_ = std::move(folder);
    socket_folder_dev_ = st.st_dev;
    socket_folder_ino_ = st.st_ino;
    folder_address_ = std::move(address);
    return folder_address_;
  } catch (const OSError&) {
    // Reached by its path; the check of the server's user still holds.
    return socketpath_;
  }
}

void ReportClient::close() {
  drop_connection();
  closed_ = true;
}

void ReportClient::drop_connection() {
  fd_.reset();
  pending_.clear();
  in_flight_.clear();
  deferred_.reset();
}

void ReportClient::ensure_connection() {
  if (closed_) throw ReportError("The report client is closed");
  if (!fd_) throw ReportError("The report client is not connected");
  if (owner_ == ::getpid()) return;
  if (!forked_)
    throw ReportError("The report client is used in a forked process but was not enabled for it");
  // A forked child never talks over its parent's socket: answers would be
  // interleaved between the two processes.
  connect();
}

void ReportClient::send_request(const std::string& op, const Value& args, const Target* target,
                                const Value* id_list, std::int64_t opens) {
  ensure_connection();
  if (in_flight_.size() >= kMaxInFlight) drain(kMaxInFlight / 2);
  Json req = Json::object();
  req["op"] = op;
  if (target) {
    if (target->handle > 0)
      req[target->key] = target->handle;
    else
      req[std::string(target->key) + "_ref"] = target->ref;
  }
  if (opens) req["ref"] = opens;
  if (id_list) req["id_list"] = wire::to_json(*id_list);
  // The report is read by people (report file, mails): secrets stay out of it.
  req["args"] = wire::to_json(shown_fields(args));
  std::string line = req.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

  const auto deadline = deadline_after(timeout_);
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n =
        ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, remaining_ms(deadline));
      if (r == 0) fail(op, "did not take the request in time");
      if (r < 0 && errno != EINTR) fail(op, std::string("unreachable: ") + std::strerror(errno));
      continue;
    }
    fail(op, std::string("connection lost: ") + std::strerror(errno));
  }
  in_flight_.push_back(opens);
}

ReportClient::Answer ReportClient::read_answer(const std::string& op) {
  const auto deadline = deadline_after(timeout_);
  std::size_t eol;
  while ((eol = pending_.find('\n')) == std::string::npos) {
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) fail(op, "did not answer in time");
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(op, std::string("unreachable: ") + std::strerror(errno));
    }
    char buf[16384];
    ssize_t got = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      pending_.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      fail(op, "closed the connection");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(op, std::string("connection lost: ") + std::strerror(errno));
    }
  }
  Json resp;
  try {
    resp = Json::parse(std::string_view(pending_).substr(0, eol));
  } catch (const Json::exception&) {
    fail(op, "sent a malformed answer");
  }
  pending_.erase(0, eol + 1);
  if (!resp.is_object()) fail(op, "sent a malformed answer");
  Answer a{.ok = resp.value("ok", false), .value = {}, .error = {}};
  if (!a.ok)
    a.error = {resp.value("type", ""), resp.value("error", "report request failed")};
  else if (resp.contains("value"))
    a.value = wire::from_json(resp["value"]);
  return a;
}

void ReportClient::fail(const std::string& op, const std::string& why) {
  drop_connection();
  throw ReportError("Report server " + why + " (request '" + op + "')");
}

void ReportClient::drain(std::size_t keep) {
  while (in_flight_.size() > keep) {
    const std::int64_t opens = in_flight_.front();
    Answer a = read_answer("flush");
    in_flight_.erase(in_flight_.begin());
    if (!a.ok) {
      if (!deferred_) deferred_ = std::move(a.error);
      continue;
    }
    if (!opens) continue;
    // The section may be closed already; then nobody needs its handle.
    for (Open& o : stack_)
      if (o.ref == opens && o.handle == 0) o.handle = a.value.at("handle").as_int();
  }
}

void ReportClient::raise_deferred() {
  if (!deferred_) return;
  RemoteError e = std::move(*deferred_);
  deferred_.reset();
  raise_remote(e.type, e.message);
}

void ReportClient::flush() {
  // A connection that failed while its answers were read before a fork is
  // gone: the error kept then says why, not "not connected".
  if (!fd_) raise_deferred();
  ensure_connection();
  drain(0);
  raise_deferred();
}

Value ReportClient::call(const std::string& op, const Value& args, const Target* target,
                         const Value* id_list) {
  flush();
  send_request(op, args, target, id_list);
  Answer a = read_answer(op);
  in_flight_.clear();
  if (!a.ok) raise_remote(a.error.type, a.error.message);
  return a.value;
}

ReportClient::Target ReportClient::innermost(const char* key) const {
  if (stack_.empty()) throw RuntimeError("No report section is open");
  return {key, stack_.back().handle, stack_.back().ref};
}

void ReportClient::open(const std::string& kind, const char* what, const Value& kwargs) {
  Value args = kwargs_dict(kwargs);
  const std::int64_t ref = next_ref_++;
  if (kind == "testsuite") {
    send_request("start_testsuite", args, nullptr, nullptr, ref);
  } else {
    if (stack_.empty())
      throw RuntimeError(std::string("No open section to start the ") + what + " under");
    const Target parent = innermost("parent");
    send_request("start", args, &parent, nullptr, ref);
  }
  stack_.push_back({0, ref, kind});
}

void ReportClient::close_kind(const std::string& kind, const Value& kwargs) {
  Value args = kwargs_dict(kwargs);
  auto it = stack_.end();
  while (it != stack_.begin()) {
    --it;
    if (it->kind == kind) {
      const Target target{"handle", it->handle, it->ref};
      send_request("stop", args, &target);
      // Sections opened above it were closed by the server together with it.
      stack_.erase(it, stack_.end());
      flush();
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
  const Target target = innermost("handle");
  send_request("add_detail", Value::dict({{"detail", detail}}), &target);
}

void ReportClient::add_extra(const Value& kwargs) {
  Value args = kwargs_dict(kwargs);
  const Target target = innermost("handle");
  send_request("add_extra", args, &target);
}

Value ReportClient::get_section() {
  const Target target = innermost("handle");
  return call("get_section", Value::dict(), &target);
}

Value ReportClient::get_section(const Value& id_list) {
  return call("get_section", Value::dict(), nullptr, &id_list);
}

Value ReportClient::get_report() { return call("get_report", Value::dict()); }

std::string ReportClient::generate_report() {
  return call("generate_report", Value::dict()).as_str();
}

}  // namespace korvo::reporter

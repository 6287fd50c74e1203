#include "platform/reporter/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/reporter/wire.h"
#include "platform/results/result.h"

namespace korvo::reporter {
namespace {

using Json = wire::Json;

constexpr const char* kSocketName = "report.sock";
constexpr const char* kReportName = "results.json";
// A client that sends more than this without a line break is dropped, so that a
// runaway writer cannot exhaust the server's memory.
constexpr std::size_t kMaxLine = 64u << 20;
constexpr auto kStopWait = std::chrono::seconds(10);

// ---------------------------------------------------------------------------
// The report tree kept by the server process.

struct Node {
  std::int64_t handle = 0;
  Node* parent = nullptr;
  Json record = Json::object();  // fields of the opening, then of the closing
  Json idlist = Json::array();
  std::vector<Node*> children;
  std::vector<Json> details;
  Json extra = Json::object();
  std::optional<results::Result> result;
  bool rollup = true;
  bool open = true;
};

Json result_json(const results::Result& r) { return wire::to_json(r.to_value()); }

// A client that does not wait for the answer of a section's opening names the
// section itself: its "ref", which holds on that client's connection only.
using Refs = std::map<std::int64_t, std::int64_t>;

class Tree {
 public:
  explicit Tree(fileio::Folder runtimedir) : runtimedir_(std::move(runtimedir)) {}

  Json handle(const Json& req, Refs& refs) {
    const std::string op = req.value("op", "");
    const Json args =
        req.contains("args") && req["args"].is_object() ? req["args"] : Json::object();
    if (op == "start_testsuite") return named(req, refs, start(nullptr, args));
    if (op == "start") return named(req, refs, start(&node(req, "parent", refs), args));
    if (op == "stop") return stop(node(req, "handle", refs), args), Json();
    if (op == "add_detail") {
      node(req, "handle", refs).details.push_back(args.contains("detail") ? args["detail"] : args);
      return nullptr;
    }
    if (op == "add_extra") {
      Node& n = node(req, "handle", refs);
      for (const auto& [k, v] : args.items()) n.extra[k] = v;
      return nullptr;
    }
    if (op == "get_section") {
      if (req.contains("id_list")) return view(find(req["id_list"]), false);
      return view(node(req, "handle", refs), false);
    }
    if (op == "get_report") return report();
    if (op == "generate_report") return generate();
    throw ValueError("Unknown report request: '" + op + "'");
  }

 private:
  static Json named(const Json& req, Refs& refs, Json opened) {
    if (req.contains("ref") && req["ref"].is_number_integer())
      refs[req["ref"].get<std::int64_t>()] = opened["handle"].get<std::int64_t>();
    return opened;
  }

  Node& node(const Json& req, const char* key, const Refs& refs) {
    std::int64_t h = 0;
    const std::string ref_key = std::string(key) + "_ref";
    if (req.contains(ref_key) && req[ref_key].is_number_integer()) {
      auto it = refs.find(req[ref_key].get<std::int64_t>());
      if (it == refs.end())
        throw KeyError("No report section with reference " + req[ref_key].dump());
      h = it->second;
    } else if (req.contains(key) && req[key].is_number_integer()) {
      h = req[key].get<std::int64_t>();
    } else {
      throw ValueError(std::string("Report request without '") + key + "'");
    }
    if (h < 1 || h > static_cast<std::int64_t>(nodes_.size()))
      throw KeyError("No report section with handle " + std::to_string(h));
    return *nodes_[static_cast<std::size_t>(h - 1)];
  }

  Json start(Node* parent, const Json& args) {
    if (!parent && suite_) throw RuntimeError("A test suite has already been started");
    if (parent && !parent->open)
      throw RuntimeError("Cannot open a section under the closed section " + parent->idlist.dump());
    auto n = std::make_unique<Node>();
    n->handle = static_cast<std::int64_t>(nodes_.size()) + 1;
    n->parent = parent;
    n->record = args;
    if (parent) n->idlist = parent->idlist;
    n->idlist.push_back(args.contains("id") ? args["id"] : Json());
    Node* raw = n.get();
    nodes_.push_back(std::move(n));
    if (parent)
      parent->children.push_back(raw);
    else
      suite_ = raw;
    Json out = Json::object();
    out["handle"] = raw->handle;
    out["idlist"] = raw->idlist;
    return out;
  }

  // A section still open when its parent closes never reported its end (its
  // process died, or its owner forgot it): it must not count as a pass.
  static void close_unfinished(Node& n) {
    for (Node* c : n.children)
      if (c->open) close_unfinished(*c);
    if (!n.result) n.result = results::Failed.clone("Section ended without a result");
    n.open = false;
  }

  static results::Result rollup(const Node& n) {
    std::optional<results::Result> acc;
    for (const Node* c : n.children) {
      if (!c->rollup || !c->result) continue;
      acc = acc ? *acc + *c->result : *c->result;
    }
    return acc.value_or(results::Skipped);
  }

  void stop(Node& n, const Json& args) {
    if (!n.open) throw RuntimeError("The section " + n.idlist.dump() + " is already closed");
    std::optional<results::Result> given;
    if (args.contains("result") && !args["result"].is_null())
      given = results::Result::from_value(wire::from_json(args["result"]));
    for (Node* c : n.children)
      if (c->open) close_unfinished(*c);
    for (const auto& [k, v] : args.items()) {
      if (k == "result") continue;
      if (k == "result_rollup")
        n.rollup = !(v.is_null() || v == false || v == 0 || v == "" || v.empty());
      else
        n.record[k] = v;
    }
    n.result = given ? *given : rollup(n);
    n.open = false;
  }

  Node& find(const Json& id_list) {
    if (!id_list.is_array() || id_list.empty() || !suite_ || suite_->idlist[0] != id_list[0])
      throw KeyError("No report section " + id_list.dump());
    Node* cur = suite_;
    for (std::size_t i = 1; i < id_list.size(); ++i) {
      Node* next = nullptr;
      for (Node* c : cur->children)
        if (c->idlist.back() == id_list[i]) {
          next = c;
          break;
        }
      if (!next) throw KeyError("No report section " + id_list.dump());
      cur = next;
    }
    return *cur;
  }

  Json view(const Node& n, bool nested) const {
    Json out = n.record;
    out["idlist"] = n.idlist;
    Json sections = Json::array();
    for (const Node* c : n.children) sections.push_back(nested ? view(*c, true) : c->idlist.back());
    out["sections"] = std::move(sections);
    if (n.result) out["result"] = result_json(*n.result);
    if (!n.rollup) out["result_rollup"] = false;
    if (!n.details.empty()) out["details"] = n.details;
    if (!n.extra.empty()) out["extra"] = n.extra;
    return out;
  }

  Json report() const {
    Json out = Json::object();
    out["testsuite"] = suite_ ? view(*suite_, true) : Json();
    return out;
  }

  Json generate() const {
    // Secrets in the report are masked by its clients: people may read it.
    // Written through the folder held since the server started, never its
    // path: whoever takes the run directory's name over gets no report.
    fileio::AtomicFile out(runtimedir_, kReportName, fileio::SHARED_FILE);
    out.write(report().dump(2) + "\n");
    out.commit();
    return out.target();
  }

  fileio::Folder runtimedir_;
  std::vector<std::unique_ptr<Node>> nodes_;
  Node* suite_ = nullptr;
};

// ---------------------------------------------------------------------------
// The server process.

struct Conn {
  raii::UniqueFd fd;
  std::string in;
  std::string out;
  Refs refs;
};

// Standard input and output of the server lead nowhere: the run's terminal
// is not its to read or write.
void detach_stdio() {
  raii::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null) {
    ::dup2(null.get(), 0);
    ::dup2(null.get(), 1);
    if (null.get() <= 2) null.release();  // it is one of 0-2 now
  }
}

bool flush_out(Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

std::string answer(Tree& tree, Refs& refs, std::string_view line) {
  Json resp = Json::object();
  try {
    Json req = Json::parse(line);
    Json value = tree.handle(req, refs);
    resp["ok"] = true;
    resp["value"] = std::move(value);
  } catch (const korvo::Exception& e) {
    resp["ok"] = false;
    resp["type"] = e.type_name();
    resp["error"] = e.message();
  } catch (const Json::exception& e) {
    resp["ok"] = false;
    resp["type"] = "ValueError";
    resp["error"] = std::string("Malformed report request: ") + e.what();
  } catch (const std::exception& e) {
    resp["ok"] = false;
    resp["type"] = "RuntimeError";
    resp["error"] = e.what();
  }
  return resp.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Only processes of the run's own user may talk to the server: the folder
// keeps others out, and the peer's credentials, taken by the kernel when it
// connected, are checked as well.
bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Serves until the parent's stop request, or until the parent is gone: its
// control connection ends without one (every process of the run that could
// hold the parent's end closes it), or the server has another parent. Returns
// true when the parent is gone.
bool serve(int listen_fd, int control_fd, pid_t parent, Tree& tree) {
  std::map<int, Conn> conns;
  for (;;) {
    if (::getppid() != parent) return true;
    std::vector<pollfd> fds{{listen_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    for (auto& [fd, c] : conns)
      fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    // The timeout only backs up the end of the control connection.
    int n = ::poll(fds.data(), fds.size(), 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) {
      char request = 0;
      const ssize_t got = ::recv(control_fd, &request, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return got != 1 || request != 'q';
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Conn& c = conns.at(fds[i].fd);
      bool keep = true;
      if (fds[i].revents & POLLIN) {
        char buf[65536];
        ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          c.in.append(buf, static_cast<std::size_t>(got));
          // A pipelining client sends many records at once: answer them all,
          // then drop what was read in one step.
          std::size_t done = 0, pos;
          while ((pos = c.in.find('\n', done)) != std::string::npos) {
            c.out += answer(tree, c.refs, std::string_view(c.in).substr(done, pos - done));
            done = pos + 1;
          }
          c.in.erase(0, done);
          if (c.in.size() > kMaxLine) keep = false;
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          keep = false;
        }
      } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        keep = false;
      }
      if (keep) keep = flush_out(c);
      if (!keep) conns.erase(fds[i].fd);
    }
    if (fds[0].revents & POLLIN) {
      raii::UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd && same_user(fd.get())) {
        const int key = fd.get();
        conns.emplace(key, Conn{std::move(fd), {}, {}, {}});
      }
    }
  }
}

// Removes the socket and its private folder through their descriptors, never
// their paths: whoever took the path's name over keeps what is theirs.
void remove_socket(int sockdir_fd, int parent_fd, const std::string& sockdir) {
  ::unlinkat(sockdir_fd, kSocketName, 0);
  ::unlinkat(parent_fd, sockdir.c_str(), AT_REMOVEDIR);
}

[[noreturn]] void server_main(int listen_fd, int control_fd, pid_t parent,
                              const fileio::Folder& runtimedir, int sockdir_fd, int parent_fd,
                              const std::string& sockdir) {
  int code = 1;
  try {
    // SIGINT, SIGTERM and SIGHUP are ignored from the start (Process): sent to
    // the whole group they are korvo's to act on, and the run still needs its
    // report. Unlike a worker, the server is not killed with its parent: it
    // outlives a parent that dies only long enough to remove its socket.
    ::prctl(PR_SET_PDEATHSIG, 0);
    ::signal(SIGPIPE, SIG_IGN);
    detach_stdio();
    bool orphaned = ::getppid() != parent;
    if (!orphaned) {
      Tree tree(runtimedir);
      orphaned = serve(listen_fd, control_fd, parent, tree);
    }
    // The process that made the socket is gone and cannot remove it any more.
    if (orphaned) remove_socket(sockdir_fd, parent_fd, sockdir);
    code = 0;
  } catch (...) {
    static const char msg[] = "report server: unexpected failure\n";
    [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
  }
  ::_exit(code);
}

bool fits(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

// The name of `folder` in the folder it was made in.
std::string base_name(const fileio::Folder& folder) {
  const auto slash = folder.path().rfind('/');
  return slash == std::string::npos ? folder.path() : folder.path().substr(slash + 1);
}

raii::UniqueFd dup_fd(int fd) { return raii::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace

ReportServer::ReportServer(ReportServerArgs args) : runtimedir_(std::move(args.runtimedir)) {}

ReportServer::~ReportServer() {
  try {
    stop_server();
  } catch (...) {
  }
}

void ReportServer::start_server() {
  if (running() && owner_ == ::getpid()) throw RuntimeError("The report server is already running");
  if (runtimedir_.empty()) throw ValueError("The report server needs a run-time directory");
  // The private folder is made through the run directory's descriptor, held
  // since its creation, never through its path: whoever can rename a folder
  // on the way to it cannot put a folder of their own in its place.
  const fileio::Folder runtimedir = fileio::reach_folder(runtimedir_);
  fileio::Folder parent = runtimedir;
  fileio::Folder dir = fileio::make_private_folder(parent, ".korvo-report-");
  std::string path = dir.path() + "/" + kSocketName;
  if (!fits(path)) {
    // Local socket paths are short; a deep run directory falls back to the
    // temporary folder, which must pass the folder rule, still in a private
    // folder of its own.
    ::unlinkat(parent.fd(), base_name(dir).c_str(), AT_REMOVEDIR);
    parent = fileio::temporary_folder();
    dir = fileio::make_private_folder(parent, ".korvo-report-");
    path = dir.path() + "/" + kSocketName;
    if (!fits(path)) {
      ::unlinkat(parent.fd(), base_name(dir).c_str(), AT_REMOVEDIR);
      raise_os_error(ENAMETOOLONG, path);
    }
  }
  const std::string dirname = base_name(dir);
  raii::UniqueFd lfd;
  raii::UniqueFd ctl[2];
  auto fail = [&](int err, const std::string& what) {
    lfd.reset();
    ctl[0].reset();
    ctl[1].reset();
    remove_socket(dir.fd(), parent.fd(), dirname);
    raise_os_error(err, what);
  };
  lfd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lfd) fail(errno, path);
  // Bound through the private folder's descriptor, so the socket lands in
  // the folder just made, whatever its path leads to by now.
  const std::string via = "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
  if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(errno, path);
  // The folder is 0700 already, so nobody else can reach the socket before this.
  if (::fchmodat(dir.fd(), kSocketName, 0600, 0) != 0) fail(errno, path);
  if (::listen(lfd.get(), 128) != 0) fail(errno, path);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail(errno, path);
  ctl[0].reset(pair[0]);
  ctl[1].reset(pair[1]);

  const pid_t parent_pid = ::getpid();
  const int listen_fd = lfd.get();
  const int ctl_fd = ctl[1].get();
  const int dir_fd = dir.fd();
  const int parent_fd = parent.fd();
  // The server keeps its socket, its end of the control connection and the
  // folders it writes in or removes, and no other descriptor of ours: it must
  // hold no worker's pipe open.
  auto server = std::make_unique<process::Process>(
      [listen_fd, ctl_fd, parent_pid, runtimedir, dir_fd, parent_fd, dirname] {
        server_main(listen_fd, ctl_fd, parent_pid, runtimedir, dir_fd, parent_fd, dirname);
      },
      "report server");
  server->keep_fd(listen_fd);
  server->keep_fd(ctl_fd);
  server->keep_fd(runtimedir.fd());
  server->keep_fd(dir_fd);
  server->keep_fd(parent_fd);
  server->close_other_fds();
  server->ignore_ending_signals();
  try {
    server->start();
  } catch (const OSError& e) {
    fail(e.errnum, "fork");
  }
  const pid_t pid = server->pid();
  process_ = std::move(server);
  lfd.reset();
  ctl[1].reset();
  control_fd_ = std::move(ctl[0]);
  // Only this process holds the parent's end, so that it ends when we do.
  process::register_parent_fd(control_fd_.get());
  pid_ = pid;
  owner_ = parent_pid;
  sockdir_ = dirname;
  sockdir_fd_ = dup_fd(dir_fd);
  sockparent_fd_ = dup_fd(parent_fd);
  socketpath_ = path;
}

void ReportServer::stop_server() {
  if (!running() || owner_ != ::getpid()) return;
  char q = 'q';
  [[maybe_unused]] auto n = ::send(control_fd_.get(), &q, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  process::unregister_parent_fd(control_fd_.get());
  control_fd_.reset();
  // Bounded: a server that does not end in time is killed. Through its
  // Process, which reaps it only while it is ours, never a recycled id.
  if (!process_->join(std::chrono::duration<double>(kStopWait).count())) {
    process_->kill();
    process_->join();
  }
  process_.reset();
  pid_ = -1;
  remove_socket(sockdir_fd_.get(), sockparent_fd_.get(), sockdir_);
  sockdir_fd_.reset();
  sockparent_fd_.reset();
}

}  // namespace korvo::reporter

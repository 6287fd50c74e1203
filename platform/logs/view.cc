#include "platform/logs/view.h"

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/argparse/argparse.h"
#include "platform/log/log.h"
#include "platform/raii/raii.h"
#include "platform/secrets/secrets.h"

namespace korvo::logs {

namespace fs = std::filesystem;

namespace {

constexpr const char* TASK_LOG = "Purgo.log";
constexpr const char* kCallbackUrlVariable = "KORVO_LIVEVIEW_CALLBACK_URL";
constexpr const char* kCallbackTokenVariable = "KORVO_LIVEVIEW_CALLBACK_TOKEN";

// Regular files directly inside the run directory, by name; nothing outside
// it and no link is ever served.
bool read_run_file(const fs::path& dir, const std::string& name, std::string& out) {
  if (!secrets::is_safe_path_component(name)) return false;
  fs::path path = dir / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The name may be swapped for a link or a pipe after the check: open
  // without following links or blocking, and serve only the file checked.
  const raii::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat opened {};
  bool same = ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
              opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
  std::string body;
  char buf[65536];
  while (same) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) same = false;
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  if (!same) return false;
  out = std::move(body);
  return true;
}

std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string index_page(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
      names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string page = "<html><head><title>" + escape_html(dir.filename()) +
                     "</title></head><body><h1>" + escape_html(dir.string()) + "</h1><ul>";
  for (const auto& n : names) {
    page += "<li><a href=\"/files/" + escape_html(n) + "\">" + escape_html(n) + "</a></li>";
  }
  page += "</ul></body></html>\n";
  return page;
}

}  // namespace

namespace {

struct ViewArgs {
  fs::path dir;
  std::string host;
  int port = 0;
  bool quiet = false;
  std::string callback_url;
  std::string callback_token;
};

// An option's text, else the environment entry `variable` (how a run hands
// the viewer its secrets: a command line is readable by every user).
std::string option_or_environment(const Value& option, const char* variable) {
  if (option.is_str()) return option.as_str();
  if (option.is_list()) {
    std::string joined;
    for (const Value& word : option.as_list()) joined += (joined.empty() ? "" : " ") + word.str();
    return joined;
  }
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

// The words after "view"; a usage error (SystemExit) for anything but one
// run directory and the options.
ViewArgs parse_view_args(const std::vector<std::string>& args) {
  argparse::ArgvQuotingParser parser(
      {.prog = "korvo logs view", .description = "Serve a run directory's logs over HTTP."});
  parser.add_argument("--liveview", {.action = argparse::Action::StoreTrue,
                                     .help = "serve the logs while the run is still going"});
  parser.add_argument("--host", {.default_ = Value("127.0.0.1"), .help = "address to listen on"});
  parser.add_argument("--port", {.default_ = Value(0),
                                 .type = argparse::INT,
                                 .help = "port to listen on (default: any free port)"});
  parser.add_argument("--callback-url", {.help = "results-service callback of the run"});
  parser.add_argument("--callback-token", {.nargs = "+", .help = "token of that callback"});
  parser.add_argument("--no-browser",
                      {.action = argparse::Action::StoreTrue, .help = "do not open a browser"});
  parser.add_argument("-q",
                      {.action = argparse::Action::StoreTrue, .help = "quiet", .dest = "quiet"});
  auto [ns, rest] = parser.parse_known_args(args);
  std::vector<std::string> dirs;
  for (const std::string& w : rest) {
    if (w == "--") continue;
    if (!w.empty() && w[0] == '-') parser.error("unrecognized arguments: " + w);
    dirs.push_back(w);
  }
  if (dirs.size() != 1) parser.error("expected one run directory");
  return {.dir = dirs[0],
          .host = ns.at("host").as_str(),
          .port = static_cast<int>(ns.at("port").as_int()),
          .quiet = ns.at("quiet").as_bool(),
          .callback_url = option_or_environment(ns.at("callback_url"), kCallbackUrlVariable),
          .callback_token = option_or_environment(ns.at("callback_token"), kCallbackTokenVariable)};
}

// Blocks the ending signals in every thread (the server's threads inherit
// the mask), so that they are taken by sigwait() on the main thread and the
// server stops from a normal thread instead of a signal handler.
sigset_t block_ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  return ending;
}

// A viewer started for a run gets its parent's process id in
// KORVO_LIVEVIEW_PARENT and ends with that process: its death sends the
// (blocked, so waited-for) SIGTERM. Returns false when the parent died
// before the request took effect, and the viewer must not start at all.
bool end_with_parent() {
  const char* expected = std::getenv("KORVO_LIVEVIEW_PARENT");
  if (expected == nullptr || *expected == '\0') return true;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return std::to_string(::getppid()) == expected;
}

void add_routes(httplib::Server& server, const fs::path& dir) {
  server.Get("/", [dir](const httplib::Request&, httplib::Response& res) {
    res.set_content(index_page(dir), "text/html; charset=utf-8");
  });
  server.Get("/log", [dir](const httplib::Request&, httplib::Response& res) {
    std::string body;
    if (read_run_file(dir, TASK_LOG, body))
      res.set_content(body, "text/plain; charset=utf-8");
    else
      res.status = 404;
  });
  server.Get(R"(/files/([^/]+))", [dir](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    if (read_run_file(dir, req.matches[1], body))
      res.set_content(body, "text/plain; charset=utf-8");
    else
      res.status = 404;
  });
}

// The port bound (the one asked for, or any free one for 0); -1 on failure.
int bind(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) return server.bind_to_any_port(host.c_str());
  return server.bind_to_port(host.c_str(), port) ? port : -1;
}

// Serves on a thread of its own until one of `ending` arrives.
void serve_until(httplib::Server& server, const sigset_t& ending) {
  std::atomic<bool> listener_done{false};
  std::thread listener([&] {
    server.listen_after_bind();
    listener_done = true;
  });
  int sig = 0;
  sigwait(&ending, &sig);
  // The server ignores stop() until its loop runs, so a signal that comes
  // right after the start would otherwise leave the viewer serving forever.
  while (!server.is_running() && !listener_done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  listener.join();
}

}  // namespace

int view_main(const std::vector<std::string>& args) {
  const ViewArgs view = parse_view_args(args);
  std::error_code ec;
  if (!fs::is_directory(view.dir, ec)) {
    std::fprintf(stderr, "korvo logs view: not a directory: %s\n", view.dir.c_str());
    return 1;
  }
  const sigset_t ending = block_ending_signals();
  if (!end_with_parent()) return 0;

  httplib::Server server;
  add_routes(server, view.dir);
  const int port = bind(server, view.host, view.port);
  if (port < 0) {
    std::fprintf(stderr, "korvo logs view: cannot listen on %s\n", view.host.c_str());
    return 1;
  }
  if (!view.quiet)
    std::printf("Serving %s on http://%s:%d/\n", view.dir.c_str(), view.host.c_str(), port);
  std::fflush(stdout);
  serve_until(server, ending);
  return 0;
}

}  // namespace korvo::logs

extern "C" int korvo_logs_view_main(const std::vector<std::string>* args) {
  return korvo::logs::view_main(*args);
}

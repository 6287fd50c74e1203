#include "platform/logs/view.h"

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "platform/argparse/argparse.h"
#include "platform/log/log.h"
#include "platform/logs/gate.h"
#include "platform/raii/raii.h"
#include "platform/secrets/secrets.h"

namespace korvo::logs {

namespace fs = std::filesystem;

namespace {

constexpr const char* TASK_LOG = "Purgo.log";
constexpr const char* kCallbackUrlVariable = "KORVO_LIVEVIEW_CALLBACK_URL";
constexpr const char* kCallbackTokenVariable = "KORVO_LIVEVIEW_CALLBACK_TOKEN";

// The most of the task log one answer to a following page carries: a page
// that opens on a log of tens of megabytes catches up in steps the browser
// can take, and no answer holds the viewer's memory long.
constexpr std::size_t kTailChunk = 1 << 20;

// ---- the key ---------------------------------------------------------------

// 128 random bits as 32 hex digits; empty when the system gives none.
std::string make_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // A kernel without getrandom(): the same pool through its device.
    const raii::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    got = 0;
    while (fd && got < sizeof bytes) {
      const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  return key;
}

// Takes the same time whatever the given text holds and however much of it
// matches; only its length, which is no secret, may show.
bool key_matches(const std::string& given, const std::string& key) {
  unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(key[i]));
  }
  return diff == 0;
}

// ---- the run's files -------------------------------------------------------

// A regular file directly inside the run directory, opened by name; nothing
// outside it and no link is ever served. Closed (false) otherwise.
raii::UniqueFd open_run_file(const fs::path& dir, const std::string& name) {
  if (!secrets::is_safe_path_component(name)) return raii::UniqueFd();
  const fs::path path = dir / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return raii::UniqueFd();
  // The name may be swapped for a link or a pipe after the check: open
  // without following links or blocking, and serve only the file checked.
  raii::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino)
    return raii::UniqueFd();
  return fd;
}

// Up to `limit` bytes of `fd` from `offset` on.
bool read_range(int fd, std::uint64_t offset, std::size_t limit, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool read_run_file(const fs::path& dir, const std::string& name, std::string& out) {
  const raii::UniqueFd fd = open_run_file(dir, name);
  return fd && read_range(fd.get(), 0, static_cast<std::size_t>(-1), out);
}

// ---- pages -----------------------------------------------------------------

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
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A file name as one path segment of a URL.
std::string escape_url_segment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string html_page(const std::string& title, const std::string& body,
                      const std::string& script = "") {
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      escape_html(title) +
      "</title>\n<style>body{font-family:sans-serif;margin:1em}"
      "pre{font-family:monospace;white-space:pre-wrap;word-break:break-all;margin:0}"
      "#state{position:sticky;top:0;background:#eee;padding:.3em}</style>\n"
      "</head>\n<body>\n" +
      body;
  if (!script.empty()) page += "<script>\n" + script + "</script>\n";
  page += "</body>\n</html>\n";
  return page;
}

void set_error_page(httplib::Response& res, int status) {
  const std::string title = std::to_string(status) + " " + status_reason(status);
  res.status = status;
  res.set_content(html_page(title, "<h1>" + escape_html(title) + "</h1>\n"),
                  "text/html; charset=utf-8");
}

std::string index_page(const fs::path& dir, const std::string& key) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
      names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  const std::string with_key = "?key=" + key;
  std::string body = "<h1>" + escape_html(dir.string()) + "</h1>\n<p><a id=\"log\" href=\"/log" +
                     with_key + "\">" + TASK_LOG + ", following the run</a></p>\n<ul>\n";
  for (const auto& n : names) {
    body += "<li><a href=\"/files/" + escape_html(escape_url_segment(n)) + with_key + "\">" +
            escape_html(n) + "</a></li>\n";
  }
  body += "</ul>\n";
  return html_page(dir.filename().string(), body);
}

// The task log's page: it asks for what was written after what it has, at
// most twice a second and at once while a long log is still coming in, and
// adds it as text, never as markup. A decoder that keeps a character cut at
// the end of one answer for the next makes the text whole again. Once an
// answer says it holds the last byte the viewer serves, the page says why
// the log ends there (the state's data-final); when the viewer stops
// answering before that, it says so.
constexpr const char* kFollowScript = R"JS("use strict";
(function () {
  const key = new URLSearchParams(location.search).get("key") || "";
  const log = document.getElementById("log");
  const state = document.getElementById("state");
  const final = state.dataset.final;
  const decoder = new TextDecoder("utf-8");
  let offset = 0;
  let lost = 0;
  function show(text) {
    if (!text) return;
    const root = document.scrollingElement || document.documentElement;
    const following = root.scrollTop + window.innerHeight >= root.scrollHeight - 8;
    log.appendChild(document.createTextNode(text));
    if (following) root.scrollTop = root.scrollHeight;
  }
  function ended(why) {
    show(decoder.decode());
    state.textContent = why;
    state.dataset.ended = "1";
  }
  async function poll() {
    let wait = 500;
    try {
      const res = await fetch("/tail?key=" + encodeURIComponent(key) + "&from=" + offset,
                              {cache: "no-store"});
      lost = 0;
      if (res.ok) {
        const next = Number(res.headers.get("X-Log-Next"));
        show(decoder.decode(await res.arrayBuffer(), {stream: true}));
        if (Number.isFinite(next) && next >= offset) offset = next;
        if (res.headers.get("X-Log-Final") === "1") return ended(final);
        if (res.headers.get("X-Log-More") === "1") wait = 0;
        state.textContent = "Following the log\u2026";
      } else {
        state.textContent = "The viewer answered " + res.status + "; trying again\u2026";
      }
    } catch (e) {
      if (++lost >= 2) return ended("The viewer has stopped answering.");
    }
    setTimeout(poll, wait);
  }
  poll();
})();
)JS";

// `live`: the viewer follows a run, and stops with its clean step.
std::string log_page(const fs::path& dir, const std::string& key, bool live) {
  const char* final =
      live ? "The clean has ended and the viewer has stopped." : "The run has ended.";
  const std::string body = "<p><a href=\"/?key=" + key + "\">" + escape_html(dir.string()) +
                           "</a></p>\n<div id=\"state\" data-final=\"" + final +
                           "\">Loading\u2026</div>\n<pre id=\"log\"></pre>\n";
  return html_page(std::string(TASK_LOG) + " - " + dir.filename().string(), body, kFollowScript);
}

}  // namespace

namespace {

struct ViewArgs {
  fs::path dir;
  std::string host;
  int port = 0;
  bool liveview = false;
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
  parser.add_argument("-q", {.action = argparse::Action::StoreTrue,
                             .help = "quiet: print nothing but the address line",
                             .dest = "quiet"});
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
          .liveview = ns.at("liveview").as_bool(),
          .quiet = ns.at("quiet").as_bool(),
          .callback_url = option_or_environment(ns.at("callback_url"), kCallbackUrlVariable),
          .callback_token = option_or_environment(ns.at("callback_token"), kCallbackTokenVariable)};
}

// Blocks the ending signals in every thread (the server's threads inherit
// the mask), so that they are taken by sigwait() on the main thread and the
// server stops from a normal thread instead of a signal handler. A hang-up
// the viewer was started ignoring (under nohup) stays ignored: a blocked
// signal is kept for sigwait() even when ignored, so it is left out. A viewer
// that follows a run shares the run's terminal, but a Ctrl-C typed there is
// the run's: the run logs its last lines and then stops the viewer, so that
// they reach the page.
sigset_t block_ending_signals(bool for_run) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  if (for_run)
    ::signal(SIGINT, SIG_IGN);
  else
    sigaddset(&ending, SIGINT);
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
    sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  return ending;
}

// The process id of the run a viewer was started for, from
// KORVO_LIVEVIEW_PARENT; null for a viewer of its own.
const char* run_parent() {
  const char* expected = std::getenv("KORVO_LIVEVIEW_PARENT");
  return expected == nullptr || *expected == '\0' ? nullptr : expected;
}

// A viewer started for a run ends with that process: its death sends the
// (blocked, so waited-for) SIGTERM. Returns false when the parent died
// before the request took effect, and the viewer must not start at all.
bool end_with_parent() {
  const char* expected = run_parent();
  if (expected == nullptr) return true;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return std::to_string(::getppid()) == expected;
}

using Clock = std::chrono::steady_clock;

// What the server's threads and the main thread share about the run.
struct RunState {
  // The log will not grow any more for the viewer: it shows a finished run,
  // or, following a run, it has stopped at `end`.
  std::atomic<bool> ended{false};
  // The last byte the viewer serves, once it has stopped following the log;
  // set before `ended`.
  std::atomic<std::uint64_t> end{std::numeric_limits<std::uint64_t>::max()};
  // When a page last asked for the log, for the viewer to stay until the
  // pages that follow the log have learnt where it ends.
  std::atomic<Clock::rep> last_tail{0};

  bool followed() const {
    return Clock::now() - Clock::time_point(Clock::duration(last_tail.load())) <
           std::chrono::milliseconds(1500);
  }
};

// The task log's size now; 0 while there is none.
std::uint64_t log_size(const fs::path& dir) {
  const raii::UniqueFd fd = open_run_file(dir, TASK_LOG);
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void add_routes(httplib::Server& server, const fs::path& dir, const std::string& key, bool live,
                RunState& run) {
  // Every request, whatever it asks for, first shows the key.
  server.set_pre_routing_handler([key](const httplib::Request& req, httplib::Response& res) {
    if (key_matches(req.get_param_value("key"), key))
      return httplib::Server::HandlerResponse::Unhandled;
    set_error_page(res, 403);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) set_error_page(res, res.status);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { set_error_page(res, 500); });
  server.Get("/", [dir, key](const httplib::Request&, httplib::Response& res) {
    res.set_content(index_page(dir, key), "text/html; charset=utf-8");
  });
  server.Get("/log", [dir, key, live](const httplib::Request&, httplib::Response& res) {
    res.set_content(log_page(dir, key, live), "text/html; charset=utf-8");
  });
  // The task log from byte `from` on, at most one chunk; the headers give
  // where the next answer starts, whether more is already there, and whether
  // this answer holds the last byte the viewer serves.
  server.Get("/tail", [dir, &run](const httplib::Request& req, httplib::Response& res) {
    run.last_tail = Clock::now().time_since_epoch().count();
    // Read before the end and the log's size: an end seen here is where the
    // viewer stopped, and the log holds at least that much.
    const bool ended = run.ended;
    const std::uint64_t end = run.end;
    const std::string from_text = req.get_param_value("from");
    std::uint64_t from = 0;
    if (!from_text.empty()) {
      char* end = nullptr;
      errno = 0;
      from = std::strtoull(from_text.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || from_text[0] == '-') return set_error_page(res, 400);
    }
    const raii::UniqueFd fd = open_run_file(dir, TASK_LOG);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return set_error_page(res, 404);
    const auto size = std::min(static_cast<std::uint64_t>(st.st_size), end);
    std::string body;
    if (from < size &&
        !read_range(fd.get(), from, std::min<std::uint64_t>(kTailChunk, size - from), body))
      return set_error_page(res, 500);
    const std::uint64_t next = std::min<std::uint64_t>(from, size) + body.size();
    res.set_header("X-Log-Next", std::to_string(next));
    res.set_header("X-Log-More", next < size ? "1" : "0");
    res.set_header("X-Log-Final", ended && next >= size ? "1" : "0");
    // Bytes, not text, to the server: it would compress text for a browser
    // that accepts it, at the compressor's slowest setting, and a busy log
    // would cost the viewer a core for bytes that only cross the loopback.
    // The page decodes them itself, a character cut at a chunk's end
    // included.
    res.set_content(body, "application/octet-stream");
  });
  server.Get(R"(/files/([^/]+))", [dir](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    if (read_run_file(dir, req.matches[1], body))
      res.set_content(body, "text/plain; charset=utf-8");
    else
      set_error_page(res, 404);
  });
}

// The port bound (the one asked for, or any free one for 0); -1 on failure.
int bind_server(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) return server.bind_to_any_port(host.c_str());
  return server.bind_to_port(host.c_str(), port) ? port : -1;
}

// Told to stop, a live viewer stops following the log. While a page still
// follows it, it first lets the log come to rest, for a second and a half at
// most: a signal sent to the run's whole group reached the run too, which
// may still be writing its last lines. Then it takes the log's size as its end: it serves no byte
// past it, and the answer that reaches it tells the page so. It stays while
// pages still ask, until they have all been told, for four seconds in all
// at most (the run waits five for it). With no page following, it stops at
// once.
void stop_following(const fs::path& dir, RunState& run) {
  using std::chrono::milliseconds;
  const Clock::time_point told = Clock::now();
  Clock::time_point changed = told;
  std::uint64_t size = log_size(dir);
  while (run.followed() && Clock::now() - told < milliseconds(1500) &&
         Clock::now() - changed < milliseconds(300)) {
    std::this_thread::sleep_for(milliseconds(50));
    if (const std::uint64_t now = log_size(dir); now != size) {
      size = now;
      changed = Clock::now();
    }
  }
  run.end = log_size(dir);
  run.ended = true;
  while (run.followed() && Clock::now() - told < std::chrono::seconds(4))
    std::this_thread::sleep_for(milliseconds(50));
}

// Serves on a thread of its own until one of `ending` arrives.
void serve_until(GatedServer& server, const sigset_t& ending, const fs::path& dir, bool live,
                 RunState& run) {
  std::thread listener([&server] { server.serve(); });
  int sig = 0;
  sigwait(&ending, &sig);
  if (live) stop_following(dir, run);
  server.stop();
  listener.join();
}

// The viewer's address with its key, as a browser opens it.
std::string address(const std::string& host, int port, const std::string& key) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(port) + "/?key=" + key;
}

}  // namespace

int view_main(const std::vector<std::string>& args) {
  const ViewArgs view = parse_view_args(args);
  std::error_code ec;
  if (!fs::is_directory(view.dir, ec)) {
    std::fprintf(stderr, "korvo logs view: not a directory: %s\n", view.dir.c_str());
    return 1;
  }
  const sigset_t ending = block_ending_signals(run_parent() != nullptr);
  if (!end_with_parent()) return 0;
  // A closed terminal must not end the viewer while it writes its line.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string key = make_key();
  if (key.empty()) {
    std::fprintf(stderr, "korvo logs view: no random numbers for the viewer's key\n");
    return 1;
  }
  RunState run;
  // Without --liveview the run is over: the log page shows it and follows
  // nothing.
  run.ended = !view.liveview;
  const httplib::Headers headers = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  GatedServer server;
  server.set_default_headers(headers);
  server.set_refusal(headers,
                     [](int status, httplib::Response& res) { set_error_page(res, status); });
  add_routes(server, view.dir, key, view.liveview, run);
  const int port = bind_server(server, view.host, view.port);
  if (port < 0) {
    std::fprintf(stderr, "korvo logs view: cannot listen on %s\n", view.host.c_str());
    return 1;
  }
  // The key reaches its user only here: on the run's own standard output, by
  // the viewer itself, never through the log (a file the run archives and
  // sends) nor on a command line.
  const std::string line =
      (view.quiet ? "Live log viewer: " : "Serving " + view.dir.string() + " on ") +
      address(view.host, port, key) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
  serve_until(server, ending, view.dir, view.liveview, run);
  return 0;
}

}  // namespace korvo::logs

extern "C" int korvo_logs_view_main(const std::vector<std::string>* args) {
  return korvo::logs::view_main(*args);
}

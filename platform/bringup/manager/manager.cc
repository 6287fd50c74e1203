#include "platform/bringup/manager/manager.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>

#include "platform/bringup/exceptions/exceptions.h"
#include "platform/clean/loader/loader.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/plugins/plugins.h"
#include "platform/process/channel.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "platform/raii/raii.h"
#include "platform/utils/argv.h"

namespace korvo::bringup::manager {
namespace {

using OrchestratorRegistry = plugins::EntryRegistry<OrchestratorClass>;
constexpr std::uint64_t kMaxFrame = 1ull << 30;
// How long a worker asked to shut down may take before it is killed.
constexpr double kShutdownGrace = 5.0;

log::Logger& logger() { return log::get_logger("korvo.bringup.manager"); }

ParserPopulator& populator() {
  static auto* p = new ParserPopulator;
  return *p;
}

std::vector<std::function<void()>>& worker_start_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}

// Set in the worker subprocess only.
bool g_in_worker = false;
bool g_shutdown_requested = false;
// The worker's end of the manager's socket, for notices sent between replies.
int g_worker_fd = -1;
// The id of a notice: never one of a request.
constexpr std::int64_t kNoticeId = -1;

// The names of a lab map's devices, in its order; an empty list when it has none.
Value device_names(const Value& lab_map) {
  Value names = Value::list();
  const Value devices = lab_map.is_dict() ? lab_map.get("devices") : Value();
  if (devices.is_dict())
    for (const auto& [name, device] : devices.as_dict()) names.append(name);
  return names;
}

// --- frames: an 8-byte big-endian length, then one encoded Value ---------

void send_all(int fd, const std::string& data) {
  // A peer that went away is an error here, never SIGPIPE.
  if (const int err = fileio::write_all(fd, data, fileio::Sink::socket)) raise_os_error(err);
}

void send_frame(int fd, const Value& message) {
  const std::string payload = process::encode(message);
  std::string frame;
  frame.reserve(8 + payload.size());
  std::uint64_t size = payload.size();
  for (int shift = 56; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((size >> shift) & 0xff));
  frame += payload;
  send_all(fd, frame);
}

// Collects bytes and cuts whole frames out of them.
class FrameBuffer {
 public:
  // False at end of file. Reads what one recv() gives.
  bool fill(int fd) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) {
        if (errno == ECONNRESET) return false;
        raise_os_error(errno);
      }
      if (n == 0) return false;
      data_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  std::optional<Value> next() {
    if (data_.size() < 8) return std::nullopt;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | static_cast<unsigned char>(data_[i]);
    if (size > kMaxFrame) throw ValueError("bring-up frame too large");
    if (data_.size() < 8 + size) return std::nullopt;
    Value v = process::decode(std::string_view(data_).substr(8, size));
    data_.erase(0, 8 + size);
    return v;
  }

 private:
  std::string data_;
};

// The worker's idle wait: a whole frame, or none when the manager is gone or
// a signal's action ended the wait (the parent-death SIGTERM of a worker
// whose topology is up raises SignalError here). Either way the worker's
// server ends normally and its exit hooks tear the topology down.
std::optional<Value> read_frame_taking_signals(int fd, FrameBuffer& buffer) {
  for (;;) {
    if (auto v = buffer.next()) return v;
    const int signal_fd = process::signals::fd();
    pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int n = ::poll(fds, signal_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) raise_os_error(errno);
    if (n <= 0) continue;
    if (signal_fd >= 0 && (fds[1].revents & POLLIN)) {
      try {
        process::signals::dispatch();
      } catch (const std::exception& e) {
        logger().info("The bring-up worker stops serving: {}", e.what());
        return std::nullopt;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !buffer.fill(fd)) return std::nullopt;
  }
}

// Requests are [id, method, args]; replies [id, ok, value], where the value
// of a failed call is {type, message, traceback}. Lists: no hashing per call.
Value reply_frame(std::int64_t id, bool ok, Value value) {
  return Value::list({id, ok, std::move(value)});
}

std::int64_t frame_id(const Value& frame) {
  if (!frame.is_list() || frame.size() != 3 || !frame.at(0).is_int())
    throw ValueError("malformed bring-up frame: " + frame.repr());
  return frame.at(0).as_int();
}

// The worker's traceback, as the cause of the error re-raised here.
std::exception_ptr remote_traceback(const Value& error_info) {
  return std::make_exception_ptr(Exception(
      "\n\"\"\"\n" + error_info.get("traceback", "").str() + "\"\"\"", "RemoteTraceback"));
}

Value error_reply(std::int64_t id, std::exception_ptr e) {
  return reply_frame(id, false,
                     Value::dict({{"type", exception_type_name(e)},
                                  {"message", exception_message(e)},
                                  {"traceback", format_exception(e)}}));
}

// --- the worker subprocess ----------------------------------------------

void serve_calls(int fd, FrameBuffer& buffer, Orchestrator& orchestrator);

void serve(int fd, const std::string& name, const Value& kwargs) {
  FrameBuffer buffer;
  std::unique_ptr<Orchestrator> orchestrator;
  try {
    OrchestratorClass cls = find_orchestrator(name);
    if (cls.authenticate) cls.authenticate(kwargs);
    orchestrator = cls.create(kwargs);
  } catch (const std::exception&) {
    send_frame(fd, error_reply(0, std::current_exception()));
    return;
  }
  send_frame(fd, reply_frame(0, true, static_cast<std::int64_t>(::getpid())));
  g_worker_fd = fd;
  serve_calls(fd, buffer, *orchestrator);
  g_worker_fd = -1;
  // While the orchestrator still exists: the hooks tear down what it
  // launched when the server ended without a teardown.
  process::run_exit_hooks();
}

void serve_calls(int fd, FrameBuffer& buffer, Orchestrator& orchestrator) {
  while (!g_shutdown_requested) {
    std::optional<Value> request = read_frame_taking_signals(fd, buffer);
    if (!request) return;  // the manager is gone, or a signal ended the wait
    const std::int64_t id = frame_id(*request);
    const std::string method = request->at(1).str();
    if (method == "__shutdown__") {
      send_frame(fd, reply_frame(id, true, Value()));
      return;
    }
    Value reply;
    try {
      reply = reply_frame(id, true, orchestrator.call(method, request->at(2)));
    } catch (const std::exception&) {
      reply = error_reply(id, std::current_exception());
    }
    try {
      send_frame(fd, reply);
    } catch (const OSError&) {
      return;  // the manager went away while the call ran
    }
  }
}

class WorkerProcess : public process::Process {
 public:
  WorkerProcess(int fd, pid_t parent, std::string name, Value kwargs, bool add_help)
      : Process({}, "bringup-worker"),
        fd_(fd),
        parent_(parent),
        name_(std::move(name)),
        kwargs_(std::move(kwargs)),
        add_help_(add_help) {}

  void run() override {
    // Its own process group: a Ctrl-C at the terminal reaches the manager
    // only, which forwards it once; a second one kills this whole group
    // (the worker and whatever it launched).
    ::setpgid(0, 0);
    // No worker outlives its manager, also when the manager dies hard: an
    // idle worker tears its topology down on this SIGTERM and ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent_) throw SystemExit(1);
    g_in_worker = true;
    // The worker's options know only "-help"; "--help" asks for the same.
    if (add_help_) utils::argv::sys_argv().push_back("-help");
    for (const auto& hook : worker_start_hooks()) hook();
    serve(fd_, name_, kwargs_);
    throw SystemExit(0);
  }

 private:
  int fd_;
  pid_t parent_;
  std::string name_;
  Value kwargs_;
  bool add_help_;
};

}  // namespace

void register_orchestrator(const std::string& name, OrchestratorClass cls) {
  OrchestratorRegistry::add(name, std::move(cls));
}

OrchestratorClass find_orchestrator(const std::string& name) {
  return OrchestratorRegistry::find(name);
}

void set_manager_parser_populator(ParserPopulator populate) { populator() = std::move(populate); }

void at_worker_start(std::function<void()> hook) {
  // A plug-in library loaded inside the worker registers after the start:
  // its hook runs at once.
  if (g_in_worker) hook();
  worker_start_hooks().push_back(std::move(hook));
}

std::size_t g_shutdown_request_count = 0;

void request_bringup_worker_server_shutdown() {
  ++g_shutdown_request_count;
  if (!g_in_worker) return;
  g_shutdown_requested = true;
}

void report_launched_devices(const Value& lab_map) {
  if (!g_in_worker || g_worker_fd < 0) return;
  const Value names = device_names(lab_map);
  if (names.size() == 0) return;
  try {
    send_frame(g_worker_fd, reply_frame(kNoticeId, true, Value::dict({{"launched_devices", names}})));
  } catch (const OSError&) {
    // The manager is gone; the launch goes on and tears down on its own.
  }
}

bool bringup_worker_server_shutdown_requested() { return g_shutdown_requested; }

std::size_t bringup_worker_server_shutdown_request_count() { return g_shutdown_request_count; }

// --- the manager ------------------------------------------------------------

struct BringUp::Impl {
  std::unique_ptr<WorkerProcess> worker;
  int fd = -1;
  FrameBuffer buffer;
  std::int64_t next_id = 1;
  std::optional<double> call_timeout;
  bool closed = false;
  int forwarded = 0;
  // What a worker that ends without its teardown may leave: set once a launch
  // was asked for; the devices as the worker reported them.
  std::string orchestrator;
  bool launch_requested = false;
  bool torn_down = false;
  bool left_reported = false;
  Value launched_devices;

  // A notice of the worker (not a reply): taken, and true.
  bool take_notice(const Value& frame) {
    if (frame_id(frame) != kNoticeId) return false;
    const Value devices = frame.at(2).is_dict() ? frame.at(2).get("launched_devices") : Value();
    if (devices.is_list()) launched_devices = devices;
    return true;
  }

  // One ERROR line when the worker ended (killed, crashed) after a launch
  // was asked for and before its teardown finished: nobody tears its
  // topology down any more.
  void report_left_behind(const std::string& how) {
    if (!launch_requested || torn_down || left_reported) return;
    left_reported = true;
    std::string devices;
    if (launched_devices.is_list() && launched_devices.size() > 0) {
      for (const auto& name : launched_devices.as_list())
        devices += (devices.empty() ? "" : ", ") + name.str();
    } else {
      devices = "not reported before it ended";
    }
    logger().error(
        "The bring-up worker ended before its teardown ({}): the topology of orchestrator {} may "
        "be left behind; devices: {}",
        how, orchestrator, devices);
  }

  // Kills the worker and everything in its process group.
  void kill_group() {
    if (!worker || worker->pid() <= 0 || !worker->is_alive()) return;
    ::killpg(worker->pid(), SIGKILL);
  }

  // While the manager waits on its worker, Ctrl-C, SIGTERM and SIGHUP belong
  // to the worker (a hang-up ends a run as SIGTERM does): the first one is
  // forwarded (the worker ends its launch in order
  // and answers), the next one kills the worker's group; the wait goes on
  // until the worker answers or is gone.
  bool intercept(int signum) {
    if (signum != SIGINT && signum != SIGTERM && signum != SIGHUP) return false;
    if (!worker || worker->pid() <= 0) return false;
    if (forwarded++ == 0) {
      logger().info("Received {}: passing it to the bring-up worker",
                    process::signals::signal_name(signum));
      ::kill(worker->pid(), signum);
    } else {
      logger().info("Received {} again: killing the bring-up worker",
                    process::signals::signal_name(signum));
      kill_group();
    }
    return true;
  }

  ~Impl() {
    if (fd >= 0) {
      process::unregister_parent_fd(fd);
      ::close(fd);
    }
  }

  // How the worker ended, reaping it (bounded).
  std::string ending() {
    if (!worker) return "not started";
    worker->join(kShutdownGrace);
    std::string how;
    if (auto code = worker->exitcode()) {
      how = process::describe_exitcode(*code);
    } else {
      worker->kill();
      worker->join(kShutdownGrace);
      how = "stopped answering";
    }
    report_left_behind(how);
    return how;
  }

  // End of file: the reply if it came whole before it, else how the worker ended.
  Value ended(std::int64_t id, const std::string& what) {
    while (auto frame = buffer.next())
      if (!take_notice(*frame) && frame_id(*frame) == id) return *frame;
    throw RuntimeError("The bring-up worker ended without answering " + what + " (" + ending() +
                       ")");
  }

  // The reply to request `id`. Signals are dispatched while waiting.
  Value wait_reply(std::int64_t id, const std::string& what) {
    return wait_reply(id, what, call_timeout);
  }
  Value wait_reply(std::int64_t id, const std::string& what, std::optional<double> timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        timeout ? std::optional(clock::now() + std::chrono::duration_cast<clock::duration>(
                                                   std::chrono::duration<double>(*timeout)))
                : std::nullopt;
    for (;;) {
      while (auto frame = buffer.next()) {
        if (take_notice(*frame) || frame_id(*frame) != id) continue;  // or a late reply
        return *frame;
      }
      const int signal_fd = process::signals::fd();
      if (signal_fd < 0 && !deadline) {
        // Nothing to dispatch and no limit: wait in recv itself, which saves
        // a poll() per call.
        if (!buffer.fill(fd)) return ended(id, what);
        continue;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
      int wait_ms = 1000;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
        if (left <= 0)
          throw TimeoutError("The bring-up worker did not answer " + what + " in time");
        wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
      }
      const int n = ::poll(fds, count, wait_ms);
      if (n < 0 && errno != EINTR) raise_os_error(errno);
      if (n > 0 && count == 2 && (fds[1].revents & POLLIN))
        process::signals::dispatch([this](int signum) { return intercept(signum); });
      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!buffer.fill(fd)) return ended(id, what);
      }
    }
  }

  Value request(const std::string& method, const Value& args,
                std::optional<std::optional<double>> timeout = std::nullopt) {
    if (closed || fd < 0) throw RuntimeError("The bring-up worker is closed");
    const std::int64_t id = next_id++;
    try {
      send_frame(fd, Value::list({id, method, args}));
    } catch (const OSError&) {
      throw RuntimeError("The bring-up worker ended before " + method + " (" + ending() + ")");
    }
    return wait_reply(id, method, timeout ? *timeout : call_timeout);
  }

  void close() {
    if (closed) return;
    closed = true;
    if (!worker) return;
    if (worker->is_alive() && fd >= 0) {
      try {
        const std::int64_t id = next_id++;
        send_frame(fd, Value::list({id, "__shutdown__", Value::list()}));
      } catch (const OSError&) {
        // Already gone: the reap below says so.
      }
    }
    // Never SIGTERM: a worker whose teardown began ignores it.
    if (!worker->join(kShutdownGrace)) {
      worker->kill();
      worker->join(kShutdownGrace);
    }
  }
};


// Whether SIGINT, SIGTERM or SIGHUP came (and takes them): the interactive hold.
bool wait_for_ending_signal() {
  const int signal_fd = process::signals::fd();
  if (signal_fd < 0) return false;
  pollfd p{signal_fd, POLLIN, 0};
  const int n = ::poll(&p, 1, -1);
  if (n < 0 && errno != EINTR) raise_os_error(errno);
  bool ended = false;
  process::signals::dispatch([&ended](int signum) {
    if (signum != SIGINT && signum != SIGTERM && signum != SIGHUP) return false;
    ended = true;
    return true;
  });
  return ended;
}

// The re-raised form of a worker's error: its type name and text, the
// worker's traceback as the cause.
[[noreturn]] void raise_reply_error(const Value& reply) {
  const Value& error_info = reply.at(2);
  Exception error(error_info.get("message", "").str(), error_info.get("type", "Exception").str());
  error.with_cause(remote_traceback(error_info));
  throw error;
}

BringUp::BringUp(BringUpArgs args) : impl_(std::make_unique<Impl>()) {
  impl_->call_timeout = args.call_timeout;
  teardown_timeout = args.teardown_timeout;
  interactive = args.interactive;

  argparse::ArgvQuotingParser parser(argparse::ParserOptions{.add_help = false});
  if (populator()) populator()(parser);
  const auto& argv = utils::argv::sys_argv();
  const Value parsed = argparse::parse_cli_args(parser, argv);
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "-help" || argv[i] == "--help") help_requested = true;

  if (args.bringup_log_level.is_none()) args.bringup_log_level = parsed.get("bringup_log_level");
  if (args.clean_config.is_none() && parsed.get("clean_files").truthy()) {
    std::vector<std::string> files;
    for (const auto& f : parsed.at("clean_files").as_list()) files.push_back(f.str());
    args.clean_config = clean::loader::PurgoFileLoader().load(files);
  }
  if (args.orchestrator.is_none()) args.orchestrator = parsed.get("orchestrator");

  Value bringup_section;
  if (args.clean_config.is_dict()) bringup_section = args.clean_config.get("bringup");
  if (args.orchestrator.truthy()) {
    orchestrator_ = args.orchestrator.str();
  } else if (bringup_section.is_dict() && bringup_section.size() > 0) {
    orchestrator_ = bringup_section.as_dict().entries().front().first.str();
  } else {
    throw ValueError(
        "No bringup orchestrator has been specified either via the -orchestrator argument or via "
        "the clean file.");
  }
  impl_->orchestrator = orchestrator_;
  if (args.bringup_clean_config.is_none() && bringup_section.is_dict() &&
      bringup_section.size() > 0)
    args.bringup_clean_config = bringup_section.as_dict().entries().front().second;

  Value kwargs = args.worker_kwargs.is_dict() ? args.worker_kwargs.shallow_copy() : Value::dict();
  const std::pair<const char*, const Value*> named[] = {
      {"interactive", &args.interactive},
      {"skip_teardown", &args.skip_teardown},
      {"testbed_file", &args.testbed_file},
      {"bringup_log_level", &args.bringup_log_level},
      {"clean_config", &args.clean_config},
      {"bringup_clean_config", &args.bringup_clean_config},
      {"debug", &args.debug}};
  for (const auto& [key, value] : named)
    if (!value->is_none()) kwargs.set(key, *value);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) raise_os_error(errno);
  impl_->fd = pair[0];
  // Parent-only: clean workers forked later never hold the manager's end.
  process::register_parent_fd(pair[0]);
  raii::UniqueFd child_end(pair[1]);

  const bool add_help = help_requested && std::find(argv.begin() + (argv.empty() ? 0 : 1),
                                                    argv.end(), "-help") == argv.end();
  impl_->worker =
      std::make_unique<WorkerProcess>(pair[1], ::getpid(), orchestrator_, kwargs, add_help);
  impl_->worker->keep_fd(pair[1]);
  impl_->worker->start();
  child_end.reset();

  Value reply;
  try {
    reply = impl_->wait_reply(0, "its construction");
  } catch (...) {
    impl_->close();
    throw;
  }
  if (!reply.at(1).truthy()) {
    impl_->close();
    // Reported like a failed launch: the caller may show only the bare text,
    // so the log keeps what went wrong and where.
    logger().error("The bring-up worker {} could not be built: {}\n{}", orchestrator_,
                   reply.at(2).get("message", "").str(), reply.at(2).get("traceback", "").str());
    exceptions::FailedToCreateBringupWorker error(reply.at(2).get("message", "").str());
    error.with_cause(remote_traceback(reply.at(2)));
    throw error;
  }
  logger().debug("Bring-up worker {} started for {}", impl_->worker->pid(), orchestrator_);
  if (help_requested) update_help();
}

BringUp::~BringUp() {
  try {
    close();
  } catch (...) {
  }
}

pid_t BringUp::worker_pid() const { return impl_->worker ? impl_->worker->pid() : 0; }

Value BringUp::call(const std::string& method, const Value& args) {
  Value reply = impl_->request(method, args);
  if (!reply.at(1).truthy()) raise_reply_error(reply);
  return reply.at(2);
}

void BringUp::set_skip_teardown(const Value& skip) {
  call("set_skip_teardown", Value::list({skip}));
}

void BringUp::set_interactive(const Value& value) {
  // The hold is the manager's own: it ends even when the worker cannot be
  // told any more.
  interactive = value;
  call("set_interactive", Value::list({value}));
}

void BringUp::update_help() { call("update_help"); }

namespace {
std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  if (list.is_list())
    for (const auto& item : list.as_list()) out.push_back(item.str());
  return out;
}
}  // namespace

std::vector<std::string> BringUp::cli_usage_details() { return texts(call("cli_usage_details")); }

std::vector<std::string> BringUp::cli_help_details() { return texts(call("cli_help_details")); }

Value BringUp::output_clean_config() { return call("output_clean_config"); }

Value BringUp::lab_map() { return call("lab_map"); }

BringUp& BringUp::enter() {
  if (entered_) throw RuntimeError("The bring-up manager was entered already");
  entered_ = true;
  // SIGINT, SIGTERM and SIGHUP reach this wait, unless the run routes them already.
  const process::signals::Route window({SIGINT, SIGTERM, SIGHUP});
  impl_->forwarded = 0;
  impl_->launch_requested = true;
  call("launch_topology");
  topology_config = call("lab_map");
  if (Value launched = device_names(topology_config); launched.size() > 0)
    impl_->launched_devices = launched;
  output_clean_config_ = call("output_clean_config");
  dev_name_xref = call("dev_name_xref");
  launched_ = true;
  // After launched_: a malformed cross reference still lets exit() tear down.
  names = clean::utils::DeviceNameMap(dev_name_xref);
  return *this;
}

bool BringUp::exit() {
  // Nothing to tear down after a failed entry (the worker tore down on its
  // way to the error), and nothing the second time.
  if (!launched_ || exited_) return false;
  exited_ = true;
  // SIGINT, SIGTERM and SIGHUP reach this wait, unless the run routes them already.
  const process::signals::Route window({SIGINT, SIGTERM, SIGHUP});
  if (interactive.truthy() && !help_requested && ::isatty(STDIN_FILENO)) {
    logger().info("The topology is up. Press Ctrl-C to tear it down.");
    while (!wait_for_ending_signal()) {
    }
  }
  impl_->forwarded = 0;
  try {
    Value reply = impl_->request("tear_down_topology", Value::list(), teardown_timeout);
    impl_->torn_down = true;
    if (!reply.at(1).truthy()) raise_reply_error(reply);
  } catch (const TimeoutError&) {
    impl_->kill_group();
    impl_->ending();
    throw;
  }
  close();
  return false;
}

Value BringUp::output_clean_config_after_launch() const { return output_clean_config_; }

void BringUp::close() { impl_->close(); }

}  // namespace korvo::bringup::manager

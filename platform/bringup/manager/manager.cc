#include "platform/bringup/manager/manager.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>

#include "platform/bringup/exceptions/exceptions.h"
#include "platform/clean/loader/loader.h"
#include "platform/debugger/terminal.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/plugins/plugins.h"
#include "platform/process/channel.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "platform/raii/raii.h"
#include "platform/secrets/secrets.h"
#include "platform/utils/argv.h"

namespace korvo::bringup::manager {
namespace {

using OrchestratorRegistry = plugins::EntryRegistry<OrchestratorClass>;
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
process::ChannelWriter* g_worker_out = nullptr;
// The id of a notice: never one of a request.
constexpr std::int64_t kNoticeId = -1;
// How many of the worker's known secrets its manager knows too: those known
// when it was forked, then those it was told of.
std::size_t g_known_shared = 0;

// The names of a lab map's devices, in its order; an empty list when it has none.
Value device_names(const Value& lab_map) {
  Value names = Value::list();
  const Value devices = lab_map.is_dict() ? lab_map.get("devices") : Value();
  if (devices.is_dict())
    for (const auto& [name, device] : devices.as_dict()) names.append(name);
  return names;
}

// --- the socket: the channels' frames, both ways -------------------------

// One end of the manager's socket, read and written as a channel. The reader
// and the writer each own a descriptor of the socket (the writer a
// duplicate); the reader needs it non-blocking, the writer waits while the
// socket is full.
struct Link {
  std::unique_ptr<process::ChannelReader> in;
  std::unique_ptr<process::ChannelWriter> out;
};

// Takes `fd`. `parent_only`: children forked later never hold the socket.
Link open_link(int fd, bool parent_only) {
  raii::UniqueFd owned(fd);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) raise_os_error(errno);
  raii::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) raise_os_error(errno);
  if (parent_only) {
    process::register_parent_fd(fd);
    process::register_parent_fd(copy.get());
  }
  Link link;
  link.in = std::make_unique<process::ChannelReader>(owned.release());
  link.out = std::make_unique<process::ChannelWriter>(copy.release(), fileio::Sink::socket);
  return link;
}

// The waits on the socket: until the reader has something (or ends), a
// signal comes, or `timeout` passes. True when a signal came: the caller
// dispatches it.
bool wait_on(process::ChannelReader& in, std::optional<double> timeout) {
  process::ChannelReader* const readers[] = {&in};
  const int signal_fd = process::signals::fd();
  return !process::wait(readers, timeout, std::span<const int>(&signal_fd, signal_fd >= 0 ? 1 : 0))
              .empty();
}

// The worker's idle wait: the next request, or none when the manager is gone
// or a signal's action ended the wait (the parent-death SIGTERM of a worker
// whose topology is up raises SignalError here). Either way the worker's
// server ends normally and its exit hooks tear the topology down.
std::optional<Value> next_request(process::ChannelReader& in) {
  for (;;) {
    if (auto request = in.get()) return request;
    if (in.eof()) return std::nullopt;
    if (in.error()) std::rethrow_exception(in.error());
    if (!wait_on(in, std::nullopt)) continue;
    try {
      process::signals::dispatch();
    } catch (const std::exception& e) {
      logger().info("The bring-up worker stops serving: {}", e.what());
      return std::nullopt;
    }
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

// Tells the manager the secrets this worker came to know since it last did
// (from inputs only it reads, such as the logical testbed, or a plug-in's
// own): the manager shows what the worker hands back (an error's text, the
// devices' clean settings) and must hide them there too. Sent before each
// reply, so that they are known when the reply is taken.
void share_known_secrets(process::ChannelWriter& out) {
  std::vector<std::string> values = secrets::known_values(g_known_shared);
  if (values.empty()) return;
  Value list = Value::list();
  for (std::string& value : values) list.append(std::move(value));
  out.put(reply_frame(kNoticeId, true, Value::dict({{"known_secrets", list}})));
  g_known_shared += values.size();
}

void serve_calls(Link& link, Orchestrator& orchestrator);

// A reply that cannot be sent (over the frame limit) is the call's error,
// refused before anything was written. OSError when the manager is gone.
void send_reply(process::ChannelWriter& out, std::int64_t id, const Value& reply) {
  share_known_secrets(out);
  try {
    out.put(reply);
  } catch (const OSError&) {
    throw;
  } catch (const std::exception&) {
    out.put(error_reply(id, std::current_exception()));
  }
}

void serve(int fd, const std::string& name, const Value& kwargs) {
  Link link = open_link(fd, false);
  std::unique_ptr<Orchestrator> orchestrator;
  try {
    OrchestratorClass cls = find_orchestrator(name);
    if (cls.authenticate) cls.authenticate(kwargs);
    orchestrator = cls.create(kwargs);
  } catch (const std::exception&) {
    send_reply(*link.out, 0, error_reply(0, std::current_exception()));
    return;
  }
  send_reply(*link.out, 0, reply_frame(0, true, static_cast<std::int64_t>(::getpid())));
  g_worker_out = link.out.get();
  serve_calls(link, *orchestrator);
  g_worker_out = nullptr;
  // While the orchestrator still exists: the hooks tear down what it
  // launched when the server ended without a teardown.
  process::run_exit_hooks();
}

void serve_calls(Link& link, Orchestrator& orchestrator) {
  while (!g_shutdown_requested) {
    std::optional<Value> request = next_request(*link.in);
    if (!request) return;  // the manager is gone, or a signal ended the wait
    const std::int64_t id = frame_id(*request);
    const std::string method = request->at(1).str();
    if (method == "__shutdown__") {
      link.out->put(reply_frame(id, true, Value()));
      return;
    }
    Value reply;
    try {
      reply = reply_frame(id, true, orchestrator.call(method, request->at(2)));
    } catch (const std::exception&) {
      reply = error_reply(id, std::current_exception());
    }
    try {
      send_reply(*link.out, id, reply);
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
    // (the worker and whatever it launched). While that group holds the
    // terminal, the worker's console and debugger may take it.
    debugger::set_run_group(::getpgrp());
    ::setpgid(0, 0);
    // No worker outlives its manager, also when the manager dies hard: an
    // idle worker tears its topology down on this SIGTERM and ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent_) throw SystemExit(1);
    g_in_worker = true;
    g_known_shared = secrets::known_count();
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
  if (!g_in_worker || !g_worker_out) return;
  const Value names = device_names(lab_map);
  if (names.size() == 0) return;
  try {
    g_worker_out->put(reply_frame(kNoticeId, true, Value::dict({{"launched_devices", names}})));
  } catch (const OSError&) {
    // The manager is gone; the launch goes on and tears down on its own.
  }
}

bool bringup_worker_server_shutdown_requested() { return g_shutdown_requested; }

std::size_t bringup_worker_server_shutdown_request_count() { return g_shutdown_request_count; }

// --- the manager ------------------------------------------------------------

struct BringUp::Impl {
  std::unique_ptr<WorkerProcess> worker;
  Link link;
  std::int64_t next_id = 1;
  std::optional<double> call_timeout;
  bool closed = false;
  int forwarded = 0;
  // During the teardown: the ending signal passed to the worker, which lets
  // the teardown go on; it acts once the teardown is over.
  bool holding = false;
  int held_stop = 0;
  bool forced = false;
  // The signal whose repetition forced the stop; 0 when none did.
  int forced_by = 0;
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
    if (const Value known = frame.at(2).is_dict() ? frame.at(2).get("known_secrets") : Value();
        known.is_list()) {
      std::vector<std::string> values;
      for (const Value& value : known.as_list()) values.push_back(value.str());
      secrets::remember(values);
    }
    const Value devices = frame.at(2).is_dict() ? frame.at(2).get("launched_devices") : Value();
    if (devices.is_list()) launched_devices = devices;
    return true;
  }

  // One ERROR line when the worker ended (killed, crashed) after a launch
  // was asked for and before its teardown finished: nobody tears its
  // topology down any more. Only a forced stop is known to have come while
  // the worker tore down.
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
        "The bring-up worker ended {} its teardown ({}): the topology of orchestrator {} may "
        "be left behind; devices: {}",
        holding && forced_by ? "during" : "before", how, orchestrator, devices);
  }

  // Kills the worker and everything in its process group.
  void kill_group() {
    if (!worker || worker->pid() <= 0 || !worker->is_alive()) return;
    ::killpg(worker->pid(), SIGKILL);
  }

  // A forced stop: the worker ends at once; the rest of its group (the
  // devices it launched) is told to end, never killed outright, so that each
  // device can remove what it made.
  void force_stop() {
    if (!worker || worker->pid() <= 0 || !worker->is_alive()) return;
    forced = true;
    ::kill(worker->pid(), SIGKILL);
    // The group's id stays taken while any member, the unreaped worker
    // included, is left: it can name no one else's processes.
    ::killpg(worker->pid(), SIGTERM);
  }

  // After a forced stop, until the devices told to end have ended (bounded),
  // so that what they remove is gone when the run ends.
  void wait_for_group() {
    if (!forced || !worker || worker->pid() <= 0) return;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(kShutdownGrace));
    while (!process::live_group_members(worker->pid()).empty() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // While the manager waits on its worker, Ctrl-C, SIGTERM and SIGHUP belong
  // to the worker (a hang-up ends a run as SIGTERM does): the first one is
  // forwarded (the worker ends its launch in order and answers; a teardown
  // goes on to its end), the next one is a forced stop; the wait goes on
  // until the worker answers or is gone.
  bool intercept(int signum) {
    if (signum != SIGINT && signum != SIGTERM && signum != SIGHUP) return false;
    if (!worker || worker->pid() <= 0) return false;
    if (forwarded++ == 0) {
      logger().info("Received {}: passing it to the bring-up worker",
                    process::signals::signal_name(signum));
      ::kill(worker->pid(), signum);
      if (holding) held_stop = signum;
    } else {
      logger().info("Received {} again: killing the bring-up worker",
                    process::signals::signal_name(signum));
      if (!forced_by) forced_by = signum;
      force_stop();
    }
    return true;
  }

  // How the worker ended, reaping it (bounded).
  std::string ending() {
    if (!worker) return "not started";
    worker->join(kShutdownGrace);
    std::string how;
    if (auto code = worker->exitcode()) {
      how = process::describe_exitcode(*code);
      if (forced_by && *code == -SIGKILL)
        how += " on a second " + process::signals::signal_name(forced_by);
    } else {
      worker->kill();
      worker->join(kShutdownGrace);
      how = "stopped answering";
    }
    wait_for_group();
    // A worker killed while its console held the terminal: a Ctrl-C typed
    // there reaches this process again.
    debugger::reclaim_terminal(STDIN_FILENO, worker->pid());
    report_left_behind(how);
    return how;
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
      while (auto frame = link.in->get())
        if (!take_notice(*frame) && frame_id(*frame) == id) return *frame;  // else a late reply
      // The reply came whole before the end, or never comes.
      if (link.in->eof())
        throw RuntimeError("The bring-up worker ended without answering " + what + " (" + ending() +
                           ")");
      if (link.in->error()) std::rethrow_exception(link.in->error());
      std::optional<double> left;
      if (deadline) {
        left = std::chrono::duration<double>(*deadline - clock::now()).count();
        if (*left <= 0)
          throw TimeoutError("The bring-up worker did not answer " + what + " in time");
      }
      if (wait_on(*link.in, left))
        process::signals::dispatch([this](int signum) { return intercept(signum); });
    }
  }

  Value request(const std::string& method, const Value& args,
                std::optional<std::optional<double>> timeout = std::nullopt) {
    if (closed || !link.out) throw RuntimeError("The bring-up worker is closed");
    const std::int64_t id = next_id++;
    try {
      link.out->put(Value::list({id, method, args}));
    } catch (const OSError&) {
      throw RuntimeError("The bring-up worker ended before " + method + " (" + ending() + ")");
    }
    return wait_reply(id, method, timeout ? *timeout : call_timeout);
  }

  void close() {
    if (closed) return;
    closed = true;
    if (!worker) return;
    if (worker->is_alive() && link.out) {
      try {
        const std::int64_t id = next_id++;
        link.out->put(Value::list({id, "__shutdown__", Value::list()}));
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

// Whether a signal ends the interactive hold (it is taken there).
bool ends_the_hold(int signum) { return signum == SIGINT || signum == SIGTERM || signum == SIGHUP; }

// The re-raised form of a worker's error: its type name and text, the
// worker's traceback as the cause.
[[noreturn]] void raise_reply_error(const Value& reply) {
  const Value& error_info = reply.at(2);
  Exception error(error_info.get("message", "").str(), error_info.get("type", "Exception").str());
  error.with_cause(remote_traceback(error_info));
  throw error;
}

WorkerKeywords WorkerKeywords::from_value(const Value& keywords) {
  WorkerKeywords args;
  if (keywords.is_none()) return args;
  if (!keywords.is_dict()) throw TypeError("worker keywords must be a mapping");
  for (const auto& [key, value] : keywords.as_dict()) {
    const WorkerKeyword* row = key.is_str() ? find_worker_keyword(key.as_str()) : nullptr;
    if (row && row->taken)
      args.*(row->taken) = value;
    else
      args.kwargs.set(key, value);
  }
  return args;
}

std::optional<BringupEntry> first_bringup_entry(const Value& clean_config) {
  if (!clean_config.is_dict()) return std::nullopt;
  const Value section = clean_config.get("bringup");
  if (!section.is_dict() || section.size() == 0) return std::nullopt;
  const auto first = section.as_dict().begin();
  return BringupEntry{first->first, first->second};
}

std::optional<std::string> choose_orchestrator(const Value& orchestrator,
                                               const Value& clean_config) {
  if (orchestrator.truthy()) return orchestrator.str();
  if (auto entry = first_bringup_entry(clean_config)) return entry->orchestrator.str();
  return std::nullopt;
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

  const std::optional<std::string> chosen =
      choose_orchestrator(args.orchestrator, args.clean_config);
  if (!chosen)
    throw ValueError(
        "No bringup orchestrator has been specified either via the -orchestrator argument or via "
        "the clean file.");
  orchestrator_ = *chosen;
  impl_->orchestrator = orchestrator_;
  if (args.bringup_clean_config.is_none())
    if (auto entry = first_bringup_entry(args.clean_config))
      args.bringup_clean_config = entry->config;

  Value kwargs = args.worker_kwargs.is_dict() ? args.worker_kwargs.shallow_copy() : Value::dict();
  for (const WorkerKeyword& row : WORKER_KEYWORDS)
    if (row.handed && !(args.*row.handed).is_none()) kwargs.set(row.name, args.*row.handed);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) raise_os_error(errno);
  raii::UniqueFd child_end(pair[1]);
  // Parent-only: clean workers forked later never hold the manager's end.
  impl_->link = open_link(pair[0], true);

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
    process::signals::pause(std::nullopt, ends_the_hold);
  }
  impl_->forwarded = 0;
  impl_->holding = true;
  // A stop that came during the teardown acts once the teardown is over,
  // here. A teardown that failed, or that a forced stop cut, ends with its
  // own error: the stop has then nothing left to stop, and is dropped, so
  // that it never ends whatever the caller does next.
  const auto release_held_stop = [this](bool requeue) {
    impl_->holding = false;
    const int signum = std::exchange(impl_->held_stop, 0);
    if (signum && requeue) process::signals::requeue(signum);
  };
  try {
    try {
      Value reply = impl_->request("tear_down_topology", Value::list(), teardown_timeout);
      impl_->torn_down = true;
      if (!reply.at(1).truthy()) raise_reply_error(reply);
    } catch (const TimeoutError&) {
      impl_->kill_group();
      impl_->ending();
      throw;
    }
  } catch (...) {
    release_held_stop(false);
    throw;
  }
  close();
  release_held_stop(true);
  process::signals::dispatch();
  return false;
}

Value BringUp::output_clean_config_after_launch() const { return output_clean_config_; }

void BringUp::close() { impl_->close(); }

}  // namespace korvo::bringup::manager

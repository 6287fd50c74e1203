// The host's bring-up manager: it builds the orchestrator named by the run in
// a worker subprocess and reaches it by remote call over one socketpair.
// Also the orchestrator registry that plug-ins register into, and the hook by
// which a worker asks its server to shut down.
// Stand-in for the host framework's bring-up manager.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/argparse/argparse.h"
#include "platform/clean/utils/utils.h"
#include "platform/value/value.h"

namespace korvo::bringup::manager {

// What the manager reaches of a constructed orchestrator: one call by method
// name with its arguments as a list, answered with a value. Unknown names
// raise AttributeError.
class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  virtual Value call(const std::string& method, const Value& args) = 0;
};

// An orchestrator class: how to build one from its keyword arguments (a dict),
// and the class's authentication hook, called with the manager's keywords
// before the orchestrator is built.
struct OrchestratorClass {
  std::function<std::unique_ptr<Orchestrator>(const Value& kwargs)> create;
  std::function<void(const Value& kwargs)> authenticate;
};

// Registering a name again replaces it. ValueError for a name that is not a
// dotted "module.Class".
void register_orchestrator(const std::string& name, OrchestratorClass cls);
// The class of `name`, loading the plug-in's library ("module" on
// KORVO_PLUGIN_PATH) when it is not registered yet. ValueError for a name that
// is not dotted; ImportError when it cannot be found.
OrchestratorClass find_orchestrator(const std::string& name);

// The function the manager fills its option parser with; set by the bring-up
// package when its library loads.
using ParserPopulator = std::function<void(argparse::ArgvQuotingParser&)>;
void set_manager_parser_populator(ParserPopulator populate);

// Runs `hook` first thing in every worker subprocess the manager forks: the
// fork gave the child's signals back their defaults, and a library that
// answers a signal (a console on SIGUSR1) installs it again here. Called
// inside a worker (by a plug-in library it loads), `hook` runs at once too.
void at_worker_start(std::function<void()> hook);

// In a worker subprocess: asks the manager's server to stop serving once the
// current call is answered. Harmless when called again, and a no-op outside a
// worker subprocess.
void request_bringup_worker_server_shutdown();
// In a worker subprocess, while a call runs: tells the manager the names of
// the devices of `lab_map` (those launched so far), so that it can say what
// may be left behind when the worker is killed before its teardown. A no-op
// elsewhere, and when the lab map has no devices.
void report_launched_devices(const Value& lab_map);
// Whether a shutdown was requested in this process (tests, the server loop).
bool bringup_worker_server_shutdown_requested();
// How many times request_bringup_worker_server_shutdown() was called in this
// process, in a worker subprocess or not (tests).
std::size_t bringup_worker_server_shutdown_request_count();

// The first entry of a clean configuration's "bringup" section: its key names
// the orchestrator class, its value (whatever it is) configures it. Nothing
// when the configuration is no mapping, or its "bringup" section is missing,
// no mapping or empty.
struct BringupEntry {
  Value orchestrator;
  Value config;
};
std::optional<BringupEntry> first_bringup_entry(const Value& clean_config);

// The orchestrator class a run uses: `orchestrator` (the option) when it is
// true, else the key of the clean configuration's first "bringup" entry;
// nothing when neither names one.
std::optional<std::string> choose_orchestrator(const Value& orchestrator,
                                               const Value& clean_config);

// The manager's keyword arguments (the run driver's eight); anything else
// goes to the worker's constructor unchanged.
struct BringUpArgs {
  Value interactive;
  Value skip_teardown;
  Value orchestrator;
  Value testbed_file;
  Value bringup_log_level;
  Value clean_config;
  Value bringup_clean_config;
  Value debug;
  Value worker_kwargs = Value::dict();
  // Seconds a call may take before the worker counts as hung; none: no limit.
  std::optional<double> call_timeout;
  // Seconds the worker's teardown may take before its group is killed.
  std::optional<double> teardown_timeout = 1800.0;
};

// A bring-up worker's constructor keywords: those of WORKER_KEYWORDS that it
// takes by name, with a worker's defaults, kept unchanged; `kwargs` (a dict)
// holds every further keyword, which the worker passes on.
struct WorkerKeywords {
  Value topology_name;
  Value interactive = false;
  Value taskora = false;
  Value taskid;
  Value runinfo_dir;
  Value testbed_file;
  Value logical_testbed_file;
  Value clean_config;
  Value bringup_clean_config;
  Value bringup_log_level;
  Value skip_teardown = false;
  Value tb_yaml_output_file_name;
  Value kwargs = Value::dict();

  // From one dict of keywords: the table's by name, the rest into kwargs.
  // TypeError when `keywords` is neither none nor a mapping.
  static WorkerKeywords from_value(const Value& keywords);
};

// One name of the worker's keywords and options. The manager hands its
// argument `handed` under `name` when it is not none; a worker takes the
// keyword `name` into `taken` (nullptr: it passes on with the keywords it
// does not know), and, when `option` is set, the worker option of that name
// sets the worker's attribute of that name.
struct WorkerKeyword {
  const char* name;
  Value WorkerKeywords::*taken;
  Value BringUpArgs::*handed;
  bool option;
};

// The one table of those names, read by both the manager and the worker.
inline constexpr WorkerKeyword WORKER_KEYWORDS[] = {
    {"topology_name", &WorkerKeywords::topology_name, nullptr, true},
    {"interactive", &WorkerKeywords::interactive, &BringUpArgs::interactive, true},
    {"taskora", &WorkerKeywords::taskora, nullptr, false},
    {"taskid", &WorkerKeywords::taskid, nullptr, false},
    {"runinfo_dir", &WorkerKeywords::runinfo_dir, nullptr, false},
    {"testbed_file", &WorkerKeywords::testbed_file, &BringUpArgs::testbed_file, true},
    {"logical_testbed_file", &WorkerKeywords::logical_testbed_file, nullptr, true},
    {"clean_config", &WorkerKeywords::clean_config, &BringUpArgs::clean_config, false},
    {"bringup_clean_config", &WorkerKeywords::bringup_clean_config,
     &BringUpArgs::bringup_clean_config, false},
    {"bringup_log_level", &WorkerKeywords::bringup_log_level, &BringUpArgs::bringup_log_level,
     true},
    {"skip_teardown", &WorkerKeywords::skip_teardown, &BringUpArgs::skip_teardown, true},
    {"tb_yaml_output_file_name", &WorkerKeywords::tb_yaml_output_file_name, nullptr, true},
    // An option only: no keyword sets it.
    {"help", nullptr, nullptr, true},
    // Handed, and passed on by the worker with the keywords it does not know.
    {"debug", nullptr, &BringUpArgs::debug, false},
};

// The row of `name`; nullptr when the table has none.
constexpr const WorkerKeyword* find_worker_keyword(std::string_view name) {
  for (const WorkerKeyword& row : WORKER_KEYWORDS)
    if (name == row.name) return &row;
  return nullptr;
}

class BringUp {
 public:
  // Parses the process arguments with the manager's options; a keyword left
  // none comes from that parse (the clean files through the clean loader).
  // The class is `orchestrator`, else -orchestrator, else the first key of the
  // clean configuration's "bringup" section. Forks the worker, which
  // authenticates and builds the orchestrator; when "-help" or "--help" is on
  // the command line the worker gets help set and update_help runs right after.
  // FailedToCreateBringupWorker (the construction error's text) when the worker
  // cannot be built; the worker is then reaped.
  explicit BringUp(BringUpArgs args);
  ~BringUp();
  BringUp(const BringUp&) = delete;
  BringUp& operator=(const BringUp&) = delete;

  const std::string& orchestrator() const { return orchestrator_; }
  pid_t worker_pid() const;

  // One remote call; the worker's error is re-raised with its type name, text
  // and the worker's traceback. A worker that ends without a reply is an
  // error that says how it ended.
  Value call(const std::string& method, const Value& args = Value::list());

  void set_skip_teardown(const Value& skip);
  void set_interactive(const Value& interactive);
  void update_help();
  std::vector<std::string> cli_usage_details();
  std::vector<std::string> cli_help_details();
  Value output_clean_config();
  Value lab_map();

  Value interactive;
  bool help_requested = false;
  // The launched topology's testbed configuration, after enter().
  Value topology_config;
  // Actual device name -> the user's logical name, after enter().
  Value dev_name_xref;
  // The same cross reference both ways, after enter(): the one name map that
  // the clean reads its files through.
  clean::utils::DeviceNameMap names;
  std::optional<double> teardown_timeout;

  // Launches the topology in the worker, then fetches topology_config and the
  // orchestrator's clean configuration overlay. The worker's error (its
  // topology torn down already) is re-raised. While it waits, a first SIGINT,
  // SIGTERM or SIGHUP is passed to the worker and a second is a forced stop:
  // the worker is killed, the rest of its group (its devices) gets SIGTERM,
  // and the manager waits a bounded time for them to end.
  BringUp& enter();
  // Tears the topology down, first holding it while interactive is true and
  // stdin is a terminal, until SIGINT, SIGTERM or SIGHUP. TimeoutError (the worker's
  // group killed) when the teardown takes longer than teardown_timeout.
  // A first SIGINT, SIGTERM or SIGHUP during the teardown is passed to the
  // worker, which goes on to its end; its action then runs here, once the
  // teardown is over. A second one is a forced stop, as in enter(): the
  // teardown ends with the error that says so. A teardown that fails ends
  // with its own error, and the held signal is dropped: it never reaches a
  // later dispatch point.
  // Nothing after a failed enter(), or the second time. Returns false.
  bool exit();
  // The orchestrator's clean configuration overlay as enter() fetched it.
  Value output_clean_config_after_launch() const;

  // Asks the worker to shut down, waits a bounded time, then SIGKILL; reaps.
  // Idempotent.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string orchestrator_;
  bool entered_ = false;
  bool launched_ = false;
  bool exited_ = false;
  Value output_clean_config_;
};

}  // namespace korvo::bringup::manager

// The clean tool's run driver: the entry `main`, the option table, the class
// `PurgoMain` that turns the command line, the testbed file and the clean files
// into a run directory, a clean and an exit code, and the failure reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/argparse/argparse.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/raii/raii.h"
#include "platform/topology/topology.h"
#include "platform/utils/utils.h"
#include "platform/value/value.h"

namespace korvo::clean::loader {
struct CleanText;
}
namespace korvo::clean::utils {
class DeviceNameMap;
}

namespace korvo::bringup::manager {
class BringUp;
}
namespace korvo::purgo::reporter::standalone {
class PurgoReporter;
}
namespace korvo::purgo::engine {
class PurgoEngine;
}
namespace korvo::fileio {
class Folder;
class HeldFolder;
}
namespace korvo::process {
class Process;
}

namespace korvo::purgo::purgo_driver {

// ---------------------------------------------------------------------------
// Module constants

// Time format of the run directory's name and of the archive file's name.
inline constexpr const char* DEFAULT_DIR_FORMAT = "Purgo_%Y%b%d_%H:%M:%S.%f";
// Name of the archive sub-directory (year-month).
inline constexpr const char* ARCHIVE_TIME_FMT = "%y-%m";
// How the folders a run writes into are named when the folder rule refuses
// them.
inline constexpr const char* RUNINFO_FOLDER = "run-information folder";
inline constexpr const char* ARCHIVE_FOLDER = "archive folder";
// Results-service upload: attempts in all, pause after a failed one, request timeout.
inline constexpr int QUENTA_UPLOAD_MAX_CONSECUTIVE_RETRIES = 3;
inline constexpr int QUENTA_UPLOAD_POST_FAILED_WAIT_SEC = 1;
inline constexpr int QUENTA_UPLOAD_TIMEOUT_SEC = 10;
// The environment entry that gives the results-service token when the option
// does not: unlike a command line, no other user can read it.
inline constexpr const char* RESULT_POSTBACK_TOKEN_ENV = "KORVO_RESULT_POSTBACK_TOKEN";

// The run report opens with this when uploads were wanted and no link came back.
inline constexpr const char* ERROR_BODY =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - Lodex uploading will likely not occur\n";

// The mail domain is a site setting, read once from this variable.
inline constexpr const char* DOMAIN_VARIABLE = "KORVO_MAIL_DOMAIN";
inline constexpr const char* DEFAULT_DOMAIN = "localhost";
// Domain part of every address the tool mails from and to.
extern const std::string DOMAIN;

// Description of the main option parser ("%(prog)s" still to be filled), for
// the name the process was started under.
extern const std::string CLI_DESCRIPTION;

// The installation prefix joined with "users" and the login name: parent of
// the default run-information and archive directories. OSError when the login
// name cannot be determined.
const std::string& DEFAULT_DIR_LOG();

// Whether both log-archive upload services are configured (KORVO_LODEX_URL
// and KORVO_PANDOR_URL both set), read once when the program starts.
extern const bool INTERNAL;

// The module's logger, "korvo.purgo.purgo_driver".
log::Logger& logger();

// The process's argument vector (program path first), as every option parser of
// the process reads it: the arguments the process was started with until a
// program's entry sets it; parts of a run may append to it or put a saved one back.
std::vector<std::string>& sys_argv();

using ParserPtr = std::shared_ptr<argparse::ArgvQuotingParser>;

// ---------------------------------------------------------------------------
// Failure reports

// Builds the failure message of `exception` (its text and its traceback),
// shows it (an option-parsing error as its bare text on standard output, any
// other as an ERROR record), mails it to the user when `send_email` is true
// ("Failed to send email." is logged when that fails) and returns it.
std::string process_exception(std::exception_ptr exception, bool send_email = true);
// process_exception() for a caller that drops the message: a traceback that
// is neither shown nor mailed is not formatted.
void report_exception(std::exception_ptr exception, bool send_email = true);

// The exit code a program ends with when `exception` left its entry: a
// request to end the process gives its status, a keyboard interrupt 130, any
// other interruption or failure 1, each of these last three after a line (or
// the traceback) on standard error. Both programs end through this.
int exit_code_of(std::exception_ptr exception);

// Mails `msg` from and to the user who runs the tool, with the subject
// "<program> Report -- Error". Without a usable login name nothing is sent
// and a WARNING says why. The mail facility's failures propagate.
void send_email_to_user(const std::string& msg);

// ---------------------------------------------------------------------------
// Option table

// The largest retry count a clean can carry out (its attempts are counted in
// the engine's integers).
inline constexpr std::int64_t MAX_CLEAN_RETRIES = 2147483646;

// The retry count of the clean: an integer, or a text of decimal digits with an
// optional sign (blanks around it ignored), from 0 to MAX_CLEAN_RETRIES; else
// the parser's invalid-value error "clean retries must be a non-negative integer".
Value _non_negative_int(const Value& value);

// Fills `parser` with the tool's options in titled groups: the one-dash form
// when `legacy`, else the two-dash form; the testbed, clean and directory
// options only when `commandline`.
void add_parser_arguments(argparse::ArgvQuotingParser& parser, bool commandline, bool legacy);

struct PurgoSettings;

// Gives the setting that the option with destination `dest` fills the parsed
// `value`, converted as that option's row says. False when the option has no
// setting of its own (it is then only kept among the driver's `options`).
bool set_option(PurgoSettings& settings, std::string_view dest, const Value& value);

// ---------------------------------------------------------------------------
// The run driver

class TemporaryDirectory;

// What the results delivery reaches outside the process; tests replace them.
struct DeliveryServices {
  // The wait after a failed results-service attempt; empty: a real sleep.
  std::function<void(std::chrono::seconds)> sleep;
  // Connect timeout and idle limit of each results-service attempt.
  std::chrono::milliseconds upload_timeout{std::chrono::seconds(QUENTA_UPLOAD_TIMEOUT_SEC)};
  // The log-archive uploads; empty: the services of korvo::norvale.
  std::function<http::Response(const std::optional<std::string>&)> upload_via_rest_lodex;
  std::function<Value(const std::optional<std::string>&)> upload_via_rest_pandor;
};

// Mails `text` under `subject` from and to the user who runs the tool, the
// body headed by the From, To and Subject block. Without a usable login name
// nothing is sent and a WARNING says why. The mail facility's failures propagate.
void send_user_mail(const std::string& subject, const std::string& text);

// Everything a run can be told: the constructor's first values, replaced by
// the options read from the command line (each option row of options.cc names
// its default and the field it sets). Adding a flag means one field here and
// one option row.
struct PurgoSettings {
  // Path of the testbed YAML file.
  std::optional<std::string> testbed_file;
  // Clean YAML files, in the order given.
  std::optional<std::vector<std::string>> clean_files;
  // Devices to clean as given (a list of names, one text, or none); after
  // set-up none or a list of groups of device names.
  Value clean_devices;
  // Full clean retries allowed after a device recovery; 0 disables retries.
  std::int64_t clean_retries = 1;
  // Root logger level: a level number or a level name.
  Value loglevel = Value(static_cast<int>(log::INFO));
  // Older name of `runinfo_dir`.
  std::optional<std::string> logdir;
  // No run directory: the task log goes to a temporary directory.
  bool no_logdir = false;
  // Orchestrator class as a dotted "module.class" name.
  std::optional<std::string> orchestrator;
  // Debug mode, handed to the bring-up manager and the clean engine.
  bool debug = false;
  // No report e-mail at the end of the run.
  bool no_mail = false;
  // Values of the older per-device and per-OS image options.
  Value device_image_deprecated;
  Value os_image_deprecated;
  // Separator inside the image option values.
  std::optional<std::string> clean_separator = ":";
  // Images by device, operating system, group, platform and model.
  Value device_image;
  Value os_image;
  Value group_image;
  Value platform_image;
  Value model_image;
  // No log-archive upload at all, or to the first or the second service.
  bool no_upload = false;
  bool no_upload_lodex = false;
  bool no_upload_pandor = false;
  // Parent of the time-stamped run directory; the run directory once named,
  // none when the run has none.
  std::optional<std::string> runinfo_dir;
  // Directory of the run archives, and whether it gets no year-month subdirectory.
  std::optional<std::string> archive_dir;
  bool no_archive_subdir = false;
  // Leave the dynamic topology up at the end.
  bool skip_teardown = false;
  // Overrides "path__to__some_key=value" of the clean configuration, or none.
  Value config_override;
  // Suite name of the run report.
  std::optional<std::string> name;
  // Who submitted the run (the login name unless an option says otherwise).
  std::optional<std::string> submitter;
  // Identifier of the run at the results service.
  std::optional<std::string> result_id;
  // Start the live log viewer, and where it listens and calls back.
  bool liveview = false;
  std::optional<std::string> liveview_host;
  std::optional<std::string> liveview_port;
  std::optional<std::string> liveview_callback_url;
  std::optional<std::string> liveview_callback_token;
};

// Constructor arguments: the first settings and how the options are read.
struct PurgoMainArgs {
  PurgoSettings settings;
  // Command-line mode: the parsers hold every option, else only those added
  // in every call.
  bool commandline = false;
  // One-dash options with underscores when true, else two dashes with hyphens.
  bool legacy = true;
  // A parser already holding the options (the `clean` subcommand's); it
  // becomes the local parser.
  ParserPtr parser;
};

// One run of the tool. The constructor sets the run up and may end the process
// itself by throwing SystemExit: 0 after a help request, 1 after a failure in
// its guarded part. `run` then performs the run and returns the exit code.
// The settings are the driver's own fields (`m.runinfo_dir`, `m.debug`, ...);
// `settings()` gives them as one.
class PurgoMain : public PurgoSettings {
 public:
  explicit PurgoMain(PurgoMainArgs args = {});
  ~PurgoMain();
  PurgoMain(const PurgoMain&) = delete;
  PurgoMain& operator=(const PurgoMain&) = delete;

  // The run's settings as one value.
  PurgoSettings& settings() { return *this; }
  const PurgoSettings& settings() const { return *this; }

  // Writes "env.txt" (run-time values, variables, packages) into the run directory.
  void write_env_file();
  // The local parser's usage lines and help text for the consolidated help.
  std::pair<std::vector<std::string>, std::vector<std::string>> _get_local_usage_help();
  // Adds the local parser's usage and help to the consolidated help.
  void _update_local_help();
  // Adds the orchestrator's usage and help to the consolidated help.
  void update_contained_help();
  // Creates the bring-up manager when an orchestrator is configured.
  void instantiate_bringup_worker_if_required();
  // Brings the dynamic topology up through the bring-up manager, if any.
  void launch_dynamic_topology_if_required();
  // Tears the dynamic topology down unless told to leave it up.
  void teardown_dynamic_topology_if_required();
  // Applies `config_override` to `cleaninfo`, logging each change when `do_log`.
  void perform_config_override(bool do_log = true);
  // Cleans the devices of the clean configuration and publishes what the
  // cleaners generated; returns the engine's result.
  Value do_clean_if_required();
  // Lays the clean-generated testbed configuration onto the running testbed.
  void apply_generated_lab_map(engine::PurgoEngine& engine);
  // Starts the live log viewer when `liveview` is set.
  void start_liveview();
  // Stops the live log viewer if one was started.
  void stop_liveview();
  // Creates the run (or temporary) directory, the task log, the report and
  // sets the log level.
  void configure_logging();
  // The parser of the tool's options, in the form `legacy` names.
  ParserPtr configure_local_parser(bool commandline, bool legacy);
  // The main parser: the description and, on the command line, the help option.
  ParserPtr configure_parser(bool commandline, bool legacy);
  // Posts the run's archive to the results service when a token was given.
  void upload_results_to_quenta_if_required();
  // The results-service token: the option's, else RESULT_POSTBACK_TOKEN_ENV's
  // when it is set and not empty; none when neither gives one.
  std::optional<std::string> results_token() const;
  // Uploads the run's archive to the log-archive services not turned off.
  void upload_results();
  // Fills `task_summary` and `task_details` from the live report.
  void generate_task_email_reports();
  // Mails the run report to the user; `msg` is the failure message, if any.
  void send_detailed_clean_email_report_to_user(const std::string& msg = {});
  // The run report's subject and text for the failure message `msg`.
  std::pair<std::string, std::string> detailed_clean_email_report(const std::string& msg) const;
  // The deflated archive file of the run directory in the archive directory:
  // its absolute path, or none (archives off, or a failure logged at INFO).
  // An interruption while it is written is logged, kept in
  // archive_not_written and propagates.
  std::optional<std::string> generate_archive_file();
  // The stored in-memory archive of the run directory's files, or none
  // without a run directory.
  std::optional<std::string> get_results_zipfile_content();
  // Sets archive_name from generate_archive_file() unless it holds a path.
  void ensure_archive_name();
  // Removes the temporary log directory.
  void cleanup();
  // Performs the run (bring-up, clean, teardown, delivery) and returns the exit code.
  int run();

  // Run state (the settings are the base's fields).
  std::shared_ptr<topology::Testbed> testbed;
  std::shared_ptr<::korvo::bringup::manager::BringUp> bringup;
  bool help_requested = false;
  std::shared_ptr<reporter::standalone::PurgoReporter> reporter;
  // The command line, token values masked.
  std::string cli;
  std::string user;
  std::shared_ptr<TemporaryDirectory> tmplogdir;
  // The run directory, held open from its creation: the run's files are
  // written through it.
  std::shared_ptr<fileio::HeldFolder> run_folder;
  utils::utils::RuntimeEnv runtime_env;
  // The live log viewer once start_liveview() ran; null when none was started.
  std::shared_ptr<process::Process> liveview_process;
  Value result_urls = Value::dict();
  Value image_sets;
  std::optional<std::string> task_details;
  std::optional<std::string> task_summary;
  ParserPtr local_parser;
  ParserPtr parser;
  Value local_cliargs;
  Value cliargs;
  Value cleaninfo;
  // The clean files as the set-up read them, once: every later load of the
  // clean configuration parses these texts (a pipe cannot be read again).
  std::vector<clean::loader::CleanText> clean_inputs;
  // The clean files' mapping with the orchestrator's clean configuration laid
  // over it, as the launch merged it and the clean loader accepted it; none
  // when there was no overlay or the loader rejected it.
  Value merged_clean_source;
  // Every parsed option by destination, also those without a setting
  // (related_id, result_postback_url, result_postback_token, image_set, ...).
  Value options = Value::dict();
  // The results archive file once made (absent, none or empty: not yet).
  std::optional<std::string> archive_name;
  // Open on the results archive file generate_archive_file() wrote (invalid
  // before): the uploads read through it, so they send that very file.
  raii::UniqueFd archive_fd;
  // Why the run has no archive after a stop while it was written; the report
  // mail says it. Empty once an archive was written.
  std::optional<std::string> archive_not_written;
  DeliveryServices delivery;

 private:
  void apply_options(const Value& parsed);
  void record_arguments();
  void read_local_options(const PurgoMainArgs& args);
  void name_run_directory();
  void guarded_setup();
  void log_cli_options();
  void read_inputs();
  void choose_clean_devices();
  void warn_about_unused_arguments();
  void fail_setup();
};

// A private directory (0700) of the temporary folder; removed by cleanup() or
// when the last handle goes, and only by the process that made it.
class TemporaryDirectory {
 public:
  // In $TMPDIR (else /tmp), which must pass the folder rule, named `prefix`
  // and a unique suffix; made, reached and removed through the temporary
  // folder's held descriptor. OSError on failure (UnsafeFolderError for a
  // refused temporary folder).
  explicit TemporaryDirectory(std::string_view prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // The directory's path.
  const std::string& name() const { return name_; }
  // Removes the directory and all in it, once, in the process that made it.
  void cleanup();

 private:
  std::string name_;
  std::shared_ptr<fileio::Folder> parent_;
  long owner_ = 0;
  bool removed_ = false;
};

// How `main` waits before a deprecated start goes on.
using SleepFunction = std::function<void(std::chrono::seconds)>;

// The tool's entry. With `parser` present (whatever its value: the `clean`
// subcommand's filled parser) it builds the driver from that parser; without
// it (the deprecated `purgo` command) it warns, waits 10 seconds through
// `sleep` (a real sleep when empty) and builds the driver with the one-dash
// options. Returns run()'s exit code; a failure while building the driver is
// reported and mailed, then SystemExit(1) is thrown.
int main(std::optional<ParserPtr> parser = std::nullopt, const SleepFunction& sleep = {});

// The `purgo` program: `argv` becomes the process's argument vector, the host's
// logging defaults apply, and SystemExit becomes the returned exit code.
int purgo_command(std::vector<std::string> argv, const SleepFunction& sleep = {});

namespace detail {

// `argv` with the values of the token options shown as "***" (see `cli`), the
// value of any "name=value" argument whose name names a secret, and URL user
// parts in every argument.
std::vector<std::string> mask_token_args(const std::vector<std::string>& argv);
// `args` as a list: in square brackets, separated by a comma and a blank, each
// in single quotes (a quote or backslash in it escaped with a backslash, control
// characters as escapes).
std::string quoted_arguments(const std::vector<std::string>& args);
// The results-service token as the "Authorization" header carries it: every
// double quote removed.
std::string authorization_of(std::string_view token);
// Whether the argument vector (program path first) asks for no mail, in either
// option form: so honoured also for failures before the options are read.
bool no_mail_requested(const std::vector<std::string>& argv);
// The last path component of the program the process runs as (the first
// element of sys_argv(), else the name the process was started under).
std::string program_name();
// The description for a program path: two example lines for "purgo", else one.
std::string build_cli_description(std::string_view program_path);

// The program started as the live log viewer: this very program (the korvo
// installed beside it for the deprecated purgo program), never one looked up
// on PATH. Assignable, so that tests start a stand-in.
std::string& viewer_program();

// The steps of run(), replaceable so that tests can make each one fail.
struct RunSteps {
  // Starts the testbed's file servers (empty: the facility is missing); each
  // returned function stops one server.
  std::function<std::vector<std::function<void()>>()> start_servers;
  std::function<void()> launch_dynamic_topology_if_required;
  std::function<void()> do_clean_if_required;
  std::function<void()> teardown_dynamic_topology_if_required;
  std::function<void()> upload_results_to_quenta_if_required;
  std::function<void()> upload_results;
  std::function<void(const std::string& msg)> send_detailed_clean_email_report_to_user;
  std::function<void()> cleanup;
  bool internal = INTERNAL;
};
RunSteps default_run_steps(PurgoMain& self);
int run_sequence(PurgoMain& self, const RunSteps& steps);

// The clean files as read once at set-up, merged the way the clean loader
// merges them (nested, the later file wins), without the loader's checks.
Value raw_clean_config(const std::vector<clean::loader::CleanText>& inputs);

// Whether the run brings a topology up: an orchestrator is named by the
// option, or the "bringup" section's first entry (as the manager finds it)
// holds something.
bool bringup_configured(const std::optional<std::string>& orchestrator, const Value& cleaninfo);

// The device groups of the clean (none, or groups of device names) in the
// launched devices' names: a logical name becomes the device launched for it,
// any other name stays. ValueError, naming both, when two names of the groups
// come to one device.
Value actual_clean_devices(const Value& groups, const clean::utils::DeviceNameMap& names);

// Refuses, before anything is launched, a synthesized testbed path that
// cannot be replaced safely: anything there but a regular file (a FIFO, a
// device node, ...), or one of the run's input files (`inputs`: option name
// and path; compared by device and inode when both exist). ValueError.
void check_synthesized_testbed_path(const std::string& output,
                                    const std::vector<std::pair<std::string, std::string>>& inputs);

}  // namespace detail

}  // namespace korvo::purgo::purgo_driver

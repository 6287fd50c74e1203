// Set-up of a run: arguments, options, run directory, input files and the
// clean configuration.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bringup/director_flags/director_flags.h"
#include "platform/argparse/argparse.h"
#include "platform/bringup/manager/manager.h"
#include "platform/clean/loader/loader.h"
#include "platform/clean/utils/utils.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/banner.h"
#include "platform/log/timefmt.h"
#include "platform/secrets/secrets.h"
#include "platform/topology/loader.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

bool is_set(const std::optional<std::string>& s) { return s && !s->empty(); }

// Keeps a copy of an input, as it was read, in the run directory. Inputs hold
// device credentials: the copies are the owner's alone.
void keep_input_copy(const std::string& run_directory, const std::string& name,
                     const std::string& text) {
  fileio::write_file((std::filesystem::path(run_directory) / name).string(), text,
                     fileio::PRIVATE_FILE);
}

}  // namespace

void PurgoMain::apply_options(const Value& parsed) {
  if (!parsed.is_dict()) return;
  for (const auto& [key, value] : parsed.as_dict()) {
    options.set(key, value);
    if (key.is_str()) set_option(settings(), key.as_str(), value);
  }
}

PurgoMain::PurgoMain(PurgoMainArgs args) : PurgoSettings(std::move(args.settings)) {
  record_arguments();
  read_local_options(args);
  // The results-service token, from the options or the environment, is hidden
  // wherever the run shows text, also as the request header carries it.
  if (const std::optional<std::string> token = results_token())
    secrets::remember({*token, detail::authorization_of(*token)});
  name_run_directory();
  configure_logging();
  try {
    guarded_setup();
  } catch (const std::exception&) {
    fail_setup();
  }
}

PurgoMain::~PurgoMain() = default;

// What the run knows before any option is read.
void PurgoMain::record_arguments() {
  cli = fmt::format("{}", fmt::join(detail::mask_token_args(sys_argv()), " "));
  if (!submitter) submitter = utils::utils::login_name();
  user = utils::utils::login_name();
  runtime_env = utils::utils::get_runtime_env();
}

// The parsers, and the tool's options read from the command line over the
// constructor's settings.
void PurgoMain::read_local_options(const PurgoMainArgs& args) {
  if (args.parser) {
    local_parser = args.parser;
    parser = configure_parser(args.commandline, args.legacy);
  } else {
    local_parser = configure_local_parser(args.commandline, args.legacy);
    parser = configure_parser(args.commandline, args.legacy);
  }
  // The handed-in parser's options belong in the consolidated help as well:
  // without them a help request would list no option of the tool.
  _update_local_help();

  local_cliargs = argparse::parse_cli_args(*local_parser, sys_argv());
  if (Value devices = local_cliargs.get("clean_devices"); devices.truthy() && devices.is_list()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      names.push_back(devices.at(static_cast<std::int64_t>(i)).str());
    }
    local_cliargs.set("clean_devices", Value(fmt::format("{}", fmt::join(names, " "))));
  }
  image_sets = clean::utils::get_image_sets(local_cliargs);
  apply_options(local_cliargs);

  if (no_upload_pandor && no_upload_lodex) no_upload = true;
  if (!debug) {
    const auto& argv = sys_argv();
    if (std::find(argv.begin(), argv.end(), "-pdb") != argv.end()) debug = true;
  }
}

// The time-stamped run directory's path; nothing is created yet.
void PurgoMain::name_run_directory() {
  if (is_set(logdir)) {
    logger().warning("DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead");
    runinfo_dir = logdir;
  }
  if (is_set(runinfo_dir)) {
    runinfo_dir = (std::filesystem::path(*runinfo_dir) /
                   log::format_time(DEFAULT_DIR_FORMAT, utils::utils::get_time()))
                      .string();
  }
}

// A failed set-up: reported without mail, one attempt at the results upload,
// the temporary directory removed, and the process ends with 1.
void PurgoMain::fail_setup() {
  process_exception(std::current_exception(), false);
  try {
    upload_results_to_quenta_if_required();
  } catch (const std::exception&) {
    try {
      process_exception(std::current_exception(), false);
    } catch (...) {
      cleanup();
      throw;
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  throw SystemExit(1);
}

void PurgoMain::guarded_setup() {
  if (!no_logdir && is_set(runinfo_dir)) write_env_file();
  const std::size_t known_before_inputs = secrets::known_count();

  cliargs = help_requested ? Value::dict() : argparse::parse_cli_args(*parser, sys_argv());
  apply_options(cliargs);
  if (!help_requested) log_cli_options();
  read_inputs();

  if (device_image_deprecated.truthy()) {
    logger().warning(
        "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
  }
  if (os_image_deprecated.truthy()) {
    logger().warning(
        "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
  }

  clean::loader::PurgoFileLoader loader(testbed);
  cleaninfo = loader.load_texts(clean_inputs, image_sets);
  secrets::remember_in(cleaninfo);
  // After the clean files: their bringup section may name the orchestrator
  // that takes the leftover arguments.
  if (!help_requested) warn_about_unused_arguments();

  choose_clean_devices();
  instantiate_bringup_worker_if_required();

  // Without a bring-up the devices come from the testbed file alone; a
  // mistyped option must not let the run reach the clean without one.
  if (!help_requested && !bringup && !is_set(testbed_file) && cleaninfo.get("cleaners").truthy())
    throw ValueError(
        "No testbed file was given (--testbed-file): a clean without a bring-up needs the "
        "testbed that holds its devices");

  if (!help_requested && !is_set(orchestrator) && !cleaninfo.get("cleaners").truthy()) {
    logger().warning(
        "Nothing to clean: no clean file defines a cleaner (--clean-file) and no orchestrator "
        "is configured");
  }

  if (help_requested) {
    argparse::parse_cli_args(*parser, sys_argv());
    // The help option of the other form does not fire; the help is shown all the same.
    parser->print_help();
    throw SystemExit(0);
  }

  if (!no_logdir && is_set(runinfo_dir)) {
    clean::utils::save_clean_config_to_file(cleaninfo.deep_copy(), runinfo_dir);
  }
  logger().info(log::banner("Clean Information"));
  perform_config_override();
  // The overrides may have laid secrets of their own (a JSON value); without
  // any, the configuration is the one whose secrets were taken above.
  if (config_override.truthy()) secrets::remember_in(cleaninfo);
  // env.txt was written before the inputs were read: written again, it hides
  // their secrets too (a device password copied into an environment entry).
  if (!no_logdir && is_set(runinfo_dir) && secrets::known_count() != known_before_inputs)
    write_env_file();
  logger().info(secrets::mask_secrets(cleaninfo).pformat() + "\n");
}

// The parsed options, at DEBUG, their secrets hidden.
void PurgoMain::log_cli_options() {
  logger().debug(log::banner("cli_options"));
  Value shown = secrets::mask_secrets(cliargs);
  // Overrides are "path=value" settings, echoed as such even when malformed.
  if (Value overrides = cliargs.get("config_override"); overrides.is_list()) {
    Value masked = Value::list();
    for (const Value& o : overrides.as_list())
      masked.append(o.is_str() ? Value(secrets::mask_setting(o.as_str())) : o);
    shown.set("config_override", masked);
  }
  logger().debug(shown.pformat());
}

// The testbed and the clean files. Each input is read once, then parsed and
// copied from that one reading: a pipe given as an input has nothing left for
// a second reader.
void PurgoMain::read_inputs() {
  const bool keep_copies = !help_requested && !no_logdir && is_set(runinfo_dir);
  if (testbed_file) {
    const std::string text = fileio::read_file(*testbed_file);
    testbed = topology::loader::load_text(text, *testbed_file);
    secrets::remember_in(testbed->raw_config());
    if (keep_copies) keep_input_copy(*runinfo_dir, "testbed.static.yaml", text);
  } else {
    testbed = topology::loader::load(Value());
  }
  clean_inputs.clear();
  const auto files = clean_files.value_or(std::vector<std::string>{});
  for (std::size_t i = 0; i < files.size(); ++i) {
    clean_inputs.push_back({files[i], fileio::read_file(files[i])});
    if (keep_copies) {
      keep_input_copy(*runinfo_dir,
                      files.size() == 1 ? "testbed.clean.yaml"
                                        : "testbed.clean" + std::to_string(i + 1) + ".yaml",
                      clean_inputs.back().text);
    }
  }
}

// The devices to clean: the option's, else the clean file's, validated.
void PurgoMain::choose_clean_devices() {
  Value devices;
  if (!clean_devices.is_none()) {
    devices = clean_devices;
  } else if (Value from_file = cleaninfo.get("clean_devices"); !from_file.is_none()) {
    devices = Value(from_file.str());
  }
  clean_devices = clean::utils::validate_clean_devices(devices);
}

// Arguments no parser of the tool took are left for the orchestrator's; what
// no option of either takes would reach nobody, so a typo must not pass unseen.
void PurgoMain::warn_about_unused_arguments() {
  const bool bringup_run = detail::bringup_configured(orchestrator, cleaninfo);
  // The orchestrator's options are known once its worker is built; this runs
  // again then.
  if (bringup_run && !bringup) return;
  std::vector<std::string> args(sys_argv().begin() + (sys_argv().empty() ? 0 : 1),
                                sys_argv().end());
  // The subcommand's own words ("clean" of "korvo clean") are no leftovers.
  std::vector<std::string> prog_words;
  std::istringstream words(local_parser->prog);
  for (std::string w; words >> w;) prog_words.push_back(w);
  std::size_t skip = 0;
  while (skip + 1 < prog_words.size() && skip < args.size() && args[skip] == prog_words[skip + 1]) {
    ++skip;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(skip));
  std::vector<std::string> unused = local_parser->parse_known_args(args).remaining;
  std::erase_if(unused, [](const std::string& a) {
    // The help options are the main parser's; "-pdb" turns debug mode on.
    return a == "-help" || a == "--help" || a == "-pdb";
  });
  if (unused.empty()) return;
  if (bringup_run) {
    argparse::ArgvQuotingParser manager_options(argparse::ParserOptions{.add_help = false});
    bringup::director_flags::populate_bringup_manager_parser(manager_options);
    Value leftovers = Value::list();
    for (const auto& arg : manager_options.parse_known_args(unused).remaining)
      leftovers.append(Value(arg));
    try {
      if (leftovers.truthy())
        leftovers = bringup->call("unparsed_arguments", Value::list({leftovers}));
    } catch (const std::exception& e) {
      // An orchestrator that cannot say which arguments are its own, or
      // refuses one of them, is the one to tell the user.
      logger().debug("The orchestrator did not sort the arguments left to it: {}", e.what());
      return;
    }
    unused.clear();
    for (const Value& arg : leftovers.as_list()) unused.push_back(arg.str());
    if (unused.empty()) return;
  }
  logger().warning("Ignored arguments ({}): {}",
                   bringup_run ? "no option of the tool or of the orchestrator takes them"
                               : "no option of the tool, and no orchestrator to take them",
                   detail::quoted_arguments(detail::mask_token_args(unused)));
}

}  // namespace korvo::purgo::purgo_driver

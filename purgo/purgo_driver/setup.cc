// Set-up of a run: arguments, options, run directory, input files and the
// clean configuration.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

std::optional<std::string> to_opt_str(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return v.is_str() ? v.as_str() : v.str();
}

std::optional<std::vector<std::string>> to_opt_str_list(const Value& v) {
  if (v.is_none()) return std::nullopt;
  std::vector<std::string> out;
  if (v.is_list() || v.is_tuple()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Value& item = v.at(static_cast<std::int64_t>(i));
      out.push_back(item.is_str() ? item.as_str() : item.str());
    }
  } else {
    out.push_back(v.is_str() ? v.as_str() : v.str());
  }
  return out;
}

using Setter = std::function<void(PurgoMain&, const Value&)>;

template <typename T>
Setter value_member(T PurgoMain::*member) {
  return [member](PurgoMain& m, const Value& v) { m.*member = v; };
}
Setter flag_member(bool PurgoMain::*member) {
  return [member](PurgoMain& m, const Value& v) { m.*member = v.truthy(); };
}
Setter str_member(std::optional<std::string> PurgoMain::*member) {
  return [member](PurgoMain& m, const Value& v) { m.*member = to_opt_str(v); };
}

// Option destinations that have a member of their own.
const std::map<std::string, Setter, std::less<>>& member_setters() {
  static const std::map<std::string, Setter, std::less<>> setters = {
      {"testbed_file", str_member(&PurgoMain::testbed_file)},
      {"clean_files", [](PurgoMain& m, const Value& v) { m.clean_files = to_opt_str_list(v); }},
      {"clean_devices", value_member(&PurgoMain::clean_devices)},
      {"clean_retries",
       [](PurgoMain& m, const Value& v) { m.clean_retries = _non_negative_int(v).as_int(); }},
      {"device_image_deprecated", value_member(&PurgoMain::device_image_deprecated)},
      {"os_image_deprecated", value_member(&PurgoMain::os_image_deprecated)},
      {"clean_separator", str_member(&PurgoMain::clean_separator)},
      {"device_image", value_member(&PurgoMain::device_image)},
      {"os_image", value_member(&PurgoMain::os_image)},
      {"group_image", value_member(&PurgoMain::group_image)},
      {"platform_image", value_member(&PurgoMain::platform_image)},
      {"model_image", value_member(&PurgoMain::model_image)},
      {"config_override", value_member(&PurgoMain::config_override)},
      {"loglevel", value_member(&PurgoMain::loglevel)},
      {"logdir", str_member(&PurgoMain::logdir)},
      {"no_logdir", flag_member(&PurgoMain::no_logdir)},
      {"runinfo_dir", str_member(&PurgoMain::runinfo_dir)},
      {"debug", flag_member(&PurgoMain::debug)},
      {"no_mail", flag_member(&PurgoMain::no_mail)},
      {"orchestrator", str_member(&PurgoMain::orchestrator)},
      {"submitter", str_member(&PurgoMain::submitter)},
      {"result_id", str_member(&PurgoMain::result_id)},
      {"liveview", flag_member(&PurgoMain::liveview)},
      {"liveview_host", str_member(&PurgoMain::liveview_host)},
      {"liveview_port", str_member(&PurgoMain::liveview_port)},
      {"liveview_callback_url", str_member(&PurgoMain::liveview_callback_url)},
      {"liveview_callback_token", str_member(&PurgoMain::liveview_callback_token)},
      {"archive_dir", str_member(&PurgoMain::archive_dir)},
      {"no_archive_subdir", flag_member(&PurgoMain::no_archive_subdir)},
      {"no_upload", flag_member(&PurgoMain::no_upload)},
      {"no_upload_lodex", flag_member(&PurgoMain::no_upload_lodex)},
      {"no_upload_pandor", flag_member(&PurgoMain::no_upload_pandor)},
  };
  return setters;
}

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
  const auto& setters = member_setters();
  for (const auto& [key, value] : parsed.as_dict()) {
    options.set(key, value);
    if (!key.is_str()) continue;
    if (auto it = setters.find(key.as_str()); it != setters.end()) it->second(*this, value);
  }
}

PurgoMain::PurgoMain(PurgoMainArgs args) {
  // Recording the arguments.
  testbed_file = std::move(args.testbed_file);
  clean_files = std::move(args.clean_files);
  clean_devices = args.clean_devices;
  clean_retries = args.clean_retries;
  device_image_deprecated = args.device_image_deprecated;
  os_image_deprecated = args.os_image_deprecated;
  clean_separator = std::move(args.clean_separator);
  device_image = args.device_image;
  os_image = args.os_image;
  group_image = args.group_image;
  platform_image = args.platform_image;
  model_image = args.model_image;
  loglevel = args.loglevel;
  logdir = std::move(args.logdir);
  no_logdir = args.no_logdir;
  runinfo_dir = std::move(args.runinfo_dir);
  debug = args.debug;
  no_mail = args.no_mail;
  orchestrator = std::move(args.orchestrator);
  skip_teardown = args.skip_teardown;
  help_requested = false;
  config_override = args.config_override;
  name = std::move(args.name);

  cli = fmt::format("{}", fmt::join(detail::mask_token_args(sys_argv()), " "));
  submitter = utils::utils::login_name();
  user = utils::utils::login_name();
  runtime_env = utils::utils::get_runtime_env();
  liveview = false;
  archive_dir = std::move(args.archive_dir);
  no_archive_subdir = args.no_archive_subdir;
  no_upload = args.no_upload;
  no_upload_lodex = args.no_upload_lodex;
  no_upload_pandor = args.no_upload_pandor;

  // Options.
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
  if (is_set(logdir)) {
    logger().warning("DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead");
    runinfo_dir = logdir;
  }
  if (is_set(runinfo_dir)) {
    runinfo_dir = (std::filesystem::path(*runinfo_dir) /
                   log::format_time(DEFAULT_DIR_FORMAT, utils::utils::get_time()))
                      .string();
  }
  configure_logging();

  try {
    guarded_setup();
  } catch (const std::exception&) {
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
}

PurgoMain::~PurgoMain() = default;

void PurgoMain::guarded_setup() {
  if (!no_logdir && is_set(runinfo_dir)) write_env_file();

  cliargs = help_requested ? Value::dict() : argparse::parse_cli_args(*parser, sys_argv());
  apply_options(cliargs);
  if (!help_requested) {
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

  // Each input is read once, then parsed and copied from that one reading: a
  // pipe given as an input has nothing left for a second reader.
  const bool keep_copies = !help_requested && !no_logdir && is_set(runinfo_dir);
  if (testbed_file) {
    const std::string text = fileio::read_file(*testbed_file);
    testbed = topology::loader::load_text(text, *testbed_file);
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

  Value devices;
  if (!clean_devices.is_none()) {
    devices = clean_devices;
  } else if (Value from_file = cleaninfo.get("clean_devices"); !from_file.is_none()) {
    devices = Value(from_file.str());
  }
  clean_devices = clean::utils::validate_clean_devices(devices);

  instantiate_bringup_worker_if_required();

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
  logger().info(secrets::mask_secrets(cleaninfo).pformat() + "\n");
}

}  // namespace korvo::purgo::purgo_driver

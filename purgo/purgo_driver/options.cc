// The tool's option table, the retry-count converter and the joined-text action.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/secrets/secrets.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

enum class Kind { Value, List1, List0, Lists1, Flag, Joined1 };

// When an option is added.
enum class Added { Cmd, Always };

struct Row {
  const char* name;  // one-dash form without the dash
  const char* group;
  Added added;
  bool hidden;
  const char* dest;  // nullptr: the name
  Kind kind;
  // Value names: nullptr for none set (the parser's default placeholder).
  const char* metavar;
  const char* help;  // nullptr for hidden options
};

// The groups in creation order.
constexpr const char* GROUP_TESTBED = "Testbed";
constexpr const char* GROUP_CLEAN = "Clean";
constexpr const char* GROUP_LOGGING = "Logging";
constexpr const char* GROUP_NOTIFICATION = "Notification options";
constexpr const char* GROUP_ORCHESTRATOR = "Bringup Orchestrator selection";
constexpr const char* GROUP_DEBUG = "Debugging";
constexpr const char* GROUP_QUENTA = "Quenta Integration";
constexpr const char* GROUP_LIVEVIEW = "Liveview";

// Defaults that are not none are filled in by default_for().
constexpr std::array<Row, 36> ROWS = {{
    {"testbed_file", GROUP_TESTBED, Added::Cmd, false, nullptr, Kind::Value, "FILE",
     "Testbed YAML file."},
    {"clean_file", GROUP_CLEAN, Added::Cmd, false, "clean_files", Kind::List1, "FILE",
     "YAML File containing clean/bringup\nconfiguration details. Multiple files can be "
     "specified by separating with spaces"},
    {"clean_devices", GROUP_CLEAN, Added::Cmd, false, nullptr, Kind::List0, "DEVICE",
     "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
     "sequentially, specify as \"[[dev1, dev2], dev3]\"."},
    {"clean_retries", GROUP_CLEAN, Added::Cmd, false, nullptr, Kind::Value, "COUNT",
     "Maximum number of full Clean retries allowed after successful device recovery. Use 0 to "
     "disable retries. Defaults to 1."},
    {"clean_image", GROUP_CLEAN, Added::Cmd, true, "device_image_deprecated", Kind::Lists1, "",
     nullptr},
    {"clean_platform", GROUP_CLEAN, Added::Cmd, true, "os_image_deprecated", Kind::Lists1, "",
     nullptr},
    {"clean_separator", GROUP_CLEAN, Added::Cmd, true, nullptr, Kind::Value, "", nullptr},
    {"clean_device_image", GROUP_CLEAN, Added::Cmd, false, "device_image", Kind::Lists1, "",
     "list of clean images per device in format device:/path/to/image.bin"},
    {"clean_os_image", GROUP_CLEAN, Added::Cmd, false, "os_image", Kind::Lists1, "",
     "list of clean images per OS in format os:/path/to/image.bin"},
    {"clean_group_image", GROUP_CLEAN, Added::Cmd, false, "group_image", Kind::Lists1, "",
     "list of clean images per group in format group:/path/to/image.bin"},
    {"clean_platform_image", GROUP_CLEAN, Added::Cmd, false, "platform_image", Kind::Lists1, "",
     "list of clean images per platform in format platform:/path/to/image.bin"},
    {"clean_model_image", GROUP_CLEAN, Added::Cmd, false, "model_image", Kind::Lists1, "",
     "list of clean images per model in format model:/path/to/image.bin"},
    {"clean_image_json", GROUP_CLEAN, Added::Cmd, false, "image_set", Kind::Lists1, "",
     "dictionary of clean images in JSON string"},
    {"clean_config_override", GROUP_CLEAN, Added::Cmd, false, "config_override", Kind::List1, "",
     "list of config overrides in format path__to__some_key=value."},
    {"loglevel", GROUP_LOGGING, Added::Always, false, nullptr, Kind::Value, nullptr,
     "purgo logging level. eg: -loglevel='INFO'"},
    {"no_logdir", GROUP_LOGGING, Added::Always, true, nullptr, Kind::Flag, nullptr, nullptr},
    {"no_upload", GROUP_LOGGING, Added::Always, false, nullptr, Kind::Flag, nullptr,
     "Disable uploading log to Lodex and Pandor."},
    {"no_upload_lodex", GROUP_LOGGING, Added::Always, false, nullptr, Kind::Flag, nullptr,
     "Disable uploading log to Lodex."},
    {"no_upload_pandor", GROUP_LOGGING, Added::Always, false, nullptr, Kind::Flag, nullptr,
     "Disable uploading log to Pandor."},
    {"runinfo_dir", GROUP_LOGGING, Added::Cmd, false, nullptr, Kind::Value, "DIR",
     "specify alternate runinfo directory"},
    {"archive_dir", GROUP_LOGGING, Added::Cmd, false, nullptr, Kind::Value, "DIR",
     "specify alternate archive directory"},
    {"no_archive_subdir", GROUP_LOGGING, Added::Cmd, false, nullptr, Kind::Flag, nullptr,
     "disable archive subdirectory creation"},
    {"logdir", GROUP_LOGGING, Added::Cmd, true, nullptr, Kind::Value, "DIR", nullptr},
    {"no_mail", GROUP_NOTIFICATION, Added::Always, false, nullptr, Kind::Flag, nullptr,
     "Disable sending email on abort."},
    {"orchestrator", GROUP_ORCHESTRATOR, Added::Always, false, nullptr, Kind::Value, "CLASS_NAME",
     "The specified orchestrator is imported and used to launch and tear down the requested "
     "topology."},
    {"debug", GROUP_DEBUG, Added::Always, false, nullptr, Kind::Flag, nullptr,
     "Run purgo in debugging mode\n(synchronous clean, pdb on error)"},
    {"submitter", GROUP_QUENTA, Added::Always, true, nullptr, Kind::Value, nullptr, nullptr},
    {"related_id", GROUP_QUENTA, Added::Always, true, nullptr, Kind::Value, nullptr, nullptr},
    {"result_id", GROUP_QUENTA, Added::Always, true, nullptr, Kind::Value, nullptr, nullptr},
    {"result_postback_url", GROUP_QUENTA, Added::Always, true, nullptr, Kind::Value, nullptr,
     nullptr},
    {"result_postback_token", GROUP_QUENTA, Added::Always, true, nullptr, Kind::Joined1, nullptr,
     nullptr},
    {"liveview", GROUP_LIVEVIEW, Added::Always, false, nullptr, Kind::Flag, nullptr,
     "Starts a liveview server in a separate process"},
    {"liveview_host", GROUP_LIVEVIEW, Added::Always, false, nullptr, Kind::Value, "HOST",
     nullptr},  // help built with the default host
    {"liveview_port", GROUP_LIVEVIEW, Added::Always, false, nullptr, Kind::Value, "PORT",
     "Specify port for liveview server. "},
    {"liveview_callback_url", GROUP_LIVEVIEW, Added::Always, false, nullptr, Kind::Value, nullptr,
     "Specify quenta callback url for jenkins run."},
    {"liveview_callback_token", GROUP_LIVEVIEW, Added::Always, false, nullptr, Kind::Joined1,
     nullptr, "Specify quenta token for jenkins run."},
}};

std::string option_string(std::string_view name, bool legacy) {
  if (legacy) return "-" + std::string(name);
  std::string s = "--" + std::string(name);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string local_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The values of one occurrence joined with single blanks.
void join_nargs_action(const argparse::Argument& self, const argparse::ArgvQuotingParser&,
                       Value& ns, const Value& values, const std::string&) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) joined += ' ';
    joined += values.at(static_cast<std::int64_t>(i)).str();
  }
  ns.set(Value(self.dest), Value(joined));
}

const argparse::Type NON_NEGATIVE_INT{
    "_non_negative_int", [](const std::string& text) { return _non_negative_int(Value(text)); }};

const std::array<std::string_view, 4> TOKEN_OPTIONS = {
    "-result_postback_token", "--result-postback-token", "-liveview_callback_token",
    "--liveview-callback-token"};

bool is_token_option(std::string_view arg) {
  return std::find(TOKEN_OPTIONS.begin(), TOKEN_OPTIONS.end(), arg) != TOKEN_OPTIONS.end();
}

bool is_override_option(std::string_view arg) {
  return arg == "-clean_config_override" || arg == "--clean-config-override";
}

}  // namespace

namespace detail {

std::vector<std::string> mask_token_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  bool masking = false;
  bool first_value = false;
  bool overrides = false;
  for (const auto& arg : argv) {
    if (is_token_option(arg)) {
      out.push_back(arg);
      masking = true;
      first_value = true;
      continue;
    }
    // Overrides are "path=value" settings, echoed as such even when malformed.
    if (is_override_option(arg)) {
      out.push_back(arg);
      overrides = true;
      continue;
    }
    if (overrides && !arg.empty() && arg[0] != '-') {
      out.push_back(secrets::mask_setting(arg));
      continue;
    }
    overrides = false;
    if (const auto eq = arg.find('=');
        eq != std::string::npos && is_override_option(std::string_view(arg).substr(0, eq))) {
      out.push_back(arg.substr(0, eq + 1) + secrets::mask_setting(arg.substr(eq + 1)));
      continue;
    }
    // The word right after a token option is its value even when it starts with
    // a dash: a token may well begin with one, and it must not show.
    if (masking && (first_value || arg.empty() || arg[0] != '-')) {
      out.emplace_back(secrets::MASK);
      first_value = false;
      continue;
    }
    masking = false;
    out.push_back(secrets::mask_assignment(arg));
  }
  return out;
}

}  // namespace detail

const std::string& DEFAULT_DIR_LOG() {
  static const std::string dir = [] {
    std::string login = utils::utils::login_name();
    if (login.empty()) throw OSError("the login name of the user running the tool is unknown");
    return (std::filesystem::path(utils::utils::installation_prefix()) / "users" / login).string();
  }();
  return dir;
}

Value _non_negative_int(const Value& value) {
  static constexpr const char* MESSAGE = "clean retries must be a non-negative integer";
  Value number = value;
  if (!value.is_int()) {
    if (!value.is_str()) throw argparse::ArgumentTypeError(MESSAGE);
    try {
      number = argparse::to_int(value.as_str());
    } catch (const ValueError&) {
      throw argparse::ArgumentTypeError(MESSAGE);
    }
  }
  if (number.as_int() < 0) throw argparse::ArgumentTypeError(MESSAGE);
  return number;
}

void add_parser_arguments(argparse::ArgvQuotingParser& parser, bool commandline, bool legacy) {
  if (commandline && legacy) {
    Value shown = Value::list();
    for (const auto& arg : detail::mask_token_args(sys_argv())) shown.append(Value(arg));
    logger().info("Command line : {}", shown.repr());
  }

  const std::string& argv0 = sys_argv().empty() ? std::string() : sys_argv().front();
  const bool orchestrator_hidden = ends_with(argv0, "bringup");

  argparse::ArgumentGroup* group = nullptr;
  std::string current_group;
  for (const Row& row : ROWS) {
    if (row.added == Added::Cmd && !commandline) continue;
    if (current_group != row.group) {
      group = &parser.add_argument_group(row.group);
      current_group = row.group;
    }
    const std::string name = row.name;
    argparse::ArgumentSpec kw;
    kw.dest = row.dest ? row.dest : name;
    if (row.metavar) kw.metavar = std::string(row.metavar);
    switch (row.kind) {
      case Kind::Value:
        break;
      case Kind::List1:
        kw.nargs = "+";
        break;
      case Kind::List0:
        kw.nargs = "*";
        break;
      case Kind::Lists1:
        kw.nargs = "+";
        kw.action = argparse::Action::Append;
        break;
      case Kind::Flag:
        kw.action = argparse::Action::StoreTrue;
        break;
      case Kind::Joined1:
        kw.nargs = "+";
        kw.action = argparse::CustomAction(join_nargs_action);
        break;
    }
    if (row.hidden) {
      kw.help = argparse::SUPPRESS;
    } else if (row.help) {
      kw.help = row.help;
    }

    if (name == "clean_retries") {
      kw.type = NON_NEGATIVE_INT;
      kw.default_ = Value(1);
    } else if (name == "clean_separator") {
      kw.default_ = Value(":");
    } else if (name == "runinfo_dir" || name == "archive_dir") {
      const char* leaf = name == "runinfo_dir" ? "runinfo" : "archive";
      kw.default_ = Value((std::filesystem::path(DEFAULT_DIR_LOG()) / leaf).string());
    } else if (name == "debug") {
      kw.default_ = Value();  // none, not false: the driver tells "not given" apart
    } else if (name == "orchestrator" && orchestrator_hidden) {
      kw.help = argparse::SUPPRESS;
    } else if (name == "liveview_host") {
      std::string host = local_host_name();
      kw.default_ = Value(host);
      kw.help = "Specify host for liveview server. Default is " + host;
    } else if (name == "liveview_port") {
      kw.default_ = Value("");
    }
    group->add_argument(option_string(name, legacy), std::move(kw));
  }
}

}  // namespace korvo::purgo::purgo_driver

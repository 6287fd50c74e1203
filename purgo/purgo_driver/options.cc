// The tool's option table (each row with its default and the setting it fills),
// the retry-count converter, the joined-text action and the command-line log text.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/secrets/secrets.h"
#include "platform/value/value.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

enum class Kind { Value, List1, List0, Lists1, Flag, Joined1 };

// When an option is added.
enum class Added { Cmd, Always };

// Whether an option shows in the help.
enum class Shown { Yes, Hidden, NotUnderBringup };

std::optional<std::string> to_opt_str(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return v.is_str() ? v.as_str() : v.str();
}

std::optional<std::vector<std::string>> to_opt_str_list(const Value& v) {
  if (v.is_none()) return std::nullopt;
  std::vector<std::string> out;
  if (v.is_list() || v.is_tuple()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      out.push_back(to_opt_str(v.at(static_cast<std::int64_t>(i))).value_or("None"));
  } else {
    out.push_back(*to_opt_str(v));
  }
  return out;
}

// How a parsed value reaches its setting.
using Setter = void (*)(PurgoSettings&, const Value&);

template <auto Member>
void set_value(PurgoSettings& s, const Value& v) {
  s.*Member = v;
}
template <auto Member>
void set_flag(PurgoSettings& s, const Value& v) {
  s.*Member = v.truthy();
}
template <auto Member>
void set_text(PurgoSettings& s, const Value& v) {
  s.*Member = to_opt_str(v);
}
void set_clean_files(PurgoSettings& s, const Value& v) { s.clean_files = to_opt_str_list(v); }
void set_clean_retries(PurgoSettings& s, const Value& v) {
  s.clean_retries = _non_negative_int(v).as_int();
}

std::string local_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

Value default_one() { return Value(1); }
Value default_separator() { return Value(":"); }
Value default_runinfo_dir() {
  return Value((std::filesystem::path(DEFAULT_DIR_LOG()) / "runinfo").string());
}
Value default_archive_dir() {
  return Value((std::filesystem::path(DEFAULT_DIR_LOG()) / "archive").string());
}
// None, not false: the driver tells "not given" apart.
Value default_none() { return Value(); }
Value default_host() { return Value(local_host_name()); }
Value default_empty() { return Value(""); }

const argparse::Type NON_NEGATIVE_INT{
    "_non_negative_int", [](const std::string& text) { return _non_negative_int(Value(text)); }};

struct Row {
  const char* name;  // one-dash form without the dash
  const char* group;
  Added added;
  Shown shown;
  const char* dest;  // nullptr: the name
  Kind kind;
  // Value names: nullptr for none set (the parser's default placeholder).
  const char* metavar;
  // nullptr for hidden options; "{}" in it stands for the default's text.
  const char* help;
  // nullptr: the parser's own (none; false for a flag).
  Value (*default_value)() = nullptr;
  // nullptr: the option has no setting of its own.
  Setter set = nullptr;
  const argparse::Type* type = nullptr;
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

using S = PurgoSettings;
constexpr Shown SHOWN = Shown::Yes;
constexpr Shown HIDDEN = Shown::Hidden;

const Row ROWS[] = {
    {"testbed_file", GROUP_TESTBED, Added::Cmd, SHOWN, nullptr, Kind::Value, "FILE",
     "Testbed YAML file.", nullptr, set_text<&S::testbed_file>},
    {"clean_file", GROUP_CLEAN, Added::Cmd, SHOWN, "clean_files", Kind::List1, "FILE",
     "YAML File containing clean/bringup\nconfiguration details. Multiple files can be "
     "specified by separating with spaces",
     nullptr, set_clean_files},
    {"clean_devices", GROUP_CLEAN, Added::Cmd, SHOWN, nullptr, Kind::List0, "DEVICE",
     "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
     "sequentially, specify as \"[[dev1, dev2], dev3]\".",
     nullptr, set_value<&S::clean_devices>},
    {"clean_retries", GROUP_CLEAN, Added::Cmd, SHOWN, nullptr, Kind::Value, "COUNT",
     "Maximum number of full Clean retries allowed after successful device recovery. Use 0 to "
     "disable retries. Defaults to 1.",
     default_one, set_clean_retries, &NON_NEGATIVE_INT},
    {"clean_image", GROUP_CLEAN, Added::Cmd, HIDDEN, "device_image_deprecated", Kind::Lists1, "",
     nullptr, nullptr, set_value<&S::device_image_deprecated>},
    {"clean_platform", GROUP_CLEAN, Added::Cmd, HIDDEN, "os_image_deprecated", Kind::Lists1, "",
     nullptr, nullptr, set_value<&S::os_image_deprecated>},
    {"clean_separator", GROUP_CLEAN, Added::Cmd, HIDDEN, nullptr, Kind::Value, "", nullptr,
     default_separator, set_text<&S::clean_separator>},
    {"clean_device_image", GROUP_CLEAN, Added::Cmd, SHOWN, "device_image", Kind::Lists1, "",
     "list of clean images per device in format device:/path/to/image.bin", nullptr,
     set_value<&S::device_image>},
    {"clean_os_image", GROUP_CLEAN, Added::Cmd, SHOWN, "os_image", Kind::Lists1, "",
     "list of clean images per OS in format os:/path/to/image.bin", nullptr,
     set_value<&S::os_image>},
    {"clean_group_image", GROUP_CLEAN, Added::Cmd, SHOWN, "group_image", Kind::Lists1, "",
     "list of clean images per group in format group:/path/to/image.bin", nullptr,
     set_value<&S::group_image>},
    {"clean_platform_image", GROUP_CLEAN, Added::Cmd, SHOWN, "platform_image", Kind::Lists1, "",
     "list of clean images per platform in format platform:/path/to/image.bin", nullptr,
     set_value<&S::platform_image>},
    {"clean_model_image", GROUP_CLEAN, Added::Cmd, SHOWN, "model_image", Kind::Lists1, "",
     "list of clean images per model in format model:/path/to/image.bin", nullptr,
     set_value<&S::model_image>},
    {"clean_image_json", GROUP_CLEAN, Added::Cmd, SHOWN, "image_set", Kind::Lists1, "",
     "dictionary of clean images in JSON string"},
    {"clean_config_override", GROUP_CLEAN, Added::Cmd, SHOWN, "config_override", Kind::List1, "",
     "list of config overrides in format path__to__some_key=value.", nullptr,
     set_value<&S::config_override>},
    {"loglevel", GROUP_LOGGING, Added::Always, SHOWN, nullptr, Kind::Value, nullptr,
     "purgo logging level. eg: -loglevel='INFO'", nullptr, set_value<&S::loglevel>},
    {"no_logdir", GROUP_LOGGING, Added::Always, HIDDEN, nullptr, Kind::Flag, nullptr, nullptr,
     nullptr, set_flag<&S::no_logdir>},
    {"no_upload", GROUP_LOGGING, Added::Always, SHOWN, nullptr, Kind::Flag, nullptr,
     "Disable uploading log to Lodex and Pandor.", nullptr, set_flag<&S::no_upload>},
    {"no_upload_lodex", GROUP_LOGGING, Added::Always, SHOWN, nullptr, Kind::Flag, nullptr,
     "Disable uploading log to Lodex.", nullptr, set_flag<&S::no_upload_lodex>},
    {"no_upload_pandor", GROUP_LOGGING, Added::Always, SHOWN, nullptr, Kind::Flag, nullptr,
     "Disable uploading log to Pandor.", nullptr, set_flag<&S::no_upload_pandor>},
    {"runinfo_dir", GROUP_LOGGING, Added::Cmd, SHOWN, nullptr, Kind::Value, "DIR",
     "specify alternate runinfo directory", default_runinfo_dir, set_text<&S::runinfo_dir>},
    {"archive_dir", GROUP_LOGGING, Added::Cmd, SHOWN, nullptr, Kind::Value, "DIR",
     "specify alternate archive directory", default_archive_dir, set_text<&S::archive_dir>},
    {"no_archive_subdir", GROUP_LOGGING, Added::Cmd, SHOWN, nullptr, Kind::Flag, nullptr,
     "disable archive subdirectory creation", nullptr, set_flag<&S::no_archive_subdir>},
    {"logdir", GROUP_LOGGING, Added::Cmd, HIDDEN, nullptr, Kind::Value, "DIR", nullptr, nullptr,
     set_text<&S::logdir>},
    {"no_mail", GROUP_NOTIFICATION, Added::Always, SHOWN, nullptr, Kind::Flag, nullptr,
     "Disable sending email on abort.", nullptr, set_flag<&S::no_mail>},
    {"orchestrator", GROUP_ORCHESTRATOR, Added::Always, Shown::NotUnderBringup, nullptr,
     Kind::Value, "CLASS_NAME",
     "The specified orchestrator is imported and used to launch and tear down the requested "
     "topology.",
     nullptr, set_text<&S::orchestrator>},
    {"debug", GROUP_DEBUG, Added::Always, SHOWN, nullptr, Kind::Flag, nullptr,
     "Run purgo in debugging mode\n(synchronous clean, pdb on error)", default_none,
     set_flag<&S::debug>},
    {"submitter", GROUP_QUENTA, Added::Always, HIDDEN, nullptr, Kind::Value, nullptr, nullptr,
     nullptr, set_text<&S::submitter>},
    {"related_id", GROUP_QUENTA, Added::Always, HIDDEN, nullptr, Kind::Value, nullptr, nullptr},
    {"result_id", GROUP_QUENTA, Added::Always, HIDDEN, nullptr, Kind::Value, nullptr, nullptr,
     nullptr, set_text<&S::result_id>},
    {"result_postback_url", GROUP_QUENTA, Added::Always, HIDDEN, nullptr, Kind::Value, nullptr,
     nullptr},
    {"result_postback_token", GROUP_QUENTA, Added::Always, HIDDEN, nullptr, Kind::Joined1, nullptr,
     nullptr},
    {"liveview", GROUP_LIVEVIEW, Added::Always, SHOWN, nullptr, Kind::Flag, nullptr,
     "Starts a liveview server in a separate process", nullptr, set_flag<&S::liveview>},
    {"liveview_host", GROUP_LIVEVIEW, Added::Always, SHOWN, nullptr, Kind::Value, "HOST",
     "Specify host for liveview server. Default is {}", default_host, set_text<&S::liveview_host>},
    {"liveview_port", GROUP_LIVEVIEW, Added::Always, SHOWN, nullptr, Kind::Value, "PORT",
     "Specify port for liveview server. ", default_empty, set_text<&S::liveview_port>},
    {"liveview_callback_url", GROUP_LIVEVIEW, Added::Always, SHOWN, nullptr, Kind::Value, nullptr,
     "Specify quenta callback url for jenkins run.", nullptr, set_text<&S::liveview_callback_url>},
    {"liveview_callback_token", GROUP_LIVEVIEW, Added::Always, SHOWN, nullptr, Kind::Joined1,
     nullptr, "Specify quenta token for jenkins run.", nullptr,
     set_text<&S::liveview_callback_token>},
};

std::string option_string(std::string_view name, bool legacy) {
  if (legacy) return "-" + std::string(name);
  std::string s = "--" + std::string(name);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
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

bool is_override_option(std::string_view arg) {
  return arg == "-clean_config_override" || arg == "--clean-config-override";
}

}  // namespace

namespace detail {

std::vector<std::string> mask_token_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  bool overrides = false;
  std::vector<std::string> rest;  // the arguments since the last override
  auto flush = [&] {
    for (std::string& a : secrets::mask_arguments(rest)) out.push_back(std::move(a));
    rest.clear();
  };
  for (const auto& arg : argv) {
    // Overrides are "path=value" settings, echoed as such even when malformed;
    // the rest, the tool's token options and mistyped secret options among
    // them, is masked the platform's way.
    if (is_override_option(arg)) {
      flush();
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
      flush();
      out.push_back(arg.substr(0, eq + 1) + secrets::mask_setting(arg.substr(eq + 1)));
      continue;
    }
    rest.push_back(arg);
  }
  flush();
  return out;
}

std::string quoted_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const auto& arg : args) {
    if (out.size() > 1) out += ", ";
    out += single_quoted(arg);
  }
  return out + "]";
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

namespace {

// A retry count is decimal digits with an optional sign, blanks around it
// allowed; anything else (underscores, other bases, a fraction) is no count.
std::optional<std::int64_t> parse_count(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the largest count anything is too large; stop before it overflows.
    if (n > MAX_CLEAN_RETRIES) return MAX_CLEAN_RETRIES + 1;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

}  // namespace

Value _non_negative_int(const Value& value) {
  static constexpr const char* MESSAGE = "clean retries must be a non-negative integer";
  std::optional<std::int64_t> count;
  if (value.is_int()) {
    count = value.as_int();
  } else if (value.is_str()) {
    count = parse_count(value.as_str());
  }
  if (!count || *count < 0 || *count > MAX_CLEAN_RETRIES) {
    throw argparse::ArgumentTypeError(MESSAGE);
  }
  return Value(*count);
}

bool set_option(PurgoSettings& settings, std::string_view dest, const Value& value) {
  for (const Row& row : ROWS) {
    if ((row.dest ? row.dest : row.name) != dest) continue;
    if (!row.set) return false;
    row.set(settings, value);
    return true;
  }
  return false;
}

void add_parser_arguments(argparse::ArgvQuotingParser& parser, bool commandline, bool legacy) {
  if (commandline && legacy) {
    logger().info("Command line : {}",
                  detail::quoted_arguments(detail::mask_token_args(sys_argv())));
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
    if (row.default_value) kw.default_ = row.default_value();
    if (row.type) kw.type = *row.type;
    const bool hidden =
        row.shown == Shown::Hidden || (row.shown == Shown::NotUnderBringup && orchestrator_hidden);
    if (hidden) {
      kw.help = argparse::SUPPRESS;
    } else if (row.help) {
      kw.help = std::string_view(row.help).find("{}") == std::string_view::npos
                    ? std::string(row.help)
                    : fmt::format(fmt::runtime(row.help), kw.default_.value_or(Value()).str());
    }
    group->add_argument(option_string(name, legacy), std::move(kw));
  }
}

}  // namespace korvo::purgo::purgo_driver

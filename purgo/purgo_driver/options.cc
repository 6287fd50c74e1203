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

// Keeps the tool's options in one table that serves both ends of parsing: add_parser_arguments
// turns the rows into parser arguments, and set_option later finds a row by its destination and
// runs its setter on the settings. The two must agree on the destination, which is the row's name
// unless the row gives another. Retry counts go through one converter on both paths. When the
// parser is built for the legacy command line, the arguments are also logged, with secrets masked
// before the text is cut and quoted. Default folders are worked out only when a row that needs
// them is added.
enum class Kind {
  Single,           // one value
  OneOrMore,        // one or more values, one list
  AnyNumber,        // any number of values, none included, one list
  OneOrMorePerUse,  // one or more values at each use, a list of the uses' lists
  Flag,             // no value: true when given
  OneOrMoreJoined,  // one or more values joined with single blanks into one text
};

// When an option is added.
enum class Added { Cmd, Always };

// Whether an option shows in the help.
enum class Shown { Yes, Hidden, NotUnderBringup };

// None stays "not given" instead of becoming text; any other value that is no string is stored as
// its printed form, so a number 8080 becomes "8080".
std::optional<std::string> to_opt_str(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return v.is_str() ? v.as_str() : v.str();
}

// A lone value becomes a list of one, so a setter takes both forms. A none inside a list turns
// into the text "None", while a none in place of the list gives no list at all.
std::optional<std::vector<std::string>> to_opt_str_list(const Value& v) {
  if (v.is_none()) return std::nullopt;
  std::vector<std::string> out;
  if (v.is_list() || v.is_tuple()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      out.push_back(to_opt_str(v.at(static_cast<std::int64_t>(i))).value_or("None"));
  } else {
    // The dereference holds because none has already returned above.
    out.push_back(*to_opt_str(v));
  }
  return out;
}

// How a parsed value reaches its setting.
using Setter = void (*)(PurgoSettings&, const Value&);

// The member is a template argument, so each use is a plain function without captures and fits the
// Setter pointer in a row. The value is stored unconverted: configure_logging, for one, still has
// to tell a level name from a number in loglevel.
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
// Converts again even though the parser has done so, because set_option can be handed a value that
// never went through the parser. A refused value throws before the assignment, so the setting
// keeps its old count.
void set_clean_retries(PurgoSettings& s, const Value& v) {
  s.clean_retries = _non_negative_int(v).as_int();
}

Value default_one() { return Value(1); }
Value default_separator() { return Value(":"); }
// Defaults are functions, not stored values, because this one needs the user's login name and can
// throw. It runs when the row is added to a parser, not when the table is initialised.
Value default_runinfo_dir() {
  return Value((std::filesystem::path(DEFAULT_DIR_LOG()) / "runinfo").string());
}
Value default_archive_dir() {
  return Value((std::filesystem::path(DEFAULT_DIR_LOG()) / "archive").string());
}
// None, not false: the driver tells "not given" apart.
Value default_none() { return Value(); }
// The loopback address: the viewer serves a run's private files, so it is
// reachable from other machines only when the user names another address.
Value default_host() { return Value("127.0.0.1"); }
Value default_empty() { return Value(""); }

// Wraps the parser's text as a string value, so command-line counts take the parse_count branch of
// the converter.
const argparse::Type NON_NEGATIVE_INT{
    "_non_negative_int", [](const std::string& text) { return _non_negative_int(Value(text)); }};

// One option. The rows use designated initializers, which must name the fields in the order
// declared here; a field left out takes the default beside it. Moving a field means reordering
// every row that sets it.
struct Row {
  const char* name;  // one-dash form without the dash
  const char* group;
  Added added = Added::Always;
  Shown shown = Shown::Yes;
  const char* dest = nullptr;  // nullptr: the name
  Kind kind = Kind::Single;
  // Value names: nullptr for none set (the parser's default placeholder).
  const char* metavar = nullptr;
  // nullptr for hidden options; "{}" in it stands for the default's text.
  const char* help = nullptr;
  // nullptr: the parser's own (none; false for a flag).
  Value (*default_value)() = nullptr;
  // nullptr: the option has no setting of its own.
  Setter set = nullptr;
  // Held by pointer and copied into the argument; nullptr leaves the argument without a converter.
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
constexpr Shown HIDDEN = Shown::Hidden;

// Rows of one group must stay together: add_parser_arguments compares a row's group only with that
// of the row added before it, so a stray row would ask for the same group a second time. The order
// here is also the order in which options are added. A row without .set is parsed, but set_option
// reports false for it.
const Row ROWS[] = {
    {.name = "testbed_file",
     .group = GROUP_TESTBED,
     .added = Added::Cmd,
     .metavar = "FILE",
     .help = "Testbed YAML file.",
     .set = set_text<&S::testbed_file>},
    {.name = "clean_file",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "clean_files",
     .kind = Kind::OneOrMore,
     .metavar = "FILE",
     .help = "YAML File containing clean/bringup\nconfiguration details. Multiple files can be "
             "specified by separating with spaces",
     .set = set_clean_files},
    {.name = "clean_devices",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .kind = Kind::AnyNumber,
     .metavar = "DEVICE",
     .help = "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
             "sequentially, specify as \"[[dev1, dev2], dev3]\".",
     .set = set_value<&S::clean_devices>},
    {.name = "clean_retries",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .metavar = "COUNT",
     .help =
         "Maximum number of full Clean retries allowed after successful device recovery. Use 0 to "
         "disable retries. Defaults to 1.",
     .default_value = default_one,
     .set = set_clean_retries,
     .type = &NON_NEGATIVE_INT},
    {.name = "clean_image",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .shown = HIDDEN,
     .dest = "device_image_deprecated",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .set = set_value<&S::device_image_deprecated>},
    {.name = "clean_platform",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .shown = HIDDEN,
     .dest = "os_image_deprecated",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .set = set_value<&S::os_image_deprecated>},
    {.name = "clean_separator",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .shown = HIDDEN,
     .metavar = "",
     .default_value = default_separator,
     .set = set_text<&S::clean_separator>},
    {.name = "clean_device_image",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "device_image",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .help = "list of clean images per device in format device:/path/to/image.bin",
     .set = set_value<&S::device_image>},
    {.name = "clean_os_image",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "os_image",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .help = "list of clean images per OS in format os:/path/to/image.bin",
     .set = set_value<&S::os_image>},
    {.name = "clean_group_image",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "group_image",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .help = "list of clean images per group in format group:/path/to/image.bin",
     .set = set_value<&S::group_image>},
    {.name = "clean_platform_image",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "platform_image",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .help = "list of clean images per platform in format platform:/path/to/image.bin",
     .set = set_value<&S::platform_image>},
    {.name = "clean_model_image",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "model_image",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .help = "list of clean images per model in format model:/path/to/image.bin",
     .set = set_value<&S::model_image>},
    {.name = "clean_image_json",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "image_set",
     .kind = Kind::OneOrMorePerUse,
     .metavar = "",
     .help = "dictionary of clean images in JSON string"},
    {.name = "clean_config_override",
     .group = GROUP_CLEAN,
     .added = Added::Cmd,
     .dest = "config_override",
     .kind = Kind::OneOrMore,
     .metavar = "",
     .help = "list of config overrides in format path__to__some_key=value.",
     .set = set_value<&S::config_override>},
    {.name = "loglevel",
     .group = GROUP_LOGGING,
     .help = "purgo logging level. eg: -loglevel='INFO'",
     .set = set_value<&S::loglevel>},
    {.name = "no_logdir",
     .group = GROUP_LOGGING,
     .shown = HIDDEN,
     .kind = Kind::Flag,
     .set = set_flag<&S::no_logdir>},
    {.name = "no_upload",
     .group = GROUP_LOGGING,
     .kind = Kind::Flag,
     .help = "Disable uploading log to Lodex and Pandor.",
     .set = set_flag<&S::no_upload>},
    {.name = "no_upload_lodex",
     .group = GROUP_LOGGING,
     .kind = Kind::Flag,
     .help = "Disable uploading log to Lodex.",
     .set = set_flag<&S::no_upload_lodex>},
    {.name = "no_upload_pandor",
     .group = GROUP_LOGGING,
     .kind = Kind::Flag,
     .help = "Disable uploading log to Pandor.",
     .set = set_flag<&S::no_upload_pandor>},
    {.name = "runinfo_dir",
     .group = GROUP_LOGGING,
     .added = Added::Cmd,
     .metavar = "DIR",
     .help = "specify alternate runinfo directory",
     .default_value = default_runinfo_dir,
     .set = set_text<&S::runinfo_dir>},
    {.name = "archive_dir",
     .group = GROUP_LOGGING,
     .added = Added::Cmd,
     .metavar = "DIR",
     .help = "specify alternate archive directory",
     .default_value = default_archive_dir,
     .set = set_text<&S::archive_dir>},
    {.name = "no_archive_subdir",
     .group = GROUP_LOGGING,
     .added = Added::Cmd,
     .kind = Kind::Flag,
     .help = "disable archive subdirectory creation",
     .set = set_flag<&S::no_archive_subdir>},
    {.name = "logdir",
     .group = GROUP_LOGGING,
     .added = Added::Cmd,
     .shown = HIDDEN,
     .metavar = "DIR",
     .set = set_text<&S::logdir>},
    {.name = "no_mail",
     .group = GROUP_NOTIFICATION,
     .kind = Kind::Flag,
     .help = "Disable sending email on abort.",
     .set = set_flag<&S::no_mail>},
    {.name = "orchestrator",
     .group = GROUP_ORCHESTRATOR,
     .shown = Shown::NotUnderBringup,
     .metavar = "CLASS_NAME",
     .help =
         "The specified orchestrator is imported and used to launch and tear down the requested "
         "topology.",
     .set = set_text<&S::orchestrator>},
    {.name = "debug",
     .group = GROUP_DEBUG,
     .kind = Kind::Flag,
     .help = "Run purgo in debugging mode\n(synchronous clean, pdb on error)",
     .default_value = default_none,
     .set = set_flag<&S::debug>},
    {.name = "submitter", .group = GROUP_QUENTA, .shown = HIDDEN, .set = set_text<&S::submitter>},
    {.name = "related_id", .group = GROUP_QUENTA, .shown = HIDDEN},
    {.name = "result_id", .group = GROUP_QUENTA, .shown = HIDDEN, .set = set_text<&S::result_id>},
    {.name = "result_postback_url", .group = GROUP_QUENTA, .shown = HIDDEN},
    {.name = "result_postback_token",
     .group = GROUP_QUENTA,
     .shown = HIDDEN,
     .kind = Kind::OneOrMoreJoined},
    {.name = "liveview",
     .group = GROUP_LIVEVIEW,
     .kind = Kind::Flag,
     .help = "Starts a liveview server in a separate process",
     .set = set_flag<&S::liveview>},
    {.name = "liveview_host",
     .group = GROUP_LIVEVIEW,
     .metavar = "HOST",
     .help = "Specify host for liveview server. Default is {}",
     .default_value = default_host,
     .set = set_text<&S::liveview_host>},
    {.name = "liveview_port",
     .group = GROUP_LIVEVIEW,
     .metavar = "PORT",
     .help = "Specify port for liveview server. ",
     .default_value = default_empty,
     .set = set_text<&S::liveview_port>},
    {.name = "liveview_callback_url",
     .group = GROUP_LIVEVIEW,
     .help = "Specify quenta callback url for jenkins run.",
     .set = set_text<&S::liveview_callback_url>},
    {.name = "liveview_callback_token",
     .group = GROUP_LIVEVIEW,
     .kind = Kind::OneOrMoreJoined,
     .help = "Specify quenta token for jenkins run.",
     .set = set_text<&S::liveview_callback_token>},
};

// The table spells names with underscores. For "clean_file" the legacy form is "-clean_file" and
// the other one "--clean-file".
std::string option_string(std::string_view name, bool legacy) {
  if (legacy) return "-" + std::string(name);
  std::string s = "--" + std::string(name);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The values of one occurrence joined with single blanks.
void join_nargs_action(const argparse::Argument& self, const argparse::ArgvQuotingParser&,
                       Value& ns, const Value& values, const std::string&) {
  // The values "ab" and "cd" give "ab cd"; the blank goes before every value but the first, so
  // none trails.
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) joined += ' ';
    joined += values.at(static_cast<std::int64_t>(i)).str();
  }
  ns.set(Value(self.dest), Value(joined));
}

// Both spellings that option_string makes of the clean_config_override row. Renaming that row
// means changing them here too, or its settings would no longer be masked as settings.
bool is_override_option(std::string_view arg) {
  return arg == "-clean_config_override" || arg == "--clean-config-override";
}

}  // namespace

namespace detail {

// Walks the arguments once, sending override settings to mask_setting and gathering all others in
// `rest`, which mask_arguments gets as a block so that an option and the value after it are seen
// together. For "purgo -clean_config_override a=b -no_mail", "purgo" is flushed at the option,
// "a=b" is masked alone, and "-no_mail" goes out with the last flush.
std::vector<std::string> mask_token_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  bool overrides = false;
  std::vector<std::string> rest;  // the arguments since the last override
  // Has to run before anything is put into `out` directly, otherwise the gathered arguments would
  // appear after ones that followed them.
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
    // The option takes several values, so the state lasts until an argument starts with a dash. An
    // empty argument ends it as well and is gathered with the rest.
    if (overrides && !arg.empty() && arg[0] != '-') {
      out.push_back(secrets::mask_setting(arg));
      continue;
    }
    overrides = false;
    // The option and its first value in one argument: "--clean-config-override=a=b" is split at
    // the first "=", leaving "a=b" as the setting. `overrides` stays false, so the arguments after
    // it are handled as ordinary ones.
    if (const auto eq = arg.find('=');
        eq != std::string::npos && is_override_option(std::string_view(arg).substr(0, eq))) {
      flush();
      out.push_back(arg.substr(0, eq + 1) + secrets::mask_setting(arg.substr(eq + 1)));
      continue;
    }
    rest.push_back(arg);
  }
  // The arguments after the last override are still waiting here.
  flush();
  return out;
}

std::string quoted_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const auto& arg : args) {
    // More than the opening bracket in `out` means that an argument came before, so a comma is
    // due. No arguments give "[]".
    if (out.size() > 1) out += ", ";
    out += single_quoted(cut_text(arg));
  }
  return out + "]";
}

}  // namespace detail

// Worked out at the first call and kept for the life of the process, so the reference stays valid.
// If the login name is unknown the initialisation throws and is not counted as done, and the next
// call tries again.
const std::string& DEFAULT_DIR_LOG() {
  static const std::string dir = [] {
    std::string login = utils::utils::login_name();
    // Without this check the path would end at "users", a folder that belongs to no single user.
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
  // Empty or all blanks. Past this point at least one character is left, so the trimming below has
  // an end to find and front() is valid.
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign with no digits after it.
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the largest count anything is too large; stop before it overflows.
    if (n > MAX_CLEAN_RETRIES) return MAX_CLEAN_RETRIES + 1;
    n = n * 10 + (c - '0');
  }
  // May still exceed the limit, since the last digit is added after the last check; the caller's
  // range test is what settles it. "-0" gives 0 and is accepted.
  return negative ? -n : n;
}

}  // namespace

// Accepts an integer value or the text of one and returns an integer value, so converting a second
// time changes nothing. Any other kind of value leaves the count empty and gets the same error as
// a bad text or a count out of range.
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

// `dest` is the destination, not the option's name: clean_file is found as "clean_files". False
// means that no row has it or that the row fills no setting, so the caller has to deal with the
// value itself. What a setter throws passes through.
bool set_option(PurgoSettings& settings, std::string_view dest, const Value& value) {
  for (const Row& row : ROWS) {
    if ((row.dest ? row.dest : row.name) != dest) continue;
    if (!row.set) return false;
    row.set(settings, value);
    return true;
  }
  return false;
}

// `commandline` adds the rows marked Cmd as well, and `legacy` picks the one-dash spelling. Call
// it after sys_argv is filled, since both the logged text and the hiding of the orchestrator
// option depend on it.
void add_parser_arguments(argparse::ArgvQuotingParser& parser, bool commandline, bool legacy) {
  if (commandline && legacy) {
    // Masked before quoted_arguments cuts long texts, so the masking sees each argument whole.
    logger().info("Command line : {}",
                  detail::quoted_arguments(detail::mask_token_args(sys_argv())));
  }

  // Without a program name the text is empty and the orchestrator option stays visible.
  const std::string& argv0 = sys_argv().empty() ? std::string() : sys_argv().front();
  const bool orchestrator_hidden = ends_with(argv0, "bringup");

  argparse::ArgumentGroup* group = nullptr;
  std::string current_group;
  for (const Row& row : ROWS) {
    // Skipped before its group is created, so without `commandline` the Testbed and Clean groups
    // do not appear at all, and the folder defaults, with their need for a login name, are not
    // asked for.
    if (row.added == Added::Cmd && !commandline) continue;
    if (current_group != row.group) {
      group = &parser.add_argument_group(row.group);
      current_group = row.group;
    }
    const std::string name = row.name;
    argparse::ArgumentSpec kw;
    // Set explicitly by the same rule that set_option searches with.
    kw.dest = row.dest ? row.dest : name;
    // Tests the pointer, not the text: an empty placeholder is passed on, and only nullptr keeps
    // the parser's own.
    if (row.metavar) kw.metavar = std::string(row.metavar);
    switch (row.kind) {
      case Kind::Single:
        break;
      case Kind::OneOrMore:
        kw.nargs = "+";
        break;
      case Kind::AnyNumber:
        kw.nargs = "*";
        break;
      case Kind::OneOrMorePerUse:
        kw.nargs = "+";
        kw.action = argparse::Action::Append;
        break;
      case Kind::Flag:
        kw.action = argparse::Action::StoreTrue;
        break;
      case Kind::OneOrMoreJoined:
        kw.nargs = "+";
        kw.action = argparse::CustomAction(join_nargs_action);
        break;
    }
    // Must precede the help text below, which may quote the default. A default of none is still
    // set here, which differs from leaving it out: a flag would then start as false.
    if (row.default_value) kw.default_ = row.default_value();
    if (row.type) kw.type = *row.type;
    const bool hidden =
        row.shown == Shown::Hidden || (row.shown == Shown::NotUnderBringup && orchestrator_hidden);
    if (hidden) {
      // Leaves the option out of the help, but it is still added and parsed.
      kw.help = argparse::SUPPRESS;
    } else if (row.help) {
      kw.help = std::string_view(row.help).find("{}") == std::string_view::npos
                    ? std::string(row.help)
                    : fmt::format(fmt::runtime(row.help), kw.default_.value_or(Value()).str());
    }
    // `group` is set by now: the current name starts out empty, so the first row added always
    // opens a group.
    group->add_argument(option_string(name, legacy), std::move(kw));
  }
}

}  // namespace korvo::purgo::purgo_driver

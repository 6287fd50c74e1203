// The local and main option parsers and the consolidated help.

#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bringup/manager/manager.h"
#include "platform/utils/argv.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

// The part after the last slash: "/usr/bin/purgo" gives "purgo", a path without a slash comes back
// whole, and one that ends in a slash gives an empty name.
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

namespace detail {

std::string program_name() { return utils::argv::program_name(); }

std::string build_cli_description(std::string_view program_path) {
  std::string text =
      "A tool to perform dynamic topology bringup and/or physical device clean.\n"
      "\n"
      "%(prog)s command line arguments follow.\n"
      "Non-recognized args will be ignored (passed-through)\n"
      "\n"
      "Examples:\n";
  // Only the exact name "purgo" gets the -testbed_file example and the -orchestrator one.
  if (base_name(program_path) == "purgo") {
    text +=
        "      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml\n"
        "      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
        "-clean_file=/path/to/clean.yaml -orchestrator=module.class\n";
  } else {
    text +=
        "      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
        "-clean_file=/path/to/clean.yaml\n";
  }
  text += "    \n";
  text += std::string(80, '-') + "\n";
  return text;
}

}  // namespace detail

// The name the process was started under, as it stood when the module loaded.
const std::string CLI_DESCRIPTION = detail::build_cli_description(program_invocation_name);

// The parser has no help option of its own; its options reach the help output through
// _update_local_help().
ParserPtr PurgoMain::configure_local_parser(bool commandline, bool legacy) {
  auto p =
      std::make_shared<argparse::ArgvQuotingParser>(argparse::ParserOptions{.add_help = false});
  p->prog = detail::program_name();
  p->epilog.clear();
  add_parser_arguments(*p, commandline, legacy);
  return p;
}

ParserPtr PurgoMain::configure_parser(bool commandline, bool legacy) {
  auto p =
      std::make_shared<argparse::ArgvQuotingParser>(argparse::ParserOptions{.add_help = false});
  p->formatter_class = argparse::formatter_class<argparse::ExtendableFormatter>();
  p->prog = detail::program_name();
  // The examples were chosen when the module loaded, but the name is filled in now from
  // sys_argv(), so a later change of the argument vector alters the name shown and not the choice
  // of examples.
  p->description = replace_all(CLI_DESCRIPTION, "%(prog)s", p->prog);
  p->epilog.clear();
  // Outside command-line mode the argument vector and `help_requested` stay untouched.
  if (!commandline) return p;

  const std::string help_option = legacy ? "-help" : "--help";
  p->add_argument_group("Help").add_argument(
      help_option, {.action = argparse::Action::Help, .help = "show this help message and exit"});

  // A reference, so that the help option appended below reaches every parser of the process, and
  // the scan after it sets `help_requested` too.
  auto& argv = sys_argv();
  // A command given without arguments shows its help.
  if (argv.size() == 1) argv.push_back(help_option);
  // The scan skips the program path, and an empty vector has none to skip. Both spellings count
  // whatever `legacy` says.
  if (std::any_of(argv.begin() + (argv.empty() ? 0 : 1), argv.end(),
                  [](const std::string& a) { return a == "-help" || a == "--help"; })) {
    help_requested = true;
  }
  return p;
}

// `local_parser` must be set before this call, as it is dereferenced unchecked.
std::pair<std::vector<std::string>, std::vector<std::string>> PurgoMain::_get_local_usage_help() {
  std::vector<std::string> usages;
  std::vector<std::string> helps;
  argparse::consolidate_usage_help(*local_parser, usages, helps);
  return {std::move(usages), std::move(helps)};
}

// Appends to lists shared by the whole process, so a second call would list the local options
// twice.
void PurgoMain::_update_local_help() {
  auto [usages, helps] = _get_local_usage_help();
  auto& u = argparse::ExtendableFormatter::usages;
  auto& h = argparse::ExtendableFormatter::helps;
  u.insert(u.end(), usages.begin(), usages.end());
  h.insert(h.end(), helps.begin(), helps.end());
}

void PurgoMain::update_contained_help() {
  if (bringup) {
    for (auto& usage : bringup->cli_usage_details())
      argparse::ExtendableFormatter::usages.push_back(std::move(usage));
    for (auto& help : bringup->cli_help_details())
      argparse::ExtendableFormatter::helps.push_back(std::move(help));
  }
  // Added with or without a bring-up manager, so this call belongs after the other usage entries.
  argparse::ExtendableFormatter::usages.emplace_back("\n");
}

}  // namespace korvo::purgo::purgo_driver

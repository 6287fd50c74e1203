/*
 * Adds the options of a bring-up worker to a parser the caller owns, two of them directly and the
 * others in three titled groups. Conversions run while the command line is parsed, so later code
 * receives a lower-case log level and an already evaluated -interactive value. Whether an option
 * shows in the help is settled here, when it is added.
 */
#include "bringup/worker_flags/worker_flags.h"

#include "platform/clean/utils/bringup.h"
#include "platform/utils/literal.h"
#include "platform/utils/strings.h"

namespace korvo::bringup::worker_flags {

using argparse::Action;
using argparse::SUPPRESS;

namespace {

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const std::vector<Value>& level_choices() {
  static const std::vector<Value> choices{"debug", "info", "warning", "error", "critical"};
  return choices;
}

}  // namespace

void populate_base_bringup_parser(argparse::ArgvQuotingParser& parser) {
  // The conversion comes before the check against the choices: "WARNING" becomes "warning" and is
  // accepted.
  const argparse::Type lower{"force_lower_str", utils::strings::force_lower_str};
  // The name given here reaches the user in errors such as "invalid literal_eval value".
  const argparse::Type literal{
      "literal_eval", [](const std::string& text) { return utils::literal::literal_eval(text); }};

  // Only stores true; it prints nothing and does not exit, which leaves the reaction to the
  // caller.
  parser.add_argument("-help", {.action = Action::StoreTrue, .help = SUPPRESS});

  auto& logging = parser.add_argument_group("Bringup Logging options");
  logging.add_argument(
      "-bringup_log_level",
      {.type = lower,
       .choices = level_choices(),
       .help = clean::utils::help_suppress_purgo("Logging level for the bringup module.")});

  auto& integration = parser.add_argument_group("Bringup Korvo Integration options");
  integration.add_argument("-testbed_file",
                           {.action = Action::Store, .help = SUPPRESS, .metavar = "FILE"});
  integration.add_argument(
      "-logical_testbed_file",
      {.action = Action::Store,
       .help = "User-specified testbed configuration that may contain actual static device "
               "configuration and logical device constraints.  Logical devices are placeholders "
               "for actual devices.  ",
       .metavar = "FILE"});
  integration.add_argument(
      "-tb_yaml_output_file_name",
      {.action = Action::Store,
       .help = "The name of the synthesized Korvo testbed YAML file that is created after a "
               "topology has been launched.",
       .metavar = "FILE"});
  integration.add_argument("-topology_name",
                           {.action = Action::Store,
                            .help = clean::utils::help_suppress_purgo("Optional topology name.")});

  // Absent, this gives none and not false, because a constant is stored only when the option is
  // present; -help, a StoreTrue, gives false.
  parser.add_argument("-skip_teardown",
                      {.action = Action::StoreConst, .const_ = true, .help = SUPPRESS});

  auto& unit_test = parser.add_argument_group("Bringup Korvo Unit Test Enablement options");
  unit_test.add_argument("-interactive",
                         {.action = Action::Store, .type = literal, .help = SUPPRESS});
}

}  // namespace korvo::bringup::worker_flags

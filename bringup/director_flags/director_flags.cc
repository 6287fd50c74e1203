/*
 * Declares the bring-up manager's command-line options and hands the declaring function to the
 * manager. The hand-over happens in a static initializer, so loading the library is enough; the
 * manager then fills its parser through that function.
 */
#include "bringup/director_flags/director_flags.h"

#include "platform/bringup/manager/manager.h"
#include "platform/utils/strings.h"

namespace korvo::bringup::director_flags {

using argparse::Action;
using argparse::SUPPRESS;

void populate_bringup_manager_parser(argparse::ArgvQuotingParser& parser) {
  auto& clean = parser.add_argument_group("Clean");
  clean.add_argument("-clean_file",
                     {.nargs = "+", .help = SUPPRESS, .metavar = "FILE", .dest = "clean_files"});
  // The conversion runs before the choices are checked, so "Info" is accepted and stored as
  // "info", while "trace" is still rejected after lower-casing.
  parser.add_argument("-bringup_log_level",
                      {.type = {"force_lower_str", utils::strings::force_lower_str},
                       .choices = {"debug", "info", "warning", "error", "critical"},
                       .help = SUPPRESS,
                       .dest = "bringup_log_level"});
  auto& selection = parser.add_argument_group("Bringup Orchestrator selection");
  selection.add_argument("-orchestrator",
                         {.action = Action::Store, .help = SUPPRESS, .dest = "orchestrator"});
}

void register_manager_options() {
  ::korvo::bringup::manager::set_manager_parser_populator(populate_bringup_manager_parser);
}

namespace {
// The manager finds its options as soon as this library is loaded.
const bool registered [[maybe_unused]] = (register_manager_options(), true);
}  // namespace

}  // namespace korvo::bringup::director_flags

// The option set of the bring-up manager: hidden options naming the clean
// files, the bring-up log level and the orchestrator class.
#pragma once

#include "platform/argparse/argparse.h"

namespace korvo::bringup::director_flags {

// Marks this module as part of the tool's own infrastructure.
inline constexpr bool PURGO_INFRA = true;

// Adds -clean_file (to clean_files, one or more), -bringup_log_level and
// -orchestrator, all hidden, in the groups "Clean" and "Bringup Orchestrator
// selection". An option string the parser already has raises ArgumentError;
// the options added before it stay.
void populate_bringup_manager_parser(argparse::ArgvQuotingParser& parser);

// The function the bring-up manager fills its parser with.
void register_manager_options();

}  // namespace korvo::bringup::director_flags

// The option set of a bring-up worker: what a user may pass on the command
// line to the orchestrator's base (one-dash options, most of them hidden).
#pragma once

#include "platform/argparse/argparse.h"

namespace korvo::bringup::worker_flags {

// Adds -help, the log level, the testbed files, the output file name, the
// topology name, -skip_teardown and -interactive, with their three groups.
// An option string the parser already has raises ArgumentError; the options
// added before it stay.
void populate_base_bringup_parser(argparse::ArgvQuotingParser& parser);

// How the folder of the synthesized testbed file is named when the folder
// rule refuses it: before the launch, and again when the file is written.
inline constexpr const char* SYNTHESIZED_TESTBED_FOLDER =
    "The folder of the synthesized testbed file (-tb_yaml_output_file_name)";

}  // namespace korvo::bringup::worker_flags

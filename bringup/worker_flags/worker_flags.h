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

}  // namespace korvo::bringup::worker_flags

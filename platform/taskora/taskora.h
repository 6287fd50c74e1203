// The framework's version check and the writers of the environment report
// (each writes one section: a heading line, then its lines).
// Stand-in for the host framework's version check and environment report.
#pragma once

#include <ostream>
#include <string>

#include "platform/utils/utils.h"

namespace korvo::taskora {

// The oldest framework version this build accepts.
inline constexpr const char* MINIMUM_KORVO_VERSION = "0.1.0";

// Compares the running framework's version with MINIMUM_KORVO_VERSION and logs
// both at DEBUG; RuntimeError when the version is older or does not read as
// dotted numbers.
void check_korvo_version();

// Each raises OSError when the stream fails.
void write_runtime_values(std::ostream& out, const utils::utils::RuntimeEnv& runtime_env);
// Every environment variable, sorted by name; values of variables whose names
// name a secret are shown as "***".
void write_env_variables(std::ostream& out);
// The libraries this build was made with, and their versions.
void write_installed_packages(std::ostream& out);
// This installation has no Tcl: the heading and "none".
void write_tcl_pkgs(std::ostream& out);

}  // namespace korvo::taskora

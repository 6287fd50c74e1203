// Where the demo plug-ins keep the state of their simulated devices: one
// state root, shared by the demo cleaner and the demo orchestrator, and the
// checks that keep names from the configuration inside it.
#pragma once

#include <filesystem>
#include <string>

namespace examples::demo_state {

// The state root, created when missing: $PURGO_DEMO_STATE (an absolute path,
// else ValueError), or a folder of the current user in the system's temporary
// directory (OSError when what stands there is not that).
std::filesystem::path state_root();

// Creates the directory `dir` (mode 0700), or accepts one already there:
// workers of one run create the same folders at the same time. Anything else
// standing at `dir` is a NotADirectoryError.
void make_dir(const std::filesystem::path& dir);

// `name` when it can be one file name (not empty, not "." or "..", no "/" and
// no NUL), else ValueError; `what` says what the name is, in front of it.
std::string safe_component(const std::string& name, const std::string& what = "");

}  // namespace examples::demo_state

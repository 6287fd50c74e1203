// Where the demo plug-ins keep the state of their simulated devices: one
// state root, shared by the demo cleaner and the demo orchestrator, the checks
// that keep names from the configuration inside it, and the reads and writes
// of its files, which never follow a link planted under a file's name.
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

// `dir` when it is an absolute path below the state root with no ".." in it,
// else ValueError; `what` says where the path came from.
std::filesystem::path inside_state_root(const std::filesystem::path& dir, const std::string& what);

// Replaces the file's content with `text` (a new file is mode 0600). A link
// at `file` is an OSError, never written through.
void write_text(const std::filesystem::path& file, const std::string& text);

// The file's content without trailing blanks and newlines; "" when the file
// does not exist. A link at `file` is an OSError, never read through.
std::string read_text(const std::filesystem::path& file);

}  // namespace examples::demo_state

#include "examples/demo_state/demo_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors/errors.h"

namespace examples::demo_state {

namespace fs = std::filesystem;

fs::path state_root() {
  const char* configured = std::getenv("PURGO_DEMO_STATE");
  if (configured && *configured) {
    fs::path root(configured);
    if (!root.is_absolute())
      throw korvo::ValueError("PURGO_DEMO_STATE must be an absolute path, not '" +
                              std::string(configured) + "'");
    fs::create_directories(root);
    return root;
  }
  // The temporary directory is shared with other users: the default folder
  // must be ours and a real directory, never a link someone planted there.
  fs::path root = fs::temp_directory_path() / ("purgo-demo-state-" + std::to_string(::getuid()));
  make_dir(root);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw korvo::OSError("the demo state folder " + root.string() +
                         " is not a directory of the current user");
  return root;
}

void make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  korvo::raise_os_error(err == EEXIST ? ENOTDIR : err, dir.string());
}

std::string safe_component(const std::string& name, const std::string& what) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw korvo::ValueError((what.empty() ? "" : what + " ") + "'" + name +
                            "' cannot be used as a file name");
  return name;
}

}  // namespace examples::demo_state

/*
 * Resolves the one folder that holds demo state and does small text reads and writes of files.
 * state_root() takes a configured folder or a per-user default, which it creates through
 * make_dir() and then checks for ownership. The two name checks work on text alone:
 * safe_component() vets a single name, while inside_state_root() compares a whole path with
 * state_root(), so calling it can also create the root. Failures surface as exceptions, and
 * nothing is cached between calls.
 */
#include "examples/demo_state/demo_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/raii/raii.h"

namespace examples::demo_state {

namespace fs = std::filesystem;

fs::path state_root() {
  const char* configured = std::getenv("PURGO_DEMO_STATE");
  // An empty variable counts as unset and selects the default folder.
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
  // make_dir() accepts an existing directory whoever owns it, so the owner is compared here; lstat
  // reports a link itself, not its target.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw korvo::OSError("the demo state folder " + root.string() +
                         " is not a directory of the current user");
  return root;
}

void make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  // Saved at once, because the lstat below may overwrite errno.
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

fs::path inside_state_root(const fs::path& dir, const std::string& what) {
  const fs::path root = state_root().lexically_normal();
  const fs::path normal = dir.lexically_normal();
  // With root /s, /s/a gives "a", /s itself gives "." and /t gives "../t"; only the first passes.
  const fs::path relative = normal.lexically_relative(root);
  bool climbs = false;
  // Looks at `dir` as given, since normalizing hides the climb: /s/a/../b becomes /s/b.
  for (const auto& part : dir) climbs = climbs || part == "..";
  if (!dir.is_absolute() || climbs || relative.empty() || relative == "." ||
      *relative.begin() == "..")
    throw korvo::ValueError(what + " '" + dir.string() + "' is not a folder below the state root " +
                            root.string());
  return normal;
}

void write_text(const fs::path& file, const std::string& text) {
  const korvo::raii::UniqueFd out(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) korvo::raise_os_error(errno, file.string());
  // A nonzero result is the error number itself, so errno is not consulted.
  if (const int err = korvo::fileio::write_all(out.get(), text))
    korvo::raise_os_error(err, file.string());
}

std::string read_text(const fs::path& file) {
  // Non-blocking: a FIFO planted under the name must not hold the device.
  const korvo::raii::UniqueFd in(
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A missing file reads like an empty one; other open failures throw.
  if (!in && errno == ENOENT) return {};
  if (!in) korvo::raise_os_error(errno, file.string());
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) korvo::raise_os_error(errno, file.string());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace examples::demo_state

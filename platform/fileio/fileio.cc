#include "platform/fileio/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace korvo::fileio {

namespace {

// No file or directory of a run is ever writable by others.
constexpr mode_t kNeverWritableByOthers = 022;

}  // namespace

int write_all(int fd, std::string_view data, Sink sink) noexcept {
  while (!data.empty()) {
    const ssize_t n = sink == Sink::socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                           : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Folder::Folder(raii::UniqueFd fd, std::string path)
    : fd_(std::make_shared<raii::UniqueFd>(std::move(fd))), path_(std::move(path)) {}

namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// `path` without trailing slashes ("/" stays), "." for an empty one: a
// trailing slash would make open() follow a link in the last component.
std::string trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder rule on what was opened (see check_folder). `path` is the
// folder as it was named; a link named is shown with the folder it leads to.
void apply_folder_rule(int fd, const std::string& path, std::string_view what,
                       bool through_link = false) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_os_error(errno, path);
  if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, path);
  const auto named = [&] {
    std::string out = std::string(what) + " '" + path + "'";
    if (!through_link) return out;
    char target[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target);
    if (n > 0) out += " (a link to '" + std::string(target, static_cast<std::size_t>(n)) + "')";
    return out;
  };
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw UnsafeFolderError(named() + " belongs to another user");
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw UnsafeFolderError(named() + " is writable by others (mode " + mode + ") and not sticky");
  }
}

// Opens the folder `name` in `dirfd`. A symbolic link in its place is
// followed only when the user or root made it (only they could have chosen
// where it leads), and what it leads to is opened by the same rule, so a link
// another user made is never followed, not even at the end of a chain. The
// link's owner and its target are read from one descriptor of the link, so
// the link judged is the link followed. The descriptor, or none with errno
// set; `through_link` tells whether a link was followed.
raii::UniqueFd open_folder(int dirfd, const std::string& name, const std::string& path,
                           std::string_view what, bool& through_link) {
  through_link = false;
  raii::UniqueFd base;  // the folder of the link being followed
  int at = dirfd;
  std::string next = name;
  for (int hops = 0;; ++hops) {
    raii::UniqueFd fd(::openat(at, next.c_str(), kFolderFlags));
    if (fd) return fd;
    const int err = errno;
    if (hops > 0 && err == ENOENT)
      throw FileNotFoundError(std::string(what) + " '" + path +
                              "' is a symbolic link to a missing folder");
    if (err != ELOOP && err != ENOTDIR) return fd;
    raii::UniqueFd link(::openat(at, next.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      errno = err;
      return {};
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      throw UnsafeFolderError(std::string(what) + " '" + path +
                              "' is a symbolic link another user made");
    if (hops == 40) {
      errno = ELOOP;
      return {};
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(link.get(), "", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
      errno = n < 0 ? errno : ENAMETOOLONG;
      return {};
    }
    through_link = true;
    // A target is resolved from the link's own folder; the folders on its way
    // are passed as those of any path are, its last place by this rule again.
    const std::filesystem::path target(trimmed(std::string(buf, static_cast<std::size_t>(n))));
    const std::string up = target.parent_path().string();
    if (!up.empty()) {
      raii::UniqueFd folder(::openat(at, up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder && errno == ENOENT)
        throw FileNotFoundError(std::string(what) + " '" + path +
                                "' is a symbolic link to a missing folder");
      if (!folder) return {};
      base = std::move(folder);
      at = base.get();
    }
    next = target.filename().string();
    if (next.empty()) next = ".";
  }
}

// A name for a temporary file beside `name` that nobody can guess.
std::string temporary_name(const std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8] = {};
  while (::getrandom(bytes, sizeof bytes, 0) < 0 && errno == EINTR) {
  }
  // Hidden, and named after the target so a leftover is easy to place.
  std::string out = "." + name + ".";
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// The folders held by HeldFolder, by their absolute path.
struct Hold {
  std::string path;
  Folder folder;
  dev_t dev;
  ino_t ino;
};

std::vector<Hold>& holds() {
  static auto* list = new std::vector<Hold>();
  return *list;
}

std::string absolute_path(const std::string& path) {
  std::filesystem::path abs(path);
  if (abs.is_relative() && !abs.empty()) {
    // The working folder is read into the stack, not a buffer of PATH_MAX
    // bytes from the heap: a forked child (a worker connecting to the report
    // socket) resolves a path this way, and an allocation that large makes the
    // allocator gather every small block the parent left free, writing to each
    // page it shares with the parent and so copying it.
    char cwd[PATH_MAX];
    std::error_code ec;
    if (::getcwd(cwd, sizeof cwd) != nullptr)
      abs = std::filesystem::path(cwd) / abs;
    else if (auto full = std::filesystem::absolute(abs, ec); !ec)
      abs = std::move(full);
  }
  return trimmed(abs.lexically_normal().string());
}

// The held folder `path` lies in, and the rest of `path` below it ("" for
// the folder itself); no folder when it lies in none. EBADF when the held
// descriptor is no longer the folder held (a child closed it).
std::pair<const Hold*, std::string> held_for(const std::string& path, int& err) {
  err = 0;
  if (holds().empty()) return {nullptr, {}};
  const std::string abs = absolute_path(path);
  const Hold* best = nullptr;
  for (const Hold& h : holds()) {
    const bool inside = abs == h.path || h.path == "/" ||
                        (abs.size() > h.path.size() && abs.compare(0, h.path.size(), h.path) == 0 &&
                         abs[h.path.size()] == '/');
    if (inside && (best == nullptr || h.path.size() > best->path.size())) best = &h;
  }
  if (best == nullptr) return {nullptr, {}};
  struct stat st {};
  if (::fstat(best->folder.fd(), &st) != 0 || st.st_dev != best->dev || st.st_ino != best->ino) {
    err = EBADF;
    return {best, {}};
  }
  std::string rest = abs.substr(std::min(abs.size(), best->path.size()));
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return {best, rest};
}

}  // namespace

namespace {

// check_folder() of `name` in `dirfd`, shown as `path`. `parent`, when
// given, is the folder `name` is made in when it is missing: one that passed
// the rule.
Folder check_folder_in(int dirfd, const std::string& name, const std::string& path,
                       std::string_view what, const Folder* parent) {
  bool through_link = false;
  raii::UniqueFd fd = open_folder(dirfd, name, path, what, through_link);
  if (!fd && errno == ENOENT && parent != nullptr) {
    if (::mkdirat(parent->fd(), name.c_str(), 0755) != 0 && errno != EEXIST)
      raise_os_error(errno, path);
    fd = open_folder(parent->fd(), name, path, what, through_link);
  }
  if (!fd) raise_os_error(errno, path);
  apply_folder_rule(fd.get(), path, what, through_link);
  return Folder(std::move(fd), path);
}

// check_folder() of `path`, not a held folder. The folders on its way are
// passed as those of any path are; missing ones are made (with `create`),
// each only inside one that passed the rule.
Folder check_folder_at(const std::string& path, std::string_view what, bool create) {
  const std::string p = trimmed(path);
  const std::filesystem::path fp(p);
  std::string up = fp.parent_path().string();
  std::string name = fp.filename().string();
  if (p == "/") up = "/", name = ".";
  if (up.empty()) up = ".";
  raii::UniqueFd above(::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above && !(errno == ENOENT && create)) raise_os_error(errno, p);
  if (above) {
    bool through_link = false;
    raii::UniqueFd fd = open_folder(above.get(), name, p, what, through_link);
    if (fd) {
      apply_folder_rule(fd.get(), p, what, through_link);
      return Folder(std::move(fd), p);
    }
    if (errno != ENOENT || !create || p == "." || p == "/") raise_os_error(errno, p);
  }
  const Folder parent = check_folder_at(up, what, true);
  return check_folder_in(parent.fd(), name, p, what, &parent);
}

}  // namespace

Folder check_folder(const Folder& parent, const std::string& name, std::string_view what,
                    bool create) {
  return check_folder_in(parent.fd(), name, join(parent.path(), name), what,
                         create ? &parent : nullptr);
}

Folder check_folder(const std::string& path, std::string_view what, bool create) {
  // A held folder (the run directory) is judged and used through its descriptor.
  int err = 0;
  if (const auto [hold, rest] = held_for(path, err); hold != nullptr && err == 0 && rest.empty()) {
    apply_folder_rule(hold->folder.fd(), hold->folder.path(), what);
    return hold->folder;
  }
  return check_folder_at(path, what, create);
}

Folder make_new_folder(const Folder& parent, const std::string& name, mode_t mode) {
  const std::string path = join(parent.path(), name);
  if (::mkdirat(parent.fd(), name.c_str(), mode & 0755) != 0) raise_os_error(errno, path);
  raii::UniqueFd fd(::openat(parent.fd(), name.c_str(), kFolderFlags));
  if (!fd) raise_os_error(errno, path);
  return Folder(std::move(fd), path);
}

Folder make_private_folder(const Folder& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    // temporary_name() gives ".<name>.<suffix>": the prefix keeps its own dots.
    std::string name = temporary_name("");
    name = std::string(prefix) + name.substr(2);
    const std::string path = join(parent.path(), name);
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
      if (errno != EEXIST || attempt == 100) raise_os_error(errno, path);
      continue;
    }
    raii::UniqueFd fd(::openat(parent.fd(), name.c_str(), kFolderFlags));
    if (!fd) raise_os_error(errno, path);
    // In a folder its group shares, another member could have put a folder
    // of their own under the new name before it was opened.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) raise_os_error(errno, path);
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
      throw UnsafeFolderError("'" + path + "' was replaced by another folder as it was made");
    return Folder(std::move(fd), path);
  }
}

Folder temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  int err = 0;
  const auto [hold, rest] = held_for(path, err);
  const bool held = hold != nullptr && err == 0 && rest.empty();
  Folder folder = check_folder(path, "temporary folder");
  // Held for the life of the process, as a forked child holds it too.
  if (!held) {
    static auto* kept = new std::vector<std::unique_ptr<HeldFolder>>();
    kept->push_back(std::make_unique<HeldFolder>(folder));
  }
  return folder;
}

void hold_temporary_folder() noexcept {
  try {
    temporary_folder();
  } catch (...) {
    // Reported by temporary_folder() when a run needs the folder.
  }
}

namespace {

// Removes `name` of the folder open as `dirfd`, shown as `path`, and what it
// holds; 0 or the errno of the first failure, kept in `first_path`.
int remove_entry(int dirfd, const std::string& name, const std::string& path,
                 std::string& first_path) {
  auto failed = [&](int err, const std::string& where) {
    first_path = where;
    return err;
  };
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : failed(errno, path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return failed(errno, path);
    return 0;
  }
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno, path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return failed(err, path);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = 0;
  for (const std::string& n : names) {
    std::string where;
    const int err = remove_entry(::dirfd(dir), n, join(path, n), where);
    if (err != 0 && first == 0) {
      first = err;
      first_path = where;
    }
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0)
    return failed(errno, path);
  return first;
}

}  // namespace

void remove_tree(const Folder& parent, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    raise_os_error(EINVAL, join(parent.path(), name));
  std::string where;
  if (const int err = remove_entry(parent.fd(), name, join(parent.path(), name), where))
    raise_os_error(err, where);
}

HeldFolder::HeldFolder(Folder folder) : folder_(std::move(folder)) {
  struct stat st {};
  if (::fstat(folder_.fd(), &st) != 0) raise_os_error(errno, folder_.path());
  holds().push_back(Hold{absolute_path(folder_.path()), folder_, st.st_dev, st.st_ino});
}

HeldFolder::~HeldFolder() {
  auto& list = holds();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->folder.fd() == folder_.fd()) {
      list.erase(it);
      break;
    }
}

Folder reach_folder(const std::string& path) {
  int err = 0;
  const auto [hold, rest] = held_for(path, err);
  if (err != 0) raise_os_error(err, path);
  if (hold != nullptr && rest.empty()) return hold->folder;
  raii::UniqueFd fd(
      hold != nullptr
          ? ::openat(hold->folder.fd(), rest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
          : ::open(trimmed(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) raise_os_error(errno, path);
  return Folder(std::move(fd), path);
}

int open_file(const std::string& path, int flags, mode_t mode) {
  const std::filesystem::path p(path);
  std::string parent = p.parent_path().string();
  if (parent.empty()) parent = ".";
  int err = 0;
  const auto [hold, rest] = held_for(parent, err);
  if (err != 0) {
    errno = err;
    return -1;
  }
  int fd;
  do {
    fd = hold != nullptr ? ::openat(hold->folder.fd(), join(rest, p.filename().string()).c_str(),
                                    flags | O_CLOEXEC, mode)
                         : ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

AtomicFile::AtomicFile(std::string target, mode_t mode) : target_(std::move(target)) {
  const std::filesystem::path t(target_);
  name_ = t.filename().string();
  if (name_.empty() || name_ == "." || name_ == "..") raise_os_error(EISDIR, target_);
  std::string dir = t.parent_path().string();
  folder_ = reach_folder(dir.empty() ? "." : dir);
  open(mode);
}

AtomicFile::AtomicFile(const Folder& folder, std::string name, mode_t mode)
    : target_(join(folder.path(), name)), folder_(folder), name_(std::move(name)) {
  if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos)
    raise_os_error(EISDIR, target_);
  open(mode);
}

void AtomicFile::open(mode_t mode) {
  // Unnamed: nobody can open, swap or replace it before it is linked in.
  int fd = ::openat(folder_.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a name nobody can guess, created
    // exclusively, so nothing planted there is ever opened.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temp_ = temporary_name(name_);
      fd = ::openat(folder_.fd(), temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) temp_.clear();
  }
  if (fd < 0) raise_os_error(errno, folder_.path());
  fd_.reset(fd);
  if (::fchmod(fd, mode & 0777 & ~kNeverWritableByOthers) != 0) {
    const int err = errno;
    fd_.reset();
    if (!temp_.empty()) ::unlinkat(folder_.fd(), temp_.c_str(), 0);
    temp_.clear();
    raise_os_error(err, target_);
  }
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (committed_ || temp_.empty()) return;
  ::unlinkat(folder_.fd(), temp_.c_str(), 0);
}

void AtomicFile::fail(int err, const std::string& path) {
  if (!error_) error_ = os_error_ptr(err, path);
  std::rethrow_exception(error_);
}

void AtomicFile::write(std::string_view data) {
  if (error_) std::rethrow_exception(error_);
  if (committed_ || !fd_) fail(EBADF, target_);
  if (const int err = write_all(fd_.get(), data)) fail(err, target_);
}

void AtomicFile::sync() {
  if (error_) std::rethrow_exception(error_);
  if (committed_ || !fd_) fail(EBADF, target_);
  if (::fsync(fd_.get()) != 0) fail(errno, target_);
}

// Gives the unnamed file a name nobody can guess in its folder; 0 or the errno.
int AtomicFile::link_in() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(name_);
    int rc = ::linkat(fd_.get(), "", folder_.fd(), name.c_str(), AT_EMPTY_PATH);
    // Without the capability AT_EMPTY_PATH asks for, the same link is made
    // through the descriptor's entry in /proc.
    if (rc != 0 && (errno == EPERM || errno == ENOENT))
      rc = ::linkat(AT_FDCWD, self.c_str(), folder_.fd(), name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0) {
      temp_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void AtomicFile::commit() {
  if (error_) std::rethrow_exception(error_);
  if (committed_ || !fd_) fail(EBADF, target_);
  // A failed close is a failed write-back: the file may be incomplete. A
  // second descriptor keeps the file for the link.
  raii::UniqueFd file(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!file) fail(errno, target_);
  if (const int err = fd_.close(); err != 0) fail(err, target_);
  fd_ = std::move(file);
  if (temp_.empty())
    if (const int err = link_in(); err != 0) fail(err, target_);
  // rename() replaces whatever has the target's name, a planted link
  // included, and never follows it.
  if (::renameat(folder_.fd(), temp_.c_str(), folder_.fd(), name_.c_str()) != 0)
    fail(errno, target_);
  temp_.clear();
  // Between the link and the rename, someone allowed to write in the folder
  // could have put another file under the temporary name.
  struct stat ours {
  }, placed{};
  const bool same = ::fstat(fd_.get(), &ours) == 0 &&
                    ::fstatat(folder_.fd(), name_.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
                    ours.st_dev == placed.st_dev && ours.st_ino == placed.st_ino;
  fd_.reset();
  if (!same) {
    error_ = std::make_exception_ptr(
        OSError("'" + target_ + "' was replaced by another file while it was put in place"));
    std::rethrow_exception(error_);
  }
  committed_ = true;
}

void write_file(const std::string& target, std::string_view data, mode_t mode) {
  AtomicFile out(target, mode);
  out.write(data);
  out.commit();
}

void write_file(const Folder& folder, const std::string& name, std::string_view data, mode_t mode) {
  AtomicFile out(folder, name, mode);
  out.write(data);
  out.commit();
}

std::string read_file(const std::string& path, std::size_t max_bytes,
                      std::chrono::milliseconds idle) {
  // Not blocking: opening a FIFO for reading would otherwise wait for a writer
  // with no bound. The waits for data below are bounded instead.
  raii::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) raise_os_error(errno, path);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) raise_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
  auto too_large = [&] {
    throw InputTooLargeError("\"" + path + "\" holds more than " + std::to_string(max_bytes) +
                             " bytes, the most an input may hold");
  };
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max_bytes) too_large();
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    // A FIFO that never had a writer reads as its end, so data (or the end of
    // a writer that came) is awaited first. A regular file is always ready.
    pollfd pfd{in.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(idle.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    if (ready == 0) {
      const auto ms = idle.count();
      throw TimeoutError(
          "\"" + path + "\" gave no data for " +
          (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms"));
    }
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      raise_os_error(errno, path);
    }
    if (n == 0) break;
    // Checked before appending: an endless source never grows the text past the cap.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) too_large();
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace korvo::fileio

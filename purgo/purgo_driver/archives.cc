// Results archives of the run directory: the deflated archive file in the
// archive directory, and the stored archive in memory for the results service.

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/errors/errors.h"
#include "platform/log/timefmt.h"
#include "platform/raii/raii.h"
#include "platform/utils/utils.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

bool set(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entries of `dir` in the order the file system lists them; empty when it
// cannot be listed.
std::vector<std::string> list_directory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  raii::ScopeExit closer([d] { ::closedir(d); });
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

// Walks the run directory depth first, top down. A link counts only when it
// resolves inside the run directory: the archives leave the machine, and a
// dangling link would fail them; either is left out with a WARNING. Sockets,
// pipes and devices are left out silently (reading a pipe blocks).
class RunWalk {
 public:
  RunWalk(std::string root, const char* archive) : root_(std::move(root)), archive_(archive) {
    char buf[PATH_MAX];
    if (::realpath(root_.c_str(), buf) != nullptr) real_root_ = buf;
  }

  // Calls on_dir(rel) for each directory entry and on_file(rel, path) for each
  // regular file (`path` resolved when it is a link), in archive order: a
  // walked directory first names its subdirectories in ascending order, then
  // its files in listing order, then walks its subdirectories (links to
  // directories are named, not entered).
  template <typename OnDir, typename OnFile>
  void walk(const OnDir& on_dir, const OnFile& on_file) {
    if (real_root_.empty()) return;
    walk_dir(root_, "", on_dir, on_file);
  }

 private:
  template <typename OnDir, typename OnFile>
  void walk_dir(const std::string& dir, const std::string& rel, const OnDir& on_dir,
                const OnFile& on_file) {
    struct {
      std::vector<std::string> dirs;   // listing order
      std::vector<std::string> files;  // regular files, listing order
    } listing;
    std::vector<bool> enter;
    std::vector<std::string> resolved;
    for (const std::string& name : list_directory(dir)) {
      const std::string full = join(dir, name);
      const std::string entry = rel.empty() ? name : rel + "/" + name;
      struct stat lst {};
      if (::lstat(full.c_str(), &lst) != 0) continue;  // gone meanwhile
      std::string path = full;
      if (S_ISLNK(lst.st_mode)) {
        char buf[PATH_MAX];
        if (::realpath(full.c_str(), buf) == nullptr) {
          logger().warning(
              fmt::format("Left out of the {}: {} (a dangling link).", archive_, entry));
          continue;
        }
        path = buf;
        if (path != real_root_ && path.rfind(real_root_ + "/", 0) != 0) {
          logger().warning(
              fmt::format("Left out of the {}: {} (a link leading out of the run directory).",
                          archive_, entry));
          continue;
        }
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        listing.dirs.push_back(name);
        enter.push_back(!S_ISLNK(lst.st_mode));
      } else if (S_ISREG(st.st_mode)) {
        listing.files.push_back(name);
        resolved.push_back(path);
      }
    }
    std::vector<std::string> sorted = listing.dirs;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) on_dir(rel.empty() ? name : rel + "/" + name);
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
      const std::string& name = listing.files[i];
      on_file(rel.empty() ? name : rel + "/" + name, resolved[i]);
    }
    for (std::size_t i = 0; i < listing.dirs.size(); ++i) {
      if (!enter[i]) continue;
      const std::string& name = listing.dirs[i];
      walk_dir(join(dir, name), rel.empty() ? name : rel + "/" + name, on_dir, on_file);
    }
  }

  std::string root_;
  std::string real_root_;
  const char* archive_;
};

// A folder the archive is written into must be the run's user's (or
// root's), and not writable by others unless sticky: else another user could
// swap the archive, or read it while it is written.
void check_archive_folder(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, path);
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw PermissionError(fmt::format("archive folder '{}' belongs to another user", path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    throw PermissionError(
        fmt::format("archive folder '{}' is writable by others (mode {:04o}) and not sticky", path,
                    st.st_mode & 07777));
}

// mkdir -p, each folder made 0755 whatever the umask (mkdir never adds bits);
// the typed OSError of the first component that cannot be made. The archive
// folder `archive_dir` (a link to a folder counts as the folder) and every
// folder below it must pass check_archive_folder; a link below it is refused.
void make_archive_folders(const std::string& archive_dir, const std::string& target) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = target.find('/', pos + 1);
    partial = target.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) raise_os_error(errno, partial);
  }
  struct stat st {};
  if (::stat(archive_dir.c_str(), &st) != 0) raise_os_error(errno, archive_dir);
  check_archive_folder(archive_dir, st);
  if (target == archive_dir) return;
  if (::lstat(target.c_str(), &st) != 0) raise_os_error(errno, target);
  if (S_ISLNK(st.st_mode))
    throw PermissionError(fmt::format("archive folder '{}' is a symbolic link", target));
  check_archive_folder(target, st);
}

}  // namespace

std::optional<std::string> PurgoMain::generate_archive_file() {
  if (no_logdir || !set(runinfo_dir) || !set(archive_dir)) return std::nullopt;
  std::string target = *archive_dir;
  if (!no_archive_subdir)
    target = join(target, log::format_time(ARCHIVE_TIME_FMT, utils::utils::get_time()));
  const std::string path =
      join(target, log::format_time(DEFAULT_DIR_FORMAT, utils::utils::get_time())) + ".zip";
  try {
    make_archive_folders(*archive_dir, target);
    struct stat st {};
    if (::stat(runinfo_dir->c_str(), &st) != 0) raise_os_error(errno, *runinfo_dir);
    if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, *runinfo_dir);
    archive::ZipWriter zip = archive::ZipWriter::to_file(path);
    RunWalk(*runinfo_dir, "results archive file")
        .walk(
            [&](const std::string& rel) {
              struct stat ds {};
              ::stat(join(*runinfo_dir, rel).c_str(), &ds);
              zip.add_directory(rel + "/", ds.st_mtime, ds.st_mode);
            },
            [&](const std::string& rel, const std::string& file) { zip.add_file(rel, file); });
    zip.close();
    // The uploads read this very file, never the path again.
    archive_fd = zip.take_file();
  } catch (const Interruption&) {
    // The stop ends the step; without a log-archive service no missing link
    // would show that the run has no archive, so it is said here and in the mail.
    archive_not_written = fmt::format(
        "The results archive was not written: the run was stopped while it was "
        "written ({}).",
        format_exception_only(std::current_exception()));
    logger().error(*archive_not_written);
    throw;
  } catch (const std::exception&) {
    logger().info(fmt::format("Failed to create archive file: {}",
                              exception_message(std::current_exception())));
    return std::nullopt;
  }
  archive_not_written.reset();
  return std::filesystem::absolute(path).string();
}

std::optional<std::string> PurgoMain::get_results_zipfile_content() {
  if (no_logdir || !set(runinfo_dir)) return std::nullopt;
  archive::ZipWriter zip = archive::ZipWriter::in_memory();
  RunWalk(*runinfo_dir, "in-memory results archive")
      .walk([](const std::string&) {},
            [&](const std::string& rel, const std::string& file) { zip.add_file(rel, file); });
  return zip.close();
}

void PurgoMain::ensure_archive_name() {
  if (!archive_name || archive_name->empty()) archive_name = generate_archive_file();
}

}  // namespace korvo::purgo::purgo_driver

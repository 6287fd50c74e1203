// Results archives of the run directory: the deflated archive file in the
// archive directory, and the stored archive in memory for the results service.

#include <dirent.h>
#include <fcntl.h>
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
#include "platform/fileio/fileio.h"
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

// The entries of the folder `rel` of `run` ("" for the run directory
// itself) in the order the file system lists them; empty when it cannot be
// listed.
std::vector<std::string> list_directory(const fileio::Folder& run, const std::string& rel) {
  std::vector<std::string> names;
  // A descriptor of its own: a listing moves the offset of what it reads.
  const int fd = ::openat(run.fd(), rel.empty() ? "." : rel.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  raii::ScopeExit closer([d] { ::closedir(d); });
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

// Walks the run directory depth first, top down, through its held
// descriptor: a folder someone put under its name is never archived. A link
// counts only when it resolves inside the run directory: the archives leave
// the machine, and a dangling link would fail them; either is left out with a
// WARNING. Sockets, pipes and devices are left out silently (reading a pipe
// blocks).
class RunWalk {
 public:
  RunWalk(fileio::Folder run, const char* archive) : run_(std::move(run)), archive_(archive) {
    char buf[PATH_MAX];
    if (run_ && ::realpath(proc_path("").c_str(), buf) != nullptr) real_root_ = buf;
  }

  // Calls on_dir(rel) for each directory entry and on_file(rel, file) for
  // each regular file (`file` relative to the run directory, resolved when it
  // is a link), in archive order: a walked directory first names its
  // subdirectories in ascending order, then its files in listing order, then
  // walks its subdirectories (links to directories are named, not entered).
  template <typename OnDir, typename OnFile>
  void walk(const OnDir& on_dir, const OnFile& on_file) {
    if (real_root_.empty()) return;
    walk_dir("", on_dir, on_file);
  }

 private:
  // The path through this process's descriptor of the run directory.
  std::string proc_path(const std::string& rel) const {
    std::string path = "/proc/self/fd/" + std::to_string(run_.fd());
    return rel.empty() ? path : path + "/" + rel;
  }

  template <typename OnDir, typename OnFile>
  void walk_dir(const std::string& rel, const OnDir& on_dir, const OnFile& on_file) {
    struct {
      std::vector<std::string> dirs;   // listing order
      std::vector<std::string> files;  // regular files, listing order
    } listing;
    std::vector<bool> enter;
    std::vector<std::string> resolved;
    for (const std::string& name : list_directory(run_, rel)) {
      const std::string entry = rel.empty() ? name : rel + "/" + name;
      struct stat lst {};
      if (::fstatat(run_.fd(), entry.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string inside = entry;
      if (S_ISLNK(lst.st_mode)) {
        char buf[PATH_MAX];
        if (::realpath(proc_path(entry).c_str(), buf) == nullptr) {
          logger().warning(
              fmt::format("Left out of the {}: {} (a dangling link).", archive_, entry));
          continue;
        }
        const std::string path = buf;
        if (path != real_root_ && path.rfind(real_root_ + "/", 0) != 0) {
          logger().warning(
              fmt::format("Left out of the {}: {} (a link leading out of the run directory).",
                          archive_, entry));
          continue;
        }
        inside = path == real_root_ ? "." : path.substr(real_root_.size() + 1);
      }
      struct stat st {};
      if (::fstatat(run_.fd(), inside.c_str(), &st, 0) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        listing.dirs.push_back(name);
        enter.push_back(!S_ISLNK(lst.st_mode));
      } else if (S_ISREG(st.st_mode)) {
        listing.files.push_back(name);
        resolved.push_back(inside);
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
      walk_dir(rel.empty() ? name : rel + "/" + name, on_dir, on_file);
    }
  }

  fileio::Folder run_;
  std::string real_root_;
  const char* archive_;
};

// The run directory as the run made it (its held descriptor); an empty
// folder when it cannot be reached.
fileio::Folder run_folder_or_none(const std::string& path) {
  try {
    return fileio::reach_folder(path);
  } catch (const OSError&) {
    return {};
  }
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
    const fileio::Folder run = fileio::reach_folder(*runinfo_dir);
    // Each folder passes the folder rule before anything is made in it.
    fileio::Folder folder = fileio::check_folder(*archive_dir, ARCHIVE_FOLDER, true);
    if (target != *archive_dir)
      folder = fileio::check_folder(folder, std::filesystem::path(target).filename().string(),
                                    ARCHIVE_FOLDER, true);
    archive::ZipWriter zip =
        archive::ZipWriter::to_file(folder, std::filesystem::path(path).filename().string());
    RunWalk(run, "results archive file")
        .walk(
            [&](const std::string& rel) {
              struct stat ds {};
              ::fstatat(run.fd(), rel.c_str(), &ds, 0);
              zip.add_directory(rel + "/", ds.st_mtime, ds.st_mode);
            },
            [&](const std::string& rel, const std::string& file) { zip.add_file(rel, file, run); });
    zip.close();
    // The uploads read this very file, never the path again.
    archive_fd = zip.take_file();
  } catch (const fileio::UnsafeFolderError&) {
    logger().error(fmt::format("Failed to create archive file: {}",
                               exception_message(std::current_exception())));
    return std::nullopt;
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
  const fileio::Folder run = run_folder_or_none(*runinfo_dir);
  RunWalk(run, "in-memory results archive")
      .walk([](const std::string&) {},
            [&](const std::string& rel, const std::string& file) { zip.add_file(rel, file, run); });
  return zip.close();
}

void PurgoMain::ensure_archive_name() {
  if (!archive_name || archive_name->empty()) archive_name = generate_archive_file();
}

}  // namespace korvo::purgo::purgo_driver

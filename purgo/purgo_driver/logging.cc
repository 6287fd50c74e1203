// Where a run leaves its traces: the run or temporary log directory, the task
// log, the report object, the log levels and the environment report.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/taskora/taskora.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "purgo/reporter/standalone.h"

namespace korvo::purgo::purgo_driver {

namespace {

// Opens `path` for writing as a new file. Whatever is at the path (a file, or a
// link that someone planted) is removed first and never written through.
int create_fresh(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) raise_os_error(errno, path);
  return fd;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() reports write-back failures that a destructor would lose.
  void close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) raise_os_error(errno, path);
  }

 private:
  int fd_;
};

// Writes `text` to a fresh file at `path`.
void write_text_file(const std::string& path, const std::string& text) {
  Fd out(create_fresh(path));
  write_all(out.get(), text.data(), text.size(), path);
  out.close(path);
}

}  // namespace

namespace detail {

void copy_file_safely(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) raise_os_error(errno, src);
  struct stat st {};
  if (::fstat(in.get(), &st) == 0 && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, src);
  Fd out(create_fresh(dst));
  try {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, src);
      }
      if (n == 0) break;
      write_all(out.get(), buf.data(), static_cast<std::size_t>(n), dst);
    }
    out.close(dst);
  } catch (...) {
    ::unlink(dst.c_str());
    throw;
  }
}

}  // namespace detail

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string pattern = (std::filesystem::path(base) / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) raise_os_error(errno, pattern);
  name_ = buf.data();
  owner_ = static_cast<long>(::getpid());
}

TemporaryDirectory::~TemporaryDirectory() {
  try {
    cleanup();
  } catch (...) {
    // Nothing more can be done while the handle goes away.
  }
}

void TemporaryDirectory::cleanup() {
  if (removed_ || owner_ != static_cast<long>(::getpid())) return;
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove_all(name_, ec);
  if (ec) raise_os_error(ec.value(), name_);
}

void PurgoMain::configure_logging() {
  // The screen handler of this platform colours its output by itself when it
  // writes to a colour terminal, and run-time warnings already go to the log.
  if (!help_requested) {
    if (no_logdir || !runinfo_dir || runinfo_dir->empty()) {
      tmplogdir = std::make_shared<TemporaryDirectory>("purgo");
      runinfo_dir.reset();
    } else {
      std::error_code ec;
      std::filesystem::create_directories(*runinfo_dir, ec);
      if (ec) raise_os_error(ec.value(), *runinfo_dir);
      if (!std::filesystem::is_directory(*runinfo_dir)) raise_os_error(ENOTDIR, *runinfo_dir);
    }
    const std::string directory = runinfo_dir ? *runinfo_dir : tmplogdir->name();
    const std::string logfile = (std::filesystem::path(directory) / "Purgo.log").string();
    log::set_task_log(logfile);
    reporter = std::make_shared<reporter::standalone::PurgoReporter>(
        reporter::standalone::PurgoReporterArgs{.directory = directory, .logfile = logfile});
  }

  if (loglevel.is_str()) {
    std::string upper = loglevel.as_str();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto level = log::level_from_name(upper);
    if (!level) throw ValueError(fmt::format("Unknown level: {}", quote_str(upper)));
    log::root().set_level(*level);
  } else if (loglevel.is_int() || loglevel.is_bool()) {
    log::root().set_level(static_cast<int>(loglevel.as_int()));
  } else if (!loglevel.is_none()) {
    throw TypeError(fmt::format("Level not an integer or a valid string: {}", loglevel.repr()));
  }
  // none (the option's default) keeps the level already in force.

  log::get_logger("korvo.async").set_level(log::WARNING);
}

void PurgoMain::write_env_file() {
  taskora::check_korvo_version();
  if (help_requested) return;
  const std::string path = (std::filesystem::path(*runinfo_dir) / "env.txt").string();
  std::ostringstream out;
  try {
    taskora::write_runtime_values(out, runtime_env);
    taskora::write_env_variables(out);
    taskora::write_installed_packages(out);
    taskora::write_tcl_pkgs(out);
  } catch (...) {
    write_text_file(path, out.str());
    throw;
  }
  write_text_file(path, out.str());
}

}  // namespace korvo::purgo::purgo_driver

#include "platform/fileio/fileio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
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

AtomicFile::AtomicFile(std::string target, mode_t mode) : target_(std::move(target)) {
  const std::filesystem::path t(target_);
  std::filesystem::path dir = t.parent_path();
  if (dir.empty()) dir = ".";
  // Hidden, and named after the target so a leftover is easy to place.
  std::string pattern = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkostemp creates the file 0600 and exclusively: nothing planted at the
  // temporary name is ever opened.
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, dir.string());
  fd_.reset(fd);
  temp_ = buf.data();
  if (::fchmod(fd, mode & 0777 & ~kNeverWritableByOthers) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    raise_os_error(err, target_);
  }
}

AtomicFile::~AtomicFile() {
  if (committed_ || temp_.empty()) return;
  fd_.reset();
  ::unlink(temp_.c_str());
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

void AtomicFile::commit() {
  if (error_) std::rethrow_exception(error_);
  if (committed_ || !fd_) fail(EBADF, target_);
  // A failed close is a failed write-back: the file may be incomplete.
  if (const int err = fd_.close(); err != 0) fail(err, target_);
  // rename() replaces whatever has the target's name, a planted link
  // included, and never follows it.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno, target_);
  committed_ = true;
  temp_.clear();
}

void write_file(const std::string& target, std::string_view data, mode_t mode) {
  AtomicFile out(target, mode);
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
      throw TimeoutError("\"" + path + "\" gave no data for " +
                         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                         : std::to_string(ms) + " ms"));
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

void make_new_directory(const std::string& path, mode_t mode) {
  const mode_t safe = mode & 0755;
  // Missing parents get the same safe mode: a parent the run creates never
  // lets another user swap the run directory.
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
  std::filesystem::path prefix;
  for (auto it = p.begin(); it != p.end() && std::next(it) != p.end(); ++it) {
    prefix /= *it;
    if (::mkdir(prefix.c_str(), safe) != 0 && errno != EEXIST)
      raise_os_error(errno, prefix.string());
  }
  if (::mkdir(path.c_str(), safe) != 0) raise_os_error(errno, path);
}

}  // namespace korvo::fileio

// The one way a run writes its files and reads its inputs. A file is written
// to a unique temporary name beside its target and renamed over the target on
// an explicit commit, so a reader never sees a partial file, a crash or a full
// disk leaves the old content (or nothing), and a link planted under the
// target's name is replaced, never followed. Inputs are read once, whole and
// bounded, so a pipe is read one time and an endless device is refused.
// Stand-in for the host framework's file handling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/raii/raii.h"

namespace korvo::fileio {

// Files holding device credentials (input copies, saved configuration,
// artifacts).
inline constexpr mode_t PRIVATE_FILE = 0600;
// Files people share (the report, the environment report), secrets masked.
inline constexpr mode_t SHARED_FILE = 0644;

// The most an input file (testbed, clean file) may hold.
inline constexpr std::size_t MAX_INPUT_BYTES = 64u << 20;
// How long an input (a FIFO, a pipe, a device) may give no data at all before
// reading it fails: a FIFO nobody writes to would otherwise hold a run forever.
inline constexpr std::chrono::milliseconds INPUT_IDLE_TIMEOUT{30'000};

// An input larger than the cap it is read with.
class InputTooLargeError : public ValueError {
 public:
  explicit InputTooLargeError(std::string message)
      : ValueError(std::move(message), "InputTooLargeError") {}
};

// A file being written: created at once as a unique temporary file beside
// `target` (same directory, so the rename stays on one file system), with
// `mode` whatever the umask (group and world write bits are always cleared).
// Nothing appears at `target` until commit(); a file never committed is
// removed when the writer goes. The first error met is the one reported:
// a later write or commit after a failure raises it again.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target, mode_t mode = PRIVATE_FILE);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends `data`; OSError (typed by errno) when it cannot be written.
  void write(std::string_view data);
  // Flushes what was written to the disk, for a file that must survive a
  // crash of the machine once committed.
  void sync();
  // Closes the file and renames it over the target.
  void commit();

  const std::string& target() const { return target_; }
  // The temporary file's path, while there is one.
  const std::string& temp_path() const { return temp_; }
  // The temporary file's descriptor (read and write), until commit(): for
  // writers that seek (an archive), and for a dup() that keeps the very file
  // written open after it is committed.
  int fd() const { return fd_.get(); }

 private:
  [[noreturn]] void fail(int err, const std::string& path);

  std::string target_;
  std::string temp_;
  raii::UniqueFd fd_;
  std::exception_ptr error_;
  bool committed_ = false;
};

// How write_all() hands bytes to a descriptor.
enum class Sink {
  file,    // write()
  socket,  // send() with MSG_NOSIGNAL: a peer that went away is an error, never SIGPIPE
};

// Writes all of `data` to `fd`, again after a signal interrupts and after a
// short write, waiting while a non-blocking descriptor is full. Returns 0, or
// the errno of the failure. Async-signal-safe: it only calls write(), send()
// and poll(), so a forked child or a crash report may use it.
int write_all(int fd, std::string_view data, Sink sink = Sink::file) noexcept;

// Writes `data` to `target` through an AtomicFile and commits it.
void write_file(const std::string& target, std::string_view data, mode_t mode = PRIVATE_FILE);

// The whole content of `path`, read in one pass (a pipe or a process
// substitution works: it is read exactly once). InputTooLargeError, naming the
// file and the cap, when it holds more than `max_bytes`; IsADirectoryError for
// a directory; TimeoutError, naming the file, when it gives no data for `idle`
// (a FIFO with no writer); the typed OSError of open/read otherwise.
std::string read_file(const std::string& path, std::size_t max_bytes = MAX_INPUT_BYTES,
                      std::chrono::milliseconds idle = INPUT_IDLE_TIMEOUT);

// Creates `path` as a new directory, none of it group- or world-writable
// whatever the umask (`mode` & 0755). Its parents are created when missing.
// FileExistsError when `path` already exists in any form (a directory, a file,
// a link): a run directory is never reused.
void make_new_directory(const std::string& path, mode_t mode = 0755);

}  // namespace korvo::fileio

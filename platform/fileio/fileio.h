// The one way a run writes its files and reads its inputs. A file is written
// to an unnamed temporary file in its target's folder and put in place over
// the target on an explicit commit, so a reader never sees a partial file, a
// crash or a full disk leaves the old content (or nothing), nobody can swap
// the file while it is written, and a link planted under the target's name is
// replaced, never followed. Folders a run writes into that it did not create
// pass one rule (check_folder), and a folder held open (HeldFolder) is
// reached through its descriptor, never its path again. Inputs are read once,
// whole and bounded, so a pipe is read one time and an endless device is
// refused.
// Stand-in for the host framework's file handling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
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

// A folder refused by the folder rule; its message names the folder and why.
class UnsafeFolderError : public PermissionError {
 public:
  explicit UnsafeFolderError(std::string message)
      : PermissionError(std::move(message), "UnsafeFolderError") {}
};

// A folder open by descriptor. Copies share the one descriptor, which stays
// open while a copy lives (and in a forked child, while it keeps it).
class Folder {
 public:
  Folder() = default;
  Folder(raii::UniqueFd fd, std::string path);

  int fd() const { return fd_ ? fd_->get() : -1; }
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }
  explicit operator bool() const { return fd() >= 0; }

 private:
  std::shared_ptr<raii::UniqueFd> fd_;
  std::string path_;
};

// The folder rule, the same for every folder a run writes into that it did
// not create (the run directory's parent, the archive folder, the folder of
// the synthesized testbed): it is the run's user's or root's, and not
// writable by others unless sticky. A symbolic link the user or root made
// stands for the folder it leads to, which is judged by the same rule; a link
// another user made is refused, a link to nothing is a FileNotFoundError
// naming the link. A folder its
// group may write (2775, a team's folder) is accepted: files are created
// there without following links and read back only through their own
// descriptors. Opens `path` and checks the folder it opened (so the folder
// checked is the folder used); UnsafeFolderError, "<what> '<path>' <why>",
// when it is refused, the typed OSError when it cannot be opened. With
// `create`, missing folders are made (0755), each one only inside a folder
// that passed the rule.
Folder check_folder(const std::string& path, std::string_view what, bool create = false);
// The same for the folder `name` inside `parent`, reached through its descriptor.
Folder check_folder(const Folder& parent, const std::string& name, std::string_view what,
                    bool create = false);

// Creates `name` as a new folder inside `parent`, none of it group- or
// world-writable whatever the umask (`mode` & 0755), and returns it open.
// FileExistsError when the name is taken in any form (a folder, a file, a
// link): a run directory is never reused.
Folder make_new_folder(const Folder& parent, const std::string& name, mode_t mode = 0755);

// Creates a new folder only its user may enter (0700) inside `parent`, named
// `prefix` and a suffix nobody can guess, and returns it open.
Folder make_private_folder(const Folder& parent, std::string_view prefix);

// The system's temporary folder ($TMPDIR, else /tmp), judged by the folder
// rule: a run makes its temporary folders and sockets only in one that passed.
// Once it passed, it is held for the rest of the process (as HeldFolder
// does): whoever may rename it, as the owner of the folder above can, moves
// it away with everything the run made and reaches in it, and a folder put
// under its name afterwards is never used. Each later call judges the folder
// held again, not what its path leads to by then.
Folder temporary_folder();

// temporary_folder() taken now when it passes the rule, so that it is held
// from the start of a run; when it does not, nothing is held and
// temporary_folder() tells why when the run needs the folder.
void hold_temporary_folder() noexcept;

// Removes `name` of `parent` and, for a folder, everything in it, each entry
// reached through the descriptor of the folder it is in, and a symbolic link
// removed, never followed. Removing a name that is gone is no error. The
// typed OSError of the first failure, naming its path, after all that could
// be removed is.
void remove_tree(const Folder& parent, const std::string& name);

// Holds `folder` for the run while it lives: every file written, opened or
// read under the folder's path through this module (AtomicFile, write_file,
// open_file, reach_folder) is reached relative to the held descriptor, so
// whoever renames the folder away and plants another under its name changes
// nothing of what the run writes or archives. A forked child that keeps the
// descriptor keeps the hold.
class HeldFolder {
 public:
  explicit HeldFolder(Folder folder);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  const Folder& folder() const { return folder_; }

 private:
  Folder folder_;
};

// The folder at `path`: reached through a held folder when it lies in one,
// else opened now.
Folder reach_folder(const std::string& path);

// open(2) of `path` (O_CLOEXEC added), relative to a held folder when it lies
// in one. The descriptor, or -1 with errno set.
int open_file(const std::string& path, int flags, mode_t mode = 0);

// A file being written: created at once as an unnamed file in the target's
// folder (same folder, so it stays on one file system), with `mode` whatever
// the umask (group and world write bits are always cleared). Nothing appears
// at the target until commit(), and nobody can reach the file before:
// there is no name to swap. A file never committed leaves nothing. The first
// error met is the one reported: a later write or commit after a failure
// raises it again.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target, mode_t mode = PRIVATE_FILE);
  // The file `name` in `folder`, reached through its descriptor.
  AtomicFile(const Folder& folder, std::string name, mode_t mode = PRIVATE_FILE);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends `data`; OSError (typed by errno) when it cannot be written.
  void write(std::string_view data);
  // Flushes what was written to the disk, for a file that must survive a
  // crash of the machine once committed.
  void sync();
  // Closes the file and puts it in place over the target; an OSError when
  // what then holds the target's name is not this file.
  void commit();

  const std::string& target() const { return target_; }
  // The temporary file's name in the target's folder, while it has one (only
  // where the file system cannot make unnamed files).
  const std::string& temp_name() const { return temp_; }
  // The temporary file's descriptor (read and write), until commit(): for
  // writers that seek (an archive), and for a dup() that keeps the very file
  // written open after it is committed.
  int fd() const { return fd_.get(); }

 private:
  void open(mode_t mode);
  int link_in();
  [[noreturn]] void fail(int err, const std::string& path);

  std::string target_;
  Folder folder_;
  std::string name_;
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
void write_file(const Folder& folder, const std::string& name, std::string_view data,
                mode_t mode = PRIVATE_FILE);

// The whole content of `path`, read in one pass (a pipe or a process
// substitution works: it is read exactly once). InputTooLargeError, naming the
// file and the cap, when it holds more than `max_bytes`; IsADirectoryError for
// a directory; TimeoutError, naming the file, when it gives no data for `idle`
// (a FIFO with no writer); the typed OSError of open/read otherwise.
std::string read_file(const std::string& path, std::size_t max_bytes = MAX_INPUT_BYTES,
                      std::chrono::milliseconds idle = INPUT_IDLE_TIMEOUT);

}  // namespace korvo::fileio

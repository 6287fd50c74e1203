// ZIP archives: a deflated archive file, or a stored archive held in memory.
//
// libzip and zlib are loaded on first use, never linked: libzip brings
// libcrypto, libbz2 and libz, and every mapping a process holds is copied by
// each fork() of a clean run, which makes archives once at its end.
//
// Entries are added in order and read when the archive is closed. The file
// archive compresses its files on a small worker pool ahead of the writer
// (large files in pieces that join into one deflate stream); the pool is
// joined before close() returns and never logs.
//
// Stand-in for the host framework's archive writer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/fileio/fileio.h"
#include "platform/raii/raii.h"

namespace korvo::archive {

// Library names loaded.
inline constexpr const char* LIBZIP_SONAME = "libzip.so.4";
inline constexpr const char* ZLIB_SONAME = "libz.so.1";

// Deflate level of the archive file.
inline constexpr int DEFLATE_LEVEL = 6;
// Files above this size are compressed in PIECE_SIZE pieces, in parallel.
inline constexpr std::uint64_t PIECE_THRESHOLD = 8u << 20;
inline constexpr std::uint64_t PIECE_SIZE = 1u << 20;

class ZipWriter {
 public:
  // A deflated archive that close() writes to `path` through the run-file
  // writer (fileio::AtomicFile): mode 0600 whatever the umask, created
  // exclusively under a temporary name beside it, never through a link, and
  // renamed over it, so that nothing partial stays. A file-size limit is an
  // OSError (EFBIG) in a program that ignores SIGXFSZ, as every run does
  // (process::set_up_run_limits()).
  static ZipWriter to_file(std::string path);
  // The same for the file `name` in `folder`, reached through its descriptor.
  static ZipWriter to_file(const fileio::Folder& folder, std::string name);
  // A stored (uncompressed) archive whose bytes close() returns.
  static ZipWriter in_memory();

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // A directory entry; `name` gets a trailing "/" when it has none.
  void add_directory(std::string name, std::time_t mtime, mode_t mode);

  // A file entry named `name`, read from `path` at close(), relative to
  // `folder` when it is given (the writer keeps it open). The file is
  // opened now without following a link and without blocking, and must be a
  // regular file (else ValueError); the entry holds its size, modification
  // time and mode as they are now: a file that grows meanwhile is cut at that
  // size, one that shrinks or is replaced is an OSError at close(). Errors
  // opening it are the typed OSErrors.
  void add_file(std::string name, const std::string& path, const fileio::Folder& folder = {});

  // Number of entries added so far.
  std::size_t size() const;

  // After close() of an archive file: a descriptor open on the very file
  // written (read and write; its offset is unspecified), for readers that
  // must not open the path again. Invalid once taken, or before close().
  raii::UniqueFd take_file();

  // Writes the archive. The waits of close() are dispatch points of
  // process::signals: a signal's action (KeyboardInterrupt) ends it within a
  // fraction of a second, the pool joined and nothing left behind. For an archive file: returns an
  // empty string, the file is in place; for an in-memory archive: returns its bytes. On failure
  // nothing is left behind and the error (OSError, or the typed error of the
  // file that could not be read) propagates. A writer is closed once.
  std::string close();

  struct Entry;
  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace detail {

// The 22-byte end record of an archive without entries (libzip writes
// nothing for one).
std::string empty_archive();

// Compresses `data` in pieces of `piece` bytes, each started with the
// previous 32 KiB as its dictionary, into one raw deflate stream; returns the
// stream and sets `crc` to the CRC-32 of the data. Exposed for tests.
std::string deflate_pieces(const std::string& data, std::size_t piece, std::uint32_t& crc);

}  // namespace detail

}  // namespace korvo::archive

#include "platform/archive/archive.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/dynlib/dynlib.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/process/signals.h"
#include "platform/raii/raii.h"

namespace korvo::archive {

namespace {

// Read-ahead of the compression pool: bytes being compressed plus compressed
// bytes waiting for the writer. The entry being written is never held back.
constexpr std::uint64_t READ_AHEAD_BYTES = 64u << 20;
// A file above this is compressed by libzip as it is written, so that its
// compressed form is never held in memory whole.
constexpr std::uint64_t STREAMED_ABOVE = 512u << 20;
constexpr std::size_t DICTIONARY = 32u << 10;
// The usual hash memory: the largest one gives a few bytes less output but
// costs more CPU in cache misses than it saves (bench/archive_bench.sh: on
// log text the output is still no larger than one deflate stream's).
constexpr int MEM_LEVEL = 8;
constexpr unsigned MAX_THREADS = 8;
// How often a wait of the writer looks at the signal pipe.
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(100);

using dynlib::open_library;
using dynlib::resolve;

struct Zlib {
  int (*deflateInit2_)(z_streamp, int, int, int, int, int, const char*, int);
  int (*deflate)(z_streamp, int);
  int (*deflateEnd)(z_streamp);
  int (*deflateSetDictionary)(z_streamp, const Bytef*, uInt);
  uLong (*deflateBound)(z_streamp, uLong);
  uLong (*crc32)(uLong, const Bytef*, uInt);
  uLong (*crc32_combine)(uLong, uLong, z_off_t);
};

const Zlib& zlib() {
  static const Zlib lib = [] {
    void* h = open_library(ZLIB_SONAME);
    Zlib z{};
    resolve(h, ZLIB_SONAME, "deflateInit2_", z.deflateInit2_);
    resolve(h, ZLIB_SONAME, "deflate", z.deflate);
    resolve(h, ZLIB_SONAME, "deflateEnd", z.deflateEnd);
    resolve(h, ZLIB_SONAME, "deflateSetDictionary", z.deflateSetDictionary);
    resolve(h, ZLIB_SONAME, "deflateBound", z.deflateBound);
    resolve(h, ZLIB_SONAME, "crc32", z.crc32);
    resolve(h, ZLIB_SONAME, "crc32_combine", z.crc32_combine);
    return z;
  }();
  return lib;
}

struct Zip {
  zip_t* (*open_from_source)(zip_source_t*, int, zip_error_t*);
  int (*close)(zip_t*);
  void (*discard)(zip_t*);
  const char* (*strerror)(zip_t*);
  zip_int64_t (*dir_add)(zip_t*, const char*, zip_flags_t);
  zip_int64_t (*file_add)(zip_t*, const char*, zip_source_t*, zip_flags_t);
  int (*file_set_mtime)(zip_t*, zip_uint64_t, time_t, zip_flags_t);
  int (*file_set_external_attributes)(zip_t*, zip_uint64_t, zip_flags_t, zip_uint8_t, zip_uint32_t);
  int (*set_file_compression)(zip_t*, zip_uint64_t, zip_int32_t, zip_uint32_t);
  zip_source_t* (*source_function)(zip_t*, zip_source_callback, void*);
  zip_source_t* (*source_function_create)(zip_source_callback, void*, zip_error_t*);
  zip_source_t* (*source_buffer_create)(const void*, zip_uint64_t, int, zip_error_t*);
  void (*source_keep)(zip_source_t*);
  void (*source_free)(zip_source_t*);
  int (*source_open)(zip_source_t*);
  zip_int64_t (*source_read)(zip_source_t*, void*, zip_uint64_t);
  int (*source_close)(zip_source_t*);
  int (*source_stat)(zip_source_t*, zip_stat_t*);
  void (*stat_init)(zip_stat_t*);
  void (*error_init)(zip_error_t*);
  void (*error_fini)(zip_error_t*);
  const char* (*error_strerror)(zip_error_t*);
};

const Zip& libzip() {
  static const Zip lib = [] {
    void* h = open_library(LIBZIP_SONAME);
    Zip z{};
    const char* n = LIBZIP_SONAME;
    resolve(h, n, "zip_open_from_source", z.open_from_source);
    resolve(h, n, "zip_close", z.close);
    resolve(h, n, "zip_discard", z.discard);
    resolve(h, n, "zip_strerror", z.strerror);
    resolve(h, n, "zip_dir_add", z.dir_add);
    resolve(h, n, "zip_file_add", z.file_add);
    resolve(h, n, "zip_file_set_mtime", z.file_set_mtime);
    resolve(h, n, "zip_file_set_external_attributes", z.file_set_external_attributes);
    resolve(h, n, "zip_set_file_compression", z.set_file_compression);
    resolve(h, n, "zip_source_function", z.source_function);
    resolve(h, n, "zip_source_function_create", z.source_function_create);
    resolve(h, n, "zip_source_buffer_create", z.source_buffer_create);
    resolve(h, n, "zip_source_keep", z.source_keep);
    resolve(h, n, "zip_source_free", z.source_free);
    resolve(h, n, "zip_source_open", z.source_open);
    resolve(h, n, "zip_source_read", z.source_read);
    resolve(h, n, "zip_source_close", z.source_close);
    resolve(h, n, "zip_source_stat", z.source_stat);
    resolve(h, n, "zip_stat_init", z.stat_init);
    resolve(h, n, "zip_error_init", z.error_init);
    resolve(h, n, "zip_error_fini", z.error_fini);
    resolve(h, n, "zip_error_strerror", z.error_strerror);
    return z;
  }();
  return lib;
}

// pread until `len` bytes are read; a short file is an error (it shrank).
void read_exactly(int fd, char* out, std::uint64_t off, std::uint64_t len,
                  const std::string& path) {
  while (len > 0) {
    ssize_t n = ::pread(fd, out, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    if (n == 0) throw OSError("file shrank while it was archived: " + path);
    out += n;
    off += static_cast<std::uint64_t>(n);
    len -= static_cast<std::uint64_t>(n);
  }
}

// One piece of a deflate stream: `data` compressed after `dict` (the input
// just before it), ended by a sync flush, or by the stream's end when `last`.
std::string deflate_piece(std::string_view dict, std::string_view data, bool last) {
  const Zlib& z = zlib();
  z_stream s{};
  if (z.deflateInit2_(&s, DEFLATE_LEVEL, Z_DEFLATED, -15, MEM_LEVEL, Z_DEFAULT_STRATEGY,
                      ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
    throw OSError("cannot start a deflate stream");
  raii::ScopeExit end([&] { z.deflateEnd(&s); });
  if (!dict.empty() && z.deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict.data()),
                                              static_cast<uInt>(dict.size())) != Z_OK)
    throw OSError("cannot prime a deflate stream");
  std::string out(z.deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::size_t used = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    s.avail_out = static_cast<uInt>(out.size() - used);
    int rc = z.deflate(&s, flush);
    used = out.size() - s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw OSError("deflate failed");
    if (!last && s.avail_in == 0 && s.avail_out != 0) break;
  }
  out.resize(used);
  return out;
}

// The path a file added relative to `folder` is named by in messages.
std::string shown(const fileio::Folder& folder, const std::string& path) {
  if (!folder || folder.path().empty()) return path;
  return folder.path().back() == '/' ? folder.path() + path : folder.path() + "/" + path;
}

// `path` relative to `folder` when it is open, else as it stands.
raii::UniqueFd open_nofollow(const fileio::Folder& folder, const std::string& path,
                             struct stat& st) {
  raii::UniqueFd fd(::openat(folder ? folder.fd() : AT_FDCWD, path.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) raise_os_error(errno, shown(folder, path));
  if (::fstat(fd.get(), &st) != 0) raise_os_error(errno, shown(folder, path));
  return fd;
}

// A dispatch point (process::signals::dispatch(), which never blocks: Ctrl-C
// raises KeyboardInterrupt there) at most once per SIGNAL_POLL, for callbacks
// that run often.
class SignalCheck {
 public:
  void operator()() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < SIGNAL_POLL) return;
    last_ = now;
    process::signals::dispatch();
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

struct ZipWriter::Entry {
  std::string name;
  bool directory = false;
  std::time_t mtime = 0;
  mode_t mode = 0;
  std::string path;       // as messages name it
  std::string open_path;  // as it is opened: relative to `folder` when that is open
  fileio::Folder folder;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  State* owner = nullptr;
  std::size_t index = 0;

  // Compressed ahead by the pool (guarded by State::mu until `done`).
  bool precompressed = false;
  std::vector<std::string> pieces;
  std::vector<std::uint32_t> crcs;
  std::size_t remaining = 0;
  bool done = false;
  std::uint64_t held = 0;
  bool released = false;
  bool summed = false;  // comp_size and crc are set
  std::uint64_t comp_size = 0;
  std::uint32_t crc = 0;

  // The writer's reading position.
  std::size_t read_piece = 0;
  std::size_t read_offset = 0;
  std::uint64_t raw_read = 0;
  raii::UniqueFd raw_fd;
  int zip_error = ZIP_ER_OK;
  int sys_error = 0;

  // The file again, checked to be the one that was added.
  raii::UniqueFd reopen() const {
    struct stat st {};
    raii::UniqueFd fd = open_nofollow(folder, open_path, st);
    if (st.st_dev != dev || st.st_ino != ino || !S_ISREG(st.st_mode))
      throw OSError("file was replaced while it was archived: " + path);
    return fd;
  }
};

struct ZipWriter::State {
  bool memory = false;
  std::string path;
  fileio::Folder folder;  // the archive file's folder, when it was given open
  std::string name;       // and its name there
  // The archive file being written, and once it is committed a descriptor
  // of that very file.
  std::unique_ptr<fileio::AtomicFile> out;
  std::uint64_t out_pos = 0;
  std::uint64_t out_end = 0;
  int out_errno = 0;  // the first failed write
  raii::UniqueFd written;
  SignalCheck signals;
  std::vector<std::unique_ptr<Entry>> entries;
  bool closed = false;

  struct Job {
    Entry* entry;
    std::size_t piece;
    std::uint64_t offset;
    std::uint64_t length;
    bool last;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> jobs;
  std::size_t next_job = 0;
  std::size_t current = 0;  // index of the entry the writer waits for or reads
  std::uint64_t held = 0;
  bool stop = false;
  std::exception_ptr error;  // the first failure of a source

  void fail(Entry& e, std::exception_ptr err, int sys) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(err);
    e.zip_error = ZIP_ER_READ;
    e.sys_error = sys;
  }

  void worker() {
    for (;;) {
      Job job{};
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] {
          if (stop || next_job >= jobs.size()) return true;
          const Job& j = jobs[next_job];
          return held < READ_AHEAD_BYTES || j.entry->index <= current;
        });
        if (stop || next_job >= jobs.size()) return;
        job = jobs[next_job++];
        held += job.length;
      }
      std::string out;
      std::uint32_t crc = 0;
      std::exception_ptr err;
      try {
        Entry& e = *job.entry;
        raii::UniqueFd fd = e.reopen();
        const std::uint64_t dict = std::min<std::uint64_t>(job.offset, DICTIONARY);
        std::string buf(dict + job.length, '\0');
        read_exactly(fd.get(), buf.data(), job.offset - dict, buf.size(), e.path);
        std::string_view all(buf);
        out = deflate_piece(all.substr(0, dict), all.substr(dict), job.last);
        crc = static_cast<std::uint32_t>(zlib().crc32(
            0, reinterpret_cast<const Bytef*>(buf.data() + dict), static_cast<uInt>(job.length)));
      } catch (...) {
        err = std::current_exception();
      }
      std::lock_guard lock(mu);
      Entry& e = *job.entry;
      held -= job.length;
      if (err) {
        if (!error) error = err;
        e.zip_error = ZIP_ER_READ;
      } else {
        held += out.size();
        e.held += out.size();
        e.pieces[job.piece] = std::move(out);
        e.crcs[job.piece] = crc;
      }
      if (--e.remaining == 0) e.done = true;
      cv.notify_all();
    }
  }

  // The entry's compressed form, once the pool has made it.
  // A dispatch point: a signal's action may end the wait.
  void wait_for(Entry& e) {
    process::signals::dispatch();
    std::unique_lock lock(mu);
    current = e.index;
    cv.notify_all();
    while (!cv.wait_for(lock, SIGNAL_POLL, [&] { return e.done; })) {
      lock.unlock();
      process::signals::dispatch();
      lock.lock();
    }
  }

  void release(Entry& e) {
    std::lock_guard lock(mu);
    held -= e.held;
    e.held = 0;
    e.pieces.clear();
    e.pieces.shrink_to_fit();
    cv.notify_all();
  }
};

namespace {

// An entry's size, time and, for one compressed ahead, its compressed size
// and checksum (the pieces' checksums combined once, when first asked for).
zip_int64_t stat_entry(ZipWriter::Entry& e, zip_stat_t& s) {
  std::memset(&s, 0, sizeof(s));
  s.valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
  s.size = e.size;
  s.mtime = e.mtime;
  s.encryption_method = ZIP_EM_NONE;
  if (e.precompressed) {
    if (!e.summed) {
      e.owner->wait_for(e);
      if (e.zip_error != ZIP_ER_OK) return -1;
      std::uint32_t crc = e.crcs[0];
      std::uint64_t comp = 0;
      for (std::size_t i = 0; i < e.pieces.size(); ++i) {
        comp += e.pieces[i].size();
        const std::uint64_t plen = i + 1 < e.pieces.size() ? PIECE_SIZE : e.size - PIECE_SIZE * i;
        if (i > 0)
          crc = static_cast<std::uint32_t>(
              zlib().crc32_combine(crc, e.crcs[i], static_cast<z_off_t>(plen)));
      }
      e.comp_size = comp;
      e.crc = crc;
      e.summed = true;
    }
    s.valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
    s.comp_size = e.comp_size;
    s.comp_method = ZIP_CM_DEFLATE;
    s.crc = e.crc;
  }
  return sizeof(zip_stat_t);
}

// The next bytes of an entry: its compressed pieces, or the file itself read
// at its offset. A dispatch point for the file's reads.
zip_int64_t read_entry(ZipWriter::Entry& e, char* out, zip_uint64_t len) {
  if (e.precompressed) {
    zip_uint64_t n = 0;
    while (n < len && e.read_piece < e.pieces.size()) {
      const std::string& p = e.pieces[e.read_piece];
      const std::size_t k = std::min<std::size_t>(len - n, p.size() - e.read_offset);
      std::memcpy(out + n, p.data() + e.read_offset, k);
      n += k;
      e.read_offset += k;
      if (e.read_offset == p.size()) {
        ++e.read_piece;
        e.read_offset = 0;
      }
    }
    return static_cast<zip_int64_t>(n);
  }
  e.owner->signals();
  const std::uint64_t want = std::min<std::uint64_t>(len, e.size - e.raw_read);
  if (want == 0) return 0;
  read_exactly(e.raw_fd.get(), out, e.raw_read, want, e.path);
  e.raw_read += want;
  return static_cast<zip_int64_t>(want);
}

zip_int64_t source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<ZipWriter::Entry*>(user);
  ZipWriter::State& st = *e->owner;
  try {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_STAT:
        if (len < sizeof(zip_stat_t)) return -1;
        return stat_entry(*e, *static_cast<zip_stat_t*>(data));
      case ZIP_SOURCE_OPEN:
        if (e->released) throw OSError("archive entry read twice: " + e->name);
        e->read_piece = 0;
        e->read_offset = 0;
        e->raw_read = 0;
        if (!e->precompressed) e->raw_fd = e->reopen();
        return 0;
      case ZIP_SOURCE_READ:
        return read_entry(*e, static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        e->raw_fd.reset();
        // Written whole: its compressed form makes room for the read-ahead.
        if (e->precompressed && e->done && e->read_piece == e->pieces.size()) {
          st.release(*e);
          e->released = true;
        }
        return 0;
      case ZIP_SOURCE_FREE:
        if (e->precompressed) st.release(*e);
        e->raw_fd.reset();
        return 0;
      case ZIP_SOURCE_ERROR: {
        if (len < 2 * sizeof(int)) return -1;
        int* codes = static_cast<int*>(data);
        codes[0] = e->zip_error;
        codes[1] = e->sys_error;
        return 2 * sizeof(int);
      }
      default:
        e->zip_error = ZIP_ER_OPNOTSUPP;
        return -1;
    }
  } catch (const OSError& err) {
    st.fail(*e, std::current_exception(), err.errnum);
  } catch (...) {
    st.fail(*e, std::current_exception(), 0);
  }
  return -1;
}

// The archive file as libzip's target: writes go to the run-file writer's
// descriptor, which was created exclusively and never through a link. The
// target starts empty: libzip is told it does not exist yet.
zip_int64_t output_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& st = *static_cast<ZipWriter::State*>(user);
  const int fd = st.out->fd();
  try {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT:
        st.out_errno = ENOENT;
        return -1;
      case ZIP_SOURCE_ERROR: {
        if (len < 2 * sizeof(int)) return -1;
        int* codes = static_cast<int*>(data);
        codes[0] =
            st.out_errno == ENOENT ? ZIP_ER_READ : ZIP_ER_WRITE;  // as libzip tells "no file"
        codes[1] = st.out_errno;
        return 2 * sizeof(int);
      }
      case ZIP_SOURCE_BEGIN_WRITE:
        st.out_errno = 0;
        st.out_pos = st.out_end = 0;
        if (::ftruncate(fd, 0) != 0) break;
        return 0;
      case ZIP_SOURCE_WRITE: {
        st.signals();
        const char* in = static_cast<const char*>(data);
        zip_uint64_t left = len;
        while (left > 0) {
          const ssize_t n = ::pwrite(fd, in, left, static_cast<off_t>(st.out_pos));
          if (n < 0) {
            if (errno == EINTR) continue;
            if (st.out_errno == 0) st.out_errno = errno;
            return -1;
          }
          in += n;
          left -= static_cast<zip_uint64_t>(n);
          st.out_pos += static_cast<std::uint64_t>(n);
        }
        st.out_end = std::max(st.out_end, st.out_pos);
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        if (len < sizeof(zip_source_args_seek_t)) return -1;
        const auto* seek = static_cast<const zip_source_args_seek_t*>(data);
        std::int64_t base = 0;
        if (seek->whence == SEEK_CUR) base = static_cast<std::int64_t>(st.out_pos);
        if (seek->whence == SEEK_END) base = static_cast<std::int64_t>(st.out_end);
        const std::int64_t to = base + seek->offset;
        if (to < 0) {
          st.out_errno = EINVAL;
          return -1;
        }
        st.out_pos = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(st.out_pos);
      case ZIP_SOURCE_COMMIT_WRITE:
        // The size libzip ended with; committed by the run-file writer later.
        if (::ftruncate(fd, static_cast<off_t>(st.out_end)) != 0) break;
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
      case ZIP_SOURCE_FREE:
        return 0;
      default:
        st.out_errno = EOPNOTSUPP;
        return -1;
    }
    if (st.out_errno == 0) st.out_errno = errno;
  } catch (...) {
    // A signal's action (KeyboardInterrupt) ends the archive.
    std::lock_guard lock(st.mu);
    if (!st.error) st.error = std::current_exception();
    if (st.out_errno == 0) st.out_errno = EINTR;
  }
  return -1;
}

// Puts the archive file in place, keeping a descriptor of it open.
void commit_output(ZipWriter::State& st) {
  raii::UniqueFd keep(::fcntl(st.out->fd(), F_DUPFD_CLOEXEC, 0));
  if (!keep) raise_os_error(errno, st.path);
  st.out->commit();
  st.out.reset();
  st.written = std::move(keep);
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

ZipWriter ZipWriter::to_file(std::string path) {
  auto st = std::make_unique<State>();
  st->path = std::move(path);
  return ZipWriter(std::move(st));
}

ZipWriter ZipWriter::to_file(const fileio::Folder& folder, std::string name) {
  auto st = std::make_unique<State>();
  st->path =
      (folder.path().empty() || folder.path().back() == '/' ? folder.path() : folder.path() + "/") +
      name;
  st->folder = folder;
  st->name = std::move(name);
  return ZipWriter(std::move(st));
}

ZipWriter ZipWriter::in_memory() {
  auto st = std::make_unique<State>();
  st->memory = true;
  return ZipWriter(std::move(st));
}

std::size_t ZipWriter::size() const { return state_->entries.size(); }

raii::UniqueFd ZipWriter::take_file() { return std::move(state_->written); }

void ZipWriter::add_directory(std::string name, std::time_t mtime, mode_t mode) {
  if (name.empty() || name.back() != '/') name += '/';
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->directory = true;
  e->mtime = mtime;
  e->mode = S_IFDIR | (mode & 07777);
  state_->entries.push_back(std::move(e));
}

void ZipWriter::add_file(std::string name, const std::string& path, const fileio::Folder& folder) {
  struct stat st {};
  raii::UniqueFd fd = open_nofollow(folder, path, st);
  if (!S_ISREG(st.st_mode)) throw ValueError("not a regular file: " + shown(folder, path));
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->path = shown(folder, path);
  e->open_path = path;
  e->folder = folder;
  e->size = static_cast<std::uint64_t>(st.st_size);
  e->mtime = st.st_mtime;
  e->mode = S_IFREG | (st.st_mode & 07777);
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  state_->entries.push_back(std::move(e));
}

namespace {

// The archive libzip builds: over the output callback for a file, over a
// growing buffer for an in-memory archive. Discarded unless finished.
class LibzipArchive {
 public:
  explicit LibzipArchive(ZipWriter::State& st) : st_(st), z_(libzip()) {
    zip_error_t err;
    z_.error_init(&err);
    if (st.memory) {
      buffer_ = z_.source_buffer_create(nullptr, 0, 0, &err);
      if (buffer_ != nullptr) {
        z_.source_keep(buffer_);
        za_ = z_.open_from_source(buffer_, ZIP_TRUNCATE, &err);
      }
    } else {
      zlib();
      zip_source_t* target = z_.source_function_create(output_callback, &st, &err);
      if (target != nullptr) {
        za_ = z_.open_from_source(target, ZIP_CREATE, &err);
        if (za_ == nullptr) z_.source_free(target);
      }
    }
    const std::string why = z_.error_strerror(&err);
    z_.error_fini(&err);
    if (za_ == nullptr) {
      if (buffer_ != nullptr) z_.source_free(buffer_);
      throw OSError(st.memory ? "cannot start an in-memory archive: " + why
                              : "cannot write " + st.path + ": " + why);
    }
  }
  ~LibzipArchive() {
    if (za_ != nullptr) z_.discard(za_);
    if (buffer_ != nullptr) z_.source_free(buffer_);
  }
  LibzipArchive(const LibzipArchive&) = delete;
  LibzipArchive& operator=(const LibzipArchive&) = delete;

  [[noreturn]] void fail(const std::string& what) const {
    throw OSError("cannot write " + (st_.memory ? std::string("archive") : st_.path) + ": " + what +
                  ": " + z_.strerror(za_));
  }

  // Hands `e` to libzip with its time and mode; a file that the pool
  // compresses is queued for it in pieces.
  void add(ZipWriter::Entry& e) {
    zip_int64_t idx;
    if (e.directory) {
      idx = z_.dir_add(za_, e.name.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      e.precompressed = !st_.memory && e.size <= STREAMED_ABOVE;
      if (e.precompressed) queue_pieces(e);
      zip_source_t* src = z_.source_function(za_, source_callback, &e);
      if (src == nullptr) fail(e.name);
      idx = z_.file_add(za_, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
      if (idx < 0) z_.source_free(src);
    }
    if (idx < 0) fail(e.name);
    const auto u = static_cast<zip_uint64_t>(idx);
    std::uint32_t attributes = static_cast<std::uint32_t>(e.mode) << 16;
    if (e.directory) attributes |= 0x10;  // the MS-DOS directory bit
    if (z_.file_set_mtime(za_, u, e.mtime, 0) != 0 ||
        z_.file_set_external_attributes(za_, u, 0, ZIP_OPSYS_UNIX, attributes) != 0)
      fail(e.name);
    if (!e.directory) {
      const bool stored = st_.memory;
      if (stored && z_.set_file_compression(za_, u, ZIP_CM_STORE, 0) != 0) fail(e.name);
      if (!stored && !e.precompressed &&
          z_.set_file_compression(za_, u, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0)
        fail(e.name);
    }
  }

  // libzip writes the archive, reading the entries' sources in order; then
  // `join` ends the pool, whatever the outcome. The first source's failure
  // (a signal's action among them) is the error, else the output's.
  template <typename Join>
  void finish(const Join& join) {
    const int rc = z_.close(za_);
    join();
    if (rc == 0) {
      za_ = nullptr;
      return;
    }
    if (st_.error) std::rethrow_exception(st_.error);
    if (st_.out_errno != 0 && st_.out_errno != ENOENT) raise_os_error(st_.out_errno, st_.path);
    fail("close");
  }

  // The bytes of a finished in-memory archive.
  std::string bytes() {
    zip_stat_t info;
    z_.stat_init(&info);
    if (z_.source_stat(buffer_, &info) != 0 || z_.source_open(buffer_) != 0)
      throw OSError("cannot read the in-memory archive");
    std::string out(info.size, '\0');
    zip_int64_t got = z_.source_read(buffer_, out.data(), out.size());
    z_.source_close(buffer_);
    if (got < 0 || static_cast<zip_uint64_t>(got) != info.size)
      throw OSError("cannot read the in-memory archive");
    return out;
  }

 private:
  void queue_pieces(ZipWriter::Entry& e) {
    const std::uint64_t n = e.size > PIECE_THRESHOLD ? (e.size + PIECE_SIZE - 1) / PIECE_SIZE : 1;
    e.pieces.resize(n);
    e.crcs.resize(n);
    e.remaining = n;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t off = n == 1 ? 0 : k * PIECE_SIZE;
      const std::uint64_t plen = n == 1 ? e.size : std::min(PIECE_SIZE, e.size - off);
      st_.jobs.push_back({&e, static_cast<std::size_t>(k), off, plen, k + 1 == n});
    }
  }

  ZipWriter::State& st_;
  const Zip& z_;
  zip_t* za_ = nullptr;
  zip_source_t* buffer_ = nullptr;
};

// The workers compressing the queued pieces ahead of the writer; joined by
// join() or when it goes, never left running.
class CompressionPool {
 public:
  explicit CompressionPool(ZipWriter::State& st) : st_(st) {
    if (st.jobs.empty()) return;
    unsigned n = std::max(1u, std::min(MAX_THREADS, std::thread::hardware_concurrency()));
    n = static_cast<unsigned>(std::min<std::size_t>(n, st.jobs.size()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([&st] { st.worker(); });
  }
  ~CompressionPool() { join(); }
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  // Workers stop after the piece they are on.
  void join() {
    {
      std::lock_guard lock(st_.mu);
      st_.stop = true;
    }
    st_.cv.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  ZipWriter::State& st_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string ZipWriter::close() {
  State& st = *state_;
  if (st.closed) throw ValueError("archive already closed");
  st.closed = true;

  // The archive holds the run's files, some of them private: it is private
  // too, and made the way every run file is, never through a link.
  if (!st.memory) {
    st.out = st.folder
                 ? std::make_unique<fileio::AtomicFile>(st.folder, st.name, fileio::PRIVATE_FILE)
                 : std::make_unique<fileio::AtomicFile>(st.path, fileio::PRIVATE_FILE);
  }
  // A run that is ended meanwhile leaves no partial file.
  raii::ScopeExit drop_output([&] { st.out.reset(); });

  if (st.entries.empty()) {
    if (st.memory) return detail::empty_archive();
    // libzip writes nothing for an archive without entries: the end record
    // alone is the archive.
    st.out->write(detail::empty_archive());
    commit_output(st);
    return {};
  }

  LibzipArchive archive(st);
  for (std::size_t i = 0; i < st.entries.size(); ++i) {
    Entry& e = *st.entries[i];
    e.owner = &st;
    e.index = i;
    archive.add(e);
  }
  CompressionPool pool(st);
  archive.finish([&] { pool.join(); });
  if (st.memory) return archive.bytes();
  commit_output(st);
  return {};
}

namespace detail {

std::string empty_archive() {
  std::string end(22, '\0');
  end[0] = 'P';
  end[1] = 'K';
  end[2] = 5;
  end[3] = 6;
  return end;
}

std::string deflate_pieces(const std::string& data, std::size_t piece, std::uint32_t& crc) {
  std::string out;
  crc = 0;
  std::size_t off = 0;
  bool first = true;
  do {
    const std::size_t len = std::min(piece, data.size() - off);
    const std::size_t dict = std::min(off, DICTIONARY);
    const bool last = off + len >= data.size();
    out += deflate_piece(std::string_view(data).substr(off - dict, dict),
                         std::string_view(data).substr(off, len), last);
    const auto c = static_cast<std::uint32_t>(
        zlib().crc32(0, reinterpret_cast<const Bytef*>(data.data() + off), static_cast<uInt>(len)));
    crc = first
              ? c
              : static_cast<std::uint32_t>(zlib().crc32_combine(crc, c, static_cast<z_off_t>(len)));
    first = false;
    off += len;
  } while (off < data.size());
  return out;
}

}  // namespace detail

}  // namespace korvo::archive

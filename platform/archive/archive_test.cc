/*
 * Builds archives with ZipWriter, to a file and in memory, and reads them back through libzip, so
 * the writer is judged by an independent reader. Both openers hand the archive to read_back, which
 * copies entries into ReadEntry records that outlive it. Around that round trip the tests change
 * source files between add_file and close(), provoke failures that must leave the output directory
 * empty, and inflate a stream joined from pieces. Generated input uses fixed seeds, so a failure
 * repeats with the same bytes. Process-wide state is touched with care: the file-size limit is set
 * in a forked child, and the SIGINT handler is put back.
 */
#include "platform/archive/archive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "tests/support/support.h"

namespace korvo::archive {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// One entry as the reader saw it. The mode is the full Unix mode with its file type bits, so tests
// can apply S_ISDIR to it or compare it with S_IFREG | 0640.
struct ReadEntry {
  std::string name;
  std::string data;
  int method = -1;
  std::uint32_t mode = 0;
  std::time_t mtime = 0;
};

// Reads every entry back with libzip, which checks each CRC when an entry is
// read to its end.
std::vector<ReadEntry> read_back(zip_t* za) {
  std::vector<ReadEntry> out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(za, i, 0, &st), 0);
    // st.name points into memory owned by the archive; the std::string copy lets the entry outlive
    // zip_discard.
    ReadEntry e{st.name, {}, st.comp_method, 0, st.mtime};
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attr);
    // Unix mode bits sit in the upper half of the external attributes: a regular file with mode
    // 0640 has 0x81A0 there, which is S_IFREG | 0640.
    e.mode = attr >> 16;
    zip_file_t* f = zip_fopen_index(za, i, 0);
    // An ASSERT macro needs a function returning void, so this check cannot stop the function. The
    // loop condition and the zip_fclose guard therefore handle a null f themselves.
    EXPECT_NE(f, nullptr) << e.name;
    char buf[65536];
    for (zip_int64_t got; f && (got = zip_fread(f, buf, sizeof buf)) != 0;) {
      EXPECT_GT(got, 0) << e.name << ": " << zip_file_strerror(f);
      // A negative count is a read error; leaving here keeps it from being cast to a huge length
      // for append.
      if (got < 0) break;
      e.data.append(buf, static_cast<std::size_t>(got));
    }
    if (f) zip_fclose(f);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ReadEntry> read_file_archive(const std::string& path) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks while opening, so a malformed
  // archive fails here and not at some later read.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  if (!za) return {};
  auto entries = read_back(za);
  zip_discard(za);
  return entries;
}

std::vector<ReadEntry> read_memory_archive(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller, so bytes must stay alive until zip_discard below. A
  // temporary passed as the argument does, since it lives to the end of the calling expression.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  if (!za) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(src);
    return {};
  }
  auto entries = read_back(za);
  zip_discard(za);
  return entries;
}

// Takes the generator's raw output modulo 10 and no standard distribution, whose results differ
// between libraries. The same n and seed therefore give the same text everywhere.
std::string random_text(std::size_t n, unsigned seed) {
  // Log-like text: compressible, but not trivially.
  std::mt19937 gen(seed);
  static const char* words[] = {"INFO ",   "device ", "clean ",  "step ", "passed ",
                                "failed ", "\n",      "router ", "42 ",   "timeout "};
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words[gen() % 10];
  // The last word may run past n, so it is cut to make the size exact.
  s.resize(n);
  return s;
}

// Directory order is unspecified, so the result is compared only with an empty list or a single
// name. A temporary file left beside the archive would show up here.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

TEST(ZipWriter, EmptyArchivesAreTheEndRecordAlone) {
  EXPECT_EQ(ZipWriter::in_memory().close(), detail::empty_archive());
  TempDir dir;
  const std::string path = (dir.path() / "a.zip").string();
  EXPECT_EQ(ZipWriter::to_file(path).close(), "");
  EXPECT_EQ(test_support::read_file(path), detail::empty_archive());
  EXPECT_TRUE(read_file_archive(path).empty());
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{"a.zip"});
}

TEST(ZipWriter, FileArchiveDeflatesEveryFileWithModeAndTime) {
  TempDir src;
  const std::string big = random_text(20u << 20, 1);  // in pieces
  const std::string small = random_text(5000, 2);
  src.write("big.log", big);
  src.write("small.log", small);
  src.write("empty.txt", "");
  ::chmod((src.path() / "small.log").c_str(), 0640);
  // A fixed time in the past: a writer that stamped entries with the current time would fail the
  // check below.
  const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimes((src.path() / "small.log").c_str(), times);

  TempDir out;
  const std::string path = (out.path() / "r.zip").string();
  ZipWriter w = ZipWriter::to_file(path);
  w.add_directory("sub", 1700000000, 0755);
  w.add_file("sub/big.log", (src.path() / "big.log").string());
  w.add_file("small.log", (src.path() / "small.log").string());
  w.add_file("empty.txt", (src.path() / "empty.txt").string());
  w.close();

  auto entries = read_file_archive(path);
  // Fatal, because the lines below index the entries, which must come back in the order they were
  // added.
  ASSERT_EQ(entries.size(), 4u);
  // The directory was added as "sub"; the trailing slash that marks a directory in a zip has to
  // come from the writer.
  EXPECT_EQ(entries[0].name, "sub/");
  EXPECT_TRUE(S_ISDIR(entries[0].mode));
  EXPECT_EQ(entries[1].name, "sub/big.log");
  EXPECT_EQ(entries[1].data, big);
  EXPECT_EQ(entries[2].data, small);
  EXPECT_EQ(entries[2].mode, S_IFREG | 0640u);
  // Classic zip timestamps count in steps of two seconds, hence the tolerance of 2.
  EXPECT_NEAR(static_cast<double>(entries[2].mtime), 1700000000.0, 2.0);
  EXPECT_EQ(entries[3].data, "");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
  EXPECT_LT(fs::file_size(path), big.size() / 2);
  EXPECT_EQ(leftovers(out.path()), std::vector<std::string>{"r.zip"});
}

TEST(ZipWriter, MemoryArchiveStoresFilesAndCutsAGrowingFileAtItsSizeWhenAdded) {
  TempDir src;
  src.write("a.log", "first");
  src.write("b.txt", "second");
  ZipWriter w = ZipWriter::in_memory();
  w.add_file("a.log", (src.path() / "a.log").string());
  w.add_file("d/b.txt", (src.path() / "b.txt").string());
  // The size noted at add_file is 5, so only "first" may appear in the archive out of the 14 bytes
  // now in the file.
  src.write("a.log", "first and more");  // grows after it was added
  auto entries = read_memory_archive(w.close());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, "first");
  EXPECT_EQ(entries[1].name, "d/b.txt");
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_STORE);
}

TEST(ZipWriter, RefusesWhatIsNotARegularFileWhenAdded) {
  TempDir src;
  // Opening a fifo for reading normally waits for a writer, and there is none: a plain open would
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((src.path() / "fifo").c_str(), 0600), 0);
  src.write("target", "x");
  fs::create_symlink(src.path() / "target", src.path() / "link");
  ZipWriter w = ZipWriter::in_memory();
  EXPECT_THROW(w.add_file("fifo", (src.path() / "fifo").string()), ValueError);  // never blocks
  // The link points to a good regular file and is refused all the same, so links are not followed.
  EXPECT_THROW(w.add_file("link", (src.path() / "link").string()), OSError);
  EXPECT_THROW(w.add_file("gone", (src.path() / "missing").string()), FileNotFoundError);
  EXPECT_EQ(w.size(), 0u);
}

TEST(ZipWriter, FileThatShrinksOrIsReplacedFailsAndLeavesNothing) {
  for (bool replace : {false, true}) {
    TempDir src;
    src.write("a.log", random_text(100000, 3));
    TempDir out;
    const std::string path = (out.path() / "r.zip").string();
    ZipWriter w = ZipWriter::to_file(path);
    w.add_file("a.log", (src.path() / "a.log").string());
    if (replace) {
      // The old file stays (linked elsewhere), so the new one has another inode.
      fs::create_hard_link(src.path() / "a.log", src.path() / "kept");
      // Same length and seed as the original, so size and content match and only the file's
      // identity can give the replacement away.
      src.write("new", random_text(100000, 3));
      fs::rename(src.path() / "new", src.path() / "a.log");
    } else {
      src.write("a.log", "short");
    }
    EXPECT_THROW(w.close(), OSError) << replace;
    EXPECT_TRUE(leftovers(out.path()).empty()) << replace;
  }
}

TEST(ZipWriter, MissingTargetDirectoryIsAnError) {
  TempDir src;
  src.write("a", "x");
  // Only close() may report the missing directory; a throw from here or from add_file would fall
  // outside EXPECT_THROW and fail the test.
  ZipWriter w = ZipWriter::to_file((src.path() / "no" / "r.zip").string());
  w.add_file("a", (src.path() / "a").string());
  EXPECT_THROW(w.close(), OSError);
}

TEST(DeflatePieces, PiecesJoinIntoOneStream) {
  const std::string data = random_text(3u << 20, 4);
  // For 3,145,728 bytes these sizes give three exact pieces, then 31 full pieces with a last one
  // of 45,728, then a single piece larger than the data.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{100000}, data.size() + 1}) {
    std::uint32_t crc = 0;
    const std::string stream = detail::deflate_pieces(data, piece, crc);
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    std::string back(data.size(), '\0');
    z_stream s{};
    // Negative window bits select raw deflate without a zlib header or trailer, the form zip
    // entries hold.
    ASSERT_EQ(inflateInit2(&s, -15), Z_OK);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    s.avail_in = stream.size();
    s.next_out = reinterpret_cast<Bytef*>(back.data());
    s.avail_out = back.size();
    // Reaching the stream end with no input left shows that only the last piece closes the stream;
    // an earlier end would leave bytes unread.
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << piece;
    EXPECT_EQ(s.avail_in, 0u);
    inflateEnd(&s);
    EXPECT_EQ(back, data) << piece;
  }
}

// Deflate can hardly shrink these bytes, unlike random_text, so an archive of them stays about as
// large as its input.
std::string random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

TEST(ZipWriterFile, IsPrivateWhateverTheUmaskAndKeepsADescriptorOfTheFileWritten) {
  TempDir dir;
  const std::string src = dir.write("a.txt", "secret run data");
  // With a umask of 0 no permission bits are masked off, so the 0600 below must come from the
  // writer itself.
  const test_support::ScopedUmask open_umask(0);
  for (bool empty : {true, false}) {
    const std::string path = (dir.path() / (empty ? "e.zip" : "r.zip")).string();
    ZipWriter zip = ZipWriter::to_file(path);
    if (!empty) zip.add_file("a.txt", src);
    zip.close();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    raii::UniqueFd fd = zip.take_file();
    struct stat fst {};
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(::fstat(fd.get(), &fst), 0);
    EXPECT_EQ(fst.st_ino, st.st_ino) << path;
  }
}

// A file-size limit in a run (SIGXFSZ ignored) fails the write (EFBIG) and
// leaves nothing behind. Run in a child, since the limit binds the whole
// process.
TEST(ZipWriterFile, FileSizeLimitIsAnErrorAndLeavesNoPartialFile) {
  TempDir dir;
  const std::string src = dir.write("big.bin", random_bytes(1u << 20));
  fs::create_directory(dir.path() / "out");
  const std::string path = (dir.path() / "out" / "r.zip").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    process::set_up_run_limits();
    // The limit is 64 KiB against 1 MiB of incompressible input, so the write is sure to cross it.
    rlimit lim{64u << 10, 64u << 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Exit codes tell the parent what happened: 0 the expected EFBIG, 1 no error at all, 2 another
    // OSError, 3 another exception. Leaving through _exit skips the destructor of dir, so the
    // child does not delete the directory the parent still inspects.
    int code = 1;
    try {
      ZipWriter zip = ZipWriter::to_file(path);
      zip.add_file("big.bin", src);
      zip.close();
    } catch (const OSError& e) {
      code = e.errnum == EFBIG ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(leftovers(dir.path() / "out").empty());
}

// Ctrl-C during the compression ends close() at its next wait, with the pool
// joined and no file left.
TEST(ZipWriterFile, SignalEndsTheCompressionAtItsWait) {
  TempDir dir;
  const std::string src = dir.write("big.bin", random_bytes(PIECE_THRESHOLD + (3u << 20)));
  fs::create_directory(dir.path() / "out");
  // The signal is raised before the writer exists and outside the try block. The test thus counts
  // on the handler function running at a later check inside close(), not at the raise.
  process::signals::install(SIGINT, [](int) { throw KeyboardInterrupt(); });
  ::raise(SIGINT);
  ZipWriter zip = ZipWriter::to_file((dir.path() / "out" / "r.zip").string());
  zip.add_file("big.bin", src);
  bool interrupted = false;
  try {
    zip.close();
  } catch (const KeyboardInterrupt&) {
    interrupted = true;
  }
  process::signals::restore(SIGINT);
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(leftovers(dir.path() / "out").empty());
}

}  // namespace
}  // namespace korvo::archive

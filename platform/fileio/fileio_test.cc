#include "platform/fileio/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/support.h"

namespace korvo::fileio {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedUmask;
using test_support::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in `dir`, the target's own name left out.
std::vector<std::string> others(const fs::path& dir, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != target) out.push_back(e.path().filename().string());
  return out;
}

TEST(AtomicFile, CommitsWithItsModeWhateverTheUmask) {
  ScopedUmask open_umask(0);
  TempDir dir;
  const struct {
    mode_t asked, want;
  } cases[] = {{PRIVATE_FILE, 0600}, {SHARED_FILE, 0644}, {0666, 0644}, {0777, 0755}};
  for (const auto& c : cases) {
    const fs::path target = dir.path() / "f";
    write_file(target, "text", c.asked);
    EXPECT_EQ(test_support::read_file(target), "text");
    EXPECT_EQ(mode_of(target), c.want) << std::oct << c.asked;
    EXPECT_TRUE(others(dir.path(), "f").empty());
  }
}

TEST(AtomicFile, ShowsNothingBeforeCommitAndLeavesNothingWhenNeverCommitted) {
  TempDir dir;
  const fs::path target = dir.path() / "results.json";
  test_support::write_file(target, "old");
  {
    AtomicFile out(target, SHARED_FILE);
    out.write("new");
    EXPECT_EQ(test_support::read_file(target), "old");
    EXPECT_TRUE(others(dir.path(), "results.json").empty());  // unnamed until committed
  }
  EXPECT_EQ(test_support::read_file(target), "old");
  EXPECT_TRUE(others(dir.path(), "results.json").empty());
}

TEST(AtomicFile, ReplacesPlantedLinksAndNeverWritesThroughThem) {
  TempDir dir, victim_dir;
  const fs::path victim = victim_dir.path() / "owned_by_someone_else";
  test_support::write_file(victim, "precious");
  fs::create_symlink(victim, dir.path() / "clean.yaml");                    // to a file
  fs::create_symlink(dir.path() / "missing", dir.path() / "testbed.yaml");  // dangling
  fs::create_hard_link(victim, dir.path() / "results.json");
  const std::string mine("a\0b\nc", 5);
  for (const char* name : {"clean.yaml", "testbed.yaml", "results.json"}) {
    write_file(dir.path() / name, mine);
    EXPECT_FALSE(fs::is_symlink(dir.path() / name)) << name;
    EXPECT_EQ(test_support::read_file(dir.path() / name), mine);
  }
  EXPECT_EQ(test_support::read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(AtomicFile, ReportsTheFirstErrorOnlyAndLeavesNoFileWhenTheDiskIsFull) {
  TempDir dir;
  const fs::path target = dir.path() / "artifact.yaml";
  // A file size limit in a child stands in for a full disk: the write fails
  // with EFBIG part way, as it would with ENOSPC.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    int code = 0;
    {
      AtomicFile out(target);
      try {
        out.write(std::string(10000, 'x'));
        code = 10;
      } catch (const OSError& e) {
        if (e.errnum != EFBIG) code = 11;
      }
      try {
        out.commit();
        code = 12;
      } catch (const OSError& e) {
        if (e.errnum != EFBIG) code = 13;  // the first error, not a later one
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(others(dir.path(), "artifact.yaml").empty());
}

TEST(AtomicFile, RefusesADirectoryItCannotWriteIn) {
  TempDir dir;
  EXPECT_THROW(AtomicFile((dir.path() / "no" / "f").string()), FileNotFoundError);
}

// More than a pipe holds, through a non-blocking end that fills up again and
// again while a slow reader drains it: every byte arrives, in order.
TEST(WriteAll, WritesEverythingThroughAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::_exit(got == data ? 0 : 1);
  }
  ::close(fds[0]);
  EXPECT_EQ(write_all(fds[1], data), 0);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A socket whose peer is gone is an error the caller sees, not a SIGPIPE
// that ends the process; a file descriptor that is not open says so too.
TEST(WriteAll, ReportsTheErrorOfAGonePeerOrABadDescriptor) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  EXPECT_EQ(write_all(sv[0], "frame", Sink::socket), EPIPE);
  ::close(sv[0]);
  EXPECT_EQ(write_all(sv[0], "frame"), EBADF);
}

TEST(ReadFile, ReadsAPipeOnceAndRefusesWhatIsTooLargeOrNoFile) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "a: 1\n", 5), 5);
  ::close(fds[1]);
  const std::string via_fd = "/proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(read_file(via_fd), "a: 1\n");
  EXPECT_EQ(read_file(via_fd), "");  // the pipe was read once, and is now empty
  ::close(fds[0]);

  const std::string big = dir.write("big", std::string(100, 'x'));
  EXPECT_EQ(read_file(big, 100).size(), 100u);
  EXPECT_THROW(read_file(big, 99), InputTooLargeError);
  try {
    read_file("/dev/zero", 1 << 20);
    ADD_FAILURE() << "an endless input was read";
  } catch (const InputTooLargeError& e) {
    EXPECT_STREQ(e.what(),
                 "\"/dev/zero\" holds more than 1048576 bytes, the most an input may hold");
  }
  EXPECT_THROW(read_file(dir.path().string()), IsADirectoryError);
  EXPECT_THROW(read_file((dir.path() / "none").string()), FileNotFoundError);
}

// A FIFO with no writer (a process substitution whose command hangs, a typo'd
// named pipe) must not hold the run: after the idle bound it is an error that
// names it. One that gets a writer is read to its end.
TEST(ReadFile, GivesUpOnAFifoThatGivesNoDataAndReadsOneThatDoes) {
  TempDir dir;
  const std::string fifo = (dir.path() / "tb.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    read_file(fifo, MAX_INPUT_BYTES, std::chrono::milliseconds(200));
    ADD_FAILURE() << "a FIFO with no writer was read";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), ("\"" + fifo + "\" gave no data for 200 ms").c_str());
  }

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && ::write(fd, "a: 1\n", 5) == 5;
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(read_file(fifo, MAX_INPUT_BYTES, std::chrono::milliseconds(10'000)), "a: 1\n");
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
}

TEST(MakeNewFolder, CreatesASafeNewFolderAndNeverReusesOne) {
  ScopedUmask open_umask(0);
  TempDir dir;
  const fs::path runs = dir.path() / "runs" / "shared";
  const Folder parent = check_folder(runs.string() + "/", "run-information folder", true);
  const Folder run = make_new_folder(parent, "Purgo_1");
  EXPECT_EQ(run.path(), (runs / "Purgo_1").string());
  for (const fs::path& p : {runs / "Purgo_1", runs, runs.parent_path()})
    EXPECT_EQ(mode_of(p), 0755) << p;

  fs::create_symlink(dir.path(), runs / "link");
  test_support::write_file(runs / "file", "");
  for (const char* name : {"Purgo_1", "link", "file"})
    EXPECT_THROW(make_new_folder(parent, name), FileExistsError) << name;
}

// One rule for every folder a run writes into that it did not make: ours or
// root's, not writable by others unless sticky; a group may share it. A link
// the user made stands for the folder it leads to, judged by the same rule; a
// link another user made is never followed.
TEST(FolderRule, AcceptsSafeFoldersAndRefusesOthersNamingTheFolderAndWhy) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the other user reaches into it
  const bool other_user = test_support::can_act_as_other_user();
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> prepare;  // given the folder's path
    std::string error;                             // empty: accepted
    bool needs_other_user = false;
  };
  const fs::path own = dir.path() / "own";
  fs::create_directory(own);
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  const auto link_to = [](const fs::path& target) {
    return [target](const fs::path& f) {
      fs::remove(f);
      fs::create_directory_symlink(target, f);
    };
  };
  const auto others_link_to = [](const fs::path& target) {
    return [target](const fs::path& f) {
      fs::remove(f);
      ::chmod(f.parent_path().c_str(), 01777);
      test_support::AsOtherUser planter(
          [&] { return ::symlink(target.c_str(), f.c_str()) == 0 ? 0 : 1; });
      ASSERT_EQ(planter.join(), 0);
    };
  };
  const std::vector<Case> cases = {
      {"ours", [](const fs::path&) {}, ""},
      {"shared by its group (2775)", [](const fs::path& f) { ::chmod(f.c_str(), 02775); }, ""},
      {"writable by its group (0775)", [](const fs::path& f) { ::chmod(f.c_str(), 0775); }, ""},
      {"sticky and writable by all", [](const fs::path& f) { ::chmod(f.c_str(), 01777); }, ""},
      {"writable by all", [](const fs::path& f) { ::chmod(f.c_str(), 0777); },
       "is writable by others (mode 0777) and not sticky"},
      {"our link to our own folder", link_to(own), ""},
      {"our link, relative, to our own folder", link_to("../own"), ""},
      {"our link to a folder writable by all", link_to(open),
       "(a link to '" + open.string() + "') is writable by others (mode 0777) and not sticky"},
      {"our link to nothing", link_to(dir.path() / "gone"),
       "is a symbolic link to a missing folder"},
      {"another user's", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       "belongs to another user", true},
      {"a link another user made", others_link_to(own), "is a symbolic link another user made",
       true},
      {"our link to a link another user made",
       [&](const fs::path& f) {
         others_link_to(own)(f.parent_path() / "theirs");
         link_to("theirs")(f);
       },
       "is a symbolic link another user made", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_other_user && !other_user) continue;  // only root can act as another user
    const fs::path area = dir.path() / "area";
    fs::remove_all(area);
    fs::create_directories(area / "folder");
    c.prepare(area / "folder");
    const std::string folder = (area / "folder").string();
    if (c.error.empty()) {
      const Folder f = check_folder(folder, "archive folder");
      EXPECT_TRUE(f);
      EXPECT_EQ(f.path(), folder);
      EXPECT_NO_THROW(check_folder(f, "new", "archive folder", true));
      EXPECT_NO_THROW(check_folder(folder + "/month/deeper", "archive folder", true));
      EXPECT_TRUE(fs::is_directory(area / "folder" / "new"));
      EXPECT_TRUE(fs::is_directory(area / "folder" / "month" / "deeper"));
      fs::remove_all(own / "new");
      fs::remove_all(own / "month");
      continue;
    }
    for (const std::string& path : {folder, folder + "/"}) {
      try {
        check_folder(path, "archive folder");
        ADD_FAILURE() << "accepted " << path;
      } catch (const OSError& e) {
        EXPECT_EQ(e.message(), "archive folder '" + folder + "' " + c.error);
      }
    }
    // Nothing is made inside a refused folder, at any depth.
    EXPECT_THROW(check_folder(folder + "/month/deeper", "archive folder", true), OSError);
    EXPECT_TRUE(fs::is_empty(own)) << c.what;
    EXPECT_TRUE(fs::is_empty(open)) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
    if (!fs::is_symlink(area / "folder")) {
      EXPECT_TRUE(fs::is_empty(area / "folder"));
    }
    ::chmod(area.c_str(), 0755);
  }
}

// What a run writes into its folder goes where the folder was made, even
// when another has been put under its name since.
TEST(HeldFolder, WritesGoToTheFolderHeldNotToOnePutUnderItsName) {
  TempDir dir;
  const fs::path run = dir.path() / "Purgo_1";
  const fs::path moved = dir.path() / "moved";
  {
    HeldFolder held(make_new_folder(check_folder(dir.path().string(), "f"), "Purgo_1"));
    fs::rename(run, moved);
    fs::create_directory(run);  // planted under the run's name
    write_file((run / "results.json").string(), "report");
    fs::create_directory(moved / "sub");
    AtomicFile nested((run / "sub" / "clean.yaml").string());
    nested.write("nested");
    nested.commit();
    const int fd = open_file((run / "Purgo.log").string(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(reach_folder(run.string()).path(), run.string());
    EXPECT_TRUE(fs::exists(moved / "Purgo.log"));
  }
  EXPECT_EQ(test_support::read_file(moved / "results.json"), "report");
  EXPECT_EQ(test_support::read_file(moved / "sub" / "clean.yaml"), "nested");
  EXPECT_TRUE(fs::is_empty(run));
  // Released: the path is the path again.
  write_file((run / "results.json").string(), "later");
  EXPECT_EQ(test_support::read_file(run / "results.json"), "later");
}

// A run named by a path relative to the working folder (as "--runinfo-dir
// runs" names it) is the folder held too, however the relative path is
// spelled; a folder outside it is reached by its path.
TEST(HeldFolder, RelativePathsReachTheFolderHeld) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    HeldFolder held(make_new_folder(check_folder(".", "f"), "runs"));
    fs::rename(dir.path() / "runs", dir.path() / "moved");
    fs::create_directories(dir.path() / "runs");  // planted under the run's name
    fs::create_directories(dir.path() / "other");
    struct stat held_st {};
    ASSERT_EQ(::stat((dir.path() / "moved").c_str(), &held_st), 0);
    for (const char* name : {"runs", "./runs", "other/../runs", "runs/", "runs//."}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::fstat(reach_folder(name).fd(), &st), 0);
      EXPECT_EQ(st.st_ino, held_st.st_ino);
    }
    write_file("runs/a.txt", "a");
    write_file("./runs/../runs/b.txt", "b");
    write_file("other/c.txt", "c");
    EXPECT_EQ(test_support::read_file(dir.path() / "moved" / "a.txt"), "a");
    EXPECT_EQ(test_support::read_file(dir.path() / "moved" / "b.txt"), "b");
    EXPECT_EQ(test_support::read_file(dir.path() / "other" / "c.txt"), "c");
    EXPECT_TRUE(fs::is_empty(dir.path() / "runs"));
  }
  fs::current_path(cwd);
}

// The temporary folder, once it passed the rule, is the folder held: renamed
// away, it still gets the folders made and the files written under its path,
// and one put under its name gets nothing. The rule is applied to the folder
// held at every call.
TEST(TemporaryFolder, IsHeldOnceItPassedTheRule) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp", moved = dir.path() / "moved";
  fs::create_directory(tmp);
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.string());
  hold_temporary_folder();
  fs::rename(tmp, moved);
  fs::create_directory(tmp);
  const Folder made = make_private_folder(temporary_folder(), "held.");
  EXPECT_EQ(fs::path(made.path()).parent_path(), tmp);
  write_file(made.path() + "/f", "x");
  const auto in_moved = test_support::entries(moved);
  ASSERT_EQ(in_moved.size(), 1u);
  EXPECT_EQ(test_support::read_file(in_moved[0] / "f"), "x");
  EXPECT_TRUE(fs::is_empty(tmp));
  ::chmod(moved.c_str(), 0777);
  EXPECT_THROW(temporary_folder(), UnsafeFolderError);
  ::chmod(moved.c_str(), 0700);
}

// A tree is removed through the folder it is in, and a link in it is removed,
// never followed: what the link leads to stays, and so does the tree that was
// renamed away from the path.
TEST(RemoveTree, RemovesThroughTheParentAndNeverFollowsALink) {
  TempDir dir, outside;
  test_support::write_file(outside.path() / "keep", "kept");
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a" / "b");
  test_support::write_file(tree / "a" / "b" / "f", "x");
  test_support::write_file(tree / ".hidden", "x");
  fs::create_directory_symlink(outside.path(), tree / "a" / "link");
  fs::create_symlink(outside.path() / "keep", tree / "file_link");
  const Folder parent = check_folder(dir.path().string(), "f");
  remove_tree(parent, "tree");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test_support::read_file(outside.path() / "keep"), "kept");
  remove_tree(parent, "tree");  // gone already: no error
  // A link under the name itself is removed, not its target.
  fs::create_directory_symlink(outside.path(), tree);
  remove_tree(parent, "tree");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep"));
  // Through the parent's descriptor: the parent renamed away takes the tree
  // with it, and a folder put under the parent's name is not touched.
  const fs::path moved = outside.path() / "moved";
  fs::create_directories(tree / "x");
  fs::rename(dir.path(), moved);
  fs::create_directories(tree / "x");
  remove_tree(parent, "tree");
  EXPECT_FALSE(fs::exists(moved / "tree"));
  EXPECT_TRUE(fs::exists(tree / "x"));
  fs::rename(moved, moved.string() + ".gone");
  fs::remove_all(moved.string() + ".gone");
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_THROW(remove_tree(parent, bad), OSError) << bad;
}

// A user without root's capabilities links the unnamed file in another way;
// the file is theirs and in place all the same.
TEST(AtomicFile, CommitsForAnOrdinaryUserToo) {
  if (!test_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const fs::path target = dir.path() / "results.json";
  test_support::AsOtherUser other([&] {
    write_file(target.string(), "theirs", SHARED_FILE);
    return test_support::read_file(target) == "theirs" ? 0 : 1;
  });
  EXPECT_EQ(other.join(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, test_support::OTHER_UID);
  EXPECT_TRUE(others(dir.path(), "results.json").empty());
}

// In a folder its group shares, another member cannot swap the file being
// written: it has no name until it is committed.
TEST(AtomicFile, AnotherUserCannotSwapTheFileBeforeItIsCommitted) {
  if (!test_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  const fs::path shared = dir.path() / "team";
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, test_support::OTHER_GID), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  ::chmod(dir.path().c_str(), 0755);
  const Folder folder = check_folder(shared.string(), "f");
  AtomicFile out(folder, "testbed.yaml");
  out.write("devices: mine\n");
  // Whatever it finds that is not the target, it replaces with its own.
  test_support::AsOtherUser other([&] {
    int swapped = 0;
    for (int round = 0; round < 200; ++round) {
      for (const auto& e : fs::directory_iterator(shared)) {
        if (e.path().filename() == "testbed.yaml") continue;
        if (::unlink(e.path().c_str()) == 0) {
          test_support::write_file(e.path(), "devices: theirs\n");
          ++swapped;
        }
      }
      ::usleep(1000);
    }
    return swapped == 0 ? 0 : 1;
  });
  EXPECT_EQ(other.join(), 0) << "the other user found a file to swap";
  out.commit();
  EXPECT_EQ(test_support::read_file(shared / "testbed.yaml"), "devices: mine\n");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "testbed.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(others(shared, "testbed.yaml").empty());
}

}  // namespace
}  // namespace korvo::fileio

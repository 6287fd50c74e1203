/*
 * Checks how errors become text: tracebacks with their chained causes, one-line names, errno
 * errors turned into typed exceptions, and long quoted texts cut short. Most cases build an
 * exception_ptr and compare what format_exception or format_exception_only returns for it.
 * raise_value_error gives the traceback tests a known frame to look for. One test forks and sends
 * the child's text back through a pipe, with bounded waits so that a stuck child fails the test
 * instead of hanging it.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace korvo {
namespace {

// Kept out of line so that it has a frame of its own; inlined into a test body, its name could
// vanish from the tracebacks searched below.
[[noreturn, gnu::noinline]] void raise_value_error() { throw ValueError("bad value"); }

TEST(Errors, TracebackShowsFramesAndChainedCauses) {
  std::exception_ptr outer;
  try {
    try {
      raise_value_error();
    } catch (const std::exception&) {
      throw KeyError("'k'");  // context: the ValueError being handled
    }
  } catch (...) {
    outer = std::current_exception();
  }
  std::string tb = format_exception(outer);
  auto first = tb.find("ValueError: bad value");
  auto during = tb.find("During handling of the above exception, another exception occurred:");
  auto last = tb.find("KeyError: 'k'");
  ASSERT_NE(first, std::string::npos) << tb;
  // find() gives npos, the largest value, for a missing text, so a missing "During handling" line
  // passes here but fails the next comparison.
  EXPECT_LT(first, during);
  EXPECT_LT(during, last);
  // rfind from position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(tb.rfind("Traceback (most recent call last):\n", 0), 0u);
  EXPECT_NE(tb.find("raise_value_error"), std::string::npos) << tb;

  ValueError with_cause("outer");
  with_cause.with_cause(std::make_exception_ptr(TypeError("inner")));
  // make_exception_ptr copies its argument, so the cause set above has to survive the copy.
  std::string tb2 = format_exception(std::make_exception_ptr(with_cause));
  EXPECT_NE(tb2.find("The above exception was the direct cause of the following exception:"),
            std::string::npos);
}

TEST(Errors, NamesOfOursInterruptionsAndForeign) {
  EXPECT_EQ(format_exception_only(std::make_exception_ptr(KeyError("x"))), "KeyError: x");
  EXPECT_EQ(format_exception_only(std::make_exception_ptr(SystemExit(3))), "SystemExit: 3");
  EXPECT_EQ(format_exception_only(std::make_exception_ptr(KeyboardInterrupt())),
            "KeyboardInterrupt");
  EXPECT_EQ(format_exception_only(std::make_exception_ptr(std::runtime_error("boom"))),
            "std::runtime_error: boom");
  // A foreign exception has no frames to show: the header is followed directly by the message, and
  // the full form ends in a newline, unlike the one-line form.
  EXPECT_EQ(format_exception(std::make_exception_ptr(std::runtime_error("boom"))),
            "Traceback (most recent call last):\nstd::runtime_error: boom\n");
  EXPECT_EQ(format_exception_only(os_error_ptr(ENOENT, "/x")),
            "FileNotFoundError: [Errno 2] No such file or directory: '/x'");
  // Interruptions are not ordinary failures.
  EXPECT_FALSE((std::is_base_of_v<std::exception, SystemExit>));
  EXPECT_TRUE((std::is_base_of_v<ValueError, FileNotFoundError> == false));
}

// Every errno error is caught by its kind and keeps its number.
TEST(Errors, OsErrorsAreTypedByErrno) {
  // Handlers are tried in order, so OSError stands last; placed earlier, it would also take any
  // kind derived from it.
  auto kind_of = [](int err) -> std::string {
    try {
      raise_os_error(err, "/p");
    } catch (const FileNotFoundError&) {
      return "FileNotFoundError";
    } catch (const FileExistsError&) {
      return "FileExistsError";
    } catch (const PermissionError& e) {
      // EACCES and EPERM share this kind, so only the number still tells them apart.
      EXPECT_EQ(e.errnum, err);
      return "PermissionError";
    } catch (const IsADirectoryError&) {
      return "IsADirectoryError";
    } catch (const NotADirectoryError&) {
      return "NotADirectoryError";
    } catch (const TimeoutError&) {
      return "TimeoutError";
    } catch (const OSError& e) {
      EXPECT_EQ(e.errnum, err);
      EXPECT_EQ(e.type_name(), "OSError");
      return "OSError";
    }
    return "none";
  };
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "FileNotFoundError"}, {EEXIST, "FileExistsError"},   {EACCES, "PermissionError"},
      {EPERM, "PermissionError"},    {EISDIR, "IsADirectoryError"}, {ENOTDIR, "NotADirectoryError"},
      {ETIMEDOUT, "TimeoutError"},   {ENOSPC, "OSError"},
  };
  for (const auto& [err, kind] : cases) EXPECT_EQ(kind_of(err), kind) << err;
}

// Frames are named only when printed, so a worker forked after an error was
// built, or one that builds its own, names them as the parent would.
TEST(Errors, ForkedChildFormatsTracebacks) {
  std::exception_ptr built_before_fork;
  try {
    raise_value_error();
  } catch (...) {
    built_before_fork = std::current_exception();
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string text = format_exception(built_before_fork);
    try {
      raise_value_error();
    } catch (...) {
      text += format_exception(std::current_exception());
    }
    const bool written = write(fds[1], text.data(), text.size()) == ssize_t(text.size());
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, and
    // keeps the child from running on into the rest of the test.
    _exit(written ? 0 : 1);
  }
  // While the parent holds its own write end open, read() never reports the end, and the loop
  // would sit out its full poll timeout.
  close(fds[1]);
  std::string from_child;
  char buf[4096];
  pollfd pfd{.fd = fds[0], .events = POLLIN, .revents = 0};
  while (poll(&pfd, 1, 30000) > 0) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    from_child.append(buf, std::size_t(n));
  }
  close(fds[0]);
  int status = 0;
  pid_t reaped = 0;
  // 3000 tries of 10 ms bound the wait to about 30 seconds; with WNOHANG, waitpid returns 0 while
  // the child still runs.
  for (int i = 0; i < 3000 && reaped == 0; ++i) {
    reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == 0) usleep(10000);
  }
  if (reaped == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string expected = format_exception(built_before_fork);
  EXPECT_NE(expected.find("raise_value_error"), std::string::npos) << expected;
  // The child sent two tracebacks back to back: the first must equal the parent's byte for byte,
  // and the search for the second starts just past it.
  EXPECT_EQ(from_child.substr(0, expected.size()), expected);
  EXPECT_NE(from_child.find("raise_value_error", expected.size()), std::string::npos) << from_child;
}

// The limit counts bytes, and the mark gives the size of the whole text, not of the part removed:
// "longer" at limit 4 keeps "long" and reports 6.
TEST(CutText, KeepsShortTextsAndMarksLongOnesCut) {
  const std::string long_text(10'000'000, 'x');
  struct {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 4, "long...[cut, 6 bytes]"},
      {"ab\u00e9cd", 3, "ab...[cut, 6 bytes]"},  // never half of the two-byte e-acute
      {"ab\u00e9cd", 4, "ab\u00e9...[cut, 6 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, c.limit), c.want) << c.text;
  const std::string cut = cut_text(long_text);
  EXPECT_EQ(cut, std::string(QUOTE_LIMIT, 'x') + "...[cut, 10000000 bytes]");
  // An errno error quotes its path cut.
  try {
    raise_os_error(ENAMETOOLONG, long_text);
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 36] File name too long: '" + cut + "'");
  }
}

}  // namespace
}  // namespace korvo

#include "platform/debugger/debugger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/raii/raii.h"

namespace korvo::debugger {
namespace {

// Standard input replaced by `fd` for the guard's lifetime.
struct StdinFrom {
  explicit StdinFrom(int fd) : saved(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinFrom() { ::dup2(saved.get(), STDIN_FILENO); }
  raii::UniqueFd saved;
};

TEST(DebuggerTest, StopShowsWhereAndGoesOnAtEnterOrEndOfInput) {
  int pipe_fds[2];
  // Non-blocking: a stop that read past the line would fail here, never hang.
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  raii::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Enter, then a second line that must stay unread for the program.
  ASSERT_EQ(::write(write_end.get(), "\nnext\n", 6), 6);
  {
    StdinFrom in(read_end.get());
    testing::internal::CaptureStderr();
    set_trace("frame one\n");
    const std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("frame one"), std::string::npos) << shown;
    char rest[8] = {};
    EXPECT_EQ(::read(STDIN_FILENO, rest, 5), 5);
    EXPECT_STREQ(rest, "next\n");
  }
  write_end.reset();
  {
    // End of input: go on, never wait.
    StdinFrom in(read_end.get());
    testing::internal::CaptureStderr();
    post_mortem("Traceback text");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Traceback text"), std::string::npos);
  }
  EXPECT_NE(current_stack().find("DebuggerTest"), std::string::npos);
}

}  // namespace
}  // namespace korvo::debugger

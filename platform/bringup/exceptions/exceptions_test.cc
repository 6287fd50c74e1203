/*
 * Runs three wrapped failures, two platform errors and one standard exception, through the
 * conversion to a user-facing error.
 */
#include "platform/bringup/exceptions/exceptions.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvo::bringup::exceptions {
namespace {

TEST(BringupExceptionWithTracebackTest, UserExceptionNamesAndCausesTheFailure) {
  struct Case {
    std::exception_ptr failure;
    const char* text;
  };
  // The marker without text yields its bare type name, with no colon.
  const Case cases[] = {
      {std::make_exception_ptr(ValueError("bad level")), "ValueError: bad level"},
      {std::make_exception_ptr(TopologyTerminatedDueToSignal()), "TopologyTerminatedDueToSignal"},
      {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom"},
  };
  for (const auto& c : cases) {
    const BringupError user = BringupExceptionWithTraceback(c.failure).get_user_exception();
    EXPECT_EQ(std::string(user.what()), c.text);
    EXPECT_EQ(user.type_name(), "BringupError");
    // Pointer equality: the cause must be the same exception object, not an equal copy.
    EXPECT_EQ(user.cause(), c.failure);
  }
}

}  // namespace
}  // namespace korvo::bringup::exceptions

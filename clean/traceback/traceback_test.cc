/*
 * Checks the frame filter against a real two-step failure, a KeyError thrown while a ValueError is
 * being handled. The unfiltered result is compared with the platform's own formatter, and the
 * filtered ones with the parts of the report that must survive.
 */
#include "clean/traceback/traceback.h"

#include <gtest/gtest.h>

#include <numeric>

namespace korvo::clean::traceback {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// Not inlined, so that each raising function keeps a stack frame of its own for the report.
[[gnu::noinline]] void inner_raise() { throw ValueError("inner"); }
[[gnu::noinline]] void outer_raise() {
  try {
    inner_raise();
  } catch (const ValueError&) {
    // Thrown inside the handler, which makes the ValueError the context of this KeyError.
    throw KeyError("outer");
  }
}

std::exception_ptr chained() {
  try {
    outer_raise();
  } catch (...) {
    return std::current_exception();
  }
  // Not reached, as outer_raise always throws; it gives the function a return on this path too.
  return nullptr;
}

TEST(TracebackFilterTest, PredicateFiltersOnlyTheOwnFrames) {
  const auto e = chained();
  const auto all = format_exception(e);
  EXPECT_EQ(joined(all), korvo::format_exception(e));
  for (const auto& piece : all) {
    ASSERT_FALSE(piece.empty());
    EXPECT_EQ(piece.back(), '\n') << piece;
  }
  EXPECT_EQ(format_exception(e, {.skip_pred = [](const FrameEntry&) { return true; }}), all);

  // Rejects all frames, yet the report must still open with the earlier exception and its full
  // stack; only the KeyError part shrinks to its heading and message.
  const std::string none =
      joined(format_exception(e, {.skip_pred = [](const FrameEntry&) { return false; }}));
  // The earlier exception keeps its frames; the later one's part has none.
  const std::string earlier = joined(TracebackException(e).context->format());
  EXPECT_EQ(none.rfind(earlier, 0), 0u) << none;
  EXPECT_TRUE(none.ends_with("Traceback (most recent call last):\nKeyError: outer\n")) << none;

  // Without chaining the report starts at the KeyError's own heading, and the ValueError is gone
  // entirely.
  const auto own = format_exception(e, {.chain = false});
  EXPECT_EQ(own.front(), "Traceback (most recent call last):\n");
  EXPECT_EQ(joined(own).find("ValueError"), std::string::npos);
}

TEST(TracebackFilterTest, LimitComesFirstAndPredicateErrorsPropagate) {
  const auto e = chained();
  int calls = 0;
  format_exception(e, {.limit = 2, .skip_pred = [&calls](const FrameEntry&) {
                         ++calls;
                         return true;
                       }});
  // With a limit of 2 the predicate may see two frames at most. The check below keeps this from
  // passing merely because the predicate was never called.
  EXPECT_LE(calls, 2);
  EXPECT_GT(calls, 0);
  EXPECT_THROW(format_exception(e, {.skip_pred = [](const FrameEntry&) -> bool {
                                  throw TypeError("not callable");
                                }}),
               TypeError);
}

// No exception reports as the platform's formatter does, with or without
// a predicate or chaining.
TEST(TracebackFilterTest, NullExceptionGivesTheNoneReport) {
  const std::vector<std::string> none{"NoneType: None\n"};
  EXPECT_EQ(joined(none), korvo::format_exception(nullptr));
  EXPECT_EQ(format_exception(nullptr), none);
  EXPECT_EQ(format_exception(nullptr, {.chain = false}), none);
  int calls = 0;
  EXPECT_EQ(format_exception(nullptr, {.limit = 1,
                                       .skip_pred =
                                           [&calls](const FrameEntry&) {
                                             ++calls;
                                             return false;
                                           }}),
            none);
  // Without an exception there are no frames to judge, so a predicate that rejects everything
  // cannot remove the single line.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace korvo::clean::traceback

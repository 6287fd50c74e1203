// Exception reports with a frame filter: the standard report of an exception,
// leaving out the frames a caller's predicate rejects, for code that shows
// failures to users without the framework's own frames.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace korvo::clean::traceback {

struct FormatOptions {
  // Frames taken into the report (the oldest first); none: all.
  std::optional<std::size_t> limit;
  // Whether the exceptions it was caused by, or raised while handling, are
  // rendered first.
  bool chain = true;
  // Keeps a frame of the exception's own report when it returns true; the
  // chained reports keep all their frames. Empty: no filtering.
  std::function<bool(const FrameEntry&)> skip_pred;
};

// The pieces of the report of `value`, in order, each ending with a line
// break; joined they give the report's text (format_exception(value) when
// nothing is filtered). The predicate's error leaves here.
std::vector<std::string> format_exception(std::exception_ptr value,
                                          const FormatOptions& options = {});

}  // namespace korvo::clean::traceback

/*
 * Builds the whole report first and then drops the rejected frames from the outermost exception's
 * stack, so the limit counts frames before the filter sees them.
 */
#include "clean/traceback/traceback.h"

namespace korvo::clean::traceback {

std::vector<std::string> format_exception(std::exception_ptr value, const FormatOptions& options) {
  TracebackException report(value, options.limit);
  if (options.skip_pred) {
    std::vector<FrameEntry> kept;
    for (const auto& entry : report.stack)
      if (options.skip_pred(entry)) kept.push_back(entry);
    report.stack = std::move(kept);
  }
  return report.format(options.chain);
}

}  // namespace korvo::clean::traceback

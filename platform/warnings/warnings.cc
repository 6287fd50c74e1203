/*
 * Shows each warning by the first route that applies: an installed handler, then the log, then
 * standard error.
 */
#include "platform/warnings/warnings.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/log/log.h"

namespace korvo::warnings {
namespace {

std::atomic<bool> g_to_log{false};

// Allocated once and never freed, so a warning issued while static objects are destroyed still
// finds a live handler.
Handler& handler() {
  static Handler* h = new Handler;
  return *h;
}

}  // namespace

void warn(const std::string& text, const std::string& category) {
  if (const Handler& h = handler()) {
    h(text, category);
    return;
  }
  const std::string line = category + ": " + text;
  if (g_to_log.load()) {
    log::get_logger("korvo.warnings").warning(line);
    return;
  }
  const std::string out = line + "\n";
  // One write, so that a warning never interleaves with another process's line.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

void route_to_logging(bool on) { g_to_log.store(on); }

// Hands back the replaced handler, so a test can reinstall it when done.
Handler set_handler(Handler h) { return std::exchange(handler(), std::move(h)); }

}  // namespace korvo::warnings

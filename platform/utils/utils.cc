/*
 * Turns option texts into typed values, gives the time from a replaceable clock, and gathers facts
 * about the running process. The clock is the one piece of shared mutable state, and clock_mutex
 * guards it. get_runtime_env builds on the other lookups, which fall back to another source or an
 * empty text when the system gives no answer.
 */
#include "platform/utils/utils.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/utils/literal.h"

#ifndef KORVO_VERSION
#error "KORVO_VERSION must be defined by the build"
#endif

namespace korvo::utils::utils {

namespace {

// Blank texts are refused here, which is why smart_convert raises for "" and "   ".
bool bare_text(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n\f") == std::string_view::npos) return false;
  return text.find_first_of("()[]{}'\",") == std::string_view::npos;
}

std::mutex clock_mutex;
Clock test_clock;

}  // namespace

Value smart_convert(std::string_view text) {
  // Literals come first, so "1" becomes an integer. A ValueError from read_literal passes through:
  // 9223372036854775808 must not turn into text.
  if (auto v = literal::read_literal(text)) return std::move(*v);
  // A plain word stands for itself; anything else is a malformed literal.
  if (bare_text(text)) return Value(text);
  throw ValueError("malformed node or string: " + quote_str(text));
}

std::chrono::system_clock::time_point get_time() {
  Clock clock;
  {
    std::lock_guard<std::mutex> lock(clock_mutex);
    // The clock is copied under the lock and called after it, so a clock function may itself call
    // get_time or set_clock without deadlock.
    clock = test_clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

void set_clock(Clock clock) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  test_clock = std::move(clock);
}

const std::string& version() {
  static const std::string v = KORVO_VERSION;
  return v;
}

std::string installation_prefix() {
  if (const char* p = std::getenv("KORVO_PREFIX"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  // For /opt/env/bin/tool this is /opt/env/bin, and the prefix becomes /opt/env.
  std::filesystem::path dir = exe.parent_path();
  if (dir.filename() == "bin") return dir.parent_path().string();
  return dir.string();
}

std::string login_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing user gives 0 with a null result, so both are tested. The name points into buf and is
  // copied on return.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  if (const char* u = std::getenv("USER"); u != nullptr) return u;
  return {};
}

RuntimeEnv get_runtime_env() {
  RuntimeEnv env;
  char host[HOST_NAME_MAX + 1] = {};
  // Leaving out the last byte keeps a terminating zero even when the name is cut.
  if (gethostname(host, sizeof host - 1) == 0) env.host.name = host;
  env.user = login_name();
  env.prefix = installation_prefix();
  std::error_code ec;
  env.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  env.pid = static_cast<long>(getpid());
  utsname u{};
  if (uname(&u) == 0) env.platform = std::string(u.sysname) + " " + u.release + " " + u.machine;
  env.version = version();
  return env;
}

}  // namespace korvo::utils::utils

// Small run-time services: typed values from option texts, the clock, and a
// description of the process's environment.
// Stand-in for the host framework's run-time utilities.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace korvo::utils::utils {

// The typed value of a literal written in the dynamic language's literal
// syntax: integers (1, -3, 0x1f, 1_000), floats (1.5, 1e-3), 'quoted' and
// "quoted" texts (escapes as in that language; b'' gives bytes), True, False,
// None, and lists, tuples, dicts and sets of these. Nothing is ever evaluated.
// A text holding none of the characters ( ) [ ] { } ' " and , that is not a
// literal is taken as that text unchanged ("value", "/path/to/image.bin");
// anything else raises ValueError("malformed node or string: <text>"), for
// example "__import__('os')", an empty text, or an unterminated list.
Value smart_convert(std::string_view text);

using Clock = std::function<std::chrono::system_clock::time_point()>;
// The current time, from the system clock unless a test set another one.
std::chrono::system_clock::time_point get_time();
// Tests: an empty function restores the system clock.
void set_clock(Clock clock);

// The version of this build ("0.1.0").
const std::string& version();

// What a run records about the process it runs in.
struct RuntimeEnv {
  struct Host {
    std::string name;  // the machine's host name
  } host;
  std::string user;        // login name of the real user
  std::string prefix;      // installation prefix
  std::string executable;  // path of the running program
  long pid = 0;
  std::string platform;  // "Linux 6.1.0-18-amd64 x86_64"
  std::string version;   // version()
};

// The installation prefix: the environment variable KORVO_PREFIX when set and
// not empty, else the directory above the running program's "bin" directory
// (the program's own directory when it does not sit in one named "bin").
std::string installation_prefix();
// The login name of the process's real user (password database first, then
// the variable USER); "" when neither knows it.
std::string login_name();
RuntimeEnv get_runtime_env();

}  // namespace korvo::utils::utils

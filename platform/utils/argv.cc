#include "platform/utils/argv.h"

#include <errno.h>

#include <fstream>
#include <string_view>

namespace korvo::utils::argv {

std::vector<std::string>& sys_argv() {
  static std::vector<std::string> args = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
    return out;
  }();
  return args;
}

std::string program_name() {
  const auto& args = sys_argv();
  std::string_view path = args.empty() ? std::string_view(program_invocation_name) : args[0];
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace korvo::utils::argv

/*
 * Hands out the process's one worker registry and chooses the help text of hidden options.
 */
#include "platform/clean/utils/bringup.h"

#include "platform/argparse/argparse.h"
#include "platform/utils/argv.h"

namespace korvo::clean::utils {

BringupGlobals& bringup_globals() {
  static BringupGlobals* globals = new BringupGlobals;
  return *globals;
}

std::string help_suppress_purgo(const std::string& help) {
  const std::string name = korvo::utils::argv::program_name();
  // The match is exact, so `Purgo` gets `help`.
  if (name == "purgo" || name == "korvo") return argparse::SUPPRESS;
  return help;
}

}  // namespace korvo::clean::utils

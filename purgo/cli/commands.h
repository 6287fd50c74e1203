// The host command line's `clean` subcommand: the tool's options in their
// two-dash form, handed to the tool's entry.
#pragma once

#include <string>
#include <vector>

#include "platform/cli/base.h"

namespace korvo::purgo::cli::commands {

// Runs purgo.
class RunPurgo : public korvo::cli::base::Command {
 public:
  static const korvo::cli::base::CommandInfo INFO;

  // Fills the parser with the tool's options. A command line with nothing after
  // the subcommand prints the parser's help and throws SystemExit(1).
  explicit RunPurgo(std::string prog = "korvo clean");

  // Puts back the argument vector seen at construction and runs the tool with
  // this subcommand's parser; returns the tool's exit code.
  int run() override;

  // The process's argument vector as it stood at construction.
  std::vector<std::string> original_sys_argv;
};

}  // namespace korvo::purgo::cli::commands

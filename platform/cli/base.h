// The host command line's subcommand base: a subcommand names itself, gets an
// option parser of its own and runs with the process's arguments.
// Stand-in for the host framework's command-line subcommands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/argparse/argparse.h"

namespace korvo::cli::base {

// What the command line shows of a subcommand.
struct CommandInfo {
  std::string name;         // the word that selects it ("clean")
  std::string help;         // its line in the list of subcommands
  std::string usage;        // "{prog}" stands for the subcommand's program name
  std::string description;  // shown at the top of its help
};

class Command {
 public:
  // `prog` is how the subcommand is called ("korvo clean"). The parser has no
  // help option of its own: each subcommand decides how it shows its help.
  Command(CommandInfo info, std::string prog);
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Runs the subcommand; returns the process exit code.
  virtual int run() = 0;

  const CommandInfo info;
  std::shared_ptr<argparse::ArgvQuotingParser> parser;
};

}  // namespace korvo::cli::base

/*
 * Sets up the clean subcommand around the tool's own driver: construction fills the parser and
 * saves the argument vector, and run puts that vector back before handing over to the driver's
 * main.
 */
#include "purgo/cli/commands.h"

#include <cstdio>

#include "platform/errors/errors.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::cli::commands {

namespace driver = korvo::purgo::purgo_driver;

const korvo::cli::base::CommandInfo RunPurgo::INFO = {
    .name = "clean",
    .help = "runs the provided clean file",
    .usage = "{prog} [options]",
    .description = "Runs a clean using the provided arguments",
};

RunPurgo::RunPurgo(std::string prog) : Command(INFO, std::move(prog)) {
  driver::add_parser_arguments(*parser, /*commandline=*/true, /*legacy=*/false);
  // Two entries are the program and the subcommand, so no options were given.
  if (driver::sys_argv().size() == 2) {
    parser->print_help(stdout);
    throw SystemExit(1);
  }
  original_sys_argv = driver::sys_argv();
}

int RunPurgo::run() {
  driver::sys_argv() = original_sys_argv;
  return driver::main(parser);
}

}  // namespace korvo::purgo::cli::commands

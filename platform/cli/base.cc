/*
 * Constructs a subcommand's argument parser from its description, rewriting the usage placeholder
 * into argparse notation; an empty usage is passed as no usage at all.
 */
#include "platform/cli/base.h"

#include <utility>

namespace korvo::cli::base {

namespace {

std::string fill_prog(std::string text) {
  static constexpr std::string_view PLACEHOLDER = "{prog}";
  // The step of 8 is the length of "%(prog)s", so the search resumes just after the inserted text.
  for (auto pos = text.find(PLACEHOLDER); pos != std::string::npos;
       pos = text.find(PLACEHOLDER, pos + 8)) {
    text.replace(pos, PLACEHOLDER.size(), "%(prog)s");
  }
  return text;
}

}  // namespace

Command::Command(CommandInfo info_, std::string prog) : info(std::move(info_)) {
  parser = std::make_shared<argparse::ArgvQuotingParser>(argparse::ParserOptions{
      .prog = std::move(prog),
      .usage =
          info.usage.empty() ? std::nullopt : std::optional<std::string>(fill_prog(info.usage)),
      .description = info.description,
      .add_help = false});
}

Command::~Command() = default;

}  // namespace korvo::cli::base

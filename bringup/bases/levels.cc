// Log levels, consolidated help and the manager's hooks.
#include <map>

#include "bringup/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/raii/raii.h"

namespace korvo::bringup::bases {
namespace {

// Only A to Z are changed, so the result does not depend on the locale and bytes outside ASCII
// pass through as they are.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

// An explicit bringup_log_level outranks the clean configuration; when neither is truthy, the root
// logger's effective level is used.
void BringUpBase::_derive_and_set_log_level() {
  Value from_config;
  try {
    from_config = bringup_clean_config.at("log_level");
  } catch (const KeyError&) {
    logger().debug("Did not find bringup/log_level in clean configuration.");
  } catch (const TypeError&) {
    logger().debug("Did not find bringup/log_level in clean configuration.");
  }

  const std::map<std::string, int> levels{{"debug", log::DEBUG},
                                          {"info", log::INFO},
                                          {"warning", log::WARNING},
                                          {"error", log::ERROR},
                                          {"critical", log::CRITICAL}};
  const auto pick = [&](const std::string& name) {
    auto it = levels.find(lower(name));
    // An unknown name such as "verbose" raises nothing and falls back to the root logger's
    // effective level.
    return it == levels.end() ? log::root().effective_level() : it->second;
  };
  int level;
  if (bringup_log_level.truthy()) {
    level = pick(bringup_log_level.str());
  } else if (from_config.truthy()) {
    // Lower-cased as it stands: a value that is no text has no lower case.
    if (!from_config.is_str())
      throw AttributeError("'" + from_config.type_name() + "' object has no attribute 'lower'");
    level = pick(from_config.as_str());
  } else {
    level = log::root().effective_level();
  }

  // korvo.async is kept quieter while debugging: DEBUG gives it INFO, and every other level, even
  // ERROR, gives it WARNING.
  log::get_logger("korvo.async").set_level(level == log::DEBUG ? log::INFO : log::WARNING);
  _set_log_level(level);
}

void BringUpWorkerBase::_set_log_level(int level) {
  logger().set_level(level);
  logger().debug("Set log level : {}", level);
  log::get_logger("korvo.purgo.bringup_signals").set_level(level);
  log::get_logger("korvo.purgo.utils").set_level(level);
}

void BringUpWorkerBase::update_help() {
  if (worker_flags) _update_help(*worker_flags);
}

void BringUpWorkerBase::_update_help(argparse::ArgvQuotingParser& parser) {
  if (named_parsers_ != nullptr) {
    // Collecting mode, switched on by unparsed_arguments(): the parser is only noted and its help
    // text stays as it was.
    named_parsers_->push_back(&parser);
    return;
  }
  argparse::consolidate_usage_help(parser, cli_usage_details, cli_help_details);
}

Value BringUpWorkerBase::unparsed_arguments(const Value& args) {
  std::vector<std::string> left;
  for (const Value& arg : args.as_list()) left.push_back(arg.str());
  std::vector<argparse::ArgvQuotingParser*> parsers;
  {
    named_parsers_ = &parsers;
    // Runs on a throw as well; otherwise named_parsers_ would keep pointing at a dead local vector
    // and the next _update_help() would push into it.
    const raii::ScopeExit done([this] { named_parsers_ = nullptr; });
    update_help();
  }
  // Each parser gets what the one before it left over, so an argument remains only if none of them
  // knows it.
  for (const argparse::ArgvQuotingParser* parser : parsers)
    left = parser->parse_known_args(left).remaining;
  Value out = Value::list();
  for (auto& arg : left) out.append(Value(std::move(arg)));
  return out;
}

void BringUpWorkerBase::authenticate(const Value&) {}

void BringUpWorkerBase::set_skip_teardown(const Value& skip) { skip_teardown = skip; }

void BringUpWorkerBase::set_interactive(const Value& value) {
  logger().debug("Setting interactive to {}.", value.str());
  interactive = value;
}

}  // namespace korvo::bringup::bases

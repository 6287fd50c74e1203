// Configuration overrides "path__to__some_key=value" on the clean configuration.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/secrets/secrets.h"
#include "platform/yaml/yaml.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

std::vector<std::string> split_keys(std::string_view path) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  for (std::size_t pos = path.find("__"); pos != std::string_view::npos;
       pos = path.find("__", start)) {
    keys.emplace_back(path.substr(start, pos - start));
    start = pos + 2;
  }
  keys.emplace_back(path.substr(start));
  return keys;
}

AttributeError no_mapping(const Value& v) {
  return AttributeError(fmt::format("'{}' object has no attribute 'setdefault'", v.type_name()));
}

// The value text as a literal when it is one, else the text itself
// ("a,b", "it's", "[/a.bin]"); nothing is ever evaluated.
Value override_value(std::string_view text) {
  try {
    return utils::utils::smart_convert(text);
  } catch (const ValueError&) {
    return Value(text);
  }
}

}  // namespace

void PurgoMain::perform_config_override(bool do_log) {
  if (config_override.is_none()) return;
  if (!config_override.is_list() && !config_override.is_tuple()) {
    throw TypeError(
        fmt::format("'{}' object is not a list of overrides", config_override.type_name()));
  }
  // A copy of the handles: an override never changes the list it is read from.
  const List overrides =
      config_override.is_list() ? config_override.as_list() : config_override.as_tuple();
  for (const Value& item : overrides) {
    if (!item.is_str()) {
      throw TypeError(fmt::format("a config override must be text, not '{}'", item.type_name()));
    }
    const std::string& text = item.as_str();
    try {
      auto eq = text.find('=');
      if (eq == std::string::npos) {
        throw ValueError("not enough values to unpack (expected 2, got 1)");
      }
      // Saved with the configuration, such text would make the run's saved
      // clean.yaml unreadable.
      if (!yaml::is_loadable_text(text)) {
        logger().error(
            "Invalid config override format: {} (not UTF-8 text that can be saved: it holds a "
            "surrogate, a code point above U+10FFFF or a byte of no character)",
            cut_text(Value(secrets::mask_setting(text)).repr()));
        continue;
      }
      const std::vector<std::string> keys = split_keys(std::string_view(text).substr(0, eq));
      // Nested as deep as its path is long, the configuration would cost
      // time and disk with the square of that depth when saved and logged.
      if (keys.size() > yaml::MAX_DEPTH) {
        logger().error(
            "Invalid config override format: {} (its key path nests {} levels, more "
            "than {})",
            cut_text(secrets::mask_setting(text)), keys.size(), yaml::MAX_DEPTH);
        continue;
      }
      Value current = cleaninfo;
      for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        if (!current.is_dict()) throw no_mapping(current);
        if (!current.contains(Value(keys[i]))) current.set(Value(keys[i]), Value::dict());
        current = current.at(Value(keys[i]));
      }
      if (!current.is_dict()) throw no_mapping(current);
      const Value last(keys.back());
      const Value old = current.get(last);
      current.set(last, override_value(std::string_view(text).substr(eq + 1)));
      if (do_log) {
        logger().info(
            "Config override applied: {}. Old value: {}", cut_text(secrets::mask_assignment(text)),
            cut_text(secrets::mask_value(std::string_view(text).substr(0, eq), old).str()));
      }
    } catch (const ValueError&) {
      logger().error("Invalid config override format: {}", cut_text(secrets::mask_setting(text)));
    }
  }
}

}  // namespace korvo::purgo::purgo_driver

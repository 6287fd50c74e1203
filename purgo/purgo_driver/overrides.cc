// Configuration overrides "path__to__some_key=value" on the clean configuration.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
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

// `where` is the key that holds `v` ("" for the configuration itself).
AttributeError no_mapping(const Value& v, const std::string& text, const std::string& where) {
  return AttributeError(fmt::format(
      "'{}' object has no attribute 'setdefault' (config override {}: {} is not a "
      "mapping)",
      v.type_name(), cut_text(secrets::mask_setting(text)),
      where.empty() ? std::string("the clean configuration") : cut_text(quote_str(where))));
}

// How many levels `v` adds to the configuration when saved (a scalar adds
// none, a list or mapping one more than its deepest part); nothing when it
// holds a kind the saved configuration cannot hold, which `kind` then names.
// A value read from a literal nests a bounded number of levels.
std::optional<std::size_t> saved_depth(const Value& v, std::string& kind) {
  if (v.is_scalar()) return 0;
  if (!v.is_plain_list() && !v.is_plain_dict()) {
    kind = v.type_name();
    return std::nullopt;
  }
  std::size_t deepest = 0;
  auto visit = [&](const Value& part) {
    const auto depth = saved_depth(part, kind);
    if (depth) deepest = std::max(deepest, *depth);
    return depth.has_value();
  };
  if (v.is_list()) {
    for (const Value& item : v.as_list())
      if (!visit(item)) return std::nullopt;
  } else {
    for (const auto& [key, value] : v.as_dict()) {
      // A key is written as a scalar: a container as key cannot be.
      if (!key.is_scalar()) {
        kind = key.type_name();
        return std::nullopt;
      }
      if (!visit(value)) return std::nullopt;
    }
  }
  return deepest + 1;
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
      auto refuse = [&text](const std::string& reason) {
        logger().error("Invalid config override format: {} ({})",
                       cut_text(secrets::mask_setting(text)), reason);
      };
      // An empty part comes of a doubled or stray separator, not of a key a
      // user means to set.
      if (std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.empty(); })) {
        refuse("its key path has an empty part");
        continue;
      }
      // Nested as deep as its path is long, the configuration would cost
      // time and disk with the square of that depth when saved and logged.
      if (keys.size() > yaml::MAX_DEPTH) {
        refuse(fmt::format("its key path nests {} levels, more than {}", keys.size(),
                           yaml::MAX_DEPTH));
        continue;
      }
      const Value value = override_value(std::string_view(text).substr(eq + 1));
      // The run saves the configuration and reads it back: what the value
      // brings in must be written by the dumper and nest no deeper than the
      // loader reads, counted with the mappings of its path.
      std::string kind;
      const auto depth = saved_depth(value, kind);
      if (!depth) {
        refuse(fmt::format(
            "its value holds a '{}' value, which the saved configuration cannot hold", kind));
        continue;
      }
      if (keys.size() + *depth > yaml::MAX_DEPTH) {
        refuse(fmt::format("its key path and value nest {} levels, more than {}",
                           keys.size() + *depth, yaml::MAX_DEPTH));
        continue;
      }
      Value current = cleaninfo;
      std::string holder;
      for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        if (!current.is_dict()) throw no_mapping(current, text, holder);
        if (!current.contains(Value(keys[i]))) current.set(Value(keys[i]), Value::dict());
        current = current.at(Value(keys[i]));
        holder = keys[i];
      }
      if (!current.is_dict()) throw no_mapping(current, text, holder);
      const Value last(keys.back());
      const Value old = current.get(last);
      current.set(last, value);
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

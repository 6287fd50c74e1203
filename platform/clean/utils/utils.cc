/*
 * Turns loosely typed clean options into checked structures, renames devices in cleaner
 * definitions and saves the configuration. Image options and JSON image sets both end in
 * add_image, so the path check and the grouping by kind and target sit in one place. A device text
 * that starts with a bracket is parsed and then treated as a list, and the groups of either form
 * pass check_unique last. Renaming uses one routine with a lookup from a testbed or from a
 * DeviceNameMap. Copies of a Value share their contents, so helpers that take `const Value&` still
 * change the caller's data.
 */
#include "platform/clean/utils/utils.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/yaml/yaml.h"

namespace korvo::clean::utils {

namespace {

log::Logger& logger() { return log::get_logger("korvo.clean.utils"); }

bool is_image_kind(const std::string& kind) {
  for (const char* k : IMAGE_KINDS)
    if (kind == k) return true;
  return false;
}

// `given` is the option value the image comes from, named in the error.
void add_image(const Value& sets, const std::string& kind, const std::string& target,
               const std::string& image, const std::string& given) {
  // The images are saved with the run's clean configuration, which must load
  // again.
  if (!yaml::is_loadable_text(image))
    throw ValueError(given + ": the image path is not UTF-8 text that can be saved");
  // Each level is created only when absent, so a repeated target adds to its list: r1:/a.bin
  // followed by r1:/b.bin gives r1 both images in that order. An image given twice is kept twice.
  Value& by_target = sets.as_dict().setdefault(kind, Value::dict());
  Value& images = by_target.as_dict().setdefault(target, Value::list());
  images.append(image);
}

// One image option: a list per occurrence of "target<sep>image" texts.
void add_option_images(const Value& sets, const std::string& kind, const std::string& option,
                       const Value& occurrences, const std::string& separator) {
  if (occurrences.is_none()) return;
  if (!occurrences.is_list())
    throw ValueError(option + " must be a list of values, not " + occurrences.type_name());
  for (const Value& occurrence : occurrences.as_list()) {
    // An option given once may arrive as a flat list of its values.
    List values = occurrence.is_list() ? occurrence.as_list() : List{occurrence};
    for (const Value& v : values) {
      if (!v.is_str()) throw ValueError(option + " values must be texts, not " + v.repr());
      const std::string& text = v.as_str();
      std::size_t cut = text.find(separator);
      if (cut == std::string::npos)
        throw ValueError("invalid " + option + " value " + quote_str(text) + ": expected " + kind +
                         separator + "/path/to/image");
      std::string target = text.substr(0, cut);
      // Steps over the whole separator, which may be longer than one character: with "=>" the text
      // r1=>/a gives /a.
      std::string image = text.substr(cut + separator.size());
      // A text that is only the separator leaves both parts empty; the message then names the
      // target's kind.
      if (target.empty() || image.empty())
        throw ValueError("invalid " + option + " value " + quote_str(text) + ": empty " +
                         (target.empty() ? kind : std::string("image")));
      add_image(sets, kind, target, image,
                "invalid " + option + " value " + cut_text(quote_str(text)));
    }
  }
}

// Numbers, nulls and nested arrays are refused, not converted, so 1 in ["/a", 1] is an error and
// never an image called "1".
Value from_json(const nlohmann::json& j) {
  if (j.is_string()) return Value(j.get<std::string>());
  throw ValueError("image paths must be texts, not " + j.dump());
}

// Adds to the same `sets` the plain options have filled. Checking and adding go hand in hand, so
// an error can leave `sets` partly filled; get_image_sets lets the exception through and the
// partial result is dropped.
void add_json_images(const Value& sets, const Value& occurrences) {
  if (occurrences.is_none()) return;
  if (!occurrences.is_list())
    throw ValueError("image_set must be a list of values, not " + occurrences.type_name());
  for (const Value& occurrence : occurrences.as_list()) {
    List values = occurrence.is_list() ? occurrence.as_list() : List{occurrence};
    for (const Value& v : values) {
      if (!v.is_str()) throw ValueError("image_set values must be JSON texts, not " + v.repr());
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(v.as_str());
      } catch (const nlohmann::json::exception& e) {
        // Rethrown as ValueError, so that callers meet one type for bad option values, whether the
        // JSON or its shape is wrong.
        throw ValueError("image_set value is not valid JSON: " + std::string(e.what()));
      }
      if (!doc.is_object())
        throw ValueError("image_set value must be a JSON object of image kinds: " + v.as_str());
      // nlohmann::json keeps object keys sorted, so the kinds and targets of one value are added
      // in key order, not as written. The images inside an array keep their order.
      for (const auto& [kind, targets] : doc.items()) {
        if (!is_image_kind(kind))
          throw ValueError("unknown image kind '" + kind +
                           "' in image_set; expected one of os, platform, model, group, device");
        if (!targets.is_object())
          throw ValueError("image_set kind '" + kind + "' must map targets to images");
        for (const auto& [target, images] : targets.items()) {
          if (target.empty()) throw ValueError("image_set kind '" + kind + "' has an empty target");
          // An empty array runs no round of the loop, so its target, and a kind with nothing else
          // in it, does not appear in the result.
          if (images.is_array()) {
            for (const auto& image : images)
              add_image(sets, kind, target, from_json(image).as_str(), "invalid image_set value");
          } else {
            add_image(sets, kind, target, from_json(images).as_str(), "invalid image_set value");
          }
        }
      }
    }
  }
}

// --- device groups ---

[[noreturn]] void bad_devices(const std::string& why) {
  throw ValueError("invalid clean device list: " + why);
}

std::string checked_name(const Value& v) {
  const std::optional<std::string> name = topology::device_name_text(v);
  // bad_devices does not return, so `*name` below is reached only when there is a name.
  if (!name)
    bad_devices("device names must be texts, not " + v.repr() + "; " +
                topology::QUOTE_DEVICE_NAME_HINT);
  // An empty text has no other character either, so "" and "  " both end here. A name that passes
  // is returned as it stands, without trimming.
  if (name->find_first_not_of(" \t") == std::string::npos) bad_devices("empty device name");
  return *name;
}

Value groups_from_list(const Value& list) {
  const List& items = list.as_list();
  bool nested = false;
  // The whole list is looked at first, because one nested element changes what the lone names
  // mean: [a, b] is one group of two, but [a, b, [c]] is three groups of one.
  for (const Value& item : items) nested = nested || item.is_list() || item.is_tuple();
  Value groups = Value::list();
  // An empty list means no groups, not one group without members; an empty inner list is refused
  // further down.
  if (items.empty()) return groups;
  if (!nested) {
    Value group = Value::list();
    for (const Value& item : items) group.append(checked_name(item));
    groups.append(group);
    return groups;
  }
  for (const Value& item : items) {
    Value group = Value::list();
    if (item.is_list() || item.is_tuple()) {
      const List& members = item.is_list() ? item.as_list() : item.as_tuple();
      if (members.empty()) bad_devices("empty group in " + list.repr());
      for (const Value& m : members) {
        // Tested ahead of checked_name so that the error speaks of nested groups and not of a bad
        // device name.
        if (m.is_list() || m.is_tuple()) bad_devices("groups cannot hold groups: " + list.repr());
        group.append(checked_name(m));
      }
    } else {
      group.append(checked_name(item));
    }
    groups.append(group);
  }
  return groups;
}

Value groups_from_text(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  // A blank text is refused, whereas "[]" is accepted as a list that is plainly empty.
  if (first == std::string::npos) bad_devices("no device named");
  if (text[first] == '[') {
    Value parsed;
    try {
      // The text comes from no file, so the filename is a label for parse errors. Valid input
      // nests two lists at most, well within max_depth.
      yaml::LoadOptions options;
      options.filename = "<clean devices>";
      options.max_depth = 16;
      parsed = yaml::load(text, options);
    } catch (const yaml::YAMLError& e) {
      bad_devices(quote_str(text) + " does not read as a list: " + e.message());
    }
    // An opening bracket does not make the whole text a list: `[a]: b` is a mapping in YAML.
    if (!parsed.is_list()) bad_devices(quote_str(text) + " does not read as a list");
    return groups_from_list(parsed);
  }
  Value group = Value::list();
  std::size_t pos = first;
  // Each round cuts one name and moves pos to the start of the next. For "  r1\t r2 " pos starts
  // at 2, the first name ends at 4, pos moves to 6, the second ends at 8, and the trailing blank
  // ends the loop.
  while (pos < text.size()) {
    std::size_t end = text.find_first_of(" \t\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(pos, end - pos);
    // Such a name is a list or mapping written wrongly, not a device.
    if (name.find_first_of("[]{},'\"") != std::string::npos)
      bad_devices(quote_str(text) + " is neither a list nor device names separated by blanks");
    group.append(name);
    pos = text.find_first_not_of(" \t\r\n", end);
    if (pos == std::string::npos) break;
  }
  return Value::list({group});
}

// Compares across groups as well as within them, so [[r1, r2], r1] is refused. Each member must
// already be a text, which both group builders ensure.
void check_unique(const Value& groups) {
  std::vector<std::string> seen;
  for (const Value& group : groups.as_list())
    for (const Value& name : group.as_list()) {
      for (const std::string& s : seen)
        if (s == name.as_str()) bad_devices("device '" + s + "' is listed more than once");
      seen.push_back(name.as_str());
    }
}

// --- renaming ---

template <class Rename>
void rename_devices(const Value& cleandef, const Rename& actual_name) {
  if (!cleandef.is_dict()) return;
  Value devices = cleandef.get("devices");
  if (!devices.is_list()) return;
  // The reference makes the assignment land in the caller's list. Each entry is looked up once by
  // its old name, so with R1 -> R3 and R2 -> R1 the list [R1, R2] becomes [R3, R1]. A second run
  // with the same map would rename that new R1 again, so a definition should go through once.
  for (Value& name : devices.as_list()) {
    if (!name.is_str()) continue;
    if (auto actual = actual_name(name.as_str())) name = Value(*actual);
  }
}

}  // namespace

Value get_image_sets(const Value& local_cliargs) {
  if (!local_cliargs.is_dict())
    throw TypeError("image options must come as a mapping, not " + local_cliargs.type_name());
  Value sep = local_cliargs.get("clean_separator");
  std::string separator = sep.is_none() ? ":" : sep.str();
  // An empty separator would be found at position 0 of every text and make every target look
  // empty. It is refused even when no image option is given.
  if (separator.empty()) throw ValueError("clean_separator must not be empty");

  Value sets = Value::dict();
  struct Option {
    const char* dest;
    const char* kind;
  };
  // The order of the rows is the order of the images: a deprecated option stands before its
  // current form, so for one target its images come first.
  const Option options[] = {
      {"os_image_deprecated", "os"},  {"os_image", "os"},
      {"platform_image", "platform"}, {"model_image", "model"},
      {"group_image", "group"},       {"device_image_deprecated", "device"},
      {"device_image", "device"},
  };
  for (const auto& o : options)
    add_option_images(sets, o.kind, o.dest, local_cliargs.get(o.dest), separator);
  // Must follow the loop above, so that JSON images come after those of the plain options.
  add_json_images(sets, local_cliargs.get("image_set"));
  return sets;
}

Value validate_clean_devices(const Value& devices) {
  if (devices.is_none()) return Value();
  Value groups;
  if (devices.is_str()) {
    groups = groups_from_text(devices.as_str());
  } else if (devices.is_list() || devices.is_tuple()) {
    // groups_from_list reads its argument with as_list, so a tuple is turned into a list first.
    groups = groups_from_list(devices.is_list() ? devices : Value::list(devices.as_tuple()));
  } else {
    bad_devices("expected a list of device names or a text, not " + devices.type_name());
  }
  // Runs on the finished groups, where names are texts, so [101, '101'] counts as one device
  // listed twice.
  check_unique(groups);
  return groups;
}

void update_cleandefs_with_actual_device_names(const topology::Testbed& testbed,
                                               const std::vector<Value>& cleandefs) {
  auto actual = [&testbed](const std::string& name) -> std::optional<std::string> {
    auto device = testbed.find(name);
    // An unknown name and one that is already the device's own both give no result, which makes
    // rename_devices leave the entry untouched.
    if (!device || device->name() == name) return std::nullopt;
    logger().debug("Cleaner device '{}' is testbed device '{}'", name, device->name());
    return device->name();
  };
  for (const Value& def : cleandefs) rename_devices(def, actual);
}

DeviceNameMap::DeviceNameMap(const Value& dev_name_xref) {
  if (!dev_name_xref.truthy()) return;
  if (!dev_name_xref.is_dict())
    throw TypeError("the device cross reference must be a mapping, not " +
                    dev_name_xref.type_name());
  // Set before the entries are looked at: a mapping whose entries are all skipped below still
  // counts as a bring-up, with both maps empty.
  renames_ = true;
  for (const auto& [actual_name, logical_name] : dev_name_xref.as_dict()) {
    if (!actual_name.is_str() || !logical_name.is_str()) continue;
    // emplace keeps an existing entry and reports whether the logical name was new. The reverse
    // entry is added only then, which keeps the maps exact inverses: {a1: L1, a3: L1} gives L1 ->
    // a1 and a1 -> L1, and nothing for a3.
    if (to_actual_.emplace(logical_name.as_str(), actual_name.as_str()).second)
      to_logical_.emplace(actual_name.as_str(), logical_name.as_str());
  }
}

namespace {
std::optional<std::string> find_name(const std::unordered_map<std::string, std::string>& names,
                                     const std::string& name) {
  const auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<std::string> DeviceNameMap::to_actual(const std::string& logical) const {
  return find_name(to_actual_, logical);
}

std::optional<std::string> DeviceNameMap::to_logical(const std::string& actual) const {
  return find_name(to_logical_, actual);
}

void update_cleandefs_with_actual_device_names(const DeviceNameMap& names, const Value& cleandefs) {
  auto actual = [&names](const std::string& name) { return names.to_actual(name); };
  if (cleandefs.is_list()) {
    for (const Value& def : cleandefs.as_list()) rename_devices(def, actual);
  } else {
    rename_devices(cleandefs, actual);
  }
}

std::optional<std::string> save_clean_config_to_file(
    const Value& config, const std::optional<std::string>& runinfo_dir) {
  if (!runinfo_dir || runinfo_dir->empty()) return std::nullopt;
  // Built in full first: a value the dump cannot write leaves no file behind.
  const std::string text = yaml::dump(config);
  const std::string path = (std::filesystem::path(*runinfo_dir) / CLEAN_CONFIG_FILE_NAME).string();
  // It holds the devices' credentials: the owner's alone.
  fileio::write_file(path, text, fileio::PRIVATE_FILE);
  logger().debug("Saved the clean configuration to {}", path);
  return path;
}

}  // namespace korvo::clean::utils

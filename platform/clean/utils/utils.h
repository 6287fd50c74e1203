// Helpers of the clean tools: image sets from the image options, device
// groups from the device list, cleaner definitions renamed to actual device
// names, and the saved clean configuration.
// Stand-in for the host framework's clean utilities.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/topology/topology.h"
#include "platform/value/value.h"

namespace korvo::clean::utils {

// Image kinds, from the least to the most specific; a more specific kind's
// images win when several name the same device (see the clean loader).
inline constexpr const char* IMAGE_KINDS[] = {"os", "platform", "model", "group", "device"};

// The image sets of the parsed options, a mapping kind -> {target: [images]}
// holding only the kinds given (an empty mapping when no image option is set).
// Read from `local_cliargs` (absent or none entries are skipped):
//   device_image, device_image_deprecated  -> "device"
//   os_image, os_image_deprecated          -> "os"
//   group_image, platform_image, model_image -> "group", "platform", "model"
//     each a list per occurrence of texts "target<sep>image", cut at the first
//     separator `clean_separator` (default ":"); images of one target are
//     kept in command-line order.
//   image_set: a list per occurrence of JSON texts, each an object of the same
//     shape as the result ({"device": {"r1": ["/a.bin"]}}; one image may be a
//     text instead of a list); merged in order after the options above.
// ValueError for a value without the separator, an empty target or image, an
// empty separator, malformed JSON, an unknown kind or a wrongly shaped value.
Value get_image_sets(const Value& local_cliargs);

// The device groups to clean one after the other, each a list of device names.
//   none -> none.
//   a list: without nested lists it is one group ([r1, r2] -> [[r1, r2]]); with
//     them every element is a group, a lone name a group of its own
//     ([[r1, r2], r3] -> [[r1, r2], [r3]]). An empty list gives no group ([]).
//   a text: "[...]" is read as a YAML flow list (never evaluated) and treated
//     as the list above; any other text is names separated by blanks (none
//     holding brackets, braces, commas or quotes), one group ("r1 r2" -> [[r1, r2]]).
// ValueError for an empty or blank text, a text that does not read as a list,
// names that are not non-empty texts, an empty group, nesting deeper than
// groups, and a device listed twice.
Value validate_clean_devices(const Value& devices);

// Each cleaner definition's "devices" list is rewritten in place: a name that
// is not a testbed device's name but is the alias (logical name) of one
// becomes that device's name. Other names stay. Definitions that are not
// mappings, or have no "devices" list, are left alone.
void update_cleandefs_with_actual_device_names(const topology::Testbed& testbed,
                                               const std::vector<Value>& cleandefs);
// The device names of a bring-up, both ways, built once from the
// orchestrator's cross reference (actual name -> logical name) and handed to
// everything that reads the clean files against the launched devices. Only
// entries of two texts count. When two actual devices map to one logical
// name, the first in the cross reference's order is the device launched for
// it; the other keeps only its own name.
class DeviceNameMap {
 public:
  // No bring-up: nothing is renamed.
  DeviceNameMap() = default;
  // TypeError when `dev_name_xref` has entries but is not a mapping.
  explicit DeviceNameMap(const Value& dev_name_xref);

  // Whether the clean files name logical devices: the cross reference had
  // entries (of any kind).
  bool renames() const { return renames_; }
  // The device launched for the logical name, if any.
  std::optional<std::string> to_actual(const std::string& logical) const;
  // The logical name the launched device `actual` was launched for, if any.
  std::optional<std::string> to_logical(const std::string& actual) const;

 private:
  bool renames_ = false;
  std::unordered_map<std::string, std::string> to_actual_;
  std::unordered_map<std::string, std::string> to_logical_;
};

// The same after a bring-up: each logical name becomes the device launched for
// it; `cleandefs` is one definition or a list of them.
void update_cleandefs_with_actual_device_names(const DeviceNameMap& names, const Value& cleandefs);

inline constexpr const char* CLEAN_CONFIG_FILE_NAME = "clean.yaml";

// Writes `config` as YAML (insertion order) to CLEAN_CONFIG_FILE_NAME in
// `runinfo_dir`, replacing the file as a whole (never half written), and
// returns its path. Without a directory (none or "") nothing is written.
// Secret-named values are kept: the file is machine data.
std::optional<std::string> save_clean_config_to_file(const Value& config,
                                                     const std::optional<std::string>& runinfo_dir);

}  // namespace korvo::clean::utils

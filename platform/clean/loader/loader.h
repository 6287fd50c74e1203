// The clean file loader: clean YAML files (or one mapping) into the checked
// clean configuration, with the image options applied.
// Stand-in for the host framework's clean file loader.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/topology/topology.h"
#include "platform/value/value.h"

namespace korvo::clean::loader {

// The top-level sections a clean configuration may hold.
inline constexpr const char* CLEAN_SECTIONS[] = {"cleaners", "devices", "bringup", "clean_devices"};

// The loaded clean configuration is a mapping:
//   cleaners:      {name: {class: "dotted.Name", devices: [names], ...settings}}
//   devices:       {name: {...clean settings of the device, images: [...]}}
//   bringup:       optional, passed through unchanged
//   clean_devices: optional, passed through unchanged
// "cleaners" and "devices" are always present (empty mappings at least).
// One clean file as its caller read it: its path (named in errors) and text.
struct CleanText {
  std::string path;
  std::string text;
};

class PurgoFileLoader {
 public:
  // The testbed tells which devices the image options' os, platform, model and
  // group kinds select, and which names are aliases of one device.
  explicit PurgoFileLoader(std::shared_ptr<topology::Testbed> testbed = nullptr);

  // Files are merged in order (nested update, the later file wins). A file
  // means what its written-out form means: a mapping or list it shares
  // through an anchor is each sharer's own copy. Raises
  // FileNotFoundError / OSError for a file that cannot be read, yaml::YAMLError
  // (file, line, column) for one that does not parse, and ValueError naming
  // the file for a document that is not a mapping or holds a section not in
  // CLEAN_SECTIONS, and naming the cleaner or device for a malformed entry.
  // Clean files of which none has a "cleaners" section (all of them empty,
  // say), or whose "devices" section names a device no cleaner lists (the
  // testbed tells aliases apart), raise ValueError naming the files.
  Value load(const std::vector<std::string>& clean_files = {}, const Value& image_sets = {}) const;
  // As load(clean_files), from files the caller read (once: a pipe cannot be
  // read again).
  Value load_texts(const std::vector<CleanText>& clean_files, const Value& image_sets = {}) const;
  // One configuration mapping (none counts as empty); loaded from a deep copy
  // that shares nothing, the caller's mapping is left as it is. TypeError for
  // any other kind.
  // (A template only so that a braced list of paths, load({path}), always
  // means the files.)
  template <class V>
  requires std::same_as<std::remove_cvref_t<V>, Value> Value load(V&& config,
                                                                  const Value& image_sets = {})
  const { return load_mapping(config, image_sets); }

  const std::shared_ptr<topology::Testbed>& testbed() const { return testbed_; }

 private:
  Value load_mapping(const Value& config, const Value& image_sets) const;
  Value finish(Value config, const Value& image_sets) const;

  std::shared_ptr<topology::Testbed> testbed_;
};

// Applies image sets (the shape get_image_sets gives) to a checked clean
// configuration: each selected device's "images" is replaced by the option's
// images, kinds applied from the least to the most specific. A device is one
// of the configuration's "devices" entries or a device a cleaner lists (which
// gets an entry). "os", "platform" and "model" compare with the device's
// testbed entry (else its clean settings); "group" looks in the "groups" lists
// of both. ValueError when a "device" target is no such device.
void apply_image_sets(const Value& config, const Value& image_sets,
                      const topology::Testbed* testbed);

}  // namespace korvo::clean::loader

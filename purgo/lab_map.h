// Clean-generated testbed configuration: the fragments that device cleans
// produce while they run (they cannot change the parent's active testbed from
// a forked worker), their collection with provenance, their merge onto the
// active testbed configuration, and the two testbed artifacts written from them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/value/value.h"

namespace korvo::purgo::lab_map {

// The only top-level sections a fragment may hold, in the order merging adds them.
inline constexpr std::array<std::string_view, 3> ALLOWED_SECTIONS = {"testbed", "devices",
                                                                     "topology"};

// A mapping of any keys to any values: a testbed configuration or a fragment.
using ConfigDict = Value;
// Where a fragment came from: any value, or none.
using SourceMetadata = Value;
// A mapping {"fragment": ConfigDict, "source": SourceMetadata}.
using ConfigDocument = Value;

// Invalid clean-generated testbed configuration.
KORVO_DECLARE_ERROR(LabMapError, ValueError)

// The module's logger, "korvo.purgo.lab_map".
log::Logger& logger();

// Records, in order, the fragments that clean stages produce, each with its
// provenance. Everything recorded is a normalized, transportable copy, so a
// collector can travel from a worker to its parent and be written as YAML.
class LabMapCollector {
 public:
  LabMapCollector() = default;
  // A copy records copies: with reference semantics a plain copy would let a
  // change through one collector's returned fragment show in the other.
  LabMapCollector(const LabMapCollector& other);
  LabMapCollector& operator=(const LabMapCollector& other);
  LabMapCollector(LabMapCollector&&) noexcept = default;
  LabMapCollector& operator=(LabMapCollector&&) noexcept = default;

  explicit operator bool() const { return !_documents.empty(); }
  std::size_t size() const { return _documents.size(); }

  // A deep copy of the recorded documents, as a list of ConfigDocuments.
  Value documents() const;
  void clear() { _documents.clear(); }

  // Records `fragment` (normalized) with a copy of `source`; returns the very
  // mapping recorded, so that changing it changes the record. LabMapError for
  // an invalid fragment or a provenance that is not transportable; nothing is
  // recorded then.
  Value add(const Value& fragment, const Value& source = {});
  // add({"devices": {name: device}, "topology": {name: topology}}), the
  // topology section only when `topology` is not none.
  Value add_device(const Value& name, const Value& device, const Value& topology = {},
                   const Value& source = {});

  // All fragments laid onto a new mapping in order (later wins, conflicts
  // warned on the module's logger).
  Value as_dict() const;

 private:
  friend struct CollectorAccess;
  std::vector<Value> _documents;
};

// Input of merging and of the generated artifact: a collector, a single
// fragment (a mapping Value), or a sequence Value (list, tuple or set) whose
// items are ConfigDocuments or bare fragments.
using Generated = std::variant<std::reference_wrapper<const LabMapCollector>, Value>;

// A deep copy of `base_config` with the three sections ensured and every
// generated fragment normalized and laid onto it in order. Conflicting leaves
// are warned on `lcl_logger`. LabMapError for a base that is not a mapping or
// the first invalid fragment; TypeError for an input that is none of the kinds
// above.
Value merge_lab_map(const Value& base_config, const Generated& generated,
                    log::Logger& lcl_logger = logger());

// (generated artifact path, merged artifact path) in `directory`. A true
// `taskid` becomes part of both names; LabMapError when its text is not one
// safe file name component.
std::pair<std::string, std::string> generated_testbed_artifact_paths(std::string_view directory,
                                                                     const Value& taskid = {});

// One YAML document per input document, each under a commented provenance
// header. Fragments are written as they are. OSError when the file cannot be
// opened or written; the YAML writer's error for a value it cannot represent.
void write_generated_lab_map(const Generated& collector, const std::string& filename);
// `config` as one YAML document, written as it is.
void write_merged_lab_map(const Value& config, const std::string& filename);

namespace detail {

// Raises LabMapError naming `path` at the first part of `value` that is not
// transportable. `active` holds the containers on the way down from the root.
void validate_serializable(const Value& value, const std::string& path = "fragment",
                           std::unordered_set<const void*>* active = nullptr);

// A validated deep copy of `fragment` that shares nothing with it.
Value normalize_fragment(const Value& fragment);

// The short text that conflict warnings show for a provenance.
std::string source_label(const Value& source);

// Lays `fragment` onto the mapping `base` in place: nested mappings merge key
// by key, every other differing value is replaced whole with a warning on
// `lcl_logger`. `path` holds the text forms of the keys leading to `base`.
void overlay(const Value& base, const Value& fragment, const std::vector<std::string>& path,
             const Value& source, log::Logger& lcl_logger);

}  // namespace detail

}  // namespace korvo::purgo::lab_map

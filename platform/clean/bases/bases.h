// The cleaner base: what a cleaner plug-in derives from, how a cleaner
// definition of a clean file becomes a cleaner object, and the fragment
// collector through which a cleaner's stages hand clean-generated testbed
// configuration back to the run.
// Stand-in for the host framework's cleaner base and fragment collector.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/plugins/plugins.h"
#include "platform/topology/topology.h"
#include "platform/value/value.h"

namespace korvo::reporter {
class BaseSectionReporter;
}
namespace korvo::verix {
class Steps;
}

namespace korvo::clean::bases {

// Where a cleaner's stages record testbed fragments. The worker that runs the
// cleaner attaches one before the clean (the tool's own collector behind this
// interface) and reads the flattened result after it.
class FragmentCollector {
 public:
  virtual ~FragmentCollector() = default;
  // Records a fragment ({"testbed"|"devices"|"topology": mapping}) with its
  // provenance; returns the mapping recorded. Rejects an invalid fragment.
  virtual Value add(const Value& fragment, const Value& source = {}) = 0;
  // add({"devices": {name: device}, "topology": {name: topology}}), the
  // topology section only when `topology` is not none.
  virtual Value add_device(const Value& name, const Value& device, const Value& topology = {},
                           const Value& source = {}) = 0;
  // Every fragment laid onto one new mapping, in order.
  virtual Value as_dict() const = 0;
  virtual bool empty() const = 0;
};

// What clean() receives. `steps` and `reporter` are given only to a cleaner
// that names them in clean_parameters().
struct CleanArgs {
  std::shared_ptr<topology::Device> device;
  // The worker's step container.
  verix::Steps* steps = nullptr;
  // The device's report section.
  reporter::BaseSectionReporter* reporter = nullptr;
};

class BaseCleaner {
 public:
  // `settings`: the cleaner definition's entries other than "class" and
  // "devices" (a mapping; none counts as an empty one).
  explicit BaseCleaner(Value settings = {});
  virtual ~BaseCleaner();
  BaseCleaner(const BaseCleaner&) = delete;
  BaseCleaner& operator=(const BaseCleaner&) = delete;

  // The cleaner a definition ({class: "module.Class", devices: [...],
  // settings...}) names, looked up in the cleaner registry, which loads
  // "module/path.so" from KORVO_PLUGIN_PATH for a class not registered yet.
  // The definition is left unchanged. TypeError for a definition that is not
  // a mapping, ValueError for a missing or malformed "class", ImportError
  // when the class cannot be found.
  static std::unique_ptr<BaseCleaner> create(const Value& definition);

  // A deep copy of the settings the cleaner was built with.
  const Value& settings() const { return settings_; }
  // The registered dotted name ("" for a cleaner built directly).
  const std::string& qualified_name() const { return qualified_name_; }
  // The class name shown in logs and reports: the last part of the registered
  // name, else the C++ class name.
  virtual std::string class_name() const;
  // The cleaner's documentation text ("" when it has none).
  virtual std::string description() const { return {}; }

  // The parameters clean() takes: "device", and "steps" and/or "reporter"
  // for a cleaner that wants them.
  virtual std::vector<std::string> clean_parameters() const { return {"device"}; }
  // Cleans one device; runs in the device's forked worker. Any error it
  // throws fails the device's clean; CleanRetryRequest asks for a retry.
  virtual void clean(const CleanArgs& args) = 0;

  // The collector the worker attached (null outside a worker).
  std::shared_ptr<FragmentCollector> lab_map;
  // The collector's flattened fragments; none without a collector.
  Value output_lab_map() const;

 private:
  Value settings_;
  std::string qualified_name_;
};

// Cleaner classes by dotted name; a factory takes the settings.
using CleanerRegistry = plugins::Registry<BaseCleaner, const Value&>;

}  // namespace korvo::clean::bases

// Registers cleaner class `Class` (built from its settings) under `name`, a
// dotted "module.Class" whose module part names the plug-in library:
//   KORVO_REGISTER_CLEANER("examples.cleaner.DemoCleaner", DemoCleaner);
#define KORVO_REGISTER_CLEANER(name, Class)                                                        \
  KORVO_REGISTER_PLUGIN(                                                                           \
      ::korvo::clean::bases::CleanerRegistry, name,                                                \
      [](const ::korvo::Value& settings) -> std::unique_ptr< ::korvo::clean::bases::BaseCleaner> { \
        return std::make_unique<Class>(settings);                                                  \
      })

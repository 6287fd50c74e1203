#include "platform/topology/loader.h"

#include <filesystem>
#include <string>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/yaml/yaml.h"

namespace korvo::topology::loader {

namespace {

log::Logger& logger() { return log::get_logger("korvo.topology.loader"); }

// `config` is the testbed's own copy; device entries that are none become
// empty mappings so that each device's mapping lives inside it.
std::shared_ptr<Testbed> build(Value config, std::string default_name, const std::string& where) {
  if (!config.is_dict())
    throw ValueError("testbed configuration must be a mapping, not " + config.type_name() + " " +
                     where);
  std::string name = std::move(default_name);
  std::optional<Value> servers;
  Value section = config.get("testbed");
  if (!section.is_none()) {
    if (!section.is_dict())
      throw ValueError("the 'testbed' section must be a mapping, not " + section.type_name() + " " +
                       where);
    Value n = section.get("name");
    if (n.is_str() || n.is_int() || n.is_float()) name = n.str();
    if (section.contains("servers")) servers = section.at("servers");
  }

  std::vector<std::shared_ptr<Device>> devices;
  Value section_devices = config.get("devices");
  if (!section_devices.is_none()) {
    if (!section_devices.is_dict())
      throw ValueError("the 'devices' section must be a mapping, not " +
                       section_devices.type_name() + " " + where);
    text_device_keys(section_devices, where);
    for (auto& [key, value] : section_devices.as_dict()) {
      const std::string& dev = key.as_str();
      if (value.is_none()) value = Value::dict();
      if (!value.is_dict())
        throw ValueError("device '" + dev + "' must be a mapping, not " + value.type_name() + " " +
                         where);
      devices.push_back(std::make_shared<Device>(dev, value));
    }
  }
  // Its entries are keyed by device names too: one device, one entry.
  if (Value topology = config.get("topology"); topology.is_dict())
    text_device_keys(topology, where);
  logger().debug("Loaded testbed '{}' with {} device(s) {}", name, devices.size(), where);
  return std::make_shared<Testbed>(std::move(name), std::move(config), std::move(devices),
                                   std::move(servers));
}

}  // namespace

std::shared_ptr<Testbed> load(const Value& source) {
  if (source.is_none())
    return std::make_shared<Testbed>("", Value::dict(), std::vector<std::shared_ptr<Device>>{});
  if (source.is_dict()) return build(source.deep_copy(), "", "in the testbed configuration");
  if (!source.is_str())
    throw TypeError("a testbed is loaded from a path or a mapping, not " + source.type_name());
  const std::string& path = source.as_str();
  return build(yaml::load_file(path), std::filesystem::path(path).stem().string(),
               "in \"" + path + "\"");
}

std::shared_ptr<Testbed> load_text(std::string_view text, const std::string& path) {
  return build(yaml::load(text, {.filename = path}), std::filesystem::path(path).stem().string(),
               "in \"" + path + "\"");
}

}  // namespace korvo::topology::loader

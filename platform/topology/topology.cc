#include "platform/topology/topology.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace korvo::topology {

namespace {

std::string alias_or(const Value& mapping, const std::string& fallback) {
  Value alias = mapping.get("alias");
  if (alias.is_str() && !alias.as_str().empty()) return alias.as_str();
  return fallback;
}

}  // namespace

std::optional<std::string> device_name_text(const Value& name) {
  if (name.is_str()) return name.as_str();
  if (name.is_int()) return name.str();
  return std::nullopt;
}

void text_device_keys(const Value& section, const std::string& where) {
  Dict& dict = section.as_dict();
  bool all_text = true;
  for (const auto& entry : dict) all_text = all_text && entry.first.is_str();
  if (all_text) return;
  const std::vector<Dict::Entry> entries = dict.entries();
  dict.clear();
  for (const auto& [key, value] : entries) {
    const std::optional<std::string> name = device_name_text(key);
    if (!name)
      throw ValueError("device names must be texts, not " + key.repr() + " " + where + "; " +
                       QUOTE_DEVICE_NAME_HINT);
    if (!dict.set(Value(*name), value))
      throw ValueError("device '" + *name + "' is named twice, as " + quote_str(*name) + " and " +
                       *name + ", " + where);
  }
}

Device::Device(std::string name, Value config, std::optional<Value> clean)
    : name_(std::move(name)), config_(config.is_none() ? Value::dict() : std::move(config)) {
  if (!config_.is_dict())
    throw TypeError("device '" + name_ + "' must be described by a mapping, not " +
                    config_.type_name());
  alias_ = alias_or(config_, name_);
  clean_ = clean ? std::move(*clean) : config_.get("clean");
}

std::string Device::text_entry(const char* key) const {
  Value v = config_.get(key);
  return v.is_none() ? std::string() : v.str();
}

std::shared_ptr<DeviceClass> DeviceClass::find(const std::string& name) {
  return std::make_shared<DeviceClass>(name, DeviceRegistry::find(name));
}

std::string Device::repr() const { return "<Device " + quote_str(name_) + ">"; }

Testbed::Testbed(std::string name, Value raw_config, std::vector<std::shared_ptr<Device>> devices,
                 std::optional<Value> servers)
    : name_(std::move(name)),
      raw_config_(std::move(raw_config)),
      devices_(std::move(devices)),
      servers_(std::move(servers)) {
  Value section = raw_config_.is_dict() ? raw_config_.get("testbed") : Value();
  alias_ = section.is_dict() ? alias_or(section, name_) : name_;
}

DeviceIndex::DeviceIndex(const std::vector<std::shared_ptr<Device>>& devices) {
  for (const auto& device : devices) {
    if (!device) continue;
    by_name_.try_emplace(device->name(), device);
    by_alias_.try_emplace(device->alias(), device);
  }
}

std::shared_ptr<Device> DeviceIndex::find(std::string_view name_or_alias) const {
  if (const auto it = by_name_.find(name_or_alias); it != by_name_.end()) return it->second;
  if (const auto it = by_alias_.find(name_or_alias); it != by_alias_.end()) return it->second;
  return nullptr;
}

std::shared_ptr<Device> Testbed::find(std::string_view name_or_alias) const {
  return index_.find(name_or_alias);
}

std::string Testbed::repr() const { return "<Testbed " + quote_str(name_) + ">"; }

}  // namespace korvo::topology

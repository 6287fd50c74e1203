// The testbed: the devices a run works on, as described by a testbed YAML
// file or mapping, with the raw configuration kept beside them.
// Stand-in for the host framework's testbed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/plugins/plugins.h"
#include "platform/value/value.h"

namespace korvo::topology {

// One device of a testbed. Its settings stay in the raw mapping it was
// described by (`config`), which is the same mapping the testbed's raw
// configuration holds, so an edit through either shows in both.
class Device : public Object {
 public:
  // `config` is the device's mapping (none counts as an empty one; anything
  // else raises TypeError). `clean` is the device's clean data; without it the
  // mapping's "clean" entry is taken, and none when there is none.
  explicit Device(std::string name, Value config = {}, std::optional<Value> clean = std::nullopt);

  const std::string& name() const { return name_; }
  // The mapping's "alias" when it is a non-empty text, else the name.
  const std::string& alias() const { return alias_; }
  // Text form of the mapping's "type" / "os" entries; "" when absent or none.
  std::string type() const { return text_entry("type"); }
  std::string os() const { return text_entry("os"); }
  const Value& config() const { return config_; }
  // The mapping's "custom" entry (none when absent).
  Value custom() const { return config_.get("custom"); }
  // Any entry of the mapping (none when absent).
  Value get(const Value& key) const { return config_.get(key); }

  const Value& clean() const { return clean_; }
  void set_clean(Value clean) { clean_ = std::move(clean); }

  std::string type_name() const override { return "Device"; }
  std::string str() const override { return name_; }
  std::string repr() const override;

 private:
  std::string text_entry(const char* key) const;

  std::string name_;
  std::string alias_;
  Value config_;
  Value clean_;
};

// Device classes by dotted name, found like cleaners and orchestrators; a
// factory takes Device's own arguments.
using DeviceRegistry = plugins::Registry<Device, std::string, Value, std::optional<Value>>;

// The class a device's dotted "class" entry names, once resolved.
class DeviceClass : public Object {
 public:
  // The registered class of `name`. ValueError for a name that is not
  // dotted identifiers; ImportError when it cannot be found.
  static std::shared_ptr<DeviceClass> find(const std::string& name);

  DeviceClass(std::string name, DeviceRegistry::Factory factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}
  const std::string& name() const { return name_; }
  std::unique_ptr<Device> create(std::string device_name, Value config = {},
                                 std::optional<Value> clean = std::nullopt) const {
    return factory_(std::move(device_name), std::move(config), std::move(clean));
  }

  std::string type_name() const override { return "DeviceClass"; }
  std::string str() const override { return name_; }
  std::string repr() const override { return "<class '" + name_ + "'>"; }

 private:
  std::string name_;
  DeviceRegistry::Factory factory_;
};

// A device's name is text. YAML reads an unquoted 101 as a number, which
// names the device "101": the name is the number's decimal text. Any other
// kind (1.5, true, a date) cannot be told from the text it was written as,
// and gives no name.
std::optional<std::string> device_name_text(const Value& name);
// Ends the message that refuses such a name.
inline constexpr const char* QUOTE_DEVICE_NAME_HINT = "write the device name in quotes, as '1.5'";

// Makes every key of the mapping `section` (a section keyed by device names,
// as a testbed's "devices") the device's name as text, in place and in order.
// ValueError naming `where` for a key that gives no name, and for two keys
// that name one device (101 and '101').
void text_device_keys(const Value& section, const std::string& where);

// Devices by the name a configuration lists them under: the device that bears
// the name, else the first whose alias it is (after a bring-up a device's
// alias, its logical name, may be another device's name). Built once, so that
// a lookup costs the same whatever the number of devices; null devices are
// left out.
class DeviceIndex {
 public:
  explicit DeviceIndex(const std::vector<std::shared_ptr<Device>>& devices);
  // Null when no device bears the name or the alias.
  std::shared_ptr<Device> find(std::string_view name_or_alias) const;

 private:
  // The keys view the devices' own names, which the values keep alive.
  std::unordered_map<std::string_view, std::shared_ptr<Device>> by_name_, by_alias_;
};

class Testbed : public Object {
 public:
  Testbed(std::string name, Value raw_config, std::vector<std::shared_ptr<Device>> devices,
          std::optional<Value> servers = std::nullopt);

  // "" for a testbed loaded from nothing or from a mapping without a name.
  const std::string& name() const { return name_; }
  // The testbed section's "alias" when it is a non-empty text, else the name.
  const std::string& alias() const { return alias_; }
  // In the order of the configuration's "devices" section.
  const std::vector<std::shared_ptr<Device>>& devices() const { return devices_; }
  // The device with this name, else the first whose alias it is; null when none.
  std::shared_ptr<Device> find(std::string_view name_or_alias) const;
  // The whole configuration mapping as loaded (the testbed's own copy).
  const Value& raw_config() const { return raw_config_; }
  // The testbed section's "servers", present only when the section has that key.
  const std::optional<Value>& servers() const { return servers_; }

  std::string type_name() const override { return "Testbed"; }
  std::string str() const override { return name_; }
  std::string repr() const override;

 private:
  std::string name_;
  std::string alias_;
  Value raw_config_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::optional<Value> servers_;
  DeviceIndex index_{devices_};
};

}  // namespace korvo::topology

// Registers device class `Class` (derived from Device, built from Device's
// arguments) under `name`, a dotted "module.Class" whose module part names
// the plug-in library:
//   KORVO_REGISTER_DEVICE_CLASS("examples.devices.Router", Router);
#define KORVO_REGISTER_DEVICE_CLASS(name, Class)                                              \
  KORVO_REGISTER_PLUGIN(                                                                      \
      ::korvo::topology::DeviceRegistry, name,                                                \
      [](std::string device_name, ::korvo::Value config,                                      \
         std::optional<::korvo::Value> clean) -> std::unique_ptr<::korvo::topology::Device> { \
        return std::make_unique<Class>(std::move(device_name), std::move(config),             \
                                       std::move(clean));                                     \
      })

// The testbed: the devices a run works on, as described by a testbed YAML
// file or mapping, with the raw configuration kept beside them.
// Stand-in for the host framework's testbed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

}  // namespace korvo::topology

// Telling the user's logical devices apart: logical, virtual, physical.
#include <algorithm>

#include "bringup/bases/bases.h"
#include "bringup/bases/walk.h"
#include "platform/clean/schema/schema.h"
#include "platform/errors/errors.h"

namespace korvo::bringup::bases {

// Walks devices, the device's entry and its "type" in one chain. A missing step or a section of
// the wrong shape is caught below and counts as not virtual, while a type that is no string gives
// false without a log line.
bool BringUpWorkerBase::_is_virtual_device(const Value& device_name) {
  try {
    const Value type = logical_lab_map.at("devices").at(device_name).at("type");
    if (!type.is_str()) return false;
    return clean::schema::allowed_virtual_device_types().count(type.as_str()) > 0;
  } catch (const KeyError&) {
  } catch (const TypeError&) {
  }
  logger().debug("Did not find a devices or device type key in the testbed configuration.");
  return false;
}

// Plain complement of the virtual test, so a device with no type, or one absent from the testbed,
// counts as physical.
bool BringUpWorkerBase::_is_physical_device(const Value& device_name) {
  return !_is_virtual_device(device_name);
}

// Hands back the entry's own "logical" value as the user wrote it, which need not be a bool. An
// entry without the key gives false silently; an absent device gives false with a warning.
Value BringUpWorkerBase::_is_logical_device(const Value& device_name) {
  try {
    const Value& device = logical_lab_map.at("devices").at(device_name);
    if (device.contains("logical")) return device.at("logical");
    return false;
  } catch (const KeyError&) {
  } catch (const TypeError&) {
  }
  logger().warning("Did not find device {} in the testbed configuration.", device_name.str());
  return false;
}

bool BringUpWorkerBase::is_logical_virtual(const Value& name) {
  return is_logical(name) && _is_virtual_device(name);
}

// The logical test has to come first: on its own, the physical test also accepts names the testbed
// does not know.
bool BringUpWorkerBase::is_logical_physical(const Value& name) {
  return is_logical(name) && _is_physical_device(name);
}

Value BringUpWorkerBase::logical_devices_where(bool (BringUpWorkerBase::*filter)(const Value&)) {
  Value out = Value::list();
  if (!logical_lab_map.truthy() || !logical_lab_map.contains("devices")) return out;
  const Value devices = logical_lab_map.at("devices");
  for (const auto& [name, entry] : detail::walk(devices, "devices")) {
    if ((this->*filter)(name)) out.append(name);
  }
  auto& items = out.as_list();
  // Checked before sorting, since the comparator picks its branch from one operand: 1 and 2.5 may
  // mix, but "a" beside 1 throws the TypeError that find_logical_devices() extends with the file
  // name.
  for (const auto& item : items) {
    if (item.kind() != items.front().kind() && !(item.is_number() && items.front().is_number()))
      throw TypeError("'<' not supported between instances of '" + item.type_name() + "' and '" +
                      items.front().type_name() + "'");
  }
  std::stable_sort(items.begin(), items.end(), [](const Value& a, const Value& b) {
    if (a.is_str()) return a.as_str() < b.as_str();
    return a.as_float() < b.as_float();
  });
  return out;
}

Value BringUpWorkerBase::_get_logical_devices() {
  return logical_devices_where(&BringUpWorkerBase::is_logical);
}

Value BringUpWorkerBase::_get_logical_virtual_devices() {
  return logical_devices_where(&BringUpWorkerBase::is_logical_virtual);
}

Value BringUpWorkerBase::_get_logical_physical_devices() {
  return logical_devices_where(&BringUpWorkerBase::is_logical_physical);
}

}  // namespace korvo::bringup::bases

// Device and interface aliasing: the launched devices and interfaces take the
// user's logical names as their "alias", and each bound logical interface is
// marked so that no later binding in the process takes it again.
#include "bringup/bases/bases.h"
#include "bringup/bases/walk.h"

namespace korvo::bringup::bases {

using detail::child;
using detail::lookup;
using detail::mapping;
using detail::walk;

// Works in place on lab_map. A device that the cross reference does not name keeps its entry
// without an alias, and a missing devices section ends the step quietly.
void BringUpWorkerBase::_add_device_aliases() {
  logger().debug("Starting logical to physical device name mapping...");
  const Value* devices = lookup(lab_map, "devices", "lab_map");
  // A none cross reference counts as an empty one here.
  if (devices == nullptr || !dev_name_xref.truthy()) return;
  const Dict& xref = mapping(dev_name_xref, "dev_name_xref");
  for (const auto& [name, device] : walk(*devices, "devices")) {
    if (const Value* logical = xref.find(name))
      mapping(device, [&] { return child("devices", name); }).set("alias", *logical);
  }
}

// Offers each actual interface that has a link to the logical device its own device stands for.
// Devices without interfaces, interfaces without a link and devices outside the cross reference
// are passed over without an error.
void BringUpWorkerBase::_add_interface_aliases() {
  logger().debug("Starting logical to physical interface name mapping...");
  const Value xref = dev_name_xref;
  const Value* topology = lookup(lab_map, "topology", "lab_map");
  if (topology == nullptr || lookup(logical_lab_map, "topology", "logical_lab_map") == nullptr)
    return;
  // Taken before the walk: a step that re-binds the attribute does not change
  // which devices this walk maps.
  const Dict& pairs = detail::name_xref(xref);
  // Held as a Value of its own: the pointer into lab_map would dangle if the assign step re-bound
  // that attribute during the walk.
  const Value devices = *topology;
  for (const auto& [device_name, entry] : walk(devices, "topology")) {
    const Value name = device_name;
    const Value* interfaces = lookup(entry, "interfaces", [&] { return child("topology", name); });
    if (interfaces == nullptr) continue;
    const Value ifs = *interfaces;
    for (const auto& [intf_name, intf] :
         walk(ifs, [&] { return child(child("topology", name), "interfaces"); })) {
      // Copies, not references into the walk, so that name and interface stay usable after the
      // assign step has changed the mapping.
      const Value interface_name = intf_name;
      const Value interface = intf;
      // A callable, so that the path text for a message is not composed here for every interface.
      const auto place = [&] {
        return child(child(child("topology", name), "interfaces"), interface_name);
      };
      if (!mapping(interface, place).contains(detail::keys().link)) continue;
      const Value* logical = pairs.find(name);
      if (logical == nullptr) continue;
      const Value log_dev_name = *logical;
      // True means that the alias has been set on this very interface, which the message below
      // relies on when it reads it with at().
      if (this->_logical_itf_name_assign_succeeded(log_dev_name, interface)) {
        logger().debug(
            "Bound logical (device {}, interface {}) to actual (device {}, interface {}).",
            log_dev_name.str(), mapping(interface, place).at(detail::keys().alias).str(),
            name.str(), interface_name.str());
      }
    }
  }
}

// Binds the first logical interface, in walk order, that is still unbound and has the same type
// and link. Success writes the alias on the actual side and the mark on the logical side; a false
// return leaves both as they were. When two actual interfaces share a type and link with Gi0/0 and
// Gi0/1, the first takes Gi0/0, and the mark sends the second on to Gi0/1.
bool BringUpWorkerBase::_logical_itf_name_assign_succeeded(const Value& log_dev_name,
                                                           const Value& interfaceDict) {
  const Value* topology = lookup(logical_lab_map, "topology", "logical_lab_map");
  // A missing topology and an actual interface without a link both leave this null and take the
  // same way out.
  const Value* link = topology == nullptr
                          ? nullptr
                          : lookup(interfaceDict, detail::keys().link, "actual interface");
  if (link == nullptr) {
    logger().debug("No topology found in original testbed config.");
    return false;
  }
  const Value* entry = lookup(*topology, log_dev_name, "topology");
  if (entry == nullptr) {
    logger().debug("Logical device {} not found in original testbed config topology.",
                   log_dev_name.str());
    return false;
  }
  const auto device_place = [&] { return detail::child("topology", log_dev_name); };
  const Value* interfaces = lookup(*entry, "interfaces", device_place);
  if (interfaces == nullptr) {
    logger().debug("No interfaces found for logical device {}.", log_dev_name.str());
    return false;
  }
  Dict& actual = mapping(interfaceDict, "actual interface");
  const Value* matched = nullptr;
  Value matched_name;
  for (const auto& [name, logical] :
       walk(*interfaces, [&] { return child(device_place(), "interfaces"); })) {
    const Dict& lm =
        mapping(logical, [&] { return child(child(device_place(), "interfaces"), name); });
    if (lm.contains(detail::keys().bound)) continue;  // bound, whatever its value
    const Value* logical_type = lm.find(detail::keys().type);
    // Null when either side lacks a type. An actual interface without one therefore passes over
    // every unbound candidate and ends unmatched.
    const Value* actual_type = logical_type == nullptr ? nullptr : actual.find(detail::keys().type);
    if (actual_type == nullptr) {
      logger().error("No type found for logical device {} interface {}.", log_dev_name.str(),
                     name.str());
      continue;
    }
    if (*logical_type != *actual_type) continue;
    // Looked at only once the types agree, so a candidate of another type is skipped without a
    // message about its link.
    const Value* logical_link = lm.find(detail::keys().link);
    if (logical_link == nullptr) {
      logger().debug("No link found for interface {} in device {} topology.", name.str(),
                     log_dev_name.str());
      continue;
    }
    if (*logical_link == *link) {
      matched = &logical;
      matched_name = name;
      break;
    }
  }
  if (matched == nullptr) return false;
  // Copied out before the two writes, so that neither goes through the pointer into the walked
  // mapping.
  const Value bound = *matched;
  actual.set("alias", matched_name);
  bound.as_dict().set(detail::keys().bound, true);
  return true;
}

// The cross reference is keyed by actual name, so the reverse question takes a scan of its values:
// with lab-3 mapped to L3, asking for L3 gives lab-3. If several actual devices share a logical
// name, the first in order is returned.
Value BringUpWorkerBase::_get_actual_device_name(const Value& logical_device_name) {
  for (const auto& [actual, logical] : mapping(dev_name_xref, "dev_name_xref"))
    if (logical == logical_device_name) return actual;
  // An empty Value, not an exception, tells the caller that no launched device stands for this
  // name.
  return Value();
}

}  // namespace korvo::bringup::bases

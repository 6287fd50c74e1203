// The enhanced logical testbed configuration: the user's logical content
// re-keyed to the actual device and interface names, ready to be merged into
// the orchestrator's testbed configuration. Servers that only provide logical
// services are dropped from the logical configuration first.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bringup/bases/bases.h"
#include "bringup/bases/walk.h"
#include "platform/secrets/secrets.h"

namespace korvo::bringup::bases {

using detail::child;
using detail::lookup;
using detail::mapping;
using detail::walk;

void BringUpWorkerBase::_remove_servers_with_logical_services() {
  const Value* testbed = lookup(logical_lab_map, "testbed", "logical_lab_map");
  if (testbed == nullptr) return;
  const Value* servers = lookup(*testbed, "servers", "testbed");
  if (servers == nullptr || !servers->truthy()) return;
  const Value section = *servers;
  std::vector<Value> noted;
  for (const auto& [name, server] : walk(section, "testbed/servers")) {
    const auto place = [&] { return child("testbed/servers", name); };
    const Value* services = lookup(server, "services", place);
    if (services == nullptr) continue;
    for (const auto& [service_name, service] :
         walk(*services, [&] { return child(place(), "services"); })) {
      const Value* logical = lookup(
          service, "logical", [&] { return child(child(place(), "services"), service_name); });
      if (logical != nullptr && logical->truthy()) {
        noted.push_back(name);
        break;
      }
    }
  }
  for (const Value& name : noted) section.as_dict().erase(name);
}

namespace {

// Text of a mapping for the DEBUG dumps, with credentials masked.
std::string shown(const Value& v) { return secrets::mask_secrets(v).str(); }

// A logical name's content as it was before the walk re-keyed anything: the
// "devices" and "topology" entries (null when it had none).
struct Original {
  bool has_device = false;
  Value device;
  bool has_topology = false;
  Value topology;
};

// The entries of a list of keys to ignore.
const List& key_list(const Value& keys, const char* name) {
  if (keys.is_list()) return keys.as_list();
  if (keys.is_tuple()) return keys.as_tuple();
  throw TypeError(std::string(name) + " is " + keys.type_name() + ", not a list");
}

// The logical testbed's "devices" section, which every mapped device needs.
Dict& devices_section(const Value& enhanced) {
  const Value* devices = lookup(enhanced, "devices", "enhanced_logical_lab_map");
  if (devices == nullptr) throw KeyError("devices is missing from the logical testbed");
  return mapping(*devices, "devices");
}

}  // namespace

void BringUpWorkerBase::_populate_enhanced_logical_lab_map() {
  logger().debug("Transferring content from logical testbed file to testbed topology...");
  if (logger().is_enabled_for(log::DEBUG)) {
    logger().debug("dev_name_xref " + shown(dev_name_xref));
    logger().debug("lab_map " + shown(lab_map));
    logger().debug("logical_lab_map " + shown(logical_lab_map));
  }
  enhanced_logical_lab_map = logical_lab_map.shallow_copy();
  const Value enhanced = enhanced_logical_lab_map;
  const Value xref = dev_name_xref;
  const Dict& pairs = detail::name_xref(xref);

  // A logical name that is also an actual device mapped to another logical
  // device is re-keyed over during the walk; whoever takes that name's
  // content takes it as the user wrote it.
  std::unordered_set<Value, ValueHash> actual_names;
  for (const auto& [actual, _] : pairs) actual_names.insert(actual);
  std::unordered_map<Value, Original, ValueHash> originals;
  for (const auto& [actual, logical] : pairs) {
    if (actual == logical || !actual_names.count(logical)) continue;
    const Value* own = pairs.find(logical);
    if (own == nullptr || *own == logical || originals.count(logical)) continue;
    Original o;
    const Value* devices = lookup(enhanced, "devices", "enhanced_logical_lab_map");
    if (const Value* d = devices ? lookup(*devices, logical, "devices") : nullptr) {
      o.has_device = true;
      o.device = *d;
    }
    const Value* topology = lookup(enhanced, "topology", "enhanced_logical_lab_map");
    if (const Value* t = topology ? lookup(*topology, logical, "topology") : nullptr) {
      o.has_topology = true;
      o.topology = *t;
    }
    originals.emplace(logical, std::move(o));
  }

  for (const auto& [actual_ref, logical_ref] : pairs) {
    const Value actual = actual_ref;
    const Value logical = logical_ref;
    const auto original = originals.find(logical);
    const bool renamed = actual != logical;

    // Devices: the actual name holds the very mapping of the logical name.
    if (renamed) {
      Dict& devices = devices_section(enhanced);
      Value content;
      if (original != originals.end()) {
        content = original->second.has_device ? original->second.device : Value::dict();
      } else {
        const Value* d = devices.find(logical);
        content = d ? *d : Value::dict();
      }
      devices.set(actual, content);
    }
    for (const Value& key :
         key_list(_logical_device_keys_to_ignore, "_logical_device_keys_to_ignore")) {
      const Value* devices = lookup(enhanced, "devices", "enhanced_logical_lab_map");
      const Value* entry = devices ? lookup(*devices, actual, "devices") : nullptr;
      if (entry == nullptr) {
        logger().debug("Did not find key {} in original testbed topology for logical device {}.",
                       key.str(), logical.str());
        continue;
      }
      mapping(*entry, [&] { return child("devices", actual); }).erase(key);
      logger().debug("Ignoring key {} in original testbed topology for logical device {}.",
                     key.str(), logical.str());
    }
    {
      Dict& devices = devices_section(enhanced);
      const Value* entry = devices.find(actual);
      if (entry == nullptr || !entry->truthy()) devices.erase(actual);
    }

    // Topology: a deep copy under the actual name, interfaces re-keyed.
    const auto no_topology = [&] {
      logger().debug("Did not find any topology entry for logical device {}.", logical.str());
    };
    const Value* topology_p = lookup(enhanced, "topology", "enhanced_logical_lab_map");
    const Value* actual_topology_p = topology_p ? lookup(lab_map, "topology", "lab_map") : nullptr;
    if (actual_topology_p == nullptr) {
      no_topology();
      continue;
    }
    const Value topology = *topology_p;
    const Value actual_topology = *actual_topology_p;
    const auto actual_interfaces = [&] {
      const Value* entry = lookup(actual_topology, actual, "topology");
      const Value* ifs =
          entry ? lookup(*entry, "interfaces", [&] { return child("topology", actual); }) : nullptr;
      return ifs ? *ifs : Value::dict();
    };
    if (!actual_interfaces().truthy()) actual_topology.as_dict().erase(actual);
    Dict& topo = mapping(topology, "topology");
    if (renamed) {
      bool found = false;
      Value source;
      if (original != originals.end()) {
        found = original->second.has_topology;
        source = original->second.topology;
      } else if (const Value* t = topo.find(logical)) {
        found = true;
        source = *t;
      }
      if (!found) {
        no_topology();
        continue;
      }
      topo.set(actual, source.deep_copy());
    }
    const Value* entry_p = topo.find(actual);
    if (entry_p == nullptr) {
      no_topology();
      continue;
    }
    const Value entry = *entry_p;
    Dict& entry_dict = mapping(entry, [&] { return child("topology", actual); });
    const Value* logical_ifs_p = entry_dict.find("interfaces");
    if (logical_ifs_p == nullptr) {
      no_topology();
      continue;
    }
    const Value logical_ifs = *logical_ifs_p;
    entry_dict.erase("interfaces");

    const Value actual_ifs = actual_interfaces();
    if (logger().is_enabled_for(log::DEBUG))
      logger().debug("Interfaces for " + actual.str() + " from testbed: " + shown(actual_ifs));

    Value transferred = Value::dict();
    for (const auto& [lname_ref, lintf_ref] :
         walk(logical_ifs, [&] { return child(child("topology", actual), "interfaces"); })) {
      const Value lname = lname_ref;
      const Value lintf = lintf_ref;
      const Dict& lm = mapping(
          lintf, [&] { return child(child(child("topology", actual), "interfaces"), lname); });
      const Value* alias = lm.find(detail::keys().alias);
      const Value alias_name = alias != nullptr && alias->truthy() ? *alias : lname;
      if (!lm.empty() && !this->_interface_is_present(alias_name, actual_ifs)) {
        logger().debug(
            "Detected interface {} specified only in logical testbed. Copying it to the actual "
            "testbed ...",
            alias_name.str());
        transferred.set(lname, lintf.deep_copy());
        continue;
      }
      const Value* inner = lookup(dev_intf_xref, logical, "dev_intf_xref");
      const Value* bound =
          inner ? lookup(*inner, lname, [&] { return child("dev_intf_xref", logical); }) : nullptr;
      if (bound == nullptr) {
        logger().debug(
            "Did not find any actual interface bound to logical device {}, interface {}.",
            logical.str(), alias_name.str());
        continue;
      }
      const Value copy = lintf.deep_copy();
      transferred.set(*bound, copy);
      for (const Value& key :
           key_list(_logical_interface_keys_to_ignore, "_logical_interface_keys_to_ignore")) {
        if (copy.as_dict().erase(key))
          logger().debug("Ignoring key {} in original testbed topology for logical device {}.",
                         key.str(), logical.str());
        else
          logger().debug("Did not find key {} in original testbed topology for logical device {}.",
                         key.str(), logical.str());
      }
    }
    if (transferred.truthy()) entry_dict.set("interfaces", transferred);
    // The logical name's entry goes, unless that name is itself an actual
    // device whose own entry this walk has made or will make.
    if (renamed && !actual_names.count(logical)) topo.erase(logical);
    const Value* left = topo.find(actual);
    if (left != nullptr && !left->truthy()) topo.erase(actual);
  }
}

}  // namespace korvo::bringup::bases

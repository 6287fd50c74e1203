// The enhanced logical testbed configuration: the user's logical content
// re-keyed to the actual device and interface names, ready to be merged into
// the orchestrator's testbed configuration. Servers that only provide logical
// services are dropped from the logical configuration first.
#include <string>
#include <unordered_map>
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

// A logical name's content as it was before the walk re-keyed anything: the
// "devices" and "topology" entries (null when it had none).
struct Original {
  bool has_device = false;
  Value device;
  bool has_topology = false;
  Value topology;
};
using Originals = std::unordered_map<Value, Original, ValueHash>;

// The walk of _populate_enhanced_logical_lab_map over the device cross
// reference, one method per step. `enhanced` shares its sections with the
// class-level logical testbed, so every step edits that too.
class LogicalContentTransfer {
 public:
  LogicalContentTransfer(BringUpWorkerBase& worker, Value enhanced, const Dict& pairs)
      : worker_(worker), enhanced_(std::move(enhanced)), pairs_(pairs) {}

  void run() {
    const Originals originals = names_taken_over();
    for (const auto& [actual_ref, logical_ref] : pairs_) {
      const Value actual = actual_ref;
      const Value logical = logical_ref;
      const auto found = originals.find(logical);
      const Original* original = found == originals.end() ? nullptr : &found->second;
      move_device_entry(actual, logical, original);
      move_topology_entry(actual, logical, original);
    }
  }

 private:
  // A logical name that is also an actual device mapped to another logical
  // device is re-keyed over during the walk; whoever takes that name's
  // content takes it as the user wrote it.
  Originals names_taken_over() const {
    Originals originals;
    for (const auto& [actual, logical] : pairs_) {
      if (actual == logical || !is_actual_name(logical)) continue;
      // The logical name, as an actual device, is mapped to another name.
      if (*pairs_.find(logical) == logical || originals.count(logical)) continue;
      Original o;
      const Value* devices = lookup(enhanced_, "devices", "enhanced_logical_lab_map");
      if (const Value* d = devices ? lookup(*devices, logical, "devices") : nullptr) {
        o.has_device = true;
        o.device = *d;
      }
      const Value* topology = lookup(enhanced_, "topology", "enhanced_logical_lab_map");
      if (const Value* t = topology ? lookup(*topology, logical, "topology") : nullptr) {
        o.has_topology = true;
        o.topology = *t;
      }
      originals.emplace(logical, std::move(o));
    }
    return originals;
  }

  bool is_actual_name(const Value& name) const { return pairs_.contains(name); }

  // --- devices ---

  // The actual name's "devices" entry: the logical name's very mapping, with
  // the keys that only mean something on the logical side dropped, and gone
  // when nothing is left.
  void move_device_entry(const Value& actual, const Value& logical, const Original* original) {
    if (actual != logical) share_device_entry(actual, logical, original);
    drop_ignored_device_keys(actual, logical);
    drop_empty_device_entry(actual);
  }

  void share_device_entry(const Value& actual, const Value& logical, const Original* original) {
    Dict& devices = devices_section(enhanced_);
    Value content;
    if (original != nullptr) {
      content = original->has_device ? original->device : Value::dict();
    } else {
      const Value* d = devices.find(logical);
      content = d ? *d : Value::dict();
    }
    devices.set(actual, content);
  }

  void drop_ignored_device_keys(const Value& actual, const Value& logical) {
    for (const Value& key :
         key_list(worker_._logical_device_keys_to_ignore, "_logical_device_keys_to_ignore")) {
      const Value* devices = lookup(enhanced_, "devices", "enhanced_logical_lab_map");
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
  }

  void drop_empty_device_entry(const Value& actual) {
    Dict& devices = devices_section(enhanced_);
    const Value* entry = devices.find(actual);
    if (entry == nullptr || !entry->truthy()) devices.erase(actual);
  }

  // --- topology ---

  // The actual name's "topology" entry: a deep copy of the logical name's,
  // its interfaces re-keyed to the actual interfaces bound to them.
  void move_topology_entry(const Value& actual, const Value& logical, const Original* original) {
    const Value* topology_p = lookup(enhanced_, "topology", "enhanced_logical_lab_map");
    const Value* actual_topology_p =
        topology_p ? lookup(worker_.lab_map, "topology", "lab_map") : nullptr;
    if (actual_topology_p == nullptr) return no_topology_entry(logical);
    const Value topology = *topology_p;
    const Value actual_topology = *actual_topology_p;
    drop_actual_entry_without_interfaces(actual_topology, actual);
    Dict& topo = mapping(topology, "topology");
    if (actual != logical && !copy_logical_entry(topo, actual, logical, original))
      return no_topology_entry(logical);
    const Value* entry_p = topo.find(actual);
    if (entry_p == nullptr) return no_topology_entry(logical);
    const Value entry = *entry_p;
    Dict& entry_dict = mapping(entry, [&] { return child("topology", actual); });
    const Value* logical_ifs_p = entry_dict.find(detail::keys().interfaces);
    if (logical_ifs_p == nullptr) return no_topology_entry(logical);
    const Value logical_ifs = *logical_ifs_p;
    entry_dict.erase(detail::keys().interfaces);

    const Value actual_ifs = actual_interfaces(actual_topology, actual);
    if (logger().is_enabled_for(log::DEBUG))
      logger().debug("Interfaces for " + actual.str() + " from testbed: " + shown(actual_ifs));
    const Value transferred = transfer_interfaces(actual, logical, logical_ifs, actual_ifs);
    if (transferred.truthy()) entry_dict.set(detail::keys().interfaces, transferred);
    drop_logical_entry(topo, actual, logical);
  }

  static void no_topology_entry(const Value& logical) {
    logger().debug("Did not find any topology entry for logical device {}.", logical.str());
  }

  // The actual device's interfaces in lab_map, empty when it has none.
  static Value actual_interfaces(const Value& actual_topology, const Value& actual) {
    const Value* entry = lookup(actual_topology, actual, "topology");
    const Value* ifs =
        entry ? lookup(*entry, detail::keys().interfaces, [&] { return child("topology", actual); })
              : nullptr;
    return ifs ? *ifs : Value::dict();
  }

  static void drop_actual_entry_without_interfaces(const Value& actual_topology,
                                                   const Value& actual) {
    if (!actual_interfaces(actual_topology, actual).truthy())
      actual_topology.as_dict().erase(actual);
  }

  // Whether the logical name had a topology entry to copy.
  static bool copy_logical_entry(Dict& topo, const Value& actual, const Value& logical,
                                 const Original* original) {
    Value source;
    if (original != nullptr) {
      if (!original->has_topology) return false;
      source = original->topology;
    } else if (const Value* t = topo.find(logical)) {
      source = *t;
    } else {
      return false;
    }
    topo.set(actual, source.deep_copy());
    return true;
  }

  Value transfer_interfaces(const Value& actual, const Value& logical, const Value& logical_ifs,
                            const Value& actual_ifs) {
    Value transferred = Value::dict();
    const auto ifs_place = [&] { return child(child("topology", actual), "interfaces"); };
    for (const auto& [lname_ref, lintf_ref] : walk(logical_ifs, ifs_place)) {
      const Value lname = lname_ref;
      const Value lintf = lintf_ref;
      const Dict& lm = mapping(lintf, [&] { return child(ifs_place(), lname); });
      const Value* alias = lm.find(detail::keys().alias);
      const Value alias_name = alias != nullptr && alias->truthy() ? *alias : lname;
      if (!lm.empty() && !worker_._interface_is_present(alias_name, actual_ifs))
        copy_logical_only_interface(transferred, lname, lintf, alias_name);
      else
        copy_bound_interface(transferred, logical, lname, lintf, alias_name);
    }
    return transferred;
  }

  static void copy_logical_only_interface(const Value& transferred, const Value& lname,
                                          const Value& lintf, const Value& alias_name) {
    logger().debug(
        "Detected interface {} specified only in logical testbed. Copying it to the actual "
        "testbed ...",
        alias_name.str());
    transferred.as_dict().set(lname, lintf.deep_copy());
  }

  // Under the actual interface bound to it, without the keys that only mean
  // something on the logical side.
  void copy_bound_interface(const Value& transferred, const Value& logical, const Value& lname,
                            const Value& lintf, const Value& alias_name) {
    const Value* inner = lookup(worker_.dev_intf_xref, logical, "dev_intf_xref");
    const Value* bound =
        inner ? lookup(*inner, lname, [&] { return child("dev_intf_xref", logical); }) : nullptr;
    if (bound == nullptr) {
      logger().debug("Did not find any actual interface bound to logical device {}, interface {}.",
                     logical.str(), alias_name.str());
      return;
    }
    const Value copy = lintf.deep_copy();
    transferred.as_dict().set(*bound, copy);
    for (const Value& key :
         key_list(worker_._logical_interface_keys_to_ignore, "_logical_interface_keys_to_ignore")) {
      if (copy.as_dict().erase(key))
        logger().debug("Ignoring key {} in original testbed topology for logical device {}.",
                       key.str(), logical.str());
      else
        logger().debug("Did not find key {} in original testbed topology for logical device {}.",
                       key.str(), logical.str());
    }
  }

  // The logical name's entry goes, unless that name is itself an actual
  // device whose own entry this walk has made or will make; an entry left
  // empty goes too.
  void drop_logical_entry(Dict& topo, const Value& actual, const Value& logical) const {
    if (actual != logical && !is_actual_name(logical)) topo.erase(logical);
    const Value* left = topo.find(actual);
    if (left != nullptr && !left->truthy()) topo.erase(actual);
  }

  BringUpWorkerBase& worker_;
  const Value enhanced_;
  const Dict& pairs_;
};

void log_transfer_inputs(const BringUpWorkerBase& worker) {
  logger().debug("Transferring content from logical testbed file to testbed topology...");
  if (!logger().is_enabled_for(log::DEBUG)) return;
  logger().debug("dev_name_xref " + shown(worker.dev_name_xref));
  logger().debug("lab_map " + shown(worker.lab_map));
  logger().debug("logical_lab_map " + shown(worker.logical_lab_map));
}

}  // namespace

void BringUpWorkerBase::_populate_enhanced_logical_lab_map() {
  log_transfer_inputs(*this);
  enhanced_logical_lab_map = logical_lab_map.shallow_copy();
  const Value xref = dev_name_xref;
  LogicalContentTransfer(*this, enhanced_logical_lab_map, detail::name_xref(xref)).run();
}

}  // namespace korvo::bringup::bases

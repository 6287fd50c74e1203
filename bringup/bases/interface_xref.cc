// The interface cross reference (which actual interface stands for each
// logical interface of a logical device) and the transfer of the user's data
// onto actual interfaces whose name or alias already agrees.
#include <vector>

#include "bringup/bases/bases.h"
#include "bringup/bases/walk.h"
#include "platform/utils/dicts.h"

namespace korvo::bringup::bases {

using detail::child;
using detail::lookup;
using detail::mapping;
using detail::walk;

namespace {

// One logical interface as the cross reference compares it.
struct LogicalInterface {
  Value name;
  // Points into the logical interfaces mapping, so it is valid only while that mapping is held and
  // unchanged.
  const Value* entry;
  const Value* link;  // null when the interface has no "link" or is no mapping
};

}  // namespace

// Fills dev_intf_xref as logical device, then logical interface, to actual interface. A pair is
// bound when both links are equal and the actual alias, or the actual name where there is no
// alias, equals the logical name. With Ethernet1 aliased "uplink" on link L1 and a logical
// interface "uplink" on L1 of device dut, dev_intf_xref[dut][uplink] becomes Ethernet1.
void BringUpWorkerBase::_populate_intf_name_xref() {
  // Starts afresh, so bindings of an earlier call do not linger.
  dev_intf_xref = Value::dict();
  const Value xref = dev_name_xref;
  for (const auto& [actual_name, logical_value] : detail::name_xref(xref)) {
    const Value actual = actual_name;
    const Value logical = logical_value;
    try {
      const Value* topology = lookup(lab_map, "topology", "lab_map");
      const Value* entry = topology ? lookup(*topology, actual, "topology") : nullptr;
      const Value* interfaces =
          entry ? lookup(*entry, "interfaces", [&] { return child("topology", actual); }) : nullptr;
      if (interfaces == nullptr) {
        logger().debug("Found no interfaces for actual device {} in testbed configuration",
                       actual.str());
        continue;
      }
      const Value actual_ifs = *interfaces;
      // The logical side of this device, read once: nothing below changes it.
      bool logical_read = false;
      bool logical_found = false;
      Value logical_ifs;
      std::vector<LogicalInterface> logical_list;
      for (const auto& [aname, aintf] :
           walk(actual_ifs, [&] { return child(child("topology", actual), "interfaces"); })) {
        const Value* alink = lookup(aintf, detail::keys().link, [&] {
          return child(child(child("topology", actual), "interfaces"), aname);
        });
        if (alink != nullptr && !logical_read) {
          // Set before the lookup, so a logical device without interfaces is looked up once and
          // not again for each actual interface.
          logical_read = true;
          const Value* ltopo = lookup(logical_lab_map, "topology", "logical_lab_map");
          const Value* lentry = ltopo ? lookup(*ltopo, logical, "topology") : nullptr;
          const Value* lifs =
              lentry ? lookup(*lentry, "interfaces", [&] { return child("topology", logical); })
                     : nullptr;
          if (lifs != nullptr) {
            logical_found = true;
            logical_ifs = *lifs;
            for (const auto& [lname, lintf] : walk(logical_ifs, [&] {
                   return child(child("topology", logical), "interfaces");
                 })) {
              const Value* llink =
                  lintf.is_dict() ? lintf.as_dict().find(detail::keys().link) : nullptr;
              logical_list.push_back({lname, &lintf, llink});
            }
          }
        }
        // A logical side without interfaces ends here too, under the same message as a missing
        // link.
        if (alink == nullptr || !logical_found) {
          logger().debug("Found no link for actual device {} interface {}.", actual.str(),
                         aname.str());
          continue;
        }
        const Value* alias = mapping(aintf, "actual interface").find(detail::keys().alias);
        for (const LogicalInterface& li : logical_list) {
          // An entry that is no mapping fails the lookup of its link where
          // the walk meets it, so the bindings made before it stay.
          if (!li.entry->is_dict())
            throw TypeError(detail::not_a_mapping(
                [&] { return child(child(child("topology", logical), "interfaces"), li.name); },
                *li.entry));
          if (li.link == nullptr) {
            logger().debug("Found no link for logical device {} interface {}.", logical.str(),
                           li.name.str());
            continue;
          }
          if (*alink != *li.link) continue;
          // Looked up anew on each pass, because the setdefault below may have just created this
          // device's mapping.
          const Value* inner_value = dev_intf_xref.as_dict().find(logical);
          const Dict* inner = inner_value ? &mapping(*inner_value, "dev_intf_xref") : nullptr;
          if (inner != nullptr) {
            const Value* bound = inner->find(li.name);
            // The first binding wins: a logical interface that already has an actual one keeps it.
            if (bound != nullptr && bound->truthy()) continue;
            // An actual interface stands for at most one logical interface of the same device, so
            // those already handed out are skipped.
            bool taken = false;
            for (const auto& [_, used] : *inner) {
              if (used == aname) {
                taken = true;
                break;
              }
            }
            if (taken) continue;
          }
          const bool by_alias = alias != nullptr && *alias == li.name;
          // The name counts only where the alias is missing or empty. Ethernet1 with alias
          // "uplink" therefore does not match a logical interface called Ethernet1, even on the
          // same link.
          const bool by_name = (alias == nullptr || !alias->truthy()) && aname == li.name;
          if (!by_alias && !by_name) continue;
          // Created at the first binding only, so a logical device without matches has no entry
          // here and copy_bound_interface() finds nothing bound.
          Value& slot = dev_intf_xref.as_dict().setdefault(logical, Value::dict());
          mapping(slot, "dev_intf_xref").setdefault(li.name, aname);
        }
      }
    } catch (const detail::NotWalkable&) {
      // Passed on to the caller, unlike the other type errors, which are handled below.
      throw;
    } catch (const TypeError&) {
      // Ends the work on this device pair only: its earlier bindings stay and the loop goes on
      // with the next pair.
      logger().debug("No testbed configuration found.");
    }
  }
}

// True when the name is a key of the mapping or the alias of one of its entries.
// transfer_interfaces() uses the answer to choose between copying a logical-only interface and
// re-keying a bound one.
bool BringUpWorkerBase::_interface_is_present(const Value& interface_name,
                                              const Value& interface_dict) {
  const Dict& interfaces = mapping(interface_dict, "interfaces");
  if (interfaces.contains(interface_name)) return true;
  // Every entry is looked at, also after a match: an entry that is not a
  // mapping is an error wherever it sits.
  bool found = false;
  for (const auto& [name, entry] : interfaces) {
    const Value* alias =
        lookup(entry, detail::keys().alias, [&] { return child("interfaces", name); });
    if (alias != nullptr && *alias == interface_name) found = true;
  }
  return found;
}

// Merges the user's logical interface data into the actual interfaces of lab_map, in place. It
// matches by name or alias alone and compares no links, so it does not depend on dev_intf_xref.
void BringUpWorkerBase::_update_interface_data_for_interfaces_with_same_name() {
  const Value* atopo_p = lookup(lab_map, "topology", "lab_map");
  const Value* ltopo_p = lookup(logical_lab_map, "topology", "logical_lab_map");
  if (atopo_p == nullptr || ltopo_p == nullptr || !atopo_p->truthy() || !ltopo_p->truthy()) return;
  const Value atopo = *atopo_p;
  const Value ltopo = *ltopo_p;
  // A missing device or "interfaces" section becomes an empty mapping, which lets the two lookups
  // nest and leaves the loops below with nothing to do.
  const auto entry_or_empty = [&](const Value& section, const Value& key, const char* place) {
    const Value* v = lookup(section, key, place);
    return v ? *v : Value::dict();
  };
  for (const auto& [actual_name, logical_name] : detail::name_xref(dev_name_xref)) {
    const Value actual = actual_name;
    const Value logical = logical_name;
    const Value aifs = entry_or_empty(entry_or_empty(atopo, actual, "topology"), "interfaces",
                                      "actual topology entry");
    const Value lifs = entry_or_empty(entry_or_empty(ltopo, logical, "topology"), "interfaces",
                                      "logical topology entry");
    const Dict& logical_ifs =
        walk(lifs, [&] { return child(child("topology", logical), "interfaces"); });
    for (const auto& [aname_ref, aintf_ref] :
         walk(aifs, [&] { return child(child("topology", actual), "interfaces"); })) {
      const Value aname = aname_ref;
      const Value aintf = aintf_ref;
      if (logical_ifs.empty()) continue;
      const Value alias = mapping(aintf, [&] {
                            return child(child(child("topology", actual), "interfaces"), aname);
                          }).get(detail::keys().alias);
      // A logical interface matches by the actual name or by the alias; when
      // both match different ones they apply in logical order, so walk them.
      const Value* by_name = logical_ifs.find(aname);
      // An alias that cannot be hashed, such as a list, cannot be a key, so it counts as no match.
      const Value* by_alias = alias.is_hashable() ? logical_ifs.find(alias) : nullptr;
      if (by_name == nullptr && by_alias == nullptr) continue;
      std::vector<Value> sources;
      // Equal pointers mean that name and alias found the same entry, which must be applied once.
      // For Ethernet1 with alias "uplink", where the logical side lists uplink and then Ethernet1,
      // sources holds both entries in that order.
      if (by_name != nullptr && by_alias != nullptr && by_name != by_alias) {
        for (const auto& [lname, lintf] : logical_ifs)
          if (lname == aname || lname == alias) sources.push_back(lintf);
      } else {
        sources.push_back(by_name != nullptr ? *by_name : *by_alias);
      }
      for (const Value& source : sources) {
        // Dropped before the merge so that this key does not reach the actual interface. The erase
        // edits the logical testbed itself, so later readers of it no longer see the key either.
        mapping(source, [&] {
          return child(child("topology", logical), "interfaces");
        }).erase(detail::keys().bound);
        // aintf shares its mapping with lab_map, so updating it changes the actual testbed without
        // storing anything back.
        utils::dicts::recursive_update(aintf, source);
      }
    }
  }
}

}  // namespace korvo::bringup::bases

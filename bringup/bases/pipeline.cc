// The post-launch mapping pipeline a plug-in calls once it has filled lab_map
// and dev_name_xref: aliases, the actual device list, the transfer and merge
// of the user's logical content, and the user's static testbed last.
#include "bringup/bases/bases.h"
#include "bringup/bases/walk.h"
#include "platform/utils/dicts.h"

namespace korvo::bringup::bases {

void BringUpWorkerBase::_process_tb_config(const ProcessTbConfigArgs& args) {
  if (dev_name_xref.is_none())
    throw AssertionError("The physical-to-logical device name xref is not populated.");
  // A malformed cross reference fails here, before any step has changed
  // anything.
  detail::name_xref(dev_name_xref);
  // Testbed files share subtrees through YAML anchors; the steps below edit
  // in place, so each path gets its own copy first and a testbed maps as the
  // same testbed written out in full.
  unshare(lab_map);
  unshare(logical_lab_map);
  unshare(static_lab_map);
  if (args.add_aliases.truthy()) {
    this->_add_device_aliases();
    if (dev_name_xref.truthy()) this->_add_interface_aliases();
  }
  try {
    const Value* devices = detail::lookup(lab_map, "devices", "lab_map");
    if (devices == nullptr) {
      logger().debug("No actual devices have come back from the orchestrator.");
    } else {
      Value names = Value::list();
      for (const auto& [name, _] : detail::walk(*devices, "devices")) names.append(name);
      actual_devices = names;
    }
  } catch (const TypeError&) {
    logger().debug("No actual devices have come back from the orchestrator.");
  }
  if (logical_lab_map.truthy()) {
    if (args.allow_log_act_content_transfer.truthy()) {
      this->_remove_servers_with_logical_services();
      this->_populate_intf_name_xref();
      this->_update_interface_data_for_interfaces_with_same_name();
      this->_populate_enhanced_logical_lab_map();
      this->_testbed_name_alias_processing(enhanced_logical_lab_map);
      this->_merge_lab_maps({.from_items = enhanced_logical_lab_map, .to_items = lab_map});
    } else {
      this->_testbed_name_alias_processing(logical_lab_map);
      this->_merge_lab_maps({.from_items = logical_lab_map, .to_items = lab_map});
    }
  }
  utils::dicts::recursive_update(lab_map, static_lab_map);
}

}  // namespace korvo::bringup::bases

// Bring-up manager control: creation, launch and teardown of the dynamic topology.

#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

void PurgoMain::instantiate_bringup_worker_if_required() {
  // The bring-up manager arrives with the bring-up framework; runs are clean-only until then.
}

void PurgoMain::launch_dynamic_topology_if_required() {
  // Nothing to launch without a bring-up manager.
}

void PurgoMain::teardown_dynamic_topology_if_required() {
  // Nothing to tear down without a bring-up manager.
}

}  // namespace korvo::purgo::purgo_driver

// The clean step and the live log viewer.

#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

Value PurgoMain::do_clean_if_required() {
  // The clean through the clean engine arrives with the engine.
  return {};
}

void PurgoMain::start_liveview() {
  // The live log viewer arrives with the log viewer program.
}

void PurgoMain::stop_liveview() {
  // No viewer is started yet.
}

}  // namespace korvo::purgo::purgo_driver

// The launch and teardown driver: runs the plug-in's two coroutines on the
// worker's event loop, turns every failure into a stored one, and tears down
// once.
#include "bringup/bases/bases.h"
#include "bringup/signals/signals.h"
#include "platform/bringup/exceptions/exceptions.h"
#include "platform/bringup/manager/manager.h"
#include "platform/errors/errors.h"

namespace korvo::bringup::bases {

void BringUpWorkerBase::launch_topology() {
  if (help.truthy()) return;
  logger().info("Launching topology...");
  logger().debug("Installing signal handlers...");
  signals::install_signal_handlers();

  try {
    try {
      if (!event_loop) throw RuntimeError("There is no current event loop");
      launch_topology_task = Value("launch");
      event_loop->run_until_complete(_launch_topology());
      if (!_loop_stored_exception) {
        logger().info("Topology has been launched.");
        // The manager names these devices when this worker is killed before
        // its teardown.
        manager::report_launched_devices(lab_map);
        _wait_for_devices_to_be_ready();
        _write_final_actual_tb_yaml_file();
      }
    } catch (const signals::SignalError& e) {
      const std::string text = e.what();
      if (!text.empty()) logger().info("Received : {}", text);
      // Formatted only when it is shown: naming the frames takes most of a second.
      if (logger().is_enabled_for(log::DEBUG))
        logger().debug(format_exception(std::current_exception()));
      _store_exception(std::current_exception());
      // Built while the signal's error is handled: it becomes the context,
      // and the store chains it as the cause too.
      _store_exception(std::make_exception_ptr(exceptions::TopologyTerminatedDueToSignal()));
    } catch (const std::exception& e) {
      logger().error("Launch_topology failed due to an exception.{}\n{}", e.what(),
                     format_exception(std::current_exception()));
      _store_exception(std::current_exception());
    }
  } catch (...) {
    // An interruption on its way out still tears down what was stored.
    _raise_stored_exception_if_present();
    throw;
  }
  _raise_stored_exception_if_present();
}

void BringUpWorkerBase::tear_down_topology(bool raise_stored_exception) {
  const bool skip = skip_teardown.truthy();
  if (skip && taskora.truthy())
    logger().warning(
        "Topology is not being torn down. It is now the user's responsibility to tear it down "
        "manually.");
  if (!help.truthy() && event_loop && !shutting_down && !skip) {
    logger().info("Tearing down topology...");
    shutting_down = true;
    const auto finish = [&] {
      event_loop->close();
      if (async::get_event_loop()) async::reset_policy();
      if (raise_stored_exception) _raise_stored_exception_if_present(/*do_teardown=*/false);
    };
    try {
      try {
        tear_down_topology_task = Value("teardown");
        event_loop->run_until_complete(_tear_down_topology());
        logger().info("Topology has been torn down.");
      } catch (const std::exception& e) {
        if (called_as_context_mgr || taskora.truthy())
          logger().error("tear_down_topology failed due to exception : {}", e.what());
        _store_exception(std::current_exception());
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }
  manager::request_bringup_worker_server_shutdown();
}

}  // namespace korvo::bringup::bases

// A test orchestrator: a bare worker that can report what it was built with.
// With PROBE_TEARDOWN_SECONDS set, it launches a topology of two devices, r1
// and r2, with nothing behind them, and its teardown takes that long; without
// it, it has no launch of its own (a launch fails). With PROBE_ECHO naming a
// key of the logical testbed's devices, it launches r1 and r2 too and shows
// each logical device's value under that key bare, as a careless plug-in
// would: in a log record, in r1's clean settings, and in the text of the
// error its teardown fails with.
#include <cstdlib>
#include <string>

#include "bringup/bases/bases.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace {

using korvo::Value;
using korvo::bringup::bases::BringUpBase;
using korvo::bringup::bases::BringUpWorkerBase;

class ProbeOrchestrator : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;

  Value call(const std::string& method, const Value& args) override {
    if (method == "probe_report") return report();
    if (method == "probe_mark_shutting_down") {
      shutting_down = true;
      return {};
    }
    return BringUpWorkerBase::call(method, args);
  }

 protected:
  asio::awaitable<void> _launch_topology() override {
    const char* echo = std::getenv("PROBE_ECHO");
    if (!std::getenv("PROBE_TEARDOWN_SECONDS") && !echo)
      co_await BringUpWorkerBase::_launch_topology();
    Value devices = Value::dict();
    Value xref = Value::dict();
    for (const char* name : {"r1", "r2"}) {
      devices.set(name, Value::dict({{"os", "demo"}, {"type", "router"}}));
      xref.set(name, name);
    }
    lab_map = Value::dict({{"testbed", Value::dict({{"name", "probe"}})},
                           {"devices", devices},
                           {"topology", Value::dict()}});
    dev_name_xref = xref;
    if (echo) echo_logical_devices(echo);
    co_return;
  }

  asio::awaitable<void> _tear_down_topology() override {
    if (!echoed_.empty()) throw korvo::RuntimeError("The probe's teardown failed:" + echoed_);
    const char* seconds = std::getenv("PROBE_TEARDOWN_SECONDS");
    if (!seconds) co_await BringUpWorkerBase::_tear_down_topology();
    korvo::log::get_logger("tests.probe_orchestrator").info("The probe's teardown begins");
    co_await korvo::async::sleep(std::stod(seconds));
  }

 private:
  void echo_logical_devices(const std::string& key) {
    const Value devices = BringUpWorkerBase::logical_lab_map.is_dict()
                              ? BringUpWorkerBase::logical_lab_map.get("devices")
                              : Value();
    if (!devices.is_dict()) return;
    for (const auto& [name, device] : devices.as_dict()) {
      if (!device.is_dict() || !device.contains(key)) continue;
      const std::string said = "device " + name.str() + " uses " + device.at(key).str();
      korvo::log::get_logger("tests.probe_orchestrator").info(said);
      echoed_ += " " + said;
    }
    output_clean_config =
        Value::dict({{"devices", Value::dict({{"r1", Value::dict({{"probe_said", echoed_}})}})}});
  }

  Value report() const {
    Value levels = Value::dict();
    for (const char* name : {"korvo.bringup.bases", "korvo.async"})
      levels.set(name, korvo::log::get_logger(name).level());
    return Value::dict({
        {"interactive", interactive},
        {"taskora", taskora},
        {"taskid", taskid},
        {"runinfo_dir", runinfo_dir},
        {"topology_name", topology_name},
        {"testbed_file", testbed_file},
        {"logical_testbed_file", logical_testbed_file},
        {"bringup_log_level", bringup_log_level},
        {"tb_yaml_output_file_name", tb_yaml_output_file_name},
        {"skip_teardown", skip_teardown},
        {"help", help},
        {"shutting_down", shutting_down},
        {"max_post_launch_wait_min", _max_post_launch_wait_min},
        {"logical_devices", BringUpBase::logical_devices},
        {"logical_virtual_devices", BringUpWorkerBase::logical_virtual_devices},
        {"logical_physical_devices", BringUpWorkerBase::logical_physical_devices},
        {"levels", levels},
    });
  }

  std::string echoed_;
};

}  // namespace

KORVO_REGISTER_ORCHESTRATOR("tests.probe_orchestrator.ProbeOrchestrator", ProbeOrchestrator);

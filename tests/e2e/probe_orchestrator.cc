// A test orchestrator: a bare worker that can report what it was built with.
#include "bringup/bases/bases.h"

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

 private:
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
};

}  // namespace

KORVO_REGISTER_ORCHESTRATOR("tests.probe_orchestrator.ProbeOrchestrator", ProbeOrchestrator);

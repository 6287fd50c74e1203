// The clean step, the publication of clean-generated testbed configuration,
// and the live log viewer.
//
// Signals: the run sequence routes SIGINT, SIGTERM and SIGHUP for the whole
// run (run.cc). In the clean their actions (KeyboardInterrupt, Terminated)
// run at these dispatch points:
//   - the engine's wait on its workers, which kills and reaps them as the
//     interruption unwinds;
//   - the end of the clean, once more, for a signal that came after the
//     engine's last wait (or while no wait ran at all);
//   - after the report and the viewer were stopped.
// The interruption leaves through the run sequence like any failure: the
// report and the viewer are stopped (results.json written), the failure is
// reported, the later steps run and the run ends with 1.

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/bringup/manager/manager.h"
#include "platform/clean/loader/loader.h"
#include "platform/clean/utils/utils.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "platform/raii/raii.h"
#include "platform/topology/loader.h"
#include "purgo/engine/engine.h"
#include "purgo/lab_map.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "purgo/reporter/standalone.h"
#include "purgo/worker.h"

namespace korvo::purgo::purgo_driver {

namespace {

// The environment entry that tells the viewer which process it serves, so
// that it ends with it (see korvo::logs::view_main).
constexpr const char* kViewerParentVariable = "KORVO_LIVEVIEW_PARENT";
// The environment entries that hand the viewer the results-service callback:
// a command line is readable by every user of the machine, an environment
// only by the process's own user.
constexpr const char* kViewerCallbackUrlVariable = "KORVO_LIVEVIEW_CALLBACK_URL";
constexpr const char* kViewerCallbackTokenVariable = "KORVO_LIVEVIEW_CALLBACK_TOKEN";

Value files_value(const std::optional<std::vector<std::string>>& files) {
  if (!files) return {};
  Value list = Value::list();
  for (const auto& f : *files) list.append(f);
  return list;
}

// After a bring-up the "devices" section names the user's logical devices as
// well: its settings are keyed here by the devices launched for them, so that
// they reach those devices also when another launched device bears a logical
// name. A section that is not a mapping is handed on as it is. Two entries for
// one device come with two definitions for it, which the engine refuses.
Value settings_by_actual_name(const Value& devices, const clean::utils::DeviceNameMap& names) {
  if (!devices.is_dict()) return devices;
  Value renamed = Value::dict();
  for (const auto& [name, settings] : devices.as_dict()) {
    const auto actual = name.is_str() ? names.to_actual(name.as_str()) : std::nullopt;
    renamed.set(actual ? Value(*actual) : name, settings);
  }
  return renamed;
}

// After a bring-up the clean files speak of the user's logical devices, which
// the launched testbed knows by their actual names: the files are read against
// the launched devices under their logical names, so that a device entry or an
// image target means the device launched for that name, also when another
// launched device bears it. A device launched for no logical name keeps its
// own name unless a logical name takes it.
std::shared_ptr<topology::Testbed> logical_view(const topology::Testbed& testbed,
                                                const clean::utils::DeviceNameMap& names) {
  std::vector<std::shared_ptr<topology::Device>> devices;
  for (const auto& device : testbed.devices()) {
    const auto logical = names.to_logical(device->name());
    const std::string name = logical ? *logical : device->name();
    if (!logical && names.to_actual(name)) continue;
    Value config = device->config().deep_copy();
    config.set("alias", name);
    devices.push_back(std::make_shared<topology::Device>(name, config, device->clean()));
  }
  return std::make_shared<topology::Testbed>(testbed.name(), testbed.raw_config(),
                                             std::move(devices));
}

// The cleaner definitions as they stand now, renamed to the testbed's actual
// device names; then the clean configuration again, against the testbed now
// in force, saved and applied to the devices. The definitions returned go to
// the engine; the re-read does not replace them.
std::vector<Value> reload_clean_configuration(PurgoMain& self) {
  std::vector<Value> cleandefs;
  for (const auto& entry : self.cleaninfo.at("cleaners").as_dict())
    cleandefs.push_back(entry.second);
  const bool renamed = self.bringup && self.bringup->names.renames();
  if (renamed) {
    // After a bring-up the definitions name the user's logical devices: each
    // is renamed to the device launched for it, also when another launched
    // device happens to bear that name.
    Value defs = Value::list();
    for (const auto& def : cleandefs) defs.append(def);
    clean::utils::update_cleandefs_with_actual_device_names(self.bringup->names, defs);
  } else {
    clean::utils::update_cleandefs_with_actual_device_names(*self.testbed, cleandefs);
  }

  clean::loader::PurgoFileLoader loader(renamed ? logical_view(*self.testbed, self.bringup->names)
                                                : self.testbed);
  if (!self.merged_clean_source.is_none()) {
    // The orchestrator's clean configuration, as the launch laid it over the
    // files and the loader accepted it; a rejected one is not tried again.
    self.cleaninfo = loader.load(self.merged_clean_source.deep_copy(), self.image_sets);
  } else {
    self.cleaninfo = loader.load_texts(self.clean_inputs, self.image_sets);
  }
  self.perform_config_override(false);
  clean::utils::save_clean_config_to_file(self.cleaninfo, self.runinfo_dir);
  Value device_settings = self.cleaninfo.at("devices");
  if (renamed) device_settings = settings_by_actual_name(device_settings, self.bringup->names);
  engine::PurgoEngine::update_testbed(*self.testbed, device_settings);
  return cleandefs;
}

void start_report(PurgoMain& self) {
  self.reporter->start({.result_id = self.result_id ? Value(*self.result_id) : Value(),
                        .testbed = self.testbed ? Value(self.testbed->name()) : Value(),
                        .clean_files = files_value(self.clean_files),
                        .submitter = self.submitter ? Value(*self.submitter) : Value(),
                        .user = self.user,
                        .cli = self.cli,
                        .host = self.runtime_env.host.name,
                        .name = self.name ? Value(*self.name) : Value()});
}

// Stops the report, then the viewer; the viewer is a server of its own, so a
// report that cannot be stopped must not keep it running after the tool has
// ended.
void stop_report_and_viewer(PurgoMain& self) {
  raii::ScopeExit stop_viewer_anyway([&self] {
    try {
      self.stop_liveview();
    } catch (const std::exception&) {
      logger().exception("Could not stop the live log viewer:");
    }
  });
  self.reporter->stop();
  stop_viewer_anyway.dismiss();
  self.stop_liveview();
}

// The groups of --clean-devices as testbed devices; names the testbed does
// not hold are dropped, an emptied group stays.
std::vector<std::vector<std::shared_ptr<topology::Device>>> device_groups(const PurgoMain& self) {
  std::vector<std::vector<std::shared_ptr<topology::Device>>> groups;
  for (const auto& names : self.clean_devices.as_list()) {
    auto& group = groups.emplace_back();
    for (const auto& name : names.as_list()) {
      // Names the testbed does not hold are dropped; an emptied group stays.
      const std::size_t before = group.size();
      for (const auto& device : self.testbed->devices())
        if (device->name() == name.as_str()) group.push_back(device);
      if (group.size() == before) {
        logger().warning("Device {} is not in testbed {}: it is not cleaned", name.as_str(),
                         self.testbed->name());
      }
    }
  }
  return groups;
}

// The engine, built with the workers this tool forks.
engine::PurgoEngine build_engine(PurgoMain& self, std::vector<Value> cleandefs) {
  worker::register_worker();
  engine::PurgoEngine engine = engine::PurgoEngine::from_cleandefs(
      std::move(cleandefs), {.debug_ = self.debug,
                             .reporter = self.reporter,
                             .max_clean_retries = static_cast<int>(self.clean_retries)});
  logger().info("Executing purgo on testbed: {}", self.testbed->name());
  logger().info("   clean files: {}\n", files_value(self.clean_files).str());
  return engine;
}

// Cleans, then publishes what the cleaners generated.
Value clean_and_publish(PurgoMain& self, engine::PurgoEngine& engine) {
  // The definitions' names are read among the whole testbed's devices, not
  // only the chosen ones: a name may be one device's and another's alias.
  Value result = self.clean_devices.is_none()
                     ? engine.clean_testbed(*self.testbed)
                     : engine.clean(device_groups(self), self.testbed.get());
  self.apply_generated_lab_map(engine);
  return result;
}

}  // namespace

namespace detail {

std::string& viewer_program() {
  // A korvo found on PATH may be another one than this, or none at all.
  static std::string program = [] {
    std::filesystem::path self = process::self_executable();
    if (self.filename() != "korvo") self.replace_filename("korvo");
    return self.string();
  }();
  return program;
}

}  // namespace detail

Value PurgoMain::do_clean_if_required() {
  std::vector<Value> cleandefs = reload_clean_configuration(*this);

  start_report(*this);
  // On a road that neither the success path nor the failure path below
  // takes (an interruption, a failure before the clean), the report and the
  // viewer are still stopped.
  raii::ScopeExit stop_on_unwind([this] {
    try {
      stop_report_and_viewer(*this);
    } catch (...) {
      logger().exception("Could not stop the report or the live log viewer:");
    }
  });
  start_liveview();
  engine::PurgoEngine engine = build_engine(*this, std::move(cleandefs));

  raii::ScopeExit clean_finished([] { log::root().info("Clean finished!"); });
  Value result;
  try {
    result = clean_and_publish(*this, engine);
    process::signals::dispatch();
  } catch (const std::exception&) {
    // A failed clean ends the bring-up manager's interactive hold so that the
    // teardown follows at once.
    if (bringup) {
      try {
        bringup->set_interactive(false);
      } catch (const std::exception&) {
        logger().exception("Could not tell the bring-up worker that the clean failed:");
      }
    }
    generate_task_email_reports();
    stop_on_unwind.dismiss();
    stop_report_and_viewer(*this);
    throw;
  }
  generate_task_email_reports();
  stop_on_unwind.dismiss();
  stop_report_and_viewer(*this);
  process::signals::dispatch();
  return result;
}

void PurgoMain::apply_generated_lab_map(engine::PurgoEngine& engine) {
  const lab_map::LabMapCollector& collector = engine.output_lab_map;
  if (!collector) return;
  std::string directory = runinfo_dir ? *runinfo_dir : tmplogdir ? tmplogdir->name() : "";
  auto [generated_path, merged_path] = lab_map::generated_testbed_artifact_paths(directory);
  std::shared_ptr<topology::Testbed> merged_testbed;
  try {
    lab_map::write_generated_lab_map(std::cref(collector), generated_path);
    Value merged = lab_map::merge_lab_map(testbed->raw_config(), std::cref(collector), logger());
    lab_map::write_merged_lab_map(merged, merged_path);
    merged_testbed = topology::loader::load(merged);
  } catch (const lab_map::LabMapError&) {
    throw;
  } catch (const std::exception& e) {
    lab_map::LabMapError error(
        fmt::format("Unable to apply clean-generated testbed config: {}", e.what()));
    error.with_cause(std::current_exception());
    throw error;
  }
  testbed = std::move(merged_testbed);
  testbed_file = merged_path;
}

void PurgoMain::start_liveview() {
  if (!liveview || !runinfo_dir || runinfo_dir->empty()) {
    liveview_process = nullptr;
    return;
  }
  log::root().debug("runinfo_dir: {}", *runinfo_dir);
  // The viewer is this very program (never a korvo found on PATH, which may
  // be another one, or none); the deprecated purgo program starts the korvo
  // installed beside it.
  std::vector<std::string> argv = {
      detail::viewer_program(),  "logs", "view", *runinfo_dir, "--liveview", "--host",
      liveview_host.value_or("")};
  if (liveview_port && !liveview_port->empty()) {
    argv.push_back("--port");
    argv.push_back(*liveview_port);
  }
  // The callback's URL (its user part a password) and token go in the
  // viewer's environment, never on its command line; both are always set, so
  // that the viewer never takes a callback from the environment it inherits.
  const std::string url = liveview_callback_url.value_or("");
  const std::string token = liveview_callback_token.value_or("");
  if (!url.empty()) argv.push_back("--no-browser");
  argv.push_back("-q");
  auto viewer = std::make_shared<process::Process>(std::function<void()>{}, "liveview");
  viewer->spawn(argv, {fmt::format("{}={}", kViewerParentVariable, ::getpid()),
                       fmt::format("{}={}", kViewerCallbackUrlVariable, url),
                       fmt::format("{}={}", kViewerCallbackTokenVariable, token)});
  liveview_process = std::move(viewer);
}

void PurgoMain::stop_liveview() {
  if (!liveview_process) return;
  // Signalled only while it is still our unreaped child, then reaped, so that
  // neither a recycled process id nor a zombie is left behind.
  if (liveview_process->terminate() && !liveview_process->join(5.0)) {
    liveview_process->kill();
    liveview_process->join();
  }
}

}  // namespace korvo::purgo::purgo_driver

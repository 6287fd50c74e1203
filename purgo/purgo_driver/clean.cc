// The clean step, the publication of clean-generated testbed configuration,
// and the live log viewer.

#include <fmt/format.h>

#include <csignal>

#include "platform/clean/loader/loader.h"
#include "platform/clean/utils/utils.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "platform/topology/loader.h"
#include "purgo/engine/engine.h"
#include "purgo/lab_map.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "purgo/reporter/standalone.h"
#include "purgo/worker.h"

namespace korvo::purgo::purgo_driver {

namespace {

// Runs `stop` when the clean step is left on a road where neither its success
// path nor its failure path stopped the report and the viewer (an interrupt,
// a request to end the process, a failure between the report's start and the
// clean), so that neither is ever left running.
class StopOnExit {
 public:
  explicit StopOnExit(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~StopOnExit() {
    if (!armed_) return;
    try {
      stop_();
    } catch (...) {
      logger().exception("Could not stop the report or the live log viewer:");
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::function<void()> stop_;
  bool armed_ = true;
};

Value files_value(const std::optional<std::vector<std::string>>& files) {
  if (!files) return {};
  Value list = Value::list();
  for (const auto& f : *files) list.append(f);
  return list;
}

}  // namespace

Value PurgoMain::do_clean_if_required() {
  // 1-2: the cleaner definitions as they stand now, renamed to the testbed's
  // actual device names. These objects go to the engine; the re-read below
  // does not replace them.
  std::vector<Value> cleandefs;
  for (const auto& entry : cleaninfo.at("cleaners").as_dict()) cleandefs.push_back(entry.second);
  clean::utils::update_cleandefs_with_actual_device_names(*testbed, cleandefs);

  // 3-5: the clean configuration again, against the testbed now in force.
  clean::loader::PurgoFileLoader loader(testbed);
  cleaninfo = loader.load_texts(clean_inputs, image_sets);
  perform_config_override(false);
  clean::utils::save_clean_config_to_file(cleaninfo, runinfo_dir);

  // 6: device settings.
  engine::PurgoEngine::update_testbed(*testbed, cleaninfo.at("devices"));

  // 7-8: the report and the live viewer.
  reporter->start({.result_id = result_id ? Value(*result_id) : Value(),
                   .testbed = testbed ? Value(testbed->name()) : Value(),
                   .clean_files = files_value(clean_files),
                   .submitter = submitter ? Value(*submitter) : Value(),
                   .user = user,
                   .cli = cli,
                   .host = runtime_env.host.name,
                   .name = name ? Value(*name) : Value()});
  bool stopped = false;
  auto stop_report_and_viewer = [&] {
    if (stopped) return;
    stopped = true;
    try {
      reporter->stop();
    } catch (...) {
      // The viewer is a server of its own: a report that cannot be stopped
      // must not keep it running after the tool has ended.
      try {
        stop_liveview();
      } catch (const std::exception&) {
        logger().exception("Could not stop the live log viewer:");
      }
      throw;
    }
    stop_liveview();
  };
  StopOnExit guard(stop_report_and_viewer);
  start_liveview();

  // 9-10: the engine, built with the workers this tool forks.
  worker::register_worker();
  engine::PurgoEngine engine = engine::PurgoEngine::from_cleandefs(
      cleandefs, {.debug_ = debug,
                  .reporter = reporter,
                  .max_clean_retries = static_cast<int>(clean_retries)});
  logger().info("Executing purgo on testbed: {}", testbed->name());
  logger().info("   clean files: {}\n", files_value(clean_files).str());

  // Ctrl-C during the clean becomes a KeyboardInterrupt at the engine's wait,
  // which ends the workers first; the run sequence then reports it and still
  // tears down, delivers and cleans up.
  process::signals::install(SIGINT, [](int) { throw KeyboardInterrupt(); });
  struct RestoreSigint {
    ~RestoreSigint() { process::signals::restore(SIGINT); }
  } restore_sigint;

  Value result;
  try {
    try {
      if (!clean_devices.is_none()) {
        std::vector<std::vector<std::shared_ptr<topology::Device>>> groups;
        for (const auto& names : clean_devices.as_list()) {
          auto& group = groups.emplace_back();
          for (const auto& name : names.as_list()) {
            // Names the testbed does not hold are dropped; an emptied group stays.
            const std::size_t before = group.size();
            for (const auto& device : testbed->devices())
              if (device->name() == name.as_str()) group.push_back(device);
            if (group.size() == before) {
              logger().warning("Device {} is not in testbed {}: it is not cleaned", name.as_str(),
                               testbed->name());
            }
          }
        }
        result = engine.clean(groups);
      } else {
        result = engine.clean_testbed(*testbed);
      }
      apply_generated_lab_map(engine);
    } catch (const std::exception&) {
      // A failed clean ends the bring-up manager's interactive hold so that the
      // teardown follows at once; the manager arrives with the bring-up.
      generate_task_email_reports();
      guard.disarm();
      stop_report_and_viewer();
      throw;
    }
    generate_task_email_reports();
    guard.disarm();
    stop_report_and_viewer();
  } catch (...) {
    log::root().info("Clean finished!");
    throw;
  }
  log::root().info("Clean finished!");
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
  std::vector<std::string> argv = {
      "korvo", "logs", "view", *runinfo_dir, "--liveview", "--host", liveview_host.value_or("")};
  if (liveview_port && !liveview_port->empty()) {
    argv.push_back("--port");
    argv.push_back(*liveview_port);
  }
  if (liveview_callback_url && !liveview_callback_url->empty()) {
    argv.push_back("--callback-url");
    argv.push_back(*liveview_callback_url);
    argv.push_back("--no-browser");
  }
  if (liveview_callback_token && !liveview_callback_token->empty()) {
    argv.push_back("--callback-token");
    argv.push_back(*liveview_callback_token);
  }
  argv.push_back("-q");
  auto viewer = std::make_shared<process::Process>(std::function<void()>{}, "liveview");
  viewer->spawn(argv);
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

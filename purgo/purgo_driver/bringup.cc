// Bring-up manager control: creation, launch and teardown of the dynamic
// topology, and the orchestrator's clean configuration laid over the user's.

#include <fmt/format.h>

#include "bringup/director_flags/director_flags.h"
#include "platform/bringup/exceptions/exceptions.h"
#include "platform/bringup/manager/manager.h"
#include "platform/clean/loader/loader.h"
#include "platform/errors/errors.h"
#include "platform/log/banner.h"
#include "platform/secrets/secrets.h"
#include "platform/topology/loader.h"
#include "platform/utils/dicts.h"
#include "platform/yaml/yaml.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

// The value under the first key of the clean configuration's "bringup"
// section; none when there is no such section or it holds no key.
Value first_bringup_entry(const Value& cleaninfo) {
  try {
    const Value section = cleaninfo.at("bringup");
    if (!section.is_dict()) throw TypeError("the bringup section is not a mapping");
    if (section.size() == 0) throw KeyError("the bringup section is empty");
    return section.as_dict().begin()->second;
  } catch (const KeyError&) {
  } catch (const TypeError&) {
  } catch (const AttributeError&) {
  }
  logger().debug("No bringup clean configuration was found.");
  return {};
}

}  // namespace

namespace detail {

Value raw_clean_config(const std::vector<clean::loader::CleanText>& inputs) {
  // Merged the way the clean loader merges its files (nested, the later file
  // wins), so that no earlier file's section is lost.
  Value merged = Value::dict();
  for (const auto& input : inputs) {
    Value document = yaml::load(input.text, {.filename = input.path});
    if (document.is_none()) continue;
    utils::dicts::recursive_update(merged, document);
  }
  return merged;
}

}  // namespace detail

void PurgoMain::instantiate_bringup_worker_if_required() {
  const std::string level = help_requested ? "critical" : "info";
  Value bringup_clean_config = first_bringup_entry(cleaninfo);
  if (bringup_clean_config.is_none()) bringup_clean_config = Value::dict();

  if (!bringup_clean_config.truthy() && !(orchestrator && !orchestrator->empty())) {
    logger().debug("Running in clean-only mode (with bringup disabled).");
    logger().debug(
        "No bringup orchestrator has been specified either via the -orchestrator argument or via "
        "the clean file.");
    return;
  }
  // The manager reads its own options (-orchestrator, ...) from the command line.
  bringup::director_flags::register_manager_options();
  bringup = std::make_shared<bringup::manager::BringUp>(
      bringup::manager::BringUpArgs{.interactive = true,
                                    .skip_teardown = skip_teardown,
                                    .orchestrator = orchestrator ? Value(*orchestrator) : Value(),
                                    .testbed_file = testbed_file ? Value(*testbed_file) : Value(),
                                    .bringup_log_level = level,
                                    .clean_config = cleaninfo,
                                    .bringup_clean_config = bringup_clean_config,
                                    .debug = debug});
  if (help_requested) {
    launch_dynamic_topology_if_required();
    update_contained_help();
    teardown_dynamic_topology_if_required();
  }
}

void PurgoMain::launch_dynamic_topology_if_required() {
  if (!bringup) return;
  bringup->enter();
  if (bringup->topology_config.truthy()) testbed = topology::loader::load(bringup->topology_config);

  const Value overlay = bringup->output_clean_config_after_launch();
  if (!overlay.truthy()) return;
  logger().info("Just-in-time clean configuration detected.  Merging ...");
  Value raw = detail::raw_clean_config(clean_inputs);
  merged_clean_source = Value();
  try {
    utils::dicts::recursive_update(raw, overlay);
    // Kept as laid, before the loader touches it: the clean step re-reads
    // this, and never lays the overlay a second time.
    Value source = raw.deep_copy();
    cleaninfo = clean::loader::PurgoFileLoader(testbed).load(raw);
    merged_clean_source = source;
  } catch (const std::exception& e) {
    logger().exception(
        fmt::format("Just-in-time clean configuration could not be merged : {}.", e.what()));
  }
  logger().info(log::banner("Merged Clean Information"));
  // Device credentials stay out of the screen, the log and the archive.
  logger().info(secrets::mask_secrets(cleaninfo).pformat() + "\n");
}

void PurgoMain::teardown_dynamic_topology_if_required() {
  if (!bringup) return;
  bringup->exit();
}

}  // namespace korvo::purgo::purgo_driver

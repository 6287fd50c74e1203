// Bring-up manager control: creation, launch and teardown of the dynamic
// topology, and the orchestrator's clean configuration laid over the user's.

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <unordered_map>

#include "bringup/director_flags/director_flags.h"
#include "bringup/worker_flags/worker_flags.h"
#include "platform/argparse/argparse.h"
#include "platform/bringup/exceptions/exceptions.h"
#include "platform/bringup/manager/manager.h"
#include "platform/clean/loader/loader.h"
#include "platform/clean/utils/utils.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/banner.h"
#include "platform/secrets/secrets.h"
#include "platform/topology/loader.h"
#include "platform/utils/argv.h"
#include "platform/utils/dicts.h"
#include "platform/yaml/yaml.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

// The bring-up worker's own options as the command line gives them; an empty
// mapping when they do not parse (the worker reports that itself).
Value worker_options() {
  argparse::ArgvQuotingParser parser(argparse::ParserOptions{.add_help = false});
  bringup::worker_flags::populate_base_bringup_parser(parser);
  try {
    return argparse::parse_cli_args(parser, utils::argv::sys_argv());
  } catch (const std::exception&) {
    return Value::dict();
  }
}

std::string file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

}  // namespace

namespace detail {

bool bringup_configured(const std::optional<std::string>& orchestrator, const Value& cleaninfo) {
  const auto entry = bringup::manager::first_bringup_entry(cleaninfo);
  return (orchestrator && !orchestrator->empty()) || (entry && entry->config.truthy());
}

void check_synthesized_testbed_path(
    const std::string& output, const std::vector<std::pair<std::string, std::string>>& inputs) {
  const std::string what = "The synthesized testbed file (-tb_yaml_output_file_name) " + output;
  // Its folder must pass the folder rule before anything is launched; one
  // that does not exist yet is the worker's to report.
  const std::filesystem::path folder = std::filesystem::path(output).parent_path();
  try {
    fileio::check_folder(folder.empty() ? "." : folder.string(),
                         bringup::worker_flags::SYNTHESIZED_TESTBED_FOLDER);
  } catch (const FileNotFoundError&) {
  }
  struct stat out {};
  const bool exists = ::stat(output.c_str(), &out) == 0;
  if (exists && !S_ISREG(out.st_mode))
    throw ValueError(what + " is " + file_kind(out.st_mode) +
                     ": it would be replaced; give the path of a regular file");
  const auto normal = [](const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal();
  };
  for (const auto& [option, input] : inputs) {
    struct stat in {};
    const bool same = exists && ::stat(input.c_str(), &in) == 0
                          ? in.st_dev == out.st_dev && in.st_ino == out.st_ino
                          : normal(input) == normal(output);
    if (same)
      throw ValueError(what + " is the input file given with " + option +
                       ": it would be overwritten; give another path");
  }
}

Value actual_clean_devices(const Value& groups, const clean::utils::DeviceNameMap& names) {
  if (groups.is_none() || !names.renames()) return groups;
  // Each device once, as the validator wants it of the names as given.
  std::unordered_map<std::string, std::string> given_as;
  Value renamed = Value::list();
  for (const Value& group : groups.as_list()) {
    Value members = Value::list();
    for (const Value& name : group.as_list()) {
      const std::string actual = names.to_actual(name.as_str()).value_or(name.as_str());
      const auto [seen, fresh] = given_as.emplace(actual, name.as_str());
      if (!fresh)
        throw ValueError(
            fmt::format("Device {} is given twice among the devices to clean: as {} and as {}",
                        actual, cut_text(seen->second), cut_text(name.as_str())));
      members.append(actual);
    }
    renamed.append(members);
  }
  return renamed;
}

Value raw_clean_config(const std::vector<clean::loader::CleanText>& inputs) {
  // Merged the way the clean loader merges its files (nested, the later file
  // wins), so that no earlier file's section is lost.
  Value merged = Value::dict();
  for (const auto& input : inputs) {
    Value document = yaml::load(input.text, {.filename = input.path});
    if (document.is_none()) continue;
    // As the loader reads a file: settings shared through an anchor become
    // each device's own before the orchestrator's are laid over one of them.
    unshare(document);
    utils::dicts::recursive_update(merged, document);
  }
  return merged;
}

}  // namespace detail

void PurgoMain::instantiate_bringup_worker_if_required() {
  const std::string level = help_requested ? "critical" : "info";
  Value bringup_clean_config = Value::dict();
  // Only a missing, empty or unreadable section is logged: whatever the first
  // key holds (an empty mapping, none) was found.
  if (auto found = bringup::manager::first_bringup_entry(cleaninfo))
    bringup_clean_config = found->config;
  else
    logger().debug("No bringup clean configuration was found.");

  if (!detail::bringup_configured(orchestrator, cleaninfo)) {
    logger().debug("Running in clean-only mode (with bringup disabled).");
    logger().debug(
        "No bringup orchestrator has been specified either via the -orchestrator argument or via "
        "the clean file.");
    return;
  }
  if (!help_requested) {
    const Value options = worker_options();
    if (const Value output = options.get("tb_yaml_output_file_name"); output.truthy()) {
      std::vector<std::pair<std::string, std::string>> inputs;
      if (const Value logical = options.get("logical_testbed_file"); logical.truthy())
        inputs.emplace_back("-logical_testbed_file", logical.str());
      if (testbed_file && !testbed_file->empty())
        inputs.emplace_back("--testbed-file", *testbed_file);
      for (const auto& file : clean_files.value_or(std::vector<std::string>{}))
        inputs.emplace_back("--clean-file", file);
      detail::check_synthesized_testbed_path(output.str(), inputs);
    }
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
  if (!help_requested) warn_about_unused_arguments();
  if (help_requested) {
    launch_dynamic_topology_if_required();
    update_contained_help();
    teardown_dynamic_topology_if_required();
  }
}

void PurgoMain::launch_dynamic_topology_if_required() {
  if (!bringup) return;
  bringup->enter();
  if (bringup->topology_config.truthy()) {
    // The launched devices' credentials are shown nowhere either.
    secrets::remember_in(bringup->topology_config);
    testbed = topology::loader::load(bringup->topology_config);
  }
  // The user named the devices to clean by their logical names, the only ones
  // known before the launch: from here on the run meets the launched devices'
  // own names (the clean files are read through the same name map), and only
  // the report's sections bear the logical names again, as the devices'
  // aliases.
  clean_devices = detail::actual_clean_devices(clean_devices, bringup->names);

  const Value overlay = bringup->output_clean_config_after_launch();
  if (!overlay.truthy()) return;
  secrets::remember_in(overlay);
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

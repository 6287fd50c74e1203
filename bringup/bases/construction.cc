// Building a worker: keywords, worker options, testbed files, topology name
// and event loop.
#include <fmt/format.h>

#include <string_view>

#include "bringup/bases/bases.h"
#include "bringup/worker_flags/worker_flags.h"
#include "platform/errors/errors.h"
#include "platform/log/banner.h"
#include "platform/log/timefmt.h"
#include "platform/raii/raii.h"
#include "platform/secrets/secrets.h"
#include "platform/utils/argv.h"
#include "platform/utils/utils.h"
#include "platform/utils/yaml.h"

namespace korvo::bringup::bases {
namespace {

using manager::WorkerKeywords;
using W = BringUpWorkerBase;

// Where a worker keeps each keyword of the manager's table that it takes: its
// attribute of the same name (the two configurations belong to the process
// and are set apart). "help" is an option only.
constexpr std::pair<Value WorkerKeywords::*, Value W::*> ATTRIBUTES[] = {
    {&WorkerKeywords::topology_name, &W::topology_name},
    {&WorkerKeywords::interactive, &W::interactive},
    {&WorkerKeywords::taskora, &W::taskora},
    {&WorkerKeywords::taskid, &W::taskid},
    {&WorkerKeywords::runinfo_dir, &W::runinfo_dir},
    {&WorkerKeywords::testbed_file, &W::testbed_file},
    {&WorkerKeywords::logical_testbed_file, &W::logical_testbed_file},
    {&WorkerKeywords::bringup_log_level, &W::bringup_log_level},
    {&WorkerKeywords::skip_teardown, &W::skip_teardown},
    {&WorkerKeywords::tb_yaml_output_file_name, &W::tb_yaml_output_file_name},
};

// The keywords a worker takes that are no attribute of its own: the process's
// configurations, which initialize() sets apart.
constexpr Value WorkerKeywords::*SET_APART[] = {&WorkerKeywords::clean_config,
                                                 &WorkerKeywords::bringup_clean_config};

// Every keyword of the manager's table that a worker takes has its place: a
// row added there without one here would compile and drop the keyword.
constexpr bool every_keyword_has_a_place() {
  for (const manager::WorkerKeyword& row : manager::WORKER_KEYWORDS) {
    if (!row.taken) continue;
    bool placed = false;
    for (const auto& [taken, attribute] : ATTRIBUTES) placed = placed || taken == row.taken;
    for (const auto taken : SET_APART) placed = placed || taken == row.taken;
    if (!placed) return false;
  }
  return true;
}
static_assert(every_keyword_has_a_place(),
              "a keyword of manager::WORKER_KEYWORDS has no attribute in ATTRIBUTES");

// The attribute that the worker option `row` sets; nullptr when none does.
Value W::*option_attribute(const manager::WorkerKeyword& row) {
  if (!row.option) return nullptr;
  if (!row.taken) return std::string_view(row.name) == "help" ? &W::help : nullptr;
  for (const auto& [taken, attribute] : ATTRIBUTES)
    if (taken == row.taken) return attribute;
  return nullptr;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replace_colons(std::string text) {
  for (char& c : text)
    if (c == ':') c = '_';
  return text;
}

}  // namespace

BringUpWorkerBase::BringUpWorkerBase(const WorkerArgs& args)
    : BringUpBase(args.kwargs), args_(args) {}

BringUpWorkerBase::~BringUpWorkerBase() { release_slot(); }

void BringUpWorkerBase::release_slot() {
  // An empty slot, not a dangling one: left registered "not shutting down", a
  // worker that failed or went away would let a later signal interrupt
  // another worker's teardown.
  if (!slot_) return;
  auto& instances = clean::utils::bringup_globals().bringup_instances;
  if (*slot_ < instances.size() && instances[*slot_] == this) instances[*slot_] = nullptr;
  slot_.reset();
}

void BringUpWorkerBase::set_option_attribute(const std::string& name, const Value& value) {
  if (const auto* row = manager::find_worker_keyword(name))
    if (Value W::*attribute = option_attribute(*row)) this->*attribute = value;
}

void BringUpWorkerBase::initialize() {
  const WorkerArgs& a = args_;
  // Steps 2-3: the configurations belong to the process, not to this worker.
  BringUpBase::clean_config = a.clean_config.truthy() ? a.clean_config : Value::dict();
  BringUpBase::bringup_clean_config =
      a.bringup_clean_config.truthy() ? a.bringup_clean_config : Value::dict();

  for (const auto& [taken, attribute] : ATTRIBUTES) this->*attribute = a.*taken;
  if (bringup_log_level.truthy())
    bringup_log_level = Value(bringup_log_level.str());
  else
    bringup_log_level = Value();
  help = false;

  _logical_device_keys_to_ignore = LOGICAL_DEVICE_KEYS_TO_IGNORE;
  _logical_interface_keys_to_ignore = LOGICAL_INTERFACE_KEYS_TO_IGNORE;

  // Registered "not shutting down" before anything can fail or a signal can
  // look: the slot is emptied again if this construction fails.
  shutting_down = false;
  auto& instances = clean::utils::bringup_globals().bringup_instances;
  instances.push_back(this);
  slot_ = instances.size() - 1;
  raii::ScopeExit unregister([this] { release_slot(); });

  apply_worker_options();
  log::get_logger("korvo.utils.yaml.loader").set_level(level_to_set);
  load_testbed_files();
  _derive_and_set_log_level();
  log_construction();

  lab_map = Value::dict();
  output_clean_config = Value::dict();
  generate_topology_name();
  dev_name_xref = Value::dict();
  dev_intf_xref = Value::dict();
  enhanced_logical_lab_map = Value::dict();
  _loop_stored_exception = nullptr;
  shutting_down = false;
  provide_event_loop();
  launch_topology_task = Value();
  tear_down_topology_task = Value();
  cli_help_details.clear();
  cli_usage_details.clear();

  find_logical_devices();
  actual_devices = Value::list();
  _max_post_launch_wait_min = DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES;
  unregister.dismiss();
}

void BringUpWorkerBase::apply_worker_options() {
  worker_flags =
      std::make_shared<argparse::ArgvQuotingParser>(argparse::ParserOptions{.add_help = false});
  worker_flags::populate_base_bringup_parser(*worker_flags);

  Value parsed;
  try {
    // Only the options the command line names: the keywords stand otherwise.
    parsed = argparse::parse_given_cli_args(*worker_flags, utils::argv::sys_argv());
  } catch (const std::exception&) {
    worker_flags->print_usage();
    _raise_exception(std::current_exception());
  }
  for (const auto& [name, value] : parsed.as_dict()) set_option_attribute(name.as_str(), value);

  if (bringup_log_level.is_str() && bringup_log_level.as_str() == "None")
    bringup_log_level = Value();
}

void BringUpWorkerBase::load_testbed_files() {
  // This process reads inputs of its own: their secrets are hidden here too,
  // beside those it knew from the driver when it was forked.
  secrets::remember_in(BringUpBase::clean_config);
  secrets::remember_in(BringUpBase::bringup_clean_config);
  if (testbed_file.truthy()) {
    BringUpWorkerBase::static_lab_map = utils::yaml::Loader().load_arbitrary(testbed_file.str());
    secrets::remember_in(BringUpWorkerBase::static_lab_map);
  }
  if (logical_testbed_file.truthy()) {
    BringUpWorkerBase::logical_lab_map =
        utils::yaml::Loader(/*enable_extensions=*/true).load(logical_testbed_file.str());
    secrets::remember_in(BringUpWorkerBase::logical_lab_map);
  }
}

void BringUpWorkerBase::log_construction() {
  logger().debug(log::banner("BringUpWorkerBase instantiated."));
  if (!logger().is_enabled_for(log::DEBUG)) return;
  logger().debug(fmt::format(
      "interactive={}\ntaskora={}\ntaskid={}\nruninfo_dir={}\ntestbed_file={}\n"
      "logical_testbed_file={}\nclean_config={}\nbringup_clean_config={}\n"
      "bringup_log_level={}\ntb_yaml_output_file_name={}\nskip_teardown={}",
      interactive.str(), taskora.str(), taskid.str(), runinfo_dir.str(), testbed_file.str(),
      logical_testbed_file.str(), secrets::mask_secrets(BringUpBase::clean_config).pformat(),
      secrets::mask_secrets(BringUpBase::bringup_clean_config).pformat(), bringup_log_level.str(),
      tb_yaml_output_file_name.str(), skip_teardown.str()));
}

void BringUpWorkerBase::find_logical_devices() {
  try {
    BringUpWorkerBase::logical_virtual_devices = _get_logical_virtual_devices();
    BringUpWorkerBase::logical_physical_devices = _get_logical_physical_devices();
    BringUpBase::logical_devices = _get_logical_devices();
  } catch (const TypeError& e) {
    // The user reads this error alone, far from the file it is about.
    if (!logical_testbed_file.truthy()) throw;
    TypeError named(fmt::format("{} (-logical_testbed_file {})", e.message(),
                                cut_text(logical_testbed_file.str())));
    named.with_cause(std::current_exception());
    throw named;
  }
}

void BringUpWorkerBase::generate_topology_name() {
  const std::string stamp = log::format_time(TIME_FORMAT, utils::utils::get_time());
  std::string name;
  if (taskora.truthy()) {
    const std::string suffix = taskid.truthy() ? "_" + taskid.str() : std::string();
    if (topology_name.truthy()) {
      name = fmt::format("{}_{}{}", topology_name.str(), stamp, suffix);
    } else {
      if (!runinfo_dir.is_str())
        throw TypeError("expected a run-information directory to name the topology, got " +
                        runinfo_dir.type_name());
      name = base_name(runinfo_dir.as_str()) + suffix;
    }
  } else {
    std::string prefix;
    if (topology_name.truthy()) {
      prefix = topology_name.str();
    } else {
      const auto& argv = utils::argv::sys_argv();
      std::string program = argv.empty() ? std::string() : argv.front();
      const auto start = program.find_first_not_of(" \t\n\r\f\v");
      program = start == std::string::npos ? std::string() : program.substr(start);
      program = program.substr(0, program.find_first_of(" \t\n\r\f\v"));
      prefix = base_name(program);
    }
    name = fmt::format("{}_{}", prefix, stamp);
  }
  topology_name = replace_colons(std::move(name));
}

void BringUpWorkerBase::provide_event_loop() {
  try {
    event_loop = async::get_running_loop();
  } catch (const RuntimeError&) {
    event_loop = async::new_event_loop();
    async::set_event_loop(event_loop);
  }
}

}  // namespace korvo::bringup::bases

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

namespace keyword = manager::keyword;

// Every name a worker knows: a keyword it takes by name (every other keyword
// passes on) and the member that holds it, and the attribute a worker option
// of the same name sets when the command line gives it.
struct Keyword {
  const char* name;
  Value WorkerArgs::*argument;                 // nullptr: no keyword of that name
  Value BringUpWorkerBase::*option = nullptr;  // nullptr: no worker option of that name
};

using W = BringUpWorkerBase;
const Keyword KEYWORDS[] = {
    {"topology_name", &WorkerArgs::topology_name, &W::topology_name},
    {keyword::INTERACTIVE, &WorkerArgs::interactive, &W::interactive},
    {"taskora", &WorkerArgs::taskora},
    {"taskid", &WorkerArgs::taskid},
    {"runinfo_dir", &WorkerArgs::runinfo_dir},
    {keyword::TESTBED_FILE, &WorkerArgs::testbed_file, &W::testbed_file},
    {"logical_testbed_file", &WorkerArgs::logical_testbed_file, &W::logical_testbed_file},
    {keyword::CLEAN_CONFIG, &WorkerArgs::clean_config},
    {keyword::BRINGUP_CLEAN_CONFIG, &WorkerArgs::bringup_clean_config},
    {keyword::BRINGUP_LOG_LEVEL, &WorkerArgs::bringup_log_level, &W::bringup_log_level},
    {keyword::SKIP_TEARDOWN, &WorkerArgs::skip_teardown, &W::skip_teardown},
    {"tb_yaml_output_file_name", &WorkerArgs::tb_yaml_output_file_name,
     &W::tb_yaml_output_file_name},
    {"help", nullptr, &W::help},
};

const Keyword* find_keyword(std::string_view name) {
  for (const Keyword& k : KEYWORDS)
    if (name == k.name) return &k;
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

WorkerArgs WorkerArgs::from_value(const Value& keywords) {
  WorkerArgs args;
  if (keywords.is_none()) return args;
  if (!keywords.is_dict()) throw TypeError("worker keywords must be a mapping");
  for (const auto& [key, value] : keywords.as_dict()) {
    const Keyword* k = key.is_str() ? find_keyword(key.as_str()) : nullptr;
    if (k && k->argument)
      args.*(k->argument) = value;
    else
      args.kwargs.set(key, value);
  }
  return args;
}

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
  if (const Keyword* k = find_keyword(name); k && k->option) this->*(k->option) = value;
}

void BringUpWorkerBase::initialize() {
  const WorkerArgs& a = args_;
  // Steps 2-3: the configurations belong to the process, not to this worker.
  BringUpBase::clean_config = a.clean_config.truthy() ? a.clean_config : Value::dict();
  BringUpBase::bringup_clean_config =
      a.bringup_clean_config.truthy() ? a.bringup_clean_config : Value::dict();

  interactive = a.interactive;
  taskora = a.taskora;
  taskid = a.taskid;
  runinfo_dir = a.runinfo_dir;
  topology_name = a.topology_name;
  testbed_file = a.testbed_file;
  logical_testbed_file = a.logical_testbed_file;
  bringup_log_level = a.bringup_log_level.truthy() ? Value(a.bringup_log_level.str()) : Value();
  tb_yaml_output_file_name = a.tb_yaml_output_file_name;
  skip_teardown = a.skip_teardown;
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

  log::get_logger("korvo.utils.yaml.loader").set_level(level_to_set);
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

  _derive_and_set_log_level();

  logger().debug(log::banner("BringUpWorkerBase instantiated."));
  if (logger().is_enabled_for(log::DEBUG)) {
    logger().debug(fmt::format(
        "interactive={}\ntaskora={}\ntaskid={}\nruninfo_dir={}\ntestbed_file={}\n"
        "logical_testbed_file={}\nclean_config={}\nbringup_clean_config={}\n"
        "bringup_log_level={}\ntb_yaml_output_file_name={}\nskip_teardown={}",
        interactive.str(), taskora.str(), taskid.str(), runinfo_dir.str(), testbed_file.str(),
        logical_testbed_file.str(), secrets::mask_secrets(BringUpBase::clean_config).pformat(),
        secrets::mask_secrets(BringUpBase::bringup_clean_config).pformat(), bringup_log_level.str(),
        tb_yaml_output_file_name.str(), skip_teardown.str()));
  }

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

  actual_devices = Value::list();
  _max_post_launch_wait_min = DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES;
  unregister.dismiss();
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

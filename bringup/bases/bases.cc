// Module constants, load-time logger levels, BringUpBase and the worker's
// remote-call surface.
#include "bringup/bases/bases.h"

#include "platform/errors/errors.h"

namespace korvo::bringup::bases {

// The const covers the handle, not the list behind it: a worker's _logical_device_keys_to_ignore
// is this same object, so an append made there shows here.
const Value LOGICAL_DEVICE_KEYS_TO_IGNORE = Value::list({"logical"});
const Value LOGICAL_INTERFACE_KEYS_TO_IGNORE = Value::list({"type", "boundToInterface"});

log::Logger& logger() { return log::get_logger("korvo.bringup.bases"); }

namespace {
// Until a worker derives the bring-up level, only warnings of the bring-up and
// of the topology loader show.
const bool load_time_levels [[maybe_unused]] = [] {
  // Runs during static initialization. The returned true only gives the constant an initializer,
  // so that the calls have somewhere to run.
  logger().set_level(level_to_set);
  log::get_logger("korvo.topology.loader").set_level(level_to_set);
  return true;
}();
}  // namespace

// Other keys are ignored, and kwargs that is no dict leaves skip_teardown at its default.
BringUpBase::BringUpBase(const Value& kwargs) {
  if (kwargs.is_dict() && kwargs.contains("skip_teardown"))
    skip_teardown = kwargs.at("skip_teardown");
}

void BringUpBase::launch_topology() { throw NotImplementedError(); }

void BringUpBase::tear_down_topology(bool) { throw NotImplementedError(); }

void BringUpBase::_set_log_level(int) { throw NotImplementedError(); }

BringUpBase& BringUpBase::enter() {
  // Set before the launch, so the flag stays true even when launch_topology throws.
  called_as_context_mgr = true;
  logger().info("Launching dynamic topology ...");
  if (logical_devices.truthy()) launch_topology();
  return *this;
}

bool BringUpBase::exit(std::exception_ptr) {
  logger().info("Tearing down dynamic topology ...");
  if (logical_devices.truthy()) tear_down_topology();
  // False means the pending exception is not swallowed here; the argument itself is not looked at.
  return false;
}

Value BringUpWorkerBase::call(const std::string& method, const Value& args) {
  const auto arg = [&](std::size_t i) -> Value {
    // Arguments that are no list count as none given, so a method that needs one throws TypeError.
    if (!args.is_list() || args.size() <= i)
      throw TypeError(method + "() missing a required positional argument");
    return args.at(static_cast<std::int64_t>(i));
  };
  const auto texts = [](const std::vector<std::string>& items) {
    Value out = Value::list();
    for (const auto& item : items) out.append(Value(item));
    return out;
  };
  if (method == "set_skip_teardown") {
    // Methods without a result answer with an empty Value.
    set_skip_teardown(arg(0));
    return {};
  }
  if (method == "set_interactive") {
    set_interactive(arg(0));
    return {};
  }
  if (method == "update_help") {
    update_help();
    return {};
  }
  if (method == "unparsed_arguments") return unparsed_arguments(arg(0));
  if (method == "cli_usage_details") return texts(cli_usage_details);
  if (method == "cli_help_details") return texts(cli_help_details);
  if (method == "output_clean_config") return output_clean_config;
  if (method == "lab_map") return lab_map;
  if (method == "dev_name_xref") return dev_name_xref;
  if (method == "launch_topology") {
    launch_topology();
    return {};
  }
  if (method == "tear_down_topology") {
    // The flag may be left out: an empty list gives true, [false] gives false.
    tear_down_topology(args.is_list() && args.size() > 0 ? arg(0).truthy() : true);
    return {};
  }
  // Names are matched exactly and case-sensitively; one that matches no branch ends here.
  throw AttributeError("'" + std::string("BringUpWorkerBase") + "' object has no attribute '" +
                       method + "'");
}

}  // namespace korvo::bringup::bases

// The demo cleaner: cleans simulated devices, so that a whole clean run (forked
// workers, a retry after recovery, generated testbed configuration) can be
// watched without a lab. Each device is a folder below the state root:
//   <state root>/<device>/<image file name>   one file per image of the device
//   <state root>/<device>/version.txt         the version the device runs
// The state root is $PURGO_DEMO_STATE (an absolute path), else a folder of
// the current user in the system's temporary directory. A device launched by
// the demo orchestrator is kept in the folder the orchestrator gave it (its
// "demo_state_dir" setting), which goes away with the device.
//
// A device's clean settings (its entry in the clean file's "devices" section)
// give its images ("images": a list of paths, or one path) and, to show how a
// run treats troubled devices, an optional simulated "fault":
//   flaky  the device does not come up on its first attempt of a run; the
//          cleaner recovers it and asks for a full retry, which passes
//   fail   the clean fails
//   kill   the worker process is killed by SIGKILL during the clean
//   exit   the worker process ends abruptly (_exit) during the clean
//   hang   the device never comes up: the clean waits until its worker is
//          ended (by a timeout, Ctrl-C, or the run being stopped)
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "examples/demo_state/demo_state.h"
#include "platform/clean/bases/bases.h"
#include "platform/clean/exceptions/exceptions.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/value/value.h"
#include "platform/verix/steps.h"

namespace examples::demo_cleaner {
namespace {

namespace fs = std::filesystem;
using demo_state::inside_state_root;
using demo_state::make_dir;
using demo_state::read_text;
using demo_state::safe_component;
using demo_state::state_root;
using demo_state::write_text;
using korvo::Value;
using korvo::clean::bases::BaseCleaner;
using korvo::clean::bases::CleanArgs;

korvo::log::Logger& logger() { return korvo::log::get_logger("examples.demo_cleaner"); }

// The device's folder: the one the demo orchestrator launched it with (its
// "demo_state_dir" setting, below the state root), else its own below the
// state root.
fs::path device_dir(const Value& settings, const std::string& device) {
  const Value given = settings.is_dict() ? settings.get("demo_state_dir") : Value();
  if (given.is_none()) return state_root() / device;
  if (!given.is_str())
    throw korvo::ValueError("the demo_state_dir of device " + device + " must be a path, not " +
                            given.repr());
  return inside_state_root(given.as_str(), "the demo_state_dir of device " + device);
}

std::vector<std::string> images_of(const Value& settings, const std::string& device) {
  const Value images = settings.is_dict() ? settings.get("images") : Value();
  if (images.is_none()) return {};
  if (images.is_str()) return {images.as_str()};
  std::vector<std::string> out;
  if (images.is_list()) {
    for (const Value& image : images.as_list()) {
      if (!image.is_str()) break;
      out.push_back(image.as_str());
    }
    if (out.size() == images.size()) return out;
  }
  throw korvo::ValueError("the images of device " + device + " must be a list of paths, not " +
                          images.repr());
}

std::string fault_of(const Value& settings, const std::string& device) {
  const Value fault = settings.is_dict() ? settings.get("fault") : Value();
  if (fault.is_none()) return {};
  for (const char* known : {"flaky", "fail", "kill", "exit", "hang"})
    if (fault.is_str() && fault.as_str() == known) return known;
  throw korvo::ValueError("unknown fault " + fault.repr() + " for device " + device +
                          "; expected flaky, fail, kill, exit or hang");
}

class DemoCleaner : public BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;

  std::string description() const override {
    return "Cleans simulated devices: places their images in the device's state folder and "
           "records the version they run.";
  }
  std::vector<std::string> clean_parameters() const override { return {"device", "steps"}; }

  void clean(const CleanArgs& args) override {
    const korvo::topology::Device& device = *args.device;
    const std::string name = safe_component(device.name(), "device name");
    const std::vector<std::string> images = images_of(device.clean(), name);
    const std::string fault = fault_of(device.clean(), name);

    const fs::path dir = device_dir(device.clean(), name);
    make_dir(dir);

    if (args.steps) args.steps->start("Place images");
    std::vector<std::string> placed;
    for (const std::string& image : images) {
      const std::string file = safe_component(fs::path(image).filename().string(), "image");
      write_text(dir / file, "image: " + image + "\n");
      placed.push_back(file);
      logger().info("Device {}: placed image {}", name, file);
    }

    if (args.steps) args.steps->start("Boot");
    boot(name, dir, fault);

    if (args.steps) args.steps->start("Record version");
    // A device given no images keeps the version it runs.
    std::string version =
        images.empty() ? read_text(dir / "version.txt") : fs::path(images.front()).stem().string();
    if (version.empty()) version = "factory-default";
    write_text(dir / "version.txt", version + "\n");
    logger().info("Device {} runs version {}", name, version);

    Value found_images = Value::list();
    for (const auto& file : placed) found_images.as_list().push_back(Value(file));
    lab_map->add_device(
        Value(name), Value::dict({{"custom", Value::dict({{"version", Value(version)},
                                                          {"images", found_images},
                                                          {"state_dir", Value(dir.string())}})}}));
  }

 private:
  static void boot(const std::string& name, const fs::path& dir, const std::string& fault) {
    if (fault == "fail")
      throw korvo::RuntimeError("device " + name + " did not come up on its new images");
    if (fault == "kill") ::kill(::getpid(), SIGKILL);
    if (fault == "exit") ::_exit(3);
    if (fault == "hang") {
      logger().info("Device {} does not come up; waiting for it", name);
      for (;;) ::pause();
    }
    if (fault == "flaky") {
      // Attempts of one run are forked by the same engine process, so the
      // marker tells a retry of this run from a first attempt of a later one.
      const fs::path marker = dir / "recovered";
      const std::string run = std::to_string(::getppid());
      if (read_text(marker) != run) {
        write_text(marker, run + "\n");
        logger().warning("Device {} did not come up on its new images; power cycled it", name);
        throw korvo::clean::exceptions::CleanRetryRequest(
            "device " + name + " did not come up on its new images; recovered by a power cycle",
            Value::dict({{"recovery", "power_cycle"}}));
      }
    }
  }
};

}  // namespace
}  // namespace examples::demo_cleaner

KORVO_REGISTER_CLEANER("examples.demo_cleaner.DemoCleaner", examples::demo_cleaner::DemoCleaner);

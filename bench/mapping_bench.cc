// The mapping pipeline at scale: a generated logical testbed, the
// orchestrator's output under other names, the device cross reference and a
// small static testbed. Each round runs the pipeline on fresh deep copies
// (copying is not timed) and checks every actual interface got its alias
// before anything is printed. The YAML load of the logical testbed's text is
// timed in the same run as the yardstick. Best of three rounds each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bringup/bases/bases.h"
#include "platform/utils/argv.h"
#include "platform/yaml/yaml.h"

namespace {

using korvo::Value;
using korvo::bringup::bases::BringUpWorkerBase;
using korvo::bringup::bases::WorkerArgs;
using Clock = std::chrono::steady_clock;

// Overrides no step, so the pipeline that is timed is the base class's own.
class BenchWorker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
};

// Made once per measurement. The logical testbed stays as text because parsing it is the
// yardstick; the other three are templates that each round copies.
struct Inputs {
  std::string logical_text;
  Value lab_map;
  Value xref;
  Value static_lab_map;
};

// Builds two views of one network that agree only in their link names and types. Device 3,
// interface 2 is L3 with Gi0/2 on the logical side and lab-3 with eth2 on the actual side, and
// both carry link-3-2, which is what lets the aliasing pair them.
Inputs generate(int devices, int interfaces) {
  Inputs in;
  std::string& t = in.logical_text;
  t += "testbed:\n  name: bench\ndevices:\n";
  for (int d = 0; d < devices; ++d) {
    t += "  L" + std::to_string(d) + ":\n    os: iosx\n    type: router\n    logical: true\n";
    t += "    credentials:\n      default:\n        username: admin\n        password: pw\n";
  }
  t += "topology:\n";
  for (int d = 0; d < devices; ++d) {
    t += "  L" + std::to_string(d) + ":\n    interfaces:\n";
    for (int i = 0; i < interfaces; ++i) {
      const std::string n = std::to_string(i);
      t += "      Gi0/" + n + ":\n        type: ethernet\n        link: link-" + std::to_string(d) +
           "-" + n + "\n        ipv4: 10." + std::to_string(d % 250) + "." + n + ".1/24\n";
    }
  }
  Value dev = Value::dict(), topo = Value::dict();
  in.xref = Value::dict();
  for (int d = 0; d < devices; ++d) {
    const std::string actual = "lab-" + std::to_string(d);
    dev.set(
        actual,
        Value::dict(
            {{"os", "iosx"},
             {"type", "router"},
             {"connections",
              Value::dict({{"cli", Value::dict({{"ip", "192.0.2.1"}, {"port", 2000 + d}})}})}}));
    Value ifs = Value::dict();
    for (int i = 0; i < interfaces; ++i) {
      ifs.set("eth" + std::to_string(i),
              Value::dict({{"type", "ethernet"},
                           {"link", "link-" + std::to_string(d) + "-" + std::to_string(i)}}));
    }
    topo.set(actual, Value::dict({{"interfaces", ifs}}));
    // Keyed by the actual name with the logical one as value, the direction in which the aliasing
    // looks names up.
    in.xref.set(actual, "L" + std::to_string(d));
  }
  in.lab_map = Value::dict(
      {{"testbed", Value::dict({{"name", "topo"}})}, {"devices", dev}, {"topology", topo}});
  // Touches two devices only: one key that replaces a generated value and one that is new.
  in.static_lab_map =
      korvo::yaml::load("devices:\n  lab-0:\n    os: override\n  lab-1:\n    custom: {k: v}\n");
  return in;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The start values are far above any real time in seconds, so the first round always replaces
// them.
struct Figures {
  double pipeline = 1e9;
  double load = 1e9;
};

Figures measure(BenchWorker& worker, int devices, int interfaces) {
  const Inputs in = generate(devices, interfaces);
  const Value logical = korvo::yaml::load(in.logical_text);
  Figures best;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    const Value loaded = korvo::yaml::load(in.logical_text);
    best.load = std::min(best.load, seconds(Clock::now() - start));
    // The three top-level keys are testbed, devices and topology. A wrong parse would make the
    // yardstick meaningless, so it ends the program.
    if (loaded.size() != 3) std::abort();

    // Fresh copies are needed in every round: binding marks the logical interfaces, and a second
    // round on the same mapping would find them all taken and set no alias. The logical and static
    // testbeds belong to the class, not to this worker, so they are replaced there.
    BringUpWorkerBase::logical_lab_map = logical.deep_copy();
    BringUpWorkerBase::static_lab_map = in.static_lab_map.deep_copy();
    korvo::bringup::bases::BringUpBase::logical_devices = worker._get_logical_devices();
    worker.lab_map = in.lab_map.deep_copy();
    worker.dev_name_xref = in.xref.deep_copy();
    worker.actual_devices = Value::list();
    // The clock restarts here, which keeps the copies and the device list above out of the
    // pipeline's time.
    start = Clock::now();
    worker._process_tb_config();
    best.pipeline = std::min(best.pipeline, seconds(Clock::now() - start));

    // Runs after the clock has stopped, so the checks cost the figures nothing.
    for (const auto& [name, entry] : worker.lab_map.at("topology").as_dict()) {
      const Value ifs = entry.at("interfaces");
      if (ifs.size() != static_cast<std::size_t>(interfaces)) {
        std::fprintf(stderr, "%s: %zu interfaces, expected %d\n", name.str().c_str(), ifs.size(),
                     interfaces);
        std::exit(1);
      }
      for (const auto& [intf, data] : ifs.as_dict()) {
        // Drops the three letters of "eth": eth17 must have become the alias Gi0/17.
        const std::string want = "Gi0/" + intf.as_str().substr(3);
        // Only the logical testbed has an ipv4, so finding one here shows that the logical
        // interface's data was carried over and not just its name.
        if (data.get("alias") != Value(want) || !data.contains("ipv4")) {
          std::fprintf(stderr, "%s %s: alias %s\n", name.str().c_str(), intf.str().c_str(),
                       data.get("alias").repr().c_str());
          std::exit(1);
        }
      }
    }
    // The generated value is iosx, so this one can only have come from the static testbed.
    if (worker.lab_map.at("devices").at("lab-0").at("os") != Value("override")) std::exit(1);
  }
  return best;
}

}  // namespace

int main() {
  korvo::utils::argv::sys_argv() = {"mapping_bench"};
  // One worker serves all measurements; measure() sets its inputs anew before each timed run.
  BenchWorker worker{WorkerArgs{}};
  worker.initialize();

  const Figures big = measure(worker, 1000, 48);
  std::printf(
      "1000 devices x 48 interfaces: pipeline %.1f ms, yaml load %.1f ms, ratio %.2f "
      "(target <= 8), %.1f us/device\n",
      big.pipeline * 1e3, big.load * 1e3, big.pipeline / big.load, big.pipeline * 1e6 / 1000);
  // Eight times the devices with the same interfaces each: a linear pipeline keeps the time per
  // device level, a growth near 1, while a step quadratic in the devices would push it towards 8.
  const Figures small = measure(worker, 500, 8);
  const Figures large = measure(worker, 4000, 8);
  const double per_small = small.pipeline * 1e6 / 500;
  const double per_large = large.pipeline * 1e6 / 4000;
  std::printf(
      "8 interfaces: %.1f us/device at 500, %.1f us/device at 4000, growth %.2f "
      "(target <= 1.5)\n",
      per_small, per_large, per_large / per_small);
  // The transfer erases one logical entry per device: erasing must not
  // re-index the whole mapping each time.
  Value keys = Value::dict();
  for (int i = 0; i < 20000; ++i) keys.set("k" + std::to_string(i), i);
  const auto start = Clock::now();
  // Erased in insertion order, the worst case for a mapping that shifts its remaining entries:
  // that would be about 20000 * 20000 / 2, or 200 million moves.
  for (int i = 0; i < 20000; ++i) keys.as_dict().erase("k" + std::to_string(i));
  std::printf("erasing 20000 keys one by one: %.2f ms\n", seconds(Clock::now() - start) * 1e3);
  // The exit code confirms that every key was really erased.
  return keys.size() == 0 ? 0 : 1;
}

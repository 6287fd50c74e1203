// The demo orchestrator: brings up a topology of simulated devices, so that a
// whole bring-up (launch, mapping, post-launch mini-clean, clean, teardown)
// can be watched without a lab.
//
// Every logical device of the user's logical testbed becomes one simulated
// device: a child process of the bring-up worker, running the small program
// demo_device built beside this plug-in, with a state folder
//   <state root>/bringup-<topology name>/<actual name>/
// holding "started" once the process runs and "ready" once it has booted
// (-demo_boot_seconds after the launch request: the devices boot side by side,
// as a lab's do, however long starting their processes one by one takes). A
// device removes its own folder whenever it ends: at the teardown, on a
// signal, or when the bring-up worker dies. The state root is
// $PURGO_DEMO_STATE (an absolute path), else a folder of the current user in
// the system's temporary directory. The launch waits until every device has
// started; the mini-clean's ReadyWaiter then waits until each one is ready.
// The teardown stops every device, then reaps them and removes the folders.
//
// The orchestrator's settings are its entry in the clean file's "bringup"
// section:
//   boot_seconds               default boot time (the option wins); shorter
//                              than the post-launch bound, or refused
//   max_post_launch_wait_min   bound of the mini-clean, in minutes
//   devices: {LOGICAL: {fault: F}}  a simulated fault per logical device:
//     launch       the device fails while starting (the launch fails)
//     teardown     its teardown reports an error (it is still removed)
//     never_ready  the device never finishes booting (the mini-clean times out)
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bringup/bases/bases.h"
#include "examples/demo_state/demo_state.h"
#include "platform/argparse/argparse.h"
#include "platform/clean/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/utils/argv.h"

namespace examples::demo_orchestrator {
namespace {

namespace fs = std::filesystem;
using demo_state::safe_component;
using demo_state::state_root;
using korvo::Value;
using korvo::bringup::bases::BringUpBase;
using korvo::bringup::bases::BringUpWorkerBase;
using korvo::bringup::bases::WorkerArgs;

korvo::log::Logger& logger() { return korvo::log::get_logger("examples.demo_orchestrator"); }

// A boot time is a finite number of seconds, 0 or more: anything else would
// have the launch wait out the whole post-launch bound for nothing.
double boot_seconds(const Value& value, const std::string& setting) {
  const bool number = (value.is_int() || value.is_float()) && !value.is_bool();
  const double seconds = !number          ? 0
                         : value.is_int() ? static_cast<double>(value.as_int())
                                          : value.as_float();
  if (!number || !std::isfinite(seconds) || seconds < 0)
    throw korvo::ValueError(setting + " must be a finite number of seconds, 0 or more, not " +
                            korvo::cut_text(value.repr()));
  return seconds;
}

// The mini-clean waits at most `max_wait_min` minutes for the devices to boot:
// a boot time it cannot hold would only have the run wait out the whole bound
// and time out. A bound that is no number is the mini-clean's to refuse.
void check_boot_fits(double seconds, const Value& given, const std::string& setting,
                     const Value& max_wait_min) {
  if ((!max_wait_min.is_int() && !max_wait_min.is_float()) || max_wait_min.is_bool()) return;
  const double bound = max_wait_min.as_float() * 60;
  if (seconds > bound)
    throw korvo::ValueError(setting + " " + korvo::cut_text(given.str()) +
                            " cannot be held by the post-launch wait bound "
                            "max_post_launch_wait_min = " +
                            korvo::cut_text(max_wait_min.str()) + " (" + Value(bound).str() +
                            " seconds): the mini-clean would time out before the devices boot");
}

// The device program, built beside this plug-in.
std::string device_program() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&device_program), &info) == 0 ||
      info.dli_fname == nullptr)
    throw korvo::RuntimeError("Cannot tell where the demo orchestrator plug-in lies");
  return (fs::path(info.dli_fname).parent_path() / "demo_device").string();
}

class DemoOrchestrator : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;

  void initialize() override {
    BringUpWorkerBase::initialize();
    own_flags_ = std::make_shared<korvo::argparse::ArgvQuotingParser>(
        korvo::argparse::ParserOptions{.add_help = false});
    auto& group = own_flags_->add_argument_group("Demo orchestrator options");
    group.add_argument("-demo_boot_seconds",
                       {.type = korvo::argparse::FLOAT,
                        .help = "Seconds each simulated device takes to boot (default 1)."});
    const Value settings = BringUpBase::bringup_clean_config;
    Value boot = settings.is_dict() ? settings.get("boot_seconds", 1.0) : Value(1.0);
    std::string setting = "boot_seconds";
    boot_seconds_ = boot_seconds(boot, setting);
    if (settings.is_dict() && settings.get("max_post_launch_wait_min").truthy())
      _max_post_launch_wait_min = settings.at("max_post_launch_wait_min");
    const Value given =
        korvo::argparse::parse_given_cli_args(*own_flags_, korvo::utils::argv::sys_argv());
    if (given.get("demo_boot_seconds").truthy()) {
      boot = given.at("demo_boot_seconds");
      setting = "-demo_boot_seconds";
      boot_seconds_ = boot_seconds(boot, setting);
    }
    check_boot_fits(boot_seconds_, boot, setting, _max_post_launch_wait_min);
  }

  void update_help() override {
    BringUpWorkerBase::update_help();
    _update_help(*own_flags_);
  }

  asio::awaitable<void> _launch_topology() override;
  asio::awaitable<void> _tear_down_topology() override;

 private:
  std::string fault_of(const std::string& logical) const {
    const Value settings = BringUpBase::bringup_clean_config;
    if (!settings.is_dict()) return {};
    const Value device = settings.get("devices", Value::dict()).get(logical);
    return device.is_dict() ? device.get("fault", "").str() : std::string();
  }

  struct Device {
    std::string logical;
    std::string actual;
    fs::path dir;
    std::unique_ptr<korvo::process::Process> process;
    int input = -1;  // the write end of the device's input, closed at its teardown
  };

  std::shared_ptr<korvo::argparse::ArgvQuotingParser> own_flags_;
  double boot_seconds_ = 1.0;
  fs::path topology_dir_;
  std::vector<Device> devices_;
};

// Waits on the loop until the device has started (its process runs and its
// folder says so); a device process that ended first fails the launch.
asio::awaitable<void> await_start(korvo::process::Process& process, fs::path dir,
                                  std::string logical) {
  while (!fs::exists(dir / "started")) {
    if (!process.is_alive())
      throw korvo::RuntimeError("Simulated device " + logical + " failed to start (" +
                                korvo::process::describe_exitcode(process.exitcode().value_or(-1)) +
                                ")");
    co_await korvo::async::sleep(0.02);
  }
}

asio::awaitable<void> DemoOrchestrator::_launch_topology() {
  topology_dir_ = state_root() / ("bringup-" + safe_component(topology_name.str()));
  demo_state::make_dir(topology_dir_);

  Value devices = Value::dict();
  Value xref = Value::dict();
  Value clean_devices = Value::dict();
  Value overlay = Value::dict();
  Value actual_names = Value::list();
  std::size_t index = 0;
  // The devices' clock: steady_clock is the monotonic clock the program reads.
  const auto boot_until = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(boot_seconds_));
  const auto boot_until_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(boot_until.time_since_epoch()).count();
  const std::string program = device_program();
  for (const Value& name : BringUpBase::logical_devices.as_list()) {
    Device device;
    device.logical = safe_component(name.str());
    device.actual = "sim" + std::to_string(++index) + "-" + device.logical;
    device.dir = topology_dir_ / device.actual;
    demo_state::make_dir(device.dir);
    const fs::path dir = device.dir;
    const std::string fault = fault_of(device.logical);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) korvo::raise_os_error(errno, "pipe");
    const int input = pipe_fds[0];
    device.input = pipe_fds[1];
    // Only this process holds the write end: every other child closes it, so
    // the device sees end of input when this process ends.
    korvo::process::register_parent_fd(device.input);
    const std::vector<std::string> args{program, dir.string(), std::to_string(boot_until_ns), fault,
                                        std::to_string(::getpid())};
    device.process = std::make_unique<korvo::process::Process>(std::function<void()>{},
                                                               "demo-device-" + device.actual);
    auto drop = [&] {
      ::close(input);
      korvo::process::unregister_parent_fd(device.input);
      ::close(device.input);
      std::error_code ec;
      fs::remove_all(dir, ec);
    };
    // The program is started with the signals that end a device blocked, so
    // that one sent before it reads them stays pending: it reads them itself.
    try {
      device.process->spawn(args, {},
                            {.stdin_fd = input, .blocked_signals = {SIGTERM, SIGHUP, SIGINT}});
    } catch (const korvo::OSError& e) {
      drop();
      if (e.errnum == EAGAIN || e.errnum == ENOMEM) throw;
      // The program could not be run: its process ended with 127 before
      // becoming it, as a shell's would.
      korvo::RuntimeError failed("Simulated device " + device.logical + " failed to start (" +
                                 korvo::process::describe_exitcode(127) + ")");
      failed.with_cause(std::current_exception());
      throw failed;
    } catch (...) {
      drop();
      throw;
    }
    ::close(input);
    logger().info("Started simulated device {} for {} (pid {})", device.actual, device.logical,
                  device.process->pid());

    devices.set(device.actual,
                Value::dict({{"os", "demo"},
                             {"type", "router"},
                             {"custom", Value::dict({{"demo_device_dir", dir.string()}})}}));
    xref.set(device.actual, device.logical);
    Value wait = Value::dict({{"state_dir", dir.string()}});
    clean_devices.set(device.actual, wait);
    overlay.set(device.logical, Value::dict({{"demo_state_dir", dir.string()}}));
    actual_names.append(device.actual);
    devices_.push_back(std::move(device));
  }

  std::vector<asio::awaitable<void>> starts;
  for (auto& device : devices_)
    starts.push_back(await_start(*device.process, device.dir, device.logical));
  co_await korvo::async::gather(std::move(starts));

  lab_map = Value::dict({{"testbed", Value::dict({{"name", topology_name}})},
                         {"devices", devices},
                         {"topology", Value::dict()}});
  dev_name_xref = xref;
  if (!devices_.empty()) {
    BringUpBase::autogenerated_clean_config = Value::dict(
        {{"cleaners",
          Value::dict(
              {{"ReadyWaiter", Value::dict({{"class", "examples.demo_orchestrator.ReadyWaiter"},
                                            {"devices", actual_names}})}})},
         {"devices", clean_devices}});
    output_clean_config = Value::dict({{"devices", overlay}});
  }
  _process_tb_config();
}

asio::awaitable<void> DemoOrchestrator::_tear_down_topology() {
  // Every device is told to stop before any is waited for, so that they shut
  // down side by side; each then has until five seconds after the request.
  for (auto& device : devices_)
    if (device.process && device.process->pid() > 0) device.process->terminate();
  const auto grace_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::string> failed;
  for (auto& device : devices_) {
    if (device.process && device.process->pid() > 0) {
      const std::chrono::duration<double> left = grace_until - std::chrono::steady_clock::now();
      if (!device.process->join(std::max(0.0, left.count()))) {
        device.process->kill();
        device.process->join();
      }
    }
    if (device.input >= 0) {
      korvo::process::unregister_parent_fd(device.input);
      ::close(device.input);
      device.input = -1;
    }
    if (fault_of(device.logical) == "teardown") failed.push_back(device.logical);
    logger().info("Stopped simulated device {}", device.actual);
  }
  if (!topology_dir_.empty()) fs::remove_all(topology_dir_);
  devices_.clear();
  co_await korvo::async::sleep(0);
  if (!failed.empty())
    throw korvo::RuntimeError("Simulated teardown fault on " + Value(failed.front()).str());
}

// The mini-clean's cleaner: waits until the device has booted.
class ReadyWaiter : public korvo::clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  void clean(const korvo::clean::bases::CleanArgs& args) override {
    const fs::path dir = args.device->clean().get("state_dir").str();
    logger().info("Waiting for {} to boot", args.device->name());
    wait_for_file(dir, "ready");
    logger().info("{} is ready", args.device->name());
  }

 private:
  // Returns once `dir`/`name` exists. Told by the kernel when a file appears
  // in `dir`, so that a hundred waiters neither lag behind their devices nor
  // keep the machine busy looking; without that, it looks every 20 ms. The
  // mini-clean's time limit ends a wait for a device that never gets there.
  static void wait_for_file(const fs::path& dir, const std::string& name) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      if (watch >= 0) ::close(watch);
      while (!fs::exists(dir / name)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    // Looked at after the watch is set: a file made before it is seen here,
    // one made after it wakes the poll.
    while (!fs::exists(dir / name)) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char events[4096];
        while (::read(watch, events, sizeof events) < 0 && errno == EINTR) {
        }
      }
    }
    ::close(watch);
  }
};

}  // namespace
}  // namespace examples::demo_orchestrator

KORVO_REGISTER_ORCHESTRATOR("examples.demo_orchestrator.DemoOrchestrator",
                            examples::demo_orchestrator::DemoOrchestrator);
KORVO_REGISTER_CLEANER("examples.demo_orchestrator.ReadyWaiter",
                       examples::demo_orchestrator::ReadyWaiter);

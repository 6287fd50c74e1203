// Drives the bring-up manager the way the run driver will, and prints what
// the orchestrator worker was built with as YAML. Its whole command line is
// what the manager and the worker parse.
//
//   bringup_probe [--testbed-file F] [--in-process] [--signal-wait S]
//                 [--shutting-down] [--fault-bus] [--enter-exit] [--serve-stdin]
//                 [manager and worker options]
//
// --serve-stdin prints "# serving <worker pid>", then asks the worker for its
// report once for every line read on standard input, printing "# served <n>"
// after each answer, until the input ends.
#include <fcntl.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "bringup/director_flags/director_flags.h"
#include "bringup/signals/signals.h"
#include "platform/async/async.h"
#include "platform/bringup/exceptions/exceptions.h"
#include "platform/bringup/manager/manager.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/utils/argv.h"
#include "platform/yaml/yaml.h"

namespace {

using namespace korvo;

struct ProbeOptions {
  Value testbed_file;
  bool in_process = false;
  std::optional<double> signal_wait;
  bool shutting_down = false;
  bool fault_bus = false;
  bool enter_exit = false;
  bool serve_stdin = false;
  std::string orchestrator;
};

ProbeOptions read_options(const std::vector<std::string>& argv) {
  ProbeOptions o;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const bool has_next = i + 1 < argv.size();
    if (a == "--testbed-file" && has_next)
      o.testbed_file = argv[++i];
    else if (a == "--in-process")
      o.in_process = true;
    else if (a == "--signal-wait" && has_next)
      o.signal_wait = std::stod(argv[++i]);
    else if (a == "--shutting-down")
      o.shutting_down = true;
    else if (a == "--fault-bus")
      o.fault_bus = true;
    else if (a == "--enter-exit")
      o.enter_exit = true;
    else if (a == "--serve-stdin")
      o.serve_stdin = true;
    else if (a == "-orchestrator" && has_next)
      o.orchestrator = argv[++i];
  }
  return o;
}

// A mapping past the end of an empty file: touching it is a kernel SIGBUS.
void touch_truncated_mapping() {
  char path[] = "/tmp/bringup_probe.XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  auto* p =
      static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  p[0] = 1;
}

Value signal_wait(double seconds) {
  bringup::signals::install_signal_handlers();
  std::cout << "# waiting" << std::endl;  // the test signals after this line
  auto loop = async::get_event_loop();
  if (!loop) throw RuntimeError("the worker provided no event loop");
  try {
    loop->run_until_complete(async::sleep(seconds));
  } catch (const bringup::signals::SignalError& e) {
    return Value::dict({{"signum", e.signum}, {"signame", e.signame}, {"text", e.what()}});
  }
  return {};
}

int run(const std::vector<std::string>& argv) {
  const ProbeOptions o = read_options(argv);
  bringup::manager::BringUpArgs args{
      .interactive = true, .testbed_file = o.testbed_file, .bringup_log_level = "info"};
  Value out = Value::dict();
  if (!o.in_process) {
    bringup::manager::BringUp manager(args);
    out.set("worker_pid", static_cast<std::int64_t>(manager.worker_pid()));
    if (o.enter_exit) {
      // The probe orchestrator has no coroutines: the launch fails, the
      // worker tears down on its way to the error and stops serving, and
      // exit() has nothing left to do, however often it is called.
      try {
        manager.enter();
        out.set("entered", true);
      } catch (const std::exception& e) {
        out.set("enter_error", Value::dict({{"type", exception_type_name(std::current_exception())},
                                            {"message", e.what()}}));
      }
      out.set("exits", Value::list({manager.exit(), manager.exit()}));
    } else if (o.serve_stdin) {
      // The test acts on the worker between requests.
      std::cout << "# serving " << manager.worker_pid() << std::endl;
      int served = 0;
      for (std::string line; std::getline(std::cin, line);) {
        out.set("report", manager.call("probe_report"));
        std::cout << "# served " << ++served << std::endl;
      }
    } else {
      out.set("report", manager.call("probe_report"));
    }
    if (manager.help_requested) {
      Value usages = Value::list(), helps = Value::list();
      for (const auto& u : manager.cli_usage_details()) usages.append(Value(u));
      for (const auto& h : manager.cli_help_details()) helps.append(Value(h));
      out.set("cli_usage_details", usages);
      out.set("cli_help_details", helps);
    }
    manager.close();
  } else {
    const Value kwargs = Value::dict(
        {{"interactive", true}, {"testbed_file", o.testbed_file}, {"bringup_log_level", "info"}});
    auto worker = bringup::manager::find_orchestrator(o.orchestrator).create(kwargs);
    out.set("worker_pid", static_cast<std::int64_t>(::getpid()));
    if (o.shutting_down) worker->call("probe_mark_shutting_down", Value::list());
    if (o.fault_bus) {
      bringup::signals::install_signal_handlers();
      touch_truncated_mapping();
    }
    if (o.signal_wait) out.set("signal", signal_wait(*o.signal_wait));
    out.set("report", worker->call("probe_report", Value::list()));
  }
  yaml::dump(out, std::cout);
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  utils::argv::sys_argv().assign(argv, argv + argc);
  // Log records go to stderr; stdout carries the YAML alone.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
  sink->set_formatter(log::make_formatter());
  log::add_handler(sink);
  bringup::director_flags::register_manager_options();
  try {
    return run(utils::argv::sys_argv());
  } catch (const bringup::exceptions::FailedToCreateBringupWorker& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const std::exception&) {
    std::cerr << format_exception(std::current_exception());
    return 1;
  }
}

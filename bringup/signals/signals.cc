#include "bringup/signals/signals.h"

#include <csignal>

#include "platform/clean/utils/bringup.h"
#include "platform/debugger/debugger.h"
#include "platform/log/log.h"
#include "platform/process/signals.h"
#include "platform/warnings/warnings.h"

namespace korvo::bringup::signals {
namespace {

log::Logger& logger() { return log::get_logger("korvo.bringup.signals"); }

std::string name_of(int signum) {
  std::string name = process::signals::signal_name(signum);
  // Our table answers "signal N" for numbers it does not know; the error
  // shows the bare number then.
  if (name.rfind("signal ", 0) == 0) return std::to_string(signum);
  return name;
}

}  // namespace

SignalError::SignalError(int signum, std::shared_ptr<const std::string> frame)
    : Exception("SIGNAL RECEIVED: " + name_of(signum), "SignalError"),
      signum(signum),
      frame(std::move(frame)),
      signame(name_of(signum)) {}

std::string SignalError::_get_signame() const { return name_of(signum); }

void install_signal_handlers() {
  static const int kSignals[] = {SIGUSR2, SIGHUP,  SIGINT, SIGQUIT, SIGABRT,
                                 SIGPIPE, SIGTERM, SIGBUS, SIGSYS,  SIGTRAP};
  for (int signum : kSignals) {
    process::signals::install(signum, [](int received) {
      _signal_handler(received, std::make_shared<const std::string>(debugger::current_stack()));
    });
  }
}

void _signal_handler(int signum, std::shared_ptr<const std::string> frame) {
  // Read afresh: workers register while handlers are installed.
  const auto& instances = clean::utils::bringup_globals().bringup_instances;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    clean::utils::BringupInstance* instance = instances[i];
    if (instance == nullptr || !instance->truthy()) continue;
    if (signum == SIGQUIT) {
      logger().debug("Received SIGQUIT : entering debugger");
      debugger::set_trace(frame ? *frame : std::string());
      continue;
    }
    if (signum == SIGUSR2) {
      logger().debug("Received exit signal due to async exception (SIGUSR2)");
      throw SignalError(signum, frame);
    }
    if (instance->is_shutting_down()) {
      warnings::warn("Ignoring received " + std::to_string(signum) +
                     " signal -- shutting down already");
      continue;
    }
    logger().debug("Received {} signal", signum);
    throw SignalError(signum, frame);
  }
}

}  // namespace korvo::bringup::signals

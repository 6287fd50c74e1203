#include "bringup/signals/signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/bringup/manager/manager.h"
#include "platform/clean/utils/bringup.h"
#include "platform/debugger/debugger.h"
#include "platform/debugger/terminal.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "platform/secrets/secrets.h"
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

// The stack text of debugger::current_stack() (innermost first, a line a
// frame) turned outermost first.
std::string outermost_first(const std::string& stack) {
  std::vector<std::string> lines;
  std::istringstream in(stack);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

// Reads a descriptor a byte at a time: what the user typed after the
// console's last line stays on the terminal for the program.
class UnbufferedInput : public std::streambuf {
 public:
  explicit UnbufferedInput(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_, &byte_, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return traits_type::eof();
    setg(&byte_, &byte_, &byte_ + 1);
    return traits_type::to_int_type(byte_);
  }

 private:
  int fd_;
  char byte_ = 0;
};

void install_console() {
  process::signals::install(
      SIGUSR1, [](int signum) { _break_into_debug(signum, debugger::current_stack()); });
}

// Every process that loads this module answers SIGUSR1 with the console; a
// bring-up worker, forked with its signals reset, installs it again and has
// its topologies torn down when its server ends.
const bool loaded [[maybe_unused]] = [] {
  install_console();
  manager::at_worker_start([] {
    install_console();
    _install_exit_handler();
  });
  return true;
}();

}  // namespace

void run_console(const std::string& frame, std::istream* input, std::ostream& out) {
  const std::string stack = outermost_first(frame);
  out << "Signal recieved : entering korvo shell.\nTraceback:\n" << stack << std::flush;
  if (!input) return;
  const auto workers = [] {
    std::vector<std::pair<std::string, clean::utils::BringupInstance*>> named;
    const auto& instances = clean::utils::bringup_globals().bringup_instances;
    for (std::size_t i = 0; i < instances.size(); ++i)
      if (instances[i]) named.emplace_back("worker" + std::to_string(i), instances[i]);
    return named;
  };
  for (;;) {
    out << "(korvo) " << std::flush;
    std::string line;
    if (!std::getline(*input, line)) {
      out << "\n";
      return;
    }
    std::istringstream words(line);
    std::string command, name;
    words >> command >> name;
    if (command.empty()) continue;
    if (command == "continue" || command == "c") return;
    if (command == "where") {
      out << stack;
    } else if (command == "names") {
      out << "_frame\n";
      for (const auto& [worker_name, worker] : workers()) out << worker_name << "\n";
    } else if (command == "show" && name == "_frame") {
      out << Value(stack).pformat() << "\n";
    } else if (command == "show") {
      bool found = false;
      for (const auto& [worker_name, worker] : workers()) {
        if (worker_name != name) continue;
        found = true;
        // What the user reads at a terminal still hides the credentials.
        out << secrets::mask_secrets(worker->console_view()).pformat() << "\n";
      }
      if (!found) out << "No such name: " << name << "\n";
    } else {
      out << "Commands: where, names, show NAME, continue\n";
    }
  }
}

void _break_into_debug(int /*unused_sig*/, const std::string& frame) {
  // Standard input, when it is a terminal this process can read without the
  // kernel stopping it (a worker in a process group of its own takes the
  // terminal while the console runs). Otherwise the banner shows where the
  // process stood and one line why no command is read.
  std::string refusal = "standard input is not a terminal";
  std::optional<debugger::TerminalTurn> turn;
  if (::isatty(STDIN_FILENO)) {
    turn.emplace(STDIN_FILENO);
    refusal = turn->refusal();
  }
  if (!refusal.empty()) {
    run_console(frame, nullptr, std::cerr);
    std::cerr << "No console: " << refusal << "." << std::endl;
    return;
  }
  UnbufferedInput buffer(STDIN_FILENO);
  std::istream input(&buffer);
  run_console(frame, &input, std::cerr);
}

void _exit_handler() {
  logger().debug("In _exit_handler.");
  // Read afresh: a teardown's error ends the hook, and the workers after it
  // stay up.
  const auto& instances = clean::utils::bringup_globals().bringup_instances;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    clean::utils::BringupInstance* instance = instances[i];
    if (instance == nullptr || !instance->truthy()) continue;
    if (instance->is_shutting_down()) continue;
    instance->tear_down_topology();
  }
}

void _install_exit_handler() { process::at_exit(_exit_handler); }

SignalError::SignalError(int signum, std::shared_ptr<const std::string> frame)
    : Exception("SIGNAL RECEIVED: " + name_of(signum), "SignalError"),
      signum(signum),
      frame(std::move(frame)),
      signame(name_of(signum)) {}

std::string SignalError::_get_signame() const { return name_of(signum); }

const char* SignalError::what() const noexcept {
  text_ = "SIGNAL RECEIVED: " + signame;
  return text_.c_str();
}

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

// The entry point, the run sequence and the cleanup.
//
// SIGINT, SIGTERM and SIGHUP are routed to the signal pipe from the start of
// the run sequence to its end: a user who stops korvo during an upload or the
// mail must still get the failure reported, the log archive and the report
// mail, and the bring-up worker and the clean's children must still be ended
// in order. A signal only queues; its action (KeyboardInterrupt for SIGINT,
// Terminated for SIGTERM and SIGHUP) runs at the step's next dispatch point:
// the engine's and the bring-up manager's waits, a transfer's progress
// callback, the pause between upload attempts, and the end of each guarded
// step, for a signal that came after the step's last wait. The guard reports
// it like any failure and the later steps run. A signal belongs to the step
// it came in: one still queued when that step failed is taken there, never
// by the next step. Before and after the sequence the signals keep their
// default actions.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/process/signals.h"
#include "platform/raii/raii.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

std::string without_final_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What the ending signals do at a dispatch point while a run sequence goes.
void end_the_run(int signum) {
  if (signum == SIGINT) throw KeyboardInterrupt();
  throw Terminated(signum, process::signals::signal_name(signum));
}

// Takes the ending signals still queued when a guarded step failed: they came
// while that step ran, and it has ended already. Left queued, each would end
// the next step at its first dispatch point (the archive, an upload), which
// it never came in. Other routed signals run their actions.
void take_signals_of_a_failed_step() {
  process::signals::dispatch([](int signum) {
    if (signum != SIGINT && signum != SIGTERM && signum != SIGHUP) return false;
    logger().info("Received {} after the step had failed: it stops no later step.",
                  process::signals::signal_name(signum));
    return true;
  });
}

}  // namespace

namespace detail {

RunSteps default_run_steps(PurgoMain& self) {
  RunSteps steps;
  // No file-server facility is installed here: start_servers stays empty.
  steps.launch_dynamic_topology_if_required = [&self] {
    self.launch_dynamic_topology_if_required();
  };
  steps.do_clean_if_required = [&self] { self.do_clean_if_required(); };
  steps.teardown_dynamic_topology_if_required = [&self] {
    self.teardown_dynamic_topology_if_required();
  };
  steps.upload_results_to_quenta_if_required = [&self] {
    self.upload_results_to_quenta_if_required();
  };
  steps.upload_results = [&self] { self.upload_results(); };
  steps.send_detailed_clean_email_report_to_user = [&self](const std::string& msg) {
    self.send_detailed_clean_email_report_to_user(msg);
  };
  steps.cleanup = [&self] { self.cleanup(); };
  return steps;
}

int run_sequence(PurgoMain& self, const RunSteps& steps) {
  int exit_code = 0;
  std::string msg;
  std::vector<std::function<void()>> file_servers;
  const process::signals::Route ending_signals({SIGINT, SIGTERM, SIGHUP}, end_the_run);

  if (steps.start_servers && self.testbed && self.testbed->servers()) {
    file_servers = steps.start_servers();
  }

  // Every failure of a guarded step, interruptions included, is reported and
  // the later steps still run. A signal that came after the step's last
  // dispatch point ends the step here, not the next one; one that came while
  // the step failed ends nothing more.
  auto guarded = [&](const auto& body) {
    try {
      body();
      process::signals::dispatch();
    } catch (...) {
      msg = process_exception(std::current_exception(), false);
      exit_code = 1;
      take_signals_of_a_failed_step();
    }
  };
  guarded([&] {
    steps.launch_dynamic_topology_if_required();
    steps.do_clean_if_required();
  });
  guarded([&] { steps.teardown_dynamic_topology_if_required(); });
  guarded([&] { steps.upload_results_to_quenta_if_required(); });
  if (steps.internal && !self.no_upload) {
    guarded([&] { steps.upload_results(); });
  } else if (!self.no_upload) {
    logger().info(
        "Log-archive uploads skipped: KORVO_LODEX_URL and KORVO_PANDOR_URL are not both set.");
  }

  if (!self.no_mail) {
    try {
      steps.send_detailed_clean_email_report_to_user(msg);
      process::signals::dispatch();
    } catch (const std::exception&) {
      logger().error("Failed to send email.");
      logger().error(exception_message(std::current_exception()));
    } catch (const Interruption&) {
      // Stopped while mailing: the run still ends in order (file servers,
      // cleanup) and says that it was stopped.
      logger().error("Failed to send email.");
      logger().error(format_exception_only(std::current_exception()));
      exit_code = 1;
    }
  }

  for (const auto& stop : file_servers) {
    try {
      stop();
    } catch (const std::exception&) {
      logger().warning("Issue stopping file server:\n" +
                       without_final_newline(format_exception(std::current_exception())));
    }
  }

  steps.cleanup();
  // A signal that came after the last step's dispatch point (while the file
  // servers stopped or the cleanup ran) still ends the run as stopped.
  guarded([] {});
  return exit_code;
}

}  // namespace detail

int PurgoMain::run() { return detail::run_sequence(*this, detail::default_run_steps(*this)); }

void PurgoMain::cleanup() {
  if (tmplogdir) tmplogdir->cleanup();
}

int main(std::optional<ParserPtr> parser, const SleepFunction& sleep) {
  std::unique_ptr<PurgoMain> driver;
  try {
    if (parser) {
      // The subcommand's parser holds the two-dash options; the help option
      // takes the same form so that the consolidated help reads as one.
      driver = std::make_unique<PurgoMain>(
          PurgoMainArgs{.settings = {.loglevel = Value(log::root().level())},
                        .commandline = true,
                        .legacy = *parser == nullptr,
                        .parser = *parser});
    } else {
      log::attach_screen();
      logger().warning(
          "DeprecationWarning: This command has been deprecated. Please use korvo clean instead.");
      if (sleep) {
        sleep(std::chrono::seconds(10));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(10));
      }
      driver = std::make_unique<PurgoMain>(PurgoMainArgs{.commandline = true});
    }
  } catch (const std::exception&) {
    report_exception(std::current_exception(), !detail::no_mail_requested(sys_argv()));
    throw SystemExit(1);
  }
  return driver->run();
}

int purgo_command(std::vector<std::string> argv, const SleepFunction& sleep) {
  sys_argv() = std::move(argv);
  // The framework's logging defaults: records from INFO up.
  log::root().set_level(log::INFO);
  try {
    return main(std::nullopt, sleep);
  } catch (...) {
    return exit_code_of(std::current_exception());
  }
}

}  // namespace korvo::purgo::purgo_driver

#include "purgo/worker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/debugger/terminal.h"
#include "platform/errors/errors.h"
#include "platform/secrets/secrets.h"
#include "platform/verix/retry.h"
#include "platform/verix/utils.h"
#include "purgo/lab_map.h"

namespace korvo::purgo::worker {
namespace {

using clean::exceptions::CleanExceptionWithTraceback;
using clean::exceptions::CleanRetryRequest;

// "r1" for the first attempt, "r1 (retry 2)" for the third: the name a retry
// publishes as its "next_attempt" is the identity of the worker that follows.
std::string retry_name(const std::string& alias, int retry) {
  return fmt::format("{} {}", alias, fmt::format(fmt::runtime(verix::RETRY_SUFFIX), retry));
}

std::string identity_text(const std::string& alias, int attempt) {
  return attempt > 1 ? retry_name(alias, attempt - 1) : alias;
}

std::shared_ptr<const verix::TestableId> plugin_of(const ::korvo::reporter::ParentReporter* r) {
  const auto* holder = dynamic_cast<const verix::PluginHolder*>(r);
  return holder ? holder->plugin() : nullptr;
}

// The cleaner's stages record fragments through the platform's collector
// interface; behind it sits the tool's own collector, whose validation and
// conflict warnings the rest of the run relies on.
class LabMapFragments : public clean::bases::FragmentCollector {
 public:
  Value add(const Value& fragment, const Value& source) override {
    return collector_.add(fragment, source);
  }
  Value add_device(const Value& name, const Value& device, const Value& topology,
                   const Value& source) override {
    return collector_.add_device(name, device, topology, source);
  }
  Value as_dict() const override { return collector_.as_dict(); }
  bool empty() const override { return !collector_; }

 private:
  lab_map::LabMapCollector collector_;
};

// No interactive debugger exists for a C++ process, so the post-mortem stop
// shows the failure's traceback and holds the child until the user presses
// Enter on the terminal (end of input continues at once). A terminal that
// the run does not hold in its foreground is not waited on: the kernel would
// stop the child at the read.
void post_mortem(const std::string& tb) {
  std::fputs(secrets::mask_command_text(tb).c_str(), stderr);
  const debugger::TerminalTurn turn(::fileno(stdin));
  if (!turn.ready()) {
    std::fputs(("\n(post-mortem) clean failed; not waiting: " + turn.refusal() + "\n").c_str(),
               stderr);
    std::fflush(stderr);
    return;
  }
  std::fputs("\n(post-mortem) clean failed; press Enter to continue\n", stderr);
  std::fflush(stderr);
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
  }
}

// Waits for the answers to the records a worker sent when run() leaves by an
// exception; what goes wrong then cannot replace the exception that ends it.
struct SettleReport {
  std::shared_ptr<::korvo::reporter::ReportClient> client;
  int exceptions = std::uncaught_exceptions();
  ~SettleReport() {
    if (!client || std::uncaught_exceptions() == exceptions) return;
    try {
      client->flush();
    } catch (...) {
    }
  }
};

}  // namespace

log::Logger& logger() {
  static log::Logger& l = log::get_logger("korvo.purgo.worker");
  return l;
}

verix::Step& PurgoSteps::start(const std::string& name, const Value& kwargs,
                               std::source_location caller) {
  return start(name, kwargs, StepOrigin{}, caller);
}

verix::Step& PurgoSteps::start(const std::string& name, const Value& kwargs,
                               const StepOrigin& origin, std::source_location caller) {
  verix::Step& step = verix::Steps::start(name, kwargs, caller);
  std::optional<std::string> file = origin.file_;
  std::optional<std::int64_t> line = origin.line;
  if (!file || !line) {
    // A default-made location (line 0, no file) is one the compiler could not give.
    const char* caller_file = caller.file_name();
    if (caller.line() == 0 || caller_file == nullptr || *caller_file == '\0') {
      file.reset();
      line.reset();
    } else {
      file = caller_file;
      line = caller.line();
    }
  }
  step.source = verix::StepSource{.name = std::move(file), .location = std::move(line)};
  return step;
}

PurgoWorker::PurgoWorker(const engine::WorkerArgs& args)
    : engine::WorkerBase(args.device ? identity_text(args.device->alias(), args.attempt) : ""),
      cleaner_(args.cleaner),
      device_(args.device),
      attempt_(args.attempt),
      max_attempts_(args.max_attempts),
      retry_trigger_(args.retry_trigger),
      taskid_(args.taskid),
      uid_(name(), plugin_of(args.reporter.get())),
      parent_reporter_(args.reporter),
      logfile_(args.logfile),
      _queue(args.queue),
      timeout_(args.timeout),
      _debug(args.debug_) {
  if (!cleaner_) throw TypeError("a clean worker needs a cleaner");
  if (!device_) throw TypeError("a clean worker needs a device");
  if (!_queue) throw TypeError("a clean worker needs the queue of its result");
  // The logger run() uses is made here, in the engine's process, for every
  // child to inherit: made in each child, it would be added to the logger
  // registry there, writing (and so copying from the parent) many pages.
  logger();
  reporter_ =
      std::make_unique<reporter::reporter::PurgoDeviceReporter>(*this, parent_reporter_.get());
  const verix::FullArgSpec argspec = verix::getfullargspec(cleaner_->clean_parameters());
  auto wants = [&](const char* p) {
    for (const auto& a : argspec.args)
      if (a == p) return true;
    return false;
  };
  clean_kwargs_.device = device_;
  if (wants("steps")) {
    steps_ = std::make_unique<PurgoSteps>(this);
    clean_kwargs_.steps = steps_.get();
  }
  if (wants("reporter")) clean_kwargs_.reporter = reporter_.get();
}

void PurgoWorker::run() {
  const std::string cleaner_name = cleaner_->class_name();
  logger().info("Starting to clean device '{}' using '{}'", device_->name(), cleaner_name);
  err_.reset();
  Value retry_request;

  if (_debug && std::freopen("/dev/stdin", "r", stdin) == nullptr)
    raise_os_error(errno, "/dev/stdin");

  reporter_->start();
  // The report client does not wait for each record's answer, but a device
  // whose section the report refused must not be cleaned: the start alone is
  // confirmed before the cleaner runs. The worker's process ends right after
  // run(); closing the section waits for the later records' answers, and when
  // run() leaves early the records already sent are settled here, so that the
  // engine's process never reads the report ahead of them.
  if (const auto client = reporter_->client()) client->flush();
  SettleReport settle{reporter_->client()};

  // The child's copy of the cleaner gets a collector of its own, so the
  // message carries exactly the fragments of this device's clean.
  cleaner_->lab_map = std::make_shared<LabMapFragments>();
  bool passed = false;
  try {
    cleaner_->clean(clean_kwargs_);
    passed = true;
  } catch (const std::exception&) {
    map_failure(std::current_exception(), retry_request);
  }
  if (passed && attempt_ > 1)
    set_result(results::Passx.clone(
        fmt::format("Clean passed on retry attempt {} after recovery.", attempt_)));

  compute_retry_metadata(retry_request);
  _queue->put(build_message(retry_request));
  logger().info("Finished cleaning device '{}' using '{}'.", device_->name(), cleaner_name);
  if (retry_metadata_.is_dict() && retry_metadata_.truthy())
    reporter_->add_extra(Value::dict({{"clean_retry", retry_metadata_}}));
  reporter_->stop();
}

void PurgoWorker::map_failure(std::exception_ptr failure, Value& retry_request) {
  try {
    std::rethrow_exception(failure);
  } catch (const CleanRetryRequest& request) {
    retry_request = request.as_dict();
  } catch (...) {
  }
  const std::string text = fmt::format(
      "Caught error while attempting to clean device:\n  cleaner = {}\n   device = {}\n"
      "      pid = {}\n\n",
      cleaner_->class_name(), device_->str(), ::getpid());
  err_.emplace(failure, device_->name());
  reporter_->add_detail(text + err_->tb());
  set_result(results::Failed.clone(text, Value(err_->tb())));
  if (_debug) post_mortem(err_->tb());
}

void PurgoWorker::compute_retry_metadata(Value& retry_request) {
  if (retry_request.truthy()) {
    const bool retry_available = attempt_ < max_attempts_;
    retry_request.set("attempt", attempt_);
    retry_request.set("max_attempts", max_attempts_);
    retry_request.set("max_retries", max_attempts_ - 1);
    retry_request.set("is_retry", attempt_ > 1);
    retry_request.set("retry_available", retry_available);
    if (retry_trigger_.truthy()) retry_request.set("trigger", retry_trigger_);
    if (retry_available) {
      retry_request.set("status", "superseded");
      retry_request.set("result_rollup", false);
      retry_request.set("next_attempt", retry_name(device_->alias(), attempt_));
      result_rollup_ = false;
    } else {
      retry_request.set("status", "retry_exhausted");
      retry_request.set("result_rollup", true);
      retry_request.set("retry_exhausted", true);
    }
    retry_metadata_ = retry_request;
  } else if (attempt_ > 1) {
    const bool failed = err_.has_value();
    retry_metadata_ = Value::dict({{"attempt", attempt_},
                                   {"max_attempts", max_attempts_},
                                   {"max_retries", max_attempts_ - 1},
                                   {"is_retry", true},
                                   {"status", failed ? "failed" : "passed"},
                                   {"result_rollup", true},
                                   {"retry_exhausted", failed && attempt_ >= max_attempts_},
                                   {"trigger", retry_trigger_}});
  }
}

Value PurgoWorker::build_message(const Value& retry_request) const {
  const Value fragment = cleaner_->output_lab_map();
  Value source = Value::dict({{"device", device_->name()},
                              {"cleaner", cleaner_->class_name()},
                              {"taskid", taskid_.is_none() ? Value() : Value(taskid_.str())},
                              {"pid", static_cast<std::int64_t>(::getpid())}});
  return Value::dict({{"device_name", device_->name()},
                      {"err", err_ ? err_->to_value() : Value()},
                      {"device_clean", device_->clean()},
                      {"lab_map", fragment.truthy() ? fragment : Value::dict()},
                      {"lab_map_source", source},
                      {"retry_request", retry_request}});
}

void register_worker() {
  engine::register_worker_factory(
      [](const engine::WorkerArgs& args) -> std::unique_ptr<engine::WorkerBase> {
        return std::make_unique<PurgoWorker>(args);
      });
}

namespace {
const bool registered [[maybe_unused]] = (register_worker(), true);
}  // namespace

}  // namespace korvo::purgo::worker

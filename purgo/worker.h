// The clean worker: the forked process that cleans one device with its
// cleaner, reports the clean as the device's report section, and sends the
// clean engine one result message with the device's clean data, the testbed
// fragment the cleaner generated and the metadata of clean retries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "platform/clean/bases/bases.h"
#include "platform/clean/exceptions/exceptions.h"
#include "platform/log/log.h"
#include "platform/process/channel.h"
#include "platform/results/result.h"
#include "platform/topology/topology.h"
#include "platform/value/value.h"
#include "platform/verix/context.h"
#include "platform/verix/steps.h"
#include "purgo/engine/engine.h"
#include "purgo/reporter/reporter.h"

namespace korvo::purgo::worker {

// "korvo.purgo.worker".
log::Logger& logger();

// Where a step was started, when the caller says so itself.
struct StepOrigin {
  std::optional<std::string> file_{};
  std::optional<std::int64_t> line{};
};

// The step container a cleaner's stages receive: every step records where
// in the calling code it was started.
class PurgoSteps : public verix::Steps {
 public:
  using verix::Steps::Steps;

  // The step's source is the calling statement's file and line.
  verix::Step& start(const std::string& name, const Value& kwargs = {},
                     std::source_location caller = std::source_location::current()) override;
  // The step's source is `origin` when it names both file and line, else the
  // calling statement's file and line (neither is kept from a half-given
  // origin). An unknown calling location leaves both unknown.
  verix::Step& start(const std::string& name, const Value& kwargs, const StepOrigin& origin,
                     std::source_location caller = std::source_location::current());
};

// The clean of one device in one attempt. The engine builds it and starts
// it; run() executes in the forked child only, on the child's copies of the
// cleaner, the device and the reporters.
class PurgoWorker : public engine::WorkerBase, public reporter::reporter::DeviceCleanSection {
 public:
  // TypeError when the cleaner, the device or the queue is missing.
  explicit PurgoWorker(const engine::WorkerArgs& args);

  const clean::bases::BaseCleaner& cleaner() const override { return *cleaner_; }
  const topology::Device& device() const override { return *device_; }
  int attempt() const { return attempt_; }
  int max_attempts() const { return max_attempts_; }
  const Value& retry_trigger() const { return retry_trigger_; }
  const Value& taskid() const { return taskid_; }
  // None until run() sets it.
  const Value& retry_metadata() const { return retry_metadata_; }
  // False once a retry will supersede this attempt.
  bool result_rollup() const override { return result_rollup_; }
  const verix::TestableId& uid() const override { return uid_; }
  // The worker's own device section.
  reporter::reporter::PurgoDeviceReporter& reporter() { return *reporter_; }
  const std::string& logfile() const override { return logfile_; }
  // Kept for the engine; the worker itself does not use it.
  const std::optional<double>& timeout() const { return timeout_; }
  // The clean error of a failed clean (set by run()).
  const std::optional<clean::exceptions::CleanExceptionWithTraceback>& err() const { return err_; }
  // What the cleaner's clean() receives.
  const clean::bases::CleanArgs& clean_kwargs() const { return clean_kwargs_; }

  // The stored result, or Passed while none is stored.
  results::Result result() const override { return result_.value_or(results::Passed); }
  void set_result(results::Result result) { result_ = std::move(result); }

  std::string section_id() const override { return uid_.str(); }
  results::Result section_result() const override { return result(); }

  // The child's body: opens the section, cleans, puts the one result
  // message, closes the section. Only ordinary errors of the clean are
  // caught; an interruption leaves at once, with no message and the section
  // open.
  void run() override;

 private:
  void map_failure(std::exception_ptr failure, Value& retry_request);
  void compute_retry_metadata(Value& retry_request);
  Value build_message(const Value& retry_request) const;

  std::shared_ptr<clean::bases::BaseCleaner> cleaner_;
  std::shared_ptr<topology::Device> device_;
  int attempt_;
  int max_attempts_;
  Value retry_trigger_;
  Value taskid_;
  Value retry_metadata_;
  bool result_rollup_ = true;
  verix::TestableId uid_;
  // Only keeps the device section's parent alive.
  std::shared_ptr<::korvo::reporter::ParentReporter> parent_reporter_;
  std::unique_ptr<reporter::reporter::PurgoDeviceReporter> reporter_;
  std::string logfile_;
  std::shared_ptr<process::ChannelWriter> _queue;
  std::optional<double> timeout_;
  bool _debug;
  std::optional<results::Result> result_;
  std::optional<clean::exceptions::CleanExceptionWithTraceback> err_;
  std::unique_ptr<PurgoSteps> steps_;
  clean::bases::CleanArgs clean_kwargs_;
};

// Makes the clean engine build PurgoWorkers. Loading this library does it
// already; a program that links the library only for that must still call
// this (or reference another symbol), or an as-needed link drops the library.
void register_worker();

}  // namespace korvo::purgo::worker

// The clean engine: cleans the devices of a testbed with their cleaners, one
// forked worker process per device and attempt, the devices of a group in
// parallel and the groups one after the other, with a bounded number of full
// retries after a cleaner's recovery. It gathers the testbed fragments the
// workers send back, in device order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clean/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/process/channel.h"
#include "platform/process/process.h"
#include "platform/topology/topology.h"
#include "platform/value/value.h"
#include "purgo/lab_map.h"

namespace korvo::reporter {
class ParentReporter;
}

namespace korvo::purgo::engine {

// "korvo.purgo.engine".
log::Logger& logger();

// The clean of one or more devices failed; raised once every device of the
// group has finished. The message lists each failed device with its reason.
KORVO_DECLARE_ERROR(CleanError, RuntimeError)

// What a worker is built from: one device, one attempt.
struct WorkerArgs {
  std::shared_ptr<clean::bases::BaseCleaner> cleaner;
  std::shared_ptr<topology::Device> device;
  // The run-level reporter the engine was given (may be null).
  std::shared_ptr<::korvo::reporter::ParentReporter> reporter;
  // The task log's path in the engine's process ("" without a task log).
  std::string logfile;
  // The worker's own channel: its result message goes here, exactly once.
  std::shared_ptr<process::ChannelWriter> queue;
  // Seconds the engine gives the worker; none for no limit.
  std::optional<double> timeout;
  bool debug_ = false;
  int attempt = 1;
  int max_attempts = 1;
  // The retry request that caused this attempt, without the worker's
  // bookkeeping entries; none on the first attempt.
  Value retry_trigger;
  Value taskid;
};

// The process the engine forks for a device. run() executes in the child and
// puts one result message on the queue it was given:
//   {"device_name", "err" (none or CleanExceptionWithTraceback::to_value()),
//    "device_clean", "lab_map", "lab_map_source", "retry_request"}.
class WorkerBase : public process::Process {
 public:
  explicit WorkerBase(std::string name = {}) : Process({}, std::move(name)) {}
  void run() override = 0;
};

using WorkerFactory = std::function<std::unique_ptr<WorkerBase>(const WorkerArgs&)>;
// The worker module registers the factory of its worker class; the latest
// registration wins.
void register_worker_factory(WorkerFactory factory);
// The registered factory; empty when none is.
WorkerFactory worker_factory();

struct EngineOptions {
  // Debug mode: a failed clean stops its worker at a post-mortem prompt, and
  // the devices of a group are cleaned one at a time.
  bool debug_ = false;
  std::shared_ptr<::korvo::reporter::ParentReporter> reporter{};
  // Full clean retries allowed after a cleaner's recovery (attempts - 1).
  int max_clean_retries = 0;
  // Seconds a worker may run; a cleaner definition's "timeout" entry wins.
  // None for no limit.
  std::optional<double> timeout{};
  // The job runner's task id, handed to the workers for provenance.
  Value taskid{};
};

class PurgoEngine {
 public:
  // Keeps the cleaner definitions ({class, devices: [names], settings...}) as
  // given. TypeError / ValueError for a malformed definition, a device listed
  // by two definitions, a bad timeout or a negative retry count; ImportError
  // for a cleaner class that cannot be found.
  static PurgoEngine from_cleandefs(std::vector<Value> cleandefs, EngineOptions options = {});

  // Gives each testbed device named (or aliased) in `devices` (the clean
  // configuration's "devices" section: name -> clean settings) those settings
  // as its clean data. TypeError when `devices` is not a mapping.
  static void update_testbed(const topology::Testbed& testbed, const Value& devices);

  // Cleans the groups one after the other, the devices of a group in
  // parallel (one at a time in debug mode). The definitions' names are read
  // among the devices of `testbed` when given, else among those of the groups.
  // Before anything starts: ValueError for a device no definition lists, a
  // device two definitions list (one by its name, one by its alias) or a device
  // twice in one group. When a device of a group fails, the later groups are
  // not cleaned and CleanError is raised once the whole group has finished.
  // Returns {device name: {"status": "passed"|"failed", "attempts": n, "error":
  // text or none, "device_clean": ...}}.
  Value clean(const std::vector<std::vector<std::shared_ptr<topology::Device>>>& groups,
              const topology::Testbed* testbed = nullptr);
  // Every testbed device that a definition lists, in testbed order, as one
  // group. ValueError for a definition listing a device the testbed lacks, or
  // for a device two definitions list.
  Value clean_testbed(const topology::Testbed& testbed);

  // The fragments of the last clean, in device order.
  lab_map::LabMapCollector output_lab_map;

  const std::vector<Value>& cleandefs() const { return cleandefs_; }
  const EngineOptions& options() const { return options_; }

 private:
  PurgoEngine(std::vector<Value> cleandefs, EngineOptions options)
      : cleandefs_(std::move(cleandefs)), options_(std::move(options)) {}

  struct Slot;
  struct GroupRun;
  // Which definition cleans each of `devices`, by device name, so that
  // finding a device's definition costs the same whatever the testbed's size.
  // A listed name stands for a device as the topology's DeviceIndex finds
  // it. ValueError when two definitions stand for one device.
  using DefinitionIndex = std::unordered_map<std::string, std::size_t>;
  DefinitionIndex index_definitions(
      const std::vector<std::shared_ptr<topology::Device>>& devices) const;
  // The definition that cleans the device; null when none does.
  const Value* definition_for(const topology::Device& device, const DefinitionIndex& index) const;
  // OSError (Too many open files) with the number needed when `workers`
  // running at once would pass the limit of open files.
  static void reserve_worker_files(std::size_t workers);
  // Starts every slot of the group, waits for their workers and settles
  // each as it ends; kills and reaps what still runs when it is left early.
  void run_group(std::vector<Slot>& slots);
  // How many workers are forked in a row.
  std::size_t wave_size(const std::vector<Slot>& slots) const;
  // Starts the slots not yet started, a wave at a time, settling the
  // workers that end meanwhile (in debug mode: the next slot only).
  void start_waves(GroupRun& run);
  // Takes the outcome of each worker that ended or reached its deadline
  // (killed first).
  void settle(GroupRun& run, const std::vector<std::size_t>& ids);
  // Builds the worker of an attempt and its channel; false when it cannot
  // be built (the slot then holds the failure).
  bool prepare_attempt(Slot& slot, int attempt, Value trigger);
  // Forks prepared workers one after the other.
  void launch(GroupRun& run, const std::vector<Slot*>& wave);
  void fail_start(Slot& slot, std::exception_ptr why);
  // Reads the result of the attempt; a retry request starts the next attempt.
  void finish_attempt(GroupRun& run, Slot& slot);

  std::vector<Value> cleandefs_;
  EngineOptions options_;
  // The task log the workers of the current clean write to.
  std::string logfile_;
};

}  // namespace korvo::purgo::engine

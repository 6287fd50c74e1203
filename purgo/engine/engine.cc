#include "purgo/engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/clean/exceptions/exceptions.h"
#include "platform/process/child_set.h"
#include "platform/process/signals.h"

namespace korvo::purgo::engine {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed worker may take to be reaped before it is given up on.
constexpr double kKillGrace = 5.0;
// Workers are built a wave at a time and then forked one after the other: a
// fork makes every page of this process shared again, and each page written
// after it is copied, so the forks of a wave write as little as they can. A
// wave's channels are open at both ends until its workers have started.
constexpr std::size_t kWave = 64;
// Descriptors this process may still open while its workers run (a log
// file, a report connection), beyond the workers' channels.
constexpr std::size_t kSpareFiles = 8;

// Entries the worker adds to a retry request; what remains is the cleaner's
// own account of the recovery, handed to the next attempt as its trigger.
const char* const kRetryBookkeeping[] = {
    "attempt", "max_attempts", "max_retries",   "is_retry",     "retry_available",
    "trigger", "status",       "result_rollup", "next_attempt", "retry_exhausted"};

struct FactoryHolder {
  std::mutex mu;
  WorkerFactory factory;
};

FactoryHolder& factory_holder() {
  static FactoryHolder* h = new FactoryHolder;
  return *h;
}

std::string format_seconds(double s) {
  return s == std::floor(s) ? std::to_string(static_cast<long long>(s)) : format_float(s);
}

std::optional<double> definition_timeout(const Value& def) {
  const Value* t = def.as_dict().find("timeout");
  if (!t || t->is_none()) return std::nullopt;
  if (t->is_bool() || !t->is_number() || !(t->as_float() > 0) || std::isinf(t->as_float()))
    throw ValueError("a cleaner's timeout must be a positive number of seconds, not " + t->repr());
  return t->as_float();
}

Value retry_trigger_from(const Value& request) {
  Value trigger = Value::dict();
  for (const auto& [k, v] : request.as_dict()) {
    const bool bookkeeping =
        k.is_str() && std::any_of(std::begin(kRetryBookkeeping), std::end(kRetryBookkeeping),
                                  [&](const char* key) { return k.as_str() == key; });
    if (!bookkeeping) trigger.set(k, v);
  }
  return trigger;
}

}  // namespace

log::Logger& logger() {
  static log::Logger& l = log::get_logger("korvo.purgo.engine");
  return l;
}

void register_worker_factory(WorkerFactory factory) {
  FactoryHolder& h = factory_holder();
  std::lock_guard lock(h.mu);
  h.factory = std::move(factory);
}

WorkerFactory worker_factory() {
  FactoryHolder& h = factory_holder();
  std::lock_guard lock(h.mu);
  return h.factory;
}

// One device of a group, across its attempts.
struct PurgoEngine::Slot {
  std::shared_ptr<topology::Device> device;
  std::shared_ptr<clean::bases::BaseCleaner> cleaner;
  std::optional<double> timeout;
  WorkerFactory factory;

  // The running attempt.
  int attempt = 0;
  std::unique_ptr<WorkerBase> worker;
  // The write end of the worker's channel, until the worker has started.
  std::shared_ptr<process::ChannelWriter> writer;
  std::shared_ptr<process::ChannelReader> reader;
  std::optional<Value> message;
  bool timed_out = false;

  // The outcome of the last attempt.
  std::string failure;  // empty: passed
  Value lab_map;
  Value lab_map_source;
  Value device_clean;
};

// The clean of one group under way: its running workers and which slot each
// belongs to.
struct PurgoEngine::GroupRun {
  std::vector<Slot>& slots;
  // Declared after nothing it outlives: leaving run_group early (an
  // interrupt dispatched from a signal, an unexpected error) kills and reaps
  // every worker still running.
  process::ChildSet workers;
  std::vector<Slot*> slot_of;  // by worker id
  std::size_t next = 0;        // the first slot not yet started
  std::size_t wave = kWave;
};

PurgoEngine PurgoEngine::from_cleandefs(std::vector<Value> cleandefs, EngineOptions options) {
  if (options.max_clean_retries < 0)
    throw ValueError("the number of clean retries cannot be negative (" +
                     std::to_string(options.max_clean_retries) + ")");
  // Attempts are counted up to retries + 1, which must still be an int.
  if (options.max_clean_retries == std::numeric_limits<int>::max())
    throw ValueError("the number of clean retries is too large (" +
                     std::to_string(options.max_clean_retries) + ")");
  if (options.timeout && !(*options.timeout > 0))
    throw ValueError("the worker timeout must be a positive number of seconds");
  std::set<std::string> listed;
  for (const Value& def : cleandefs) {
    if (!def.is_dict())
      throw TypeError("a cleaner definition must be a mapping, not " + def.type_name());
    const Value cls = def.get("class");
    if (!cls.is_str())
      throw ValueError("a cleaner definition needs a 'class' naming a dotted module.Class");
    // Finding the class now loads its plug-in before any device is touched.
    clean::bases::CleanerRegistry::find(cls.as_str());
    const Value devices = def.get("devices");
    if (!devices.is_list())
      throw ValueError("cleaner " + cls.as_str() + " needs a 'devices' list of device names");
    for (const Value& d : devices.as_list()) {
      if (!d.is_str())
        throw ValueError("cleaner " + cls.as_str() +
                         " lists a device name that is not text: " + d.repr());
      if (!listed.insert(d.as_str()).second)
        throw ValueError("device " + d.as_str() + " is listed by more than one cleaner");
    }
    definition_timeout(def);
  }
  return PurgoEngine(std::move(cleandefs), std::move(options));
}

void PurgoEngine::update_testbed(const topology::Testbed& testbed, const Value& devices) {
  if (!devices.is_dict())
    throw TypeError("the clean devices section must be a mapping, not " + devices.type_name());
  for (const auto& [name, settings] : devices.as_dict()) {
    if (auto device = testbed.find(name.str())) {
      device->set_clean(settings);
    } else {
      logger().debug("Clean settings of {} ignored: the testbed has no such device", name.str());
    }
  }
}

PurgoEngine::DefinitionIndex PurgoEngine::index_definitions(
    const std::vector<std::shared_ptr<topology::Device>>& devices) const {
  const topology::DeviceIndex by_listed_name(devices);
  DefinitionIndex index;
  std::unordered_map<std::string, std::string> listed_as;
  for (std::size_t i = 0; i < cleandefs_.size(); ++i) {
    for (const Value& listed : cleandefs_[i].at("devices").as_list()) {
      const std::string& name = listed.as_str();
      const std::shared_ptr<topology::Device> found = by_listed_name.find(name);
      if (!found) continue;
      const std::string& device = found->name();
      const auto [at, added] = index.try_emplace(device, i);
      if (added) {
        listed_as.emplace(device, name);
      } else if (at->second != i) {
        throw ValueError("device " + device + " is listed by more than one cleaner, as " +
                         listed_as.at(device) + " and as " + name);
      }
    }
  }
  return index;
}

const Value* PurgoEngine::definition_for(const topology::Device& device,
                                         const DefinitionIndex& index) const {
  const auto it = index.find(device.name());
  return it != index.end() ? &cleandefs_[it->second] : nullptr;
}

Value PurgoEngine::clean_testbed(const topology::Testbed& testbed) {
  for (const Value& def : cleandefs_)
    for (const Value& name : def.at("devices").as_list())
      if (!testbed.find(name.as_str()))
        throw ValueError("cleaner " + def.at("class").as_str() + " lists device " + name.as_str() +
                         ", which testbed " + testbed.name() + " does not have");
  const DefinitionIndex index = index_definitions(testbed.devices());
  std::vector<std::shared_ptr<topology::Device>> group;
  for (const auto& device : testbed.devices()) {
    if (definition_for(*device, index)) {
      group.push_back(device);
    } else {
      logger().info("No cleaner is defined for device {}; it is not cleaned", device->name());
    }
  }
  return clean({group}, &testbed);
}

Value PurgoEngine::clean(const std::vector<std::vector<std::shared_ptr<topology::Device>>>& groups,
                         const topology::Testbed* testbed) {
  output_lab_map.clear();
  // Everything is checked and every cleaner built before the first fork, so
  // bad input never leaves a half-cleaned testbed behind.
  const WorkerFactory factory = worker_factory();
  if (!factory) throw RuntimeError("no clean worker is registered with the clean engine");
  std::vector<std::shared_ptr<topology::Device>> known;
  if (testbed) {
    known = testbed->devices();
  } else {
    for (const auto& group : groups) known.insert(known.end(), group.begin(), group.end());
  }
  const DefinitionIndex index = index_definitions(known);
  std::vector<std::vector<Slot>> plan;
  std::vector<std::string> missing;
  for (const auto& group : groups) {
    std::vector<Slot>& slots = plan.emplace_back();
    std::set<std::string> names;
    for (const auto& device : group) {
      if (!device) throw TypeError("a device group holds a null device");
      if (!names.insert(device->name()).second)
        throw ValueError("device " + device->name() + " appears twice in one group");
      const Value* def = definition_for(*device, index);
      if (!def) {
        missing.push_back(device->name());
        continue;
      }
      Slot& slot = slots.emplace_back();
      slot.device = device;
      slot.cleaner = clean::bases::BaseCleaner::create(*def);
      slot.timeout = definition_timeout(*def);
      if (!slot.timeout) slot.timeout = options_.timeout;
      slot.factory = factory;
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    throw ValueError("no cleaner is defined for device(s): " + names);
  }

  std::size_t largest = 0;
  for (const auto& slots : plan) largest = std::max(largest, slots.size());
  reserve_worker_files(largest);

  logfile_ = log::task_log().path();
  Value results = Value::dict();
  for (std::size_t g = 0; g < plan.size(); ++g) {
    std::vector<Slot>& slots = plan[g];
    if (slots.empty()) continue;
    std::string names;
    for (const auto& s : slots) names += (names.empty() ? "" : ", ") + s.device->name();
    logger().info("Cleaning group {} of {}: {}", g + 1, plan.size(), names);
    run_group(slots);

    std::vector<std::string> failed;
    for (Slot& s : slots) {
      if (s.failure.empty() && s.lab_map.truthy()) {
        try {
          output_lab_map.add(s.lab_map, s.lab_map_source);
        } catch (const lab_map::LabMapError& e) {
          s.failure = "its cleaner produced an invalid testbed fragment: " + e.message();
          logger().error("Device {}: {}", s.device->name(), s.failure);
        }
      }
      results.set(s.device->name(),
                  Value::dict({{"status", s.failure.empty() ? "passed" : "failed"},
                               {"attempts", s.attempt},
                               {"error", s.failure.empty() ? Value() : Value(s.failure)},
                               {"device_clean", s.device_clean}}));
      if (!s.failure.empty()) failed.push_back(s.device->name() + ": " + s.failure);
    }
    if (!failed.empty()) {
      if (g + 1 < plan.size())
        logger().error("Not cleaning the remaining {} group(s) after the failures above",
                       plan.size() - g - 1);
      std::string text = "Clean failed on " + std::to_string(failed.size()) + " device(s):";
      for (const auto& f : failed) text += "\n  " + f;
      throw CleanError(text);
    }
  }
  return results;
}

bool PurgoEngine::prepare_attempt(Slot& slot, int attempt, Value trigger) {
  slot.attempt = attempt;
  slot.message.reset();
  slot.timed_out = false;
  slot.worker.reset();
  slot.writer.reset();
  slot.reader.reset();
  try {
    process::Channel channel = process::Channel::open();
    WorkerArgs args{.cleaner = slot.cleaner,
                    .device = slot.device,
                    .reporter = options_.reporter,
                    .logfile = logfile_,
                    .queue = channel.writer,
                    .timeout = slot.timeout,
                    .debug_ = options_.debug_,
                    .attempt = attempt,
                    .max_attempts = options_.max_clean_retries + 1,
                    .retry_trigger = std::move(trigger),
                    .taskid = options_.taskid};
    slot.worker = slot.factory(args);
    if (!slot.worker) throw RuntimeError("the worker factory made no worker");
    slot.worker->keep_fd(channel.writer->fd());
    slot.writer = channel.writer;
    slot.reader = channel.reader;
    return true;
  } catch (const std::exception&) {
    fail_start(slot, std::current_exception());
    return false;
  }
}

void PurgoEngine::reserve_worker_files(std::size_t workers) {
  // Every worker of a group may run at once, each holding the parent's end
  // of its channel, and a wave of at least one more channel is open at both
  // ends while it starts.
  if (workers == 0) return;
  process::reserve_open_files(workers + 1 + kSpareFiles,
                              "cleaning " + std::to_string(workers) + " device(s) at once");
}

void PurgoEngine::launch(GroupRun& run, const std::vector<Slot*>& wave) {
  std::vector<process::ChildSet::Id> ids;
  ids.reserve(wave.size());
  for (Slot* s : wave) {
    ids.push_back(run.workers.add({.process = s->worker.get(),
                                   .reader = s->reader,
                                   .writer = s->writer,
                                   .timeout = s->timeout}));
    run.slot_of.push_back(s);
  }
  const auto errors = run.workers.start(ids);
  for (std::size_t i = 0; i < wave.size(); ++i) {
    Slot& slot = *wave[i];
    if (errors[i]) {
      fail_start(slot, errors[i]);
      continue;
    }
    slot.writer.reset();
    logger().debug("Started worker {} for device {} (attempt {})", slot.worker->pid(),
                   slot.device->name(), slot.attempt);
  }
}

void PurgoEngine::fail_start(Slot& slot, std::exception_ptr why) {
  slot.failure = "its worker could not be started: " + format_exception_only(why);
  logger().error("Device {}: {}", slot.device->name(), slot.failure);
  slot.worker.reset();
  slot.writer.reset();
  slot.reader.reset();
}

void PurgoEngine::finish_attempt(GroupRun& run, Slot& slot) {
  if (slot.reader) {
    slot.reader->read_available();
    while (auto m = slot.reader->get()) {
      if (!slot.message) {
        slot.message = std::move(*m);
      } else {
        logger().warning("Device {}: ignoring an extra message from worker {}", slot.device->name(),
                         slot.worker->pid());
      }
    }
  }
  const pid_t pid = slot.worker->pid();
  const std::optional<int> exitcode = slot.worker->exitcode();
  const std::string& name = slot.device->name();
  std::exception_ptr channel_error = slot.reader ? slot.reader->error() : nullptr;
  if (slot.reader) slot.reader->close();
  slot.reader.reset();

  if (!slot.message) {
    if (channel_error) {
      slot.failure = "its worker (pid " + std::to_string(pid) +
                     ") sent a malformed result message: " + format_exception_only(channel_error);
    } else if (slot.timed_out) {
      slot.failure = "its worker (pid " + std::to_string(pid) + ") did not finish within " +
                     format_seconds(*slot.timeout) + " s and was killed";
    } else {
      slot.failure = "its worker (pid " + std::to_string(pid) +
                     ") ended without sending its result (" +
                     (exitcode ? process::describe_exitcode(*exitcode) : "end unknown") + ")";
    }
    logger().error("Device {}: {}", name, slot.failure);
    return;
  }

  const Value message = *slot.message;
  if (exitcode && *exitcode != 0)
    logger().warning("Worker {} of device {} sent its result, then ended with {}", pid, name,
                     process::describe_exitcode(*exitcode));
  if (slot.timed_out)
    logger().warning("Worker {} of device {} sent its result but was killed at its timeout", pid,
                     name);
  if (!message.is_dict()) {
    slot.failure = "its worker sent a malformed result: " + message.type_name();
    logger().error("Device {}: {}", name, slot.failure);
    return;
  }

  const Value retry_request = message.get("retry_request");
  const int max_attempts = options_.max_clean_retries + 1;
  if (retry_request.is_dict() && retry_request.truthy() && slot.attempt < max_attempts) {
    logger().info("Device {} asked for a clean retry after recovery; starting attempt {} of {}",
                  name, slot.attempt + 1, max_attempts);
    slot.failure.clear();
    if (prepare_attempt(slot, slot.attempt + 1, retry_trigger_from(retry_request)))
      launch(run, {&slot});
    return;
  }

  slot.device_clean = message.get("device_clean");
  slot.lab_map = message.get("lab_map");
  slot.lab_map_source = message.get("lab_map_source");
  const Value err = message.get("err");
  if (err.is_none()) {
    slot.failure.clear();
    logger().info("Device {} cleaned successfully", name);
    return;
  }
  try {
    const auto error = clean::exceptions::CleanExceptionWithTraceback::from_value(err);
    slot.failure = error.what();
    logger().error("Device {}: {}\n{}", name, slot.failure, error.tb());
  } catch (const TypeError&) {
    slot.failure = "its clean failed: " + err.str();
    logger().error("Device {}: {}", name, slot.failure);
  }
}

void PurgoEngine::run_group(std::vector<Slot>& slots) {
  GroupRun run{.slots = slots, .workers = {}, .slot_of = {}, .next = 0, .wave = wave_size(slots)};
  start_waves(run);
  for (;;) {
    if (run.workers.running_count() == 0) {
      if (run.next == slots.size()) break;
      start_waves(run);
      continue;
    }
    settle(run, run.workers.wait());
  }
}

std::size_t PurgoEngine::wave_size(const std::vector<Slot>& slots) const {
  // In debug mode a failed clean holds its worker at a post-mortem prompt on
  // the terminal: one device at a time, so that two prompts never interleave.
  if (options_.debug_) return 1;
  // Every worker's channel may be open at once; a wave opens its writers on
  // top of that, so near the limit of open files the waves get smaller.
  const std::size_t limit = process::open_file_limit();
  const std::size_t held = process::open_file_count() + slots.size() + kSpareFiles;
  const std::size_t room = limit > held ? limit - held : 1;
  return std::clamp<std::size_t>(room, 1, kWave);
}

void PurgoEngine::start_waves(GroupRun& run) {
  while (run.next < run.slots.size()) {
    std::vector<Slot*> wave;
    while (run.next < run.slots.size() && wave.size() < run.wave) {
      Slot& s = run.slots[run.next++];
      if (prepare_attempt(s, 1, Value())) wave.push_back(&s);
    }
    launch(run, wave);
    if (options_.debug_ && run.workers.running_count() > 0) return;
    // Workers of the earlier waves that are done give their channels back
    // before the next wave opens its own.
    settle(run, run.workers.wait(process::ChildSet::Clock::now()));
  }
}

void PurgoEngine::settle(GroupRun& run, const std::vector<process::ChildSet::Id>& ids) {
  for (const auto id : ids) {
    Slot& slot = *run.slot_of[id];
    if (run.workers.running(id)) {
      // Its deadline has passed.
      slot.timed_out = true;
      if (!run.workers.stop({&id, 1}, 0.0, kKillGrace).empty())
        logger().warning("Worker {} of device {} did not end after being killed",
                         slot.worker->pid(), slot.device->name());
    }
    finish_attempt(run, slot);
  }
}

}  // namespace korvo::purgo::engine

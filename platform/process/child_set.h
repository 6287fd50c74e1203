// A set of forked children watched together: one wait on their channels and
// the signal self-pipe to the nearest deadline (signals are dispatched
// there), children reaped as they end, and killed and reaped on the way out.
// The engine's workers and the parallel call's children are started through it.
// Stand-in for the host framework's process handling.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/process/channel.h"
#include "platform/process/process.h"

namespace korvo::process {

class ChildSet {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::size_t;

  // One child. The set does not own the process, which must live while the
  // child runs; the set lets go of the process and the channel once the child
  // has ended or failed to start.
  struct Member {
    Process* process = nullptr;
    // The channel the child reports on (may be null): the set waits on the
    // reader, and closes the parent's copy of the writer once the child runs.
    std::shared_ptr<ChannelReader> reader{};
    std::shared_ptr<ChannelWriter> writer{};
    // Seconds from its start the child may run; none for no limit.
    std::optional<double> timeout{};
  };

  ChildSet() = default;
  // Kills every child still running and reaps it (bounded).
  ~ChildSet();
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;

  // Registers a child that is not started yet.
  Id add(Member member);
  // Starts the given children one after the other with one flush before the
  // first fork (Process::start_all). Returns, per child, the error that kept
  // it from starting, or null; a child that did not start is done.
  std::vector<std::exception_ptr> start(std::span<const Id> ids);
  // add() and start() of one child; rethrows the error that kept it from starting.
  Id start_one(Member member);

  // Waits until something happens: a channel has data or ends, a child
  // ends, a signal arrives (its action runs here, and may throw), a child's
  // deadline or `until` passes. Returns the children that ended (reaped) and
  // those whose deadline has passed (still running: timed_out() is true).
  // `until` at or before now just looks.
  std::vector<Id> wait(std::optional<Clock::time_point> until = std::nullopt);

  // SIGTERM, up to `grace` seconds for the children to end (none: SIGKILL at
  // once), then SIGKILL; each is then reaped, waiting at most `reap_bound`
  // seconds for it. Returns the children that could not be reaped.
  std::vector<Id> stop(std::span<const Id> ids, double grace, double reap_bound = 5.0);
  std::vector<Id> stop_all(double grace, double reap_bound = 5.0);

  // The process of a child that is running.
  Process& process(Id id) const { return *children_.at(id).member.process; }
  bool running(Id id) const { return children_.at(id).running; }
  bool timed_out(Id id) const { return children_.at(id).timed_out; }
  std::size_t running_count() const { return running_.size(); }

 private:
  struct Child {
    Member member;
    std::optional<Clock::time_point> deadline;
    bool running = false;
    bool timed_out = false;
  };
  void finish(Id id);
  static void release(Child& c);

  std::vector<Child> children_;
  std::vector<Id> running_;
  Clock::time_point last_reap_{};
};

// Descriptors this process has open now.
std::size_t open_file_count();
// The soft limit of open files.
std::size_t open_file_limit();
// OSError (Too many open files) saying `what` needs `more` descriptors beyond
// those open now, and how many that makes, when that passes the limit.
void reserve_open_files(std::size_t more, std::string_view what);

}  // namespace korvo::process

#include "platform/process/child_set.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/errors/errors.h"
#include "platform/process/signals.h"

namespace korvo::process {
namespace {

using Clock = ChildSet::Clock;

// How often running children are checked for an end that their channel did
// not show (a grandchild still holding the write end, or no channel at all).
constexpr auto kReapTick = std::chrono::milliseconds(100);
// A channel at end of file usually means the child is exiting this very
// moment: look again soon rather than at the next tick.
constexpr auto kExitingTick = std::chrono::milliseconds(2);
// Timeouts from this many seconds on (about 31 years) set no deadline:
// converted to the clock's nanosecond ticks they would overflow it.
constexpr double kNoDeadlineFrom = 1e9;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

ChildSet::~ChildSet() {
  try {
    stop_all(0.0);
  } catch (...) {
  }
}

ChildSet::Id ChildSet::add(Member member) {
  if (!member.process) throw ValueError("a child needs a process");
  children_.push_back(Child{std::move(member), {}, false, false});
  return children_.size() - 1;
}

std::vector<std::exception_ptr> ChildSet::start(std::span<const Id> ids) {
  std::vector<Process*> processes;
  processes.reserve(ids.size());
  for (Id id : ids) processes.push_back(children_.at(id).member.process);
  auto errors = Process::start_all(processes);
  const auto now = Clock::now();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Child& c = children_[ids[i]];
    if (errors[i]) {
      release(c);
      continue;
    }
    // From here on only the child holds the write end: end of file on the
    // channel means the child is done or gone.
    if (c.member.writer) c.member.writer->close();
    c.running = true;
    running_.push_back(ids[i]);
    if (c.member.timeout && *c.member.timeout < kNoDeadlineFrom)
      c.deadline = now + seconds(std::max(0.0, *c.member.timeout));
  }
  return errors;
}

ChildSet::Id ChildSet::start_one(Member member) {
  const Id id = add(std::move(member));
  const auto errors = start(std::span<const Id>(&id, 1));
  if (errors[0]) std::rethrow_exception(errors[0]);
  return id;
}

void ChildSet::release(Child& c) {
  // The owner keeps its own handles as long as it needs them: the channel's
  // descriptors close with the owner's last one, not when the set goes.
  c.member.reader.reset();
  c.member.writer.reset();
  c.member.process = nullptr;
}

void ChildSet::finish(Id id) {
  Child& c = children_[id];
  c.running = false;
  release(c);
  const auto it = std::find(running_.begin(), running_.end(), id);
  if (it == running_.end()) return;
  *it = running_.back();
  running_.pop_back();
}

std::vector<ChildSet::Id> ChildSet::wait(std::optional<Clock::time_point> until) {
  if (running_.empty()) return {};
  std::vector<ChannelReader*> readers;
  readers.reserve(running_.size());
  bool exiting = false;
  std::optional<Clock::time_point> next = until;
  for (Id id : running_) {
    const Child& c = children_[id];
    if (c.member.reader && !c.member.reader->eof())
      readers.push_back(c.member.reader.get());
    else if (c.member.reader)
      exiting = true;
    if (c.deadline && (!next || *c.deadline < *next)) next = c.deadline;
  }
  auto now = Clock::now();
  Clock::duration wait_for = exiting ? Clock::duration(kExitingTick) : Clock::duration(kReapTick);
  if (next) wait_for = std::min(wait_for, std::max(*next - now, Clock::duration::zero()));
  // The dispatch point: a signal wakes the wait through the self-pipe, and
  // the action it runs here (an interrupt, a request to end) unwinds through
  // the owner of this set, which kills and reaps what still runs.
  const int sigfd = signals::fd();
  const auto ready = process::wait(readers, std::chrono::duration<double>(wait_for).count(),
                                   std::span<const int>(&sigfd, sigfd >= 0 ? 1 : 0));
  if (!ready.empty()) signals::dispatch();

  now = Clock::now();
  const bool tick = now - last_reap_ >= kReapTick;
  if (tick) last_reap_ = now;
  std::vector<Id> out;
  for (std::size_t i = 0; i < running_.size();) {
    const Id id = running_[i];
    Child& c = children_[id];
    const bool eof = c.member.reader && c.member.reader->eof();
    if ((eof || tick) && !c.member.process->is_alive()) {
      c.running = false;
      release(c);
      running_[i] = running_.back();
      running_.pop_back();
      out.push_back(id);
      continue;
    }
    if (c.deadline && now >= *c.deadline) {
      c.timed_out = true;
      out.push_back(id);
    }
    ++i;
  }
  return out;
}

std::vector<ChildSet::Id> ChildSet::stop(std::span<const Id> ids, double grace, double reap_bound) {
  std::vector<Id> live;
  for (Id id : ids)
    if (children_.at(id).running) live.push_back(id);
  if (grace > 0) {
    for (Id id : live) process(id).terminate();
    const auto until = Clock::now() + seconds(grace);
    for (Id id : live)
      process(id).join(std::max(0.0, std::chrono::duration<double>(until - Clock::now()).count()));
  }
  for (Id id : live) process(id).kill();
  std::vector<Id> lost;
  for (Id id : live) {
    // Given up on or not, it is no longer waited for.
    if (!process(id).join(reap_bound)) lost.push_back(id);
    finish(id);
  }
  return lost;
}

std::vector<ChildSet::Id> ChildSet::stop_all(double grace, double reap_bound) {
  const std::vector<Id> ids = running_;
  return stop(ids, grace, reap_bound);
}

std::size_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t open_file_count() {
  // Counting needs no descriptor of its own beyond the directory's, which
  // is left out.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t count = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

void reserve_open_files(std::size_t more, std::string_view what) {
  const std::size_t limit = open_file_limit();
  const std::size_t needed = open_file_count() + more;
  if (needed <= limit) return;
  throw OSError("[Errno " + std::to_string(EMFILE) + "] Too many open files: " + std::string(what) +
                    " needs " + std::to_string(needed) + " open files, and the limit is " +
                    std::to_string(limit) + " (ulimit -n)",
                "OSError", EMFILE);
}

}  // namespace korvo::process

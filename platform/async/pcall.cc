// The parallel call: one forked child per target, each reporting one frame
// on its own channel, bounded by a deadline, every child reaped.
#include <unistd.h>

#include <chrono>
#include <memory>

#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/process/channel.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"

namespace korvo::async {
namespace {

using clock = std::chrono::steady_clock;

struct Child {
  process::Channel channel;
  std::unique_ptr<process::Process> process;
  std::optional<Value> frame;
  bool timed_out = false;
};

double seconds_until(clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - clock::now()).count();
}

// SIGTERM, a grace period, SIGKILL; every child reaped on return.
void stop_all(std::vector<Child>& children, double grace) {
  for (auto& c : children)
    if (c.process->pid() > 0 && c.process->is_alive()) c.process->terminate();
  const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                        std::chrono::duration<double>(grace));
  for (auto& c : children) {
    if (c.process->pid() <= 0) continue;
    if (!c.process->join(std::max(0.0, seconds_until(until)))) c.process->kill();
    c.process->join();
  }
}

}  // namespace

double pcall_kill_grace_seconds = 5.0;

void pcall(const PcallArgs& args) {
  if (args.targets.size() != args.device.size())
    throw ValueError("pcall needs one device per target");
  std::vector<Child> children(args.targets.size());
  bool reaped = false;
  struct Reaper {
    std::vector<Child>& children;
    bool& reaped;
    // An exception leaving the wait (a signal's action too) never leaves a
    // child behind.
    ~Reaper() {
      if (!reaped) stop_all(children, 0.0);
    }
  } reaper{children, reaped};

  for (std::size_t i = 0; i < args.targets.size(); ++i) {
    auto& child = children[i];
    child.channel = process::Channel::open();
    auto writer = child.channel.writer;
    const auto& target = args.targets[i];
    const Value device = args.device[i];
    child.process = std::make_unique<process::Process>([writer, target, device] {
      Value frame = Value::dict({{"ok", true}});
      try {
        target(device);
      } catch (...) {
        const auto e = std::current_exception();
        frame = Value::dict(
            {{"ok", false}, {"type", exception_type_name(e)}, {"message", exception_message(e)}});
      }
      try {
        writer->put(frame);
      } catch (...) {
      }
      ::_exit(0);
    });
    child.process->keep_fd(writer->fd());
    child.process->start();
    writer->close();
  }

  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(args.timeout));
  bool timed_out = false;
  for (;;) {
    std::vector<process::ChannelReader*> open;
    for (auto& c : children) {
      while (auto m = c.channel.reader->get()) c.frame = *m;
      if (!c.channel.reader->eof() || c.process->is_alive()) open.push_back(c.channel.reader.get());
    }
    if (open.empty()) break;
    const double left = seconds_until(deadline);
    if (left <= 0) {
      timed_out = true;
      for (auto& c : children)
        if (!c.channel.reader->eof() || c.process->is_alive()) c.timed_out = true;
      break;
    }
    const int sigfd = process::signals::fd();
    // Bounded slices: a child that ends without closing its end is still seen.
    process::wait(open, std::min(left, 0.2), std::span<const int>(&sigfd, sigfd >= 0 ? 1 : 0));
    process::signals::dispatch();
  }
  stop_all(children, timed_out ? pcall_kill_grace_seconds : 0.0);
  reaped = true;

  std::vector<std::string> failures;
  for (auto& c : children) {
    c.channel.reader->read_available();
    while (auto m = c.channel.reader->get()) c.frame = *m;
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& c = children[i];
    const std::string name = args.device[i].str();
    if (c.frame && c.frame->get("ok").truthy()) continue;
    if (c.frame) {
      const std::string message = c.frame->get("message").str();
      failures.push_back(name + " failed: " + c.frame->get("type").str() +
                         (message.empty() ? std::string() : ": " + message));
    } else if (c.timed_out) {
      failures.push_back(name + " timed out after " + Value(args.timeout).str() + " seconds");
    } else {
      failures.push_back(name + " ended without a result (" +
                         process::describe_exitcode(c.process->exitcode().value_or(-1)) + ")");
    }
  }
  if (failures.empty()) return;
  std::string text = "Parallel call failed for " + std::to_string(failures.size()) + " of " +
                     std::to_string(children.size()) + " device(s):";
  for (const auto& f : failures) text += "\n  " + f;
  throw RuntimeError(text);
}

}  // namespace korvo::async

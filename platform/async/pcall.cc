// The parallel call: one forked child per target, each reporting one frame
// on its own channel, bounded by a deadline, every child reaped.
#include <unistd.h>

#include <chrono>
#include <memory>

#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/process/channel.h"
#include "platform/process/child_set.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"

namespace korvo::async {
namespace {

using clock = std::chrono::steady_clock;

struct Child {
  process::Channel channel;
  std::unique_ptr<process::Process> process;
  std::optional<Value> frame;
  std::optional<process::ChildSet::Id> id;
};

std::unique_ptr<process::Process> make_child(const std::function<void(const Value&)>& target,
                                             const Value& device,
                                             std::shared_ptr<process::ChannelWriter> writer) {
  return std::make_unique<process::Process>([writer, target, device] {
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
}

}  // namespace

double pcall_kill_grace_seconds = 5.0;

void pcall(const PcallArgs& args) {
  if (args.targets.size() != args.device.size())
    throw ValueError("pcall needs one device per target");
  // Each child holds both ends of its channel until it has started, and the
  // parent keeps the read end: running short must be an error here, before
  // any child is started.
  process::reserve_open_files(args.targets.size() + 1,
                              "a parallel call over " + std::to_string(args.targets.size()) +
                                  " device(s)");
  std::vector<Child> children(args.targets.size());
  // Declared after the children: an exception leaving the wait (a signal's
  // action too) kills and reaps them before they go.
  process::ChildSet set;
  for (std::size_t i = 0; i < args.targets.size(); ++i) {
    auto& child = children[i];
    child.channel = process::Channel::open();
    child.process = make_child(args.targets[i], args.device[i], child.channel.writer);
    child.process->keep_fd(child.channel.writer->fd());
    child.id = set.start_one({.process = child.process.get(),
                              .reader = child.channel.reader,
                              .writer = child.channel.writer});
  }

  // A bound past the clock's range (a huge or infinite number of seconds)
  // is no bound: converted, it would overflow into the past.
  const auto left = std::chrono::duration<double>(args.timeout);
  const auto deadline =
      left < clock::time_point::max() - clock::now()
          ? clock::now() + std::chrono::duration_cast<clock::duration>(left)
          : clock::time_point::max();
  while (set.running_count() > 0 && clock::now() < deadline) set.wait(deadline);
  const bool timed_out = set.running_count() > 0;
  std::vector<bool> late(children.size());
  for (std::size_t i = 0; i < children.size(); ++i)
    late[i] = set.running(*children[i].id) && children[i].process->is_alive();
  set.stop_all(timed_out ? pcall_kill_grace_seconds : 0.0);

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
    } else if (late[i]) {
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

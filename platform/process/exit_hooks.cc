// Hooks run when a program ends normally: from its main, or from the bring-up
// manager's worker subprocess when its server ends. Forked children end with
// _exit() and never run them.
#include <functional>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/process/process.h"

namespace korvo::process {
namespace {

std::vector<std::function<void()>>& hooks() {
  static auto* list = new std::vector<std::function<void()>>;
  return *list;
}

}  // namespace

void at_exit(std::function<void()> hook) { hooks().push_back(std::move(hook)); }

void run_exit_hooks() {
  // Taken first: a hook that registers another, or a second call, never runs
  // a hook twice.
  std::vector<std::function<void()>> taken;
  taken.swap(hooks());
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception&) {
      log::get_logger("korvo.process")
          .error("Error in exit hook:\n{}", format_exception(std::current_exception()));
    }
  }
}

}  // namespace korvo::process

// The synthesized testbed YAML: the worker's actual testbed configuration
// written after a successful launch, for the user's later runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bringup/bases/bases.h"
#include "bringup/worker_flags/worker_flags.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/process/signals.h"
#include "platform/raii/raii.h"
#include "platform/yaml/yaml.h"

namespace korvo::bringup::bases {
namespace {

// A task id becomes part of a file name in the run directory: it must be one
// plain path component, never a way out of that directory.
void check_task_id(const std::string& taskid) {
  if (taskid == "." || taskid == ".." || taskid.find('/') != std::string::npos ||
      taskid.find('\0') != std::string::npos)
    throw ValueError("task id '" + taskid + "' is not a plain file name");
}

}  // namespace

double BringUpWorkerBase::actual_tb_yaml_pause_seconds = 1.0;

std::optional<std::string> BringUpWorkerBase::_actual_tb_yaml_file_name() const {
  if (tb_yaml_output_file_name.truthy()) return tb_yaml_output_file_name.str();
  if (!taskora.truthy()) return std::nullopt;
  if (!runinfo_dir.truthy())
    throw ValueError("the job runner's worker has no run-information directory for its testbed");
  if (taskid.truthy()) {
    const std::string id = taskid.str();
    check_task_id(id);
    return runinfo_dir.str() + "/testbed_" + id + ".actual.yaml";
  }
  return runinfo_dir.str() + "/testbed.actual.yaml";
}

void BringUpWorkerBase::_write_final_actual_tb_yaml_file() {
  if (!lab_map.truthy()) return;
  const auto target = _actual_tb_yaml_file_name();
  if (!target) return;

  // Serialised before anything touches the disk, and put in place by one
  // rename: a dump that fails leaves no empty or partial testbed behind. The
  // file carries device credentials, so it is the owner's only, and it is
  // written unnamed into a folder that passed the folder rule, so that nobody
  // can put a testbed of their own in its place during the pause.
  const std::string text = yaml::dump(lab_map, {.sort_keys = true});
  const std::filesystem::path path(*target);
  const fileio::Folder folder =
      fileio::check_folder(path.has_parent_path() ? path.parent_path().string() : ".",
                           worker_flags::SYNTHESIZED_TESTBED_FOLDER);
  fileio::AtomicFile out(folder, path.filename().string(), fileio::PRIVATE_FILE);
  out.write(text);
  // A signal's action (a SignalError) leaves from the pause as it would from
  // the event loop.
  process::signals::pause(actual_tb_yaml_pause_seconds);
  out.sync();
  out.commit();
}

}  // namespace korvo::bringup::bases

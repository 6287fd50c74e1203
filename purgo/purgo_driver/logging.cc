// Where a run leaves its traces: the run or temporary log directory, the task
// log, the report object, the log levels and the environment report.

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/taskora/taskora.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "purgo/reporter/standalone.h"

namespace korvo::purgo::purgo_driver {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  // Only in a temporary folder that passed the folder rule: in one another
  // user owns, they could put a folder of their own under the name.
  parent_ = std::make_shared<fileio::Folder>(fileio::temporary_folder());
  name_ = fileio::make_private_folder(*parent_, prefix).path();
  owner_ = static_cast<long>(::getpid());
}

TemporaryDirectory::~TemporaryDirectory() {
  try {
    cleanup();
  } catch (...) {
    // Nothing more can be done while the handle goes away.
  }
}

void TemporaryDirectory::cleanup() {
  if (removed_ || owner_ != static_cast<long>(::getpid())) return;
  removed_ = true;
  // Through the temporary folder's descriptor: under the path there may be
  // another user's folder by now.
  fileio::remove_tree(*parent_, std::filesystem::path(name_).filename().string());
}

void PurgoMain::configure_logging() {
  // The screen handler of this platform colours its output by itself when it
  // writes to a colour terminal, and run-time warnings already go to the log.
  if (!help_requested) {
    // Held from here on when it passes the rule: the report socket may go
    // there much later, after a bring-up.
    fileio::hold_temporary_folder();
    if (no_logdir || !runinfo_dir || runinfo_dir->empty()) {
      tmplogdir = std::make_shared<TemporaryDirectory>("purgo");
      runinfo_dir.reset();
    } else {
      // Created new, never reused, in a folder that passed the folder rule
      // (nothing is made in one that does not): a directory or link someone
      // planted under the run's name is refused, no other user can write in
      // it, and it is held from its creation, so the run's files go where it
      // was made even if its name is taken over later.
      const std::filesystem::path run(*runinfo_dir);
      const fileio::Folder parent = fileio::check_folder(
          run.has_parent_path() ? run.parent_path().string() : ".", RUNINFO_FOLDER, true);
      run_folder =
          std::make_shared<fileio::HeldFolder>(fileio::make_new_folder(parent, run.filename()));
    }
    const std::string directory = runinfo_dir ? *runinfo_dir : tmplogdir->name();
    const std::string logfile = (std::filesystem::path(directory) / "Purgo.log").string();
    log::set_task_log(logfile);
    reporter = std::make_shared<reporter::standalone::PurgoReporter>(
        reporter::standalone::PurgoReporterArgs{.directory = directory, .logfile = logfile});
  }

  if (loglevel.is_str()) {
    std::string upper = loglevel.as_str();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto level = log::level_from_name(upper);
    if (!level) throw ValueError(fmt::format("Unknown level: {}", quote_str(upper)));
    log::root().set_level(*level);
  } else if (loglevel.is_int() || loglevel.is_bool()) {
    log::root().set_level(static_cast<int>(loglevel.as_int()));
  } else if (!loglevel.is_none()) {
    throw TypeError(fmt::format("Level not an integer or a valid string: {}", loglevel.repr()));
  }
  // none (the option's default) keeps the level already in force.

  log::get_logger("korvo.async").set_level(log::WARNING);
}

void PurgoMain::write_env_file() {
  taskora::check_korvo_version();
  if (help_requested) return;
  const std::string path = (std::filesystem::path(*runinfo_dir) / "env.txt").string();
  std::ostringstream out;
  try {
    taskora::write_runtime_values(out, runtime_env);
    taskora::write_env_variables(out);
    taskora::write_installed_packages(out);
    taskora::write_tcl_pkgs(out);
  } catch (...) {
    fileio::write_file(path, out.str(), fileio::SHARED_FILE);
    throw;
  }
  // Secrets in it are masked: it is shown to people with the log.
  fileio::write_file(path, out.str(), fileio::SHARED_FILE);
}

}  // namespace korvo::purgo::purgo_driver

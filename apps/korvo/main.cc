// The host command line: `korvo <subcommand> [arguments]`.

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/secrets/secrets.h"
#include "platform/utils/utils.h"
#include "purgo/cli/commands.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace {

struct Subcommand {
  // The words that select it, after the program name ("clean"; "logs", "view").
  std::vector<std::string> words;
  std::string help;
  // Runs it with the arguments after its words; the process's argument vector
  // holds the whole command line. Returns the exit code.
  std::function<int(const std::vector<std::string>& args)> run;
};

// The log viewer's library (an HTTP server with TLS underneath) is loaded only
// for "logs view", so that it is not mapped into the process that forks one
// clean worker per device.
// It lies beside the program's own libraries and is opened by its full path:
// a name alone is searched from the caller's place, and a loader that stands
// in between (a sanitizer's) has no place of ours.
int logs_view(const std::vector<std::string>& args) {
  std::string path = "libkorvo_logs.so";
  if (void* own = ::dlopen("libkorvo_platform.so", RTLD_NOW | RTLD_NOLOAD)) {
    const link_map* map = nullptr;
    if (::dlinfo(own, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
      path = (std::filesystem::path(map->l_name).parent_path() / path).string();
    ::dlclose(own);
  }
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "korvo: cannot load the log viewer: %s\n", ::dlerror());
    return 1;
  }
  using Entry = int (*)(const std::vector<std::string>*);
  auto entry = reinterpret_cast<Entry>(::dlsym(lib, "korvo_logs_view_main"));
  if (!entry) {
    std::fprintf(stderr, "korvo: the log viewer library has no entry: %s\n", ::dlerror());
    return 1;
  }
  return entry(&args);
}

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {{"clean"},
       korvo::purgo::cli::commands::RunPurgo::INFO.help,
       [](const std::vector<std::string>&) {
         korvo::purgo::cli::commands::RunPurgo command;
         return command.run();
       }},
      {{"logs", "view"},
       "serves a run directory's logs over HTTP",
       [](const std::vector<std::string>& args) { return logs_view(args); }},
  };
  return table;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

void print_usage(std::FILE* out) {
  std::fputs("usage: korvo <command> [arguments]\n\ncommands:\n", out);
  for (const auto& sub : subcommands()) {
    std::fprintf(out, "  %-14s %s\n", join(sub.words).c_str(), sub.help.c_str());
  }
}

// The subcommand whose words start the arguments; the longest such one wins.
const Subcommand* find(const std::vector<std::string>& args) {
  const Subcommand* best = nullptr;
  for (const auto& sub : subcommands()) {
    if (args.size() < 1 + sub.words.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < sub.words.size() && match; ++i) match = args[1 + i] == sub.words[i];
    if (match && (!best || sub.words.size() > best->words.size())) best = &sub;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The secrets of the command line and the environment are hidden wherever
  // the run shows text, and taken off the argument vector that `ps` shows
  // every user (forked workers show the same one).
  korvo::secrets::remember_arguments(args);
  korvo::secrets::remember_environment();
  korvo::secrets::scrub_process_arguments(argc, argv);
  // A clean holds one channel per device; the usual soft limit would cap the
  // size of a testbed well below what the system allows. A file-size limit
  // fails a write instead of ending the run.
  korvo::process::set_up_run_limits();
  korvo::purgo::purgo_driver::sys_argv() = args;
  // The framework's logging defaults: screen output from INFO up.
  korvo::log::root().set_level(korvo::log::INFO);
  korvo::log::attach_screen();

  if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help" || args[1] == "help")) {
    print_usage(stdout);
    return 0;
  }
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("korvo %s\n", korvo::utils::utils::version().c_str());
    return 0;
  }
  const Subcommand* sub = find(args);
  if (!sub) {
    if (args.size() > 1) std::fprintf(stderr, "korvo: unknown command: %s\n", args[1].c_str());
    print_usage(stderr);
    return 2;
  }
  int code;
  try {
    code = sub->run(std::vector<std::string>(args.begin() + 1 + sub->words.size(), args.end()));
  } catch (...) {
    code = korvo::purgo::purgo_driver::exit_code_of(std::current_exception());
  }
  korvo::process::run_exit_hooks();
  return code;
}

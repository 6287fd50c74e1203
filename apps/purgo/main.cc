// The deprecated standalone `purgo` command.

#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/secrets/secrets.h"
#include "purgo/purgo_driver/purgo_driver.h"

int main(int argc, char** argv) {
  // A clean holds one channel per device; the usual soft limit would cap the
  // size of a testbed well below what the system allows. A file-size limit
  // fails a write instead of ending the run.
  korvo::process::set_up_run_limits();
  std::vector<std::string> args(argv, argv + argc);
  // As `korvo clean` does: secrets hidden by value, and kept off `ps`.
  korvo::secrets::remember_arguments(args);
  korvo::secrets::remember_environment();
  korvo::secrets::scrub_process_arguments(argc, argv);
  return korvo::purgo::purgo_driver::purgo_command(args);
}

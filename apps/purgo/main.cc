// The deprecated standalone `purgo` command.

#include <string>
#include <vector>

#include "platform/process/process.h"
#include "purgo/purgo_driver/purgo_driver.h"

int main(int argc, char** argv) {
  // A clean holds one channel per device; the usual soft limit would cap the
  // size of a testbed well below what the system allows. A file-size limit
  // fails a write instead of ending the run.
  korvo::process::set_up_run_limits();
  return korvo::purgo::purgo_driver::purgo_command(std::vector<std::string>(argv, argv + argc));
}

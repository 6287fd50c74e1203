// The deprecated standalone `purgo` command.

#include <string>
#include <vector>

#include "platform/process/child_set.h"
#include "purgo/purgo_driver/purgo_driver.h"

int main(int argc, char** argv) {
  // A clean holds one channel per device; the usual soft limit would cap the
  // size of a testbed well below what the system allows.
  korvo::process::raise_open_file_limit();
  return korvo::purgo::purgo_driver::purgo_command(std::vector<std::string>(argv, argv + argc));
}

// The deprecated standalone `purgo` command.

#include <string>
#include <vector>

#include "purgo/purgo_driver/purgo_driver.h"

int main(int argc, char** argv) {
  return korvo::purgo::purgo_driver::purgo_command(std::vector<std::string>(argv, argv + argc));
}

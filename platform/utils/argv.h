// The process's argument vector as every option parser of the process reads
// it, and the program's name derived from it.
// Stand-in for the host framework's process argument vector.
#pragma once

#include <string>
#include <vector>

namespace korvo::utils::argv {

// Program path first: the arguments the process was started with until a
// program's entry sets it; parts of a run may append to it or put a saved one
// back.
std::vector<std::string>& sys_argv();

// The last path component of the first element of sys_argv(), else of the name
// the process was started under.
std::string program_name();

}  // namespace korvo::utils::argv

// Inspection of operations that plug-ins offer.
// Stand-in for the host framework's plug-in inspection.
#pragma once

#include <string>
#include <vector>

namespace korvo::verix {

struct FullArgSpec {
  // The parameter names, in order.
  std::vector<std::string> args;
};

// C++ keeps no parameter names at run time, so an operation that callers
// inspect declares them (a cleaner's clean_parameters()). This checks the
// declaration: every name an identifier, none twice; ValueError otherwise.
FullArgSpec getfullargspec(std::vector<std::string> declared);

}  // namespace korvo::verix

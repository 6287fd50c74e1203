// Text conversions used as option value types.
// Stand-in for the host framework's string utilities.
#pragma once

#include <string>

#include "platform/value/value.h"

namespace korvo::utils::strings {

// The option value in lower case ("DEBUG" -> "debug"); ASCII letters only, so
// the result never depends on the C locale.
Value force_lower_str(const std::string& text);

}  // namespace korvo::utils::strings

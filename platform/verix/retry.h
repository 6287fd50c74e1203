// How a retried test or clean attempt is named.
// Stand-in for the host framework's retry naming.
#pragma once

#include <string_view>

namespace korvo::verix {

// Appended (after one blank) to the name of a retried attempt, formatted with
// the retry number: attempt 2 is "(retry 1)".
inline constexpr std::string_view RETRY_SUFFIX = "(retry {})";

}  // namespace korvo::verix

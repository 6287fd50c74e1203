// Time stamps formatted by our own code: strftime-style patterns with %f
// (microseconds) and English month and day names whatever the C locale says.
// Stand-in for the host framework's time formatting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvo::log {

// Directives: %Y %y %m %d %j %H %I %M %S %f %p %b %B %a %A %z %Z %%.
// Local time unless `utc`. An unknown directive or a lone trailing "%" raises
// ValueError.
std::string format_time(std::string_view pattern, std::chrono::system_clock::time_point tp,
                        bool utc = false);

}  // namespace korvo::log

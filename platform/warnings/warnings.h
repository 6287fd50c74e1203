// Warnings issued by the system: each call is shown, on standard error until
// logging takes them over as WARNING records.
// Stand-in for the host framework's warnings.
#pragma once

#include <functional>
#include <string>

namespace korvo::warnings {

inline constexpr const char* DEFAULT_CATEGORY = "UserWarning";

// Shows "<category>: <text>" on standard error, or logs it at WARNING on the
// logger "korvo.warnings" while route_to_logging(true) holds. Every call is
// shown; nothing is filtered or shown only once.
void warn(const std::string& text, const std::string& category = DEFAULT_CATEGORY);

// Whether warnings go to the log instead of standard error.
void route_to_logging(bool on);

// Tests: a function that receives every warning instead; an empty function
// restores the normal display. Returns the previous one.
using Handler = std::function<void(const std::string& text, const std::string& category)>;
Handler set_handler(Handler handler);

}  // namespace korvo::warnings

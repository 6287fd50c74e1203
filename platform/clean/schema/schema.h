// Names the clean configuration schema knows.
// Stand-in for the host framework's clean configuration schema.
#pragma once

#include <set>
#include <string>

namespace korvo::clean::schema {

// Device types that an orchestrator launches as virtual devices.
const std::set<std::string>& allowed_virtual_device_types();

}  // namespace korvo::clean::schema

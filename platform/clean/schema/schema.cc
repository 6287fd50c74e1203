/*
 * Keeps the allowed types in one set, built on the first call.
 */
#include "platform/clean/schema/schema.h"

namespace korvo::clean::schema {

const std::set<std::string>& allowed_virtual_device_types() {
  static const std::set<std::string> types{"virtual_router", "virtual_switch"};
  return types;
}

}  // namespace korvo::clean::schema

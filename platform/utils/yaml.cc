/*
 * Loads one YAML file and insists that its document is a mapping; both Loader methods go through
 * load_mapping, so they log, parse and fail alike.
 */
#include "platform/utils/yaml.h"

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/yaml/yaml.h"

namespace korvo::utils::yaml {
namespace {

log::Logger& logger() { return log::get_logger("korvo.utils.yaml.loader"); }

Value load_mapping(const std::string& path) {
  logger().debug("Loading YAML file {}", path);
  Value doc = korvo::yaml::load_file(path);
  // A None document, as an empty file gives, is reported as "no document".
  if (!doc.is_dict())
    throw ValueError("The content of '" + path + "' is not a mapping (found " +
                     (doc.is_none() ? std::string("no document") : doc.type_name()) + ")");
  return doc;
}

}  // namespace

Value Loader::load_arbitrary(const std::string& path) const { return load_mapping(path); }

Value Loader::load(const std::string& path) const { return load_mapping(path); }

}  // namespace korvo::utils::yaml

// The testbed file loader that bring-up code uses: one YAML file whose
// document must be a mapping.
// Stand-in for the host framework's YAML file loader.
#pragma once

#include <string>

#include "platform/value/value.h"

namespace korvo::utils::yaml {

// Reads testbed YAML files. Logs on "korvo.utils.yaml.loader".
class Loader {
 public:
  // No loader extensions exist; the flag is accepted so that callers can ask
  // for them and get the plain loader.
  explicit Loader(bool enable_extensions = false) : enable_extensions_(enable_extensions) {}

  // The file's document. FileNotFoundError / OSError when it cannot be read,
  // YAMLError (file, line, column) when it does not parse, ValueError naming
  // the file when the document is not a mapping (an empty file included).
  Value load_arbitrary(const std::string& path) const;
  // The same for the logical testbed file.
  Value load(const std::string& path) const;

  bool enable_extensions() const { return enable_extensions_; }

 private:
  bool enable_extensions_;
};

}  // namespace korvo::utils::yaml

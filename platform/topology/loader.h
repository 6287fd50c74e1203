// Loading a testbed from a YAML file or from a configuration mapping.
// Stand-in for the host framework's testbed loader.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/topology/topology.h"
#include "platform/value/value.h"

namespace korvo::topology::loader {

// `source` is a path (text), a mapping, or none.
//   none: an empty testbed (name "", no devices, raw configuration {}).
//   path: FileNotFoundError / OSError naming the file when it cannot be read,
//         yaml::YAMLError (file, line, column) when it does not parse; the
//         testbed is named by `testbed: {name: ...}`, else by the file's base
//         name without its extension.
//   mapping: loaded from a deep copy, so the caller's mapping never changes.
// ValueError, naming the file, for a document that is not a mapping and for a
// "testbed", "devices" or device entry that is neither a mapping nor none.
// Device names are texts (text_device_keys): a device written as 101 is
// device "101", in the raw configuration too, and so are the keys of the
// "topology" section; 1.5 and 101 beside '101' are refused (ValueError);
// TypeError for a source of any other kind.
std::shared_ptr<Testbed> load(const Value& source);

// The testbed in `text`, the content of the file at `path` read by the caller
// (once: a pipe cannot be read again), loaded as load(path) would load it.
std::shared_ptr<Testbed> load_text(std::string_view text, const std::string& path);

}  // namespace korvo::topology::loader

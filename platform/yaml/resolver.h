// YAML 1.1 scalar resolution and construction, shared by the loader and the
// dumper (which quotes a text whenever a plain one would read back otherwise).
// Stand-in for the host framework's YAML scalar resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace korvo::yaml {

// The kind a plain scalar resolves to.
enum class Tag { Null, Bool, Int, Float, Str, Merge, Timestamp, Value };

Tag resolve_plain(std::string_view text);
// The tag's name under "tag:yaml.org,2002:".
const char* tag_name(Tag tag);

// Constructors for the scalar tags; each raises YAMLError (without a place)
// for a text it cannot convert.
std::optional<bool> parse_bool(std::string_view text);
std::int64_t parse_int(std::string_view text);
double parse_float(std::string_view text);
Timestamp parse_timestamp(std::string_view text);
std::string decode_base64(std::string_view text);

}  // namespace korvo::yaml

// Conversion between report values and the JSON text that travels between the
// report client and server.
// Stand-in for the host framework's report wire format.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/value/value.h"

namespace korvo::reporter::wire {

using Json = nlohmann::ordered_json;

// Value -> JSON, keeping key order. Results travel tagged so that they come
// back as results; non-finite floats travel tagged too. Non-text keys and
// opaque objects become their text form, dates their ISO text, tuples and sets
// arrays (the report is read by people, so their text form is what counts).
// Bytes raise TypeError.
Json to_json(const Value& v);
// JSON -> Value (objects become dicts in key order, tagged results come back
// as result values).
Value from_json(const Json& j);

}  // namespace korvo::reporter::wire

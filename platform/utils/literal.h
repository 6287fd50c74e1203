// Constants written in the dynamic language's literal syntax, read without
// evaluating anything.
#pragma once

#include <string_view>

#include "platform/value/value.h"

namespace korvo::utils::literal {

// The value of one literal: integers (1, -3, 0x1f, 0o17, 0b101, 1_000), floats
// (1.5, .5, 1e-3), 'quoted' and "quoted" texts (also triple-quoted, r'' raw,
// b'' bytes; adjacent texts join), True, False, None, and lists, tuples, dicts
// and sets of these. Strict: a plain word such as `value` is no literal.
// ValueError("malformed node or string: <text>") for anything else.
Value literal_eval(std::string_view text);

}  // namespace korvo::utils::literal

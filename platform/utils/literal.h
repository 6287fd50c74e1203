// Constants written in the dynamic language's literal syntax, read without
// evaluating anything.
// Stand-in for the host framework's literal reader.
#pragma once

#include <optional>
#include <string_view>

#include "platform/value/value.h"

namespace korvo::utils::literal {

// The value of one literal: integers (1, -3, 0x1f, 0o17, 0b101, 1_000), floats
// (1.5, .5, 1e-3), 'quoted' and "quoted" texts (also triple-quoted, r'' raw,
// b'' bytes; adjacent texts join), True, False, None, and lists, tuples, dicts
// and sets of these. Strict: a plain word such as `value` is no literal.
// ValueError("malformed node or string: <text quoted>") for anything else.
Value literal_eval(std::string_view text);

// The value of `text` when it is written as a literal, nothing when it is not
// one; ValueError for a literal that cannot be held (an integer beyond 64
// bits, a surrogate code point) or that nests too deep.
std::optional<Value> read_literal(std::string_view text);

}  // namespace korvo::utils::literal

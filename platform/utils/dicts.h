// Nested updates of configuration mappings.
// Stand-in for the host framework's mapping utilities.
#pragma once

#include "platform/value/value.h"

namespace korvo::utils::dicts {

// Updates `target` in place with every entry of `source`: where both hold a
// mapping under one key the two are merged the same way, entry by entry;
// otherwise the source's value replaces the target's. Containers taken from
// `source` are deep copies, so a later edit of either tree never shows in the
// other. TypeError when either side is not a mapping.
void recursive_update(const Value& target, const Value& source);

}  // namespace korvo::utils::dicts

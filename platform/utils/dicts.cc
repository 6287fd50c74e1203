#include "platform/utils/dicts.h"

#include <string>

#include "platform/errors/errors.h"

namespace korvo::utils::dicts {

namespace {

void merge(Dict& target, const Dict& source) {
  for (const auto& [key, value] : source) {
    Value* existing = target.find(key);
    if (existing != nullptr && existing->is_dict() && value.is_dict()) {
      merge(existing->as_dict(), value.as_dict());
    } else {
      target.set(key, value);
    }
  }
}

}  // namespace

void recursive_update(const Value& target, const Value& source) {
  if (!target.is_dict())
    throw TypeError("recursive_update target must be a mapping, not " + target.type_name());
  if (!source.is_dict())
    throw TypeError("recursive_update source must be a mapping, not " + source.type_name());
  if (same(target, source)) return;
  // One private copy of the source: the target then never shares a container
  // with it, and a source reachable from the target is not walked while it
  // changes.
  Value snapshot = source.deep_copy();
  merge(target.as_dict(), snapshot.as_dict());
}

}  // namespace korvo::utils::dicts

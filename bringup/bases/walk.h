// Lookups for the mapping steps, which walk testbed configuration trees that
// users write by hand: a missing key is an ordinary outcome (a lookup that can
// find nothing, never a thrown KeyError), while a value that is not a mapping
// where one is needed raises TypeError naming the place in the tree.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace korvo::bringup::bases::detail {

// Raised when a value that has to be walked entry by entry is not a mapping.
// It is a TypeError for every caller, but the guards that forgive a lookup
// into a wrong kind of value let it pass: a value that cannot be walked is a
// broken configuration, not a missing part of one.
class NotWalkable : public TypeError {
 public:
  explicit NotWalkable(std::string message) : TypeError(std::move(message)) {}
};

// A place is a text, or a callable giving one, so that the text of a deep
// place is only built when an error names it.
template <class Place>
std::string place_text(const Place& place) {
  if constexpr (std::is_invocable_v<const Place&>)
    return place();
  else
    return std::string(place);
}

// "topology/R1" + "interfaces" -> "topology/R1/interfaces".
inline std::string child(std::string_view place, const Value& key) {
  std::string out(place);
  if (!out.empty()) out += '/';
  out += key.str();
  return out;
}

template <class Place>
std::string not_a_mapping(const Place& place, const Value& v) {
  return place_text(place) + " is " + v.type_name() + ", not a mapping";
}

// The mapping behind `v`; TypeError naming the place otherwise.
template <class Place>
Dict& mapping(const Value& v, const Place& place) {
  if (!v.is_dict()) throw TypeError(not_a_mapping(place, v));
  return v.as_dict();
}

// The entry `key` of the mapping `v`, null when missing; TypeError when `v` is
// not a mapping.
template <class Place>
Value* lookup(const Value& v, const Value& key, const Place& place) {
  return mapping(v, place).find(key);
}

// The mapping `v` for walking its entries; NotWalkable otherwise.
template <class Place>
Dict& walk(const Value& v, const Place& place) {
  if (!v.is_dict()) throw NotWalkable(not_a_mapping(place, v));
  return v.as_dict();
}

// The device cross reference (actual name -> logical name) for walking: its
// logical names become keys of the logical testbed, so each must be one.
// TypeError naming the entry otherwise; NotWalkable when it is no mapping.
inline const Dict& name_xref(const Value& xref) {
  const Dict& pairs = walk(xref, "dev_name_xref");
  for (const auto& [actual, logical] : pairs) {
    if (!logical.is_hashable())
      throw TypeError(child("dev_name_xref", actual) + " is " + logical.type_name() +
                      ", not a device name");
  }
  return pairs;
}

// Keys the walks look up once per interface pair, made once: a text key built
// on every lookup would cost an allocation each time.
struct Keys {
  Value type{"type"};
  Value link{"link"};
  Value alias{"alias"};
  Value bound{"boundToInterface"};
  Value interfaces{"interfaces"};
};
inline const Keys& keys() {
  static const Keys k;
  return k;
}

}  // namespace korvo::bringup::bases::detail

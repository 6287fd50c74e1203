/*
 * Walks a Value tree and its JSON counterpart recursively, with one switch on the kind in each
 * direction. Results and non-finite floats are wrapped in objects with a reserved key, which
 * from_json checks before it treats an object as a plain dict. Other conversions go one way:
 * timestamps come back as strings, tuples and sets as lists.
 */
#include "platform/reporter/wire.h"

#include <cmath>
#include <string>

#include "platform/errors/errors.h"
#include "platform/results/result.h"

namespace korvo::reporter::wire {
namespace {

constexpr const char* kResultTag = "__result__";
constexpr const char* kFloatTag = "__float__";

// Two different keys with the same text share one JSON entry, and the later one overwrites the
// earlier.
std::string key_text(const Value& k) { return k.is_str() ? k.as_str() : k.str(); }

}  // namespace

Json to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::None:
      return nullptr;
    case Kind::Bool:
      return v.as_bool();
    case Kind::Int:
      return v.as_int();
    case Kind::Float: {
      double d = v.as_float();
      // JSON has no number for NaN or infinity, and the library would write them as null.
      if (std::isfinite(d)) return d;
      Json j = Json::object();
      j[kFloatTag] = format_float(d);
      return j;
    }
    case Kind::Str:
      return v.as_str();
    case Kind::Dict: {
      Json j = Json::object();
      for (const auto& [k, item] : v.as_dict()) j[key_text(k)] = to_json(item);
      return j;
    }
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set: {
      const List& items = v.is_list() ? v.as_list() : v.is_tuple() ? v.as_tuple() : v.as_set();
      Json j = Json::array();
      for (const auto& item : items) j.push_back(to_json(item));
      return j;
    }
    case Kind::Timestamp:
      return v.as_timestamp().isoformat();
    case Kind::Object: {
      // Any other object is reduced to its text, so from_json returns a string for it.
      if (!results::Result::is_result(v)) return v.str();
      results::Result r = results::Result::from_value(v);
      Json j = Json::object();
      j[kResultTag] = r.str();
      if (r.reason()) j["reason"] = *r.reason();
      if (!r.data().is_none()) j["data"] = to_json(r.data());
      return j;
    }
    case Kind::Bytes:
      break;
  }
  throw TypeError("Object of type '" + v.type_name() + "' cannot be sent to the report server");
}

Value from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      // The JSON parser stores non-negative integers as unsigned, so even 5 comes through here.
      // Above INT64_MAX the value becomes a double and may be rounded: 18446744073709551615 turns
      // into 18446744073709551616.0.
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::array: {
      Value out = Value::list();
      for (const auto& item : j) out.append(from_json(item));
      return out;
    }
    case Json::value_t::object: {
      // The tag must be the only key; with a second key beside it the object stays a dict.
      if (j.size() == 1 && j.contains(kFloatTag) && j[kFloatTag].is_string()) {
        const std::string& t = j[kFloatTag].get_ref<const std::string&>();
        if (t == "nan") return std::nan("");
        return t.starts_with('-') ? -INFINITY : INFINITY;
      }
      // Extra keys are allowed here because reason and data sit beside the name. An unknown name
      // makes from_name raise ValueError.
      if (j.contains(kResultTag) && j[kResultTag].is_string()) {
        std::optional<std::string> reason;
        if (j.contains("reason") && j["reason"].is_string())
          reason = j["reason"].get<std::string>();
        Value data = j.contains("data") ? from_json(j["data"]) : Value();
        return results::Result::from_name(j[kResultTag].get<std::string>())
            .clone(std::move(reason), std::move(data))
            .to_value();
      }
      Value out = Value::dict();
      for (const auto& [k, item] : j.items()) out.set(k, from_json(item));
      return out;
    }
    case Json::value_t::binary:
      break;
  }
  throw TypeError("Unexpected binary data in a report record");
}

}  // namespace korvo::reporter::wire

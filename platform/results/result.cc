/*
 * Maps result codes to their names and back through one table, and wraps a Result in an opaque
 * object so that it can sit inside a Value tree. to_value makes the wrapper, and is_result and
 * from_value recognise it by its dynamic type.
 */
#include "platform/results/result.h"

#include <algorithm>
#include <cctype>

#include "platform/errors/errors.h"

namespace korvo::results {
namespace {

struct Names {
  Code code;
  std::string_view name;
  std::string_view repr;
};

// The second column must stay lower case, since from_name lowers its input before comparing:
// "PASSED" matches "passed".
constexpr Names kNames[] = {
    {Code::Skipped, "skipped", "Skipped"},
    {Code::Passed, "passed", "Passed"},
    {Code::Passx, "passx", "Passx"},
    {Code::Failed, "failed", "Failed"},
};

// Lets a result travel inside a Value tree (report records, messages).
class ResultObject : public Object {
 public:
  explicit ResultObject(Result r) : result(std::move(r)) {}
  std::string type_name() const override { return "Result"; }
  std::string repr() const override { return result.repr(); }
  // The text form is the name alone; reason and data are reached only through the wrapped result.
  std::string str() const override { return result.str(); }
  Result result;
};

}  // namespace

std::string_view Result::name() const noexcept {
  for (const auto& n : kNames)
    if (n.code == code_) return n.name;
  return "passed";
}

std::string Result::repr() const {
  for (const auto& n : kNames)
    if (n.code == code_) return std::string(n.repr);
  return "Passed";
}

Result Result::from_name(std::string_view name) {
  std::string lower(name);
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& n : kNames)
    if (n.name == lower) return Result(n.code);
  throw ValueError("Unknown result: '" + std::string(name) + "'");
}

Value Result::to_value() const { return Value::object(std::make_shared<ResultObject>(*this)); }

// A plain string such as "passed" is not a result here, although from_value accepts it.
bool Result::is_result(const Value& v) noexcept {
  return v.is_object() && std::dynamic_pointer_cast<ResultObject>(v.as_object()) != nullptr;
}

Result Result::from_value(const Value& v) {
  if (auto obj = v.object_as<ResultObject>()) return obj->result;
  if (v.is_str()) return from_name(v.as_str());
  throw TypeError("Expected a result value, got '" + v.type_name() + "'");
}

}  // namespace korvo::results

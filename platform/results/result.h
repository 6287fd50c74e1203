// Result values of tests and report sections, and how results of children roll
// up into the result of their parent.
// Stand-in for the host framework's result values.
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace korvo::results {

// Severity order used by the rollup, least severe first:
//   skipped < passed < passx < failed
// A skipped child never hides a pass or a failure of its siblings; a pass after
// retry outweighs a clean pass; any failure outweighs every pass.
enum class Code : int { Skipped = 0, Passed = 1, Passx = 2, Failed = 3 };

class Result {
 public:
  Result() noexcept = default;  // passed
  explicit Result(Code code, std::optional<std::string> reason = std::nullopt, Value data = {})
      : code_(code), reason_(std::move(reason)), data_(std::move(data)) {}

  Code code() const noexcept { return code_; }
  // Lower-case name: "passed", "failed", "passx", "skipped".
  std::string_view name() const noexcept;
  std::string str() const { return std::string(name()); }
  // The capitalised name as the constant is spelled ("Passed").
  std::string repr() const;

  // Why the result was given, and data attached to it (a traceback text...).
  const std::optional<std::string>& reason() const noexcept { return reason_; }
  const Value& data() const noexcept { return data_; }

  // The same result with a reason (and data) attached; the original is unchanged.
  Result clone(std::optional<std::string> reason = std::nullopt, Value data = {}) const {
    return Result(code_, std::move(reason), std::move(data));
  }

  // Rollup: the more severe of the two (its reason and data come along).
  Result operator+(const Result& other) const { return other.code_ > code_ ? other : *this; }
  Result& operator+=(const Result& other) { return *this = *this + other; }

  // Results compare by kind only; reason and data do not take part.
  friend bool operator==(const Result& a, const Result& b) noexcept { return a.code_ == b.code_; }
  friend std::strong_ordering operator<=>(const Result& a, const Result& b) noexcept {
    return a.code_ <=> b.code_;
  }

  // Parses a name ("passed", case-insensitive); ValueError for an unknown one.
  static Result from_name(std::string_view name);

  // A result carried inside a Value tree (an opaque object whose text form is
  // the name), and back. from_value also accepts a result's name as text;
  // anything else raises TypeError (or ValueError for an unknown name).
  Value to_value() const;
  static Result from_value(const Value& v);
  // True for a Value made by to_value().
  static bool is_result(const Value& v) noexcept;

 private:
  Code code_ = Code::Passed;
  std::optional<std::string> reason_;
  Value data_;
};

inline const Result Passed{Code::Passed};
inline const Result Failed{Code::Failed};
inline const Result Passx{Code::Passx};
inline const Result Skipped{Code::Skipped};

}  // namespace korvo::results

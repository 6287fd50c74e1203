/*
 * Checks a declared parameter list name by name and hands it back unchanged, or throws ValueError
 * at the first bad name.
 */
#include "platform/verix/utils.h"

#include <algorithm>

#include "platform/errors/errors.h"

namespace korvo::verix {
namespace {

// ASCII only and independent of the locale; a reserved word such as "class" passes.
bool is_identifier(const std::string& s) {
  auto alpha = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !s.empty() && alpha(s[0]) &&
         std::all_of(s.begin(), s.end(), [&](char c) { return alpha(c) || digit(c); });
}

}  // namespace

FullArgSpec getfullargspec(std::vector<std::string> declared) {
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (!is_identifier(declared[i]))
      throw ValueError("parameter name '" + declared[i] + "' is not an identifier");
    // Searches only the names before i, so a name never matches itself.
    if (std::find(declared.begin(), declared.begin() + i, declared[i]) != declared.begin() + i)
      throw ValueError("duplicate parameter name '" + declared[i] + "'");
  }
  return FullArgSpec{std::move(declared)};
}

}  // namespace korvo::verix

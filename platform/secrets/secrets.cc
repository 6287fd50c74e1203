#include "platform/secrets/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <unordered_set>

namespace korvo::secrets {

namespace {

constexpr std::array<std::string_view, 8> kSecretWords = {
    "password", "passwd", "secret", "token", "credential", "key", "auth", "cookie"};

class Masked final : public Object {
 public:
  std::string type_name() const override { return "masked"; }
  std::string repr() const override { return MASK; }
  std::string str() const override { return MASK; }
};

const Value& masked() {
  static const Value m = Value::object(std::make_shared<Masked>());
  return m;
}

void mask_in_place(const Value& v, std::unordered_set<const void*>& seen) {
  if (!v.is_dict() && !v.is_list() && !v.is_tuple()) return;
  if (!seen.insert(v.identity()).second) return;
  if (v.is_dict()) {
    for (auto& [k, val] : v.as_dict()) {
      if (names_secret(k.str()))
        val = masked();
      else
        mask_in_place(val, seen);
    }
  } else {
    // Tuples cannot change, but the mappings they hold can.
    for (const Value& item : v.is_list() ? v.as_list() : v.as_tuple()) mask_in_place(item, seen);
  }
}

}  // namespace

bool names_secret(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
    const std::size_t start = sep + 3;
    std::size_t end = text.find_first_of("/?# \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out += MASK;
      pos = start + at;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

bool is_safe_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Value mask_secrets(const Value& value) {
  if (!value.is_dict() && !value.is_list() && !value.is_tuple()) return value;
  Value copy = value.deep_copy();
  std::unordered_set<const void*> seen;
  mask_in_place(copy, seen);
  return copy;
}

}  // namespace korvo::secrets

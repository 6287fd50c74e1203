#include "platform/secrets/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvo::secrets {

namespace {

// Whole words that name a secret.
constexpr std::array<std::string_view, 16> kSecretWords = {
    "password",   "passwd", "passphrase", "pass",   "pwd",  "pin",           "secret", "token",
    "credential", "cred",   "key",        "apikey", "auth", "authorization", "cookie", "sshpass"};
// Word endings that name a secret even when run together with another word
// ("pgpassword", "authtoken"): only endings no harmless word has.
constexpr std::array<std::string_view, 7> kSecretEndings = {
    "password", "passwd", "passphrase", "secret", "token", "apikey", "credential"};

bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The words of `name`, lower case.
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alpha(c)) {
      flush();
      continue;
    }
    if (i > 0 && is_upper(c)) {
      const char prev = name[i - 1];
      // "sshKey" breaks before "K"; "APIKey" breaks before "K" too.
      if (is_lower(prev) || (is_upper(prev) && i + 1 < name.size() && is_lower(name[i + 1])))
        flush();
    }
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  flush();
  return words;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool word_names_secret(std::string_view word) {
  auto match = [](std::string_view w) {
    return std::find(kSecretWords.begin(), kSecretWords.end(), w) != kSecretWords.end() ||
           std::any_of(kSecretEndings.begin(), kSecretEndings.end(),
                       [&](std::string_view e) { return ends_with(w, e); });
  };
  if (match(word)) return true;
  return word.size() > 1 && word.back() == 's' && match(word.substr(0, word.size() - 1));
}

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

// Masks a text leaf: a "name=value" text (a single word before the "=", as in
// an override or an option) by its name, and URL user parts. False when `v` is
// no text or shows no secret.
bool mask_text_leaf(Value& v) {
  if (!v.is_str()) return false;
  const std::string& text = v.as_str();
  const std::size_t eq = text.find('=');
  const bool assignment = eq != std::string::npos && eq > 0 && text.find_first_of(" \t\r\n") > eq;
  if (!assignment && text.find("://") == std::string::npos) return false;
  std::string shown = assignment ? mask_assignment(text) : mask_url_credentials(text);
  if (shown == v.as_str()) return false;
  v = Value(std::move(shown));
  return true;
}

void mask_in_place(const Value& v, std::unordered_set<const void*>& seen) {
  if (!v.is_dict() && !v.is_list() && !v.is_tuple()) return;
  if (!seen.insert(v.identity()).second) return;
  if (v.is_dict()) {
    for (auto& [k, val] : v.as_dict()) {
      if (names_secret(k.str()))
        val = masked();
      else if (!mask_text_leaf(val))
        mask_in_place(val, seen);
    }
  } else if (v.is_list()) {
    for (Value& item : v.as_list())
      if (!mask_text_leaf(item)) mask_in_place(item, seen);
  } else {
    // Tuples cannot change, but the mappings they hold can.
    for (const Value& item : v.as_tuple()) mask_in_place(item, seen);
  }
}

}  // namespace

bool names_secret(std::string_view name) {
  if (name == "PWD") return false;  // the shell's working directory
  const auto words = words_of(name);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return word_names_secret(w); });
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
    const std::size_t start = sep + 3;
    std::size_t end = text.find_first_of(" \t\r\n'\"<>", start);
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

std::string mask_text(std::string_view name, std::string_view value) {
  return names_secret(name) ? std::string(MASK) : mask_url_credentials(value);
}

std::string mask_assignment(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return mask_url_credentials(text);
  return std::string(text.substr(0, eq + 1)) + mask_text(text.substr(0, eq), text.substr(eq + 1));
}

std::string mask_setting(std::string_view text) {
  if (text.find('=') == std::string_view::npos && names_secret(text)) return MASK;
  return mask_assignment(text);
}

Value mask_secrets(const Value& value) {
  if (value.is_str()) {
    Value copy = value;
    mask_text_leaf(copy);
    return copy;
  }
  if (!value.is_dict() && !value.is_list() && !value.is_tuple()) return value;
  Value copy = value.deep_copy();
  std::unordered_set<const void*> seen;
  mask_in_place(copy, seen);
  return copy;
}

Value mask_value(std::string_view name, const Value& value) {
  return names_secret(name) ? masked() : mask_secrets(value);
}

bool is_safe_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace korvo::secrets

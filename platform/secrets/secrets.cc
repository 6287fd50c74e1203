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
constexpr std::array<std::string_view, 23> kSecretWords = {
    "password",  "passwd", "passphrase",    "pass",     "pwd",    "pin",
    "secret",    "token",  "credential",    "cred",     "key",    "privkey",
    "apikey",    "auth",   "authorization", "bearer",   "cookie", "sshpass",
    "community", "psk",    "pat",           "passcode", "jwt"};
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

// Words long enough that one slip of the keyboard still leaves them plain
// ("tokn", "pasword", "secert"), and too long to be met by chance.
constexpr std::size_t kNearMissLength = 5;

// True when `a` becomes `b` by one letter left out, added, changed, or two
// neighbours swapped.
bool one_slip_apart(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (a.size() == b.size()) {
    if (a.substr(i + 1) == b.substr(i + 1)) return true;  // changed
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.substr(i + 2) == b.substr(i + 2);  // swapped
  }
  return a.substr(i) == b.substr(i + 1);  // left out or added
}

bool word_is_near_secret(std::string_view word) {
  auto near = [](std::string_view w) {
    return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view s) {
      return s.size() >= kNearMissLength && one_slip_apart(w, s);
    });
  };
  return near(word) ||
         (word.size() > 1 && word.back() == 's' && near(word.substr(0, word.size() - 1)));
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

// An option word: "-x" or "--x", optionally "=value"; not a negative number
// or a lone dash.
bool is_option_word(std::string_view arg) {
  const std::size_t start = arg.find_first_not_of('-');
  return start > 0 && start <= 2 && start != std::string_view::npos && is_alpha(arg[start]);
}

// Quotes and brackets that may wrap a word of a text or a list's text form.
constexpr std::string_view kLeading = "'\"([{";
constexpr std::string_view kTrailing = "'\")]},;";

struct Split {
  std::string_view lead, core, trail;
};

Split split_word(std::string_view word) {
  std::size_t a = 0;
  while (a < word.size() && kLeading.find(word[a]) != std::string_view::npos) ++a;
  std::size_t b = word.size();
  while (b > a && kTrailing.find(word[b - 1]) != std::string_view::npos) --b;
  return {word.substr(0, a), word.substr(a, b - a), word.substr(b)};
}

// What a word of a text says of the words after it.
enum class Next {
  PLAIN,
  VALUE,        // "password:" (YAML, JSON): the next word is the value
  OPTION_VALUE  // a secret option: the words up to the next option are
};

// One word of a text, masked on its own: "--password=x", "token=x" and
// "OPTS='--password=x" hide their values. Sets `next` when the value of a
// secret follows the word.
std::string mask_word(std::string_view word, Next& next) {
  if (word.size() > 1 && word.back() == ':') {
    if (names_secret(split_word(word.substr(0, word.size() - 1)).core)) next = Next::VALUE;
    return std::string(word);
  }
  const Split w = split_word(word);
  const std::size_t eq = w.core.find('=');
  if (is_option_word(w.core)) {
    if (eq == std::string_view::npos) {
      if (is_secret_option(w.core)) next = Next::OPTION_VALUE;
      return std::string(word);
    }
    if (is_secret_option(w.core.substr(0, eq)))
      return std::string(w.lead) + std::string(w.core.substr(0, eq + 1)) + MASK +
             std::string(w.trail);
    return std::string(word);
  }
  if (eq == std::string_view::npos || eq == 0) return std::string(word);
  const std::string_view name = w.core.substr(0, eq);
  if (names_secret(name))
    return std::string(w.lead) + std::string(name) + "=" + MASK + std::string(w.trail);
  // "OPTS='--password": the assigned text may start an option.
  const std::size_t at = static_cast<std::size_t>(w.core.data() - word.data()) + eq + 1;
  return std::string(word.substr(0, at)) + mask_word(word.substr(at), next);
}

// The value word after a secret option, hidden inside its quotes and brackets.
std::string masked_word(std::string_view word) {
  const Split w = split_word(word);
  return std::string(w.lead) + MASK + std::string(w.trail);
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
  std::string shown = assignment ? mask_assignment(text) : mask_command_text(text);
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
    // ["--password", X]: the items after a secret-looking option are its
    // value, the first one even when it starts with a dash.
    bool masking = false;
    bool first_value = false;
    for (Value& item : v.as_list()) {
      const bool option = item.is_str() && is_option_word(item.as_str());
      if (masking && (first_value || !option)) {
        item = masked();
        first_value = false;
        continue;
      }
      masking = first_value =
          option && item.as_str().find('=') == std::string::npos && is_secret_option(item.as_str());
      if (!mask_text_leaf(item)) mask_in_place(item, seen);
    }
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

bool is_secret_option(std::string_view arg) {
  if (!is_option_word(arg)) return false;
  std::string_view name = arg.substr(arg.find_first_not_of('-'));
  name = name.substr(0, name.find('='));
  if (names_secret(name)) return true;
  const auto words = words_of(name);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return word_is_near_secret(w); });
}

std::vector<std::string> mask_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool masking = false;
  bool first_value = false;
  for (const std::string& arg : args) {
    // The word right after a secret option is its value even when it starts
    // with a dash: a token may well begin with one.
    if (masking && (first_value || !is_option_word(arg))) {
      out.emplace_back(MASK);
      first_value = false;
      continue;
    }
    masking = false;
    const std::size_t eq = arg.find('=');
    if (is_option_word(arg) && eq == std::string::npos) {
      masking = first_value = is_secret_option(arg);
      out.push_back(arg);
    } else if (is_option_word(arg) && is_secret_option(std::string_view(arg).substr(0, eq))) {
      out.push_back(arg.substr(0, eq + 1) + MASK);
    } else {
      out.push_back(mask_assignment(arg));
    }
  }
  return out;
}

std::string mask_command_text(std::string_view text) {
  const std::string plain = mask_url_credentials(text);
  const std::string_view in(plain);
  constexpr std::string_view blanks = " \t\r\n";
  std::string out;
  Next masking = Next::PLAIN;
  bool first_value = false;  // the word right after the secret's name
  std::size_t pos = 0;
  // A value quoted from `at` runs to its closing quote, blanks and all.
  const auto through_quote = [&in](std::string_view word, std::size_t at, std::size_t& end) {
    const char q = at < word.size() ? word[at] : '\0';
    if ((q != '\'' && q != '"') || word.find(q, at + 1) != std::string_view::npos) return;
    const std::size_t close = in.find(q, end);
    end = close == std::string_view::npos ? in.size() : close + 1;
  };
  while (pos < in.size()) {
    const std::size_t start = std::min(in.find_first_not_of(blanks, pos), in.size());
    out.append(in.substr(pos, start - pos));
    if (start == in.size()) break;
    std::size_t end = std::min(in.find_first_of(blanks, start), in.size());
    std::string_view word = in.substr(start, end - start);
    // The word right after a secret option is its value even when it starts
    // with a dash: a token may well begin with one.
    if (masking != Next::PLAIN && (first_value || !is_option_word(split_word(word).core))) {
      through_quote(word, 0, end);
      out += masked_word(in.substr(start, end - start));
      if (masking == Next::VALUE) masking = Next::PLAIN;
      first_value = false;
    } else {
      // "PASSWORD='a b'": a secret's quoted value is one word.
      const std::size_t eq = word.find('=');
      if (eq != std::string_view::npos && eq > 0 &&
          names_secret(split_word(word.substr(0, eq)).core)) {
        through_quote(word, eq + 1, end);
        word = in.substr(start, end - start);
      }
      masking = Next::PLAIN;
      out += mask_word(word, masking);
      first_value = masking != Next::PLAIN;
    }
    pos = end;
  }
  return out;
}

std::string mask_text(std::string_view name, std::string_view value) {
  return names_secret(name) ? std::string(MASK) : mask_command_text(value);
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

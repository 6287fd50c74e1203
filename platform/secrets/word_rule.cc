// The word rule: which names and options name a secret.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "platform/secrets/internal.h"
#include "platform/secrets/secrets.h"

namespace korvo::secrets {

namespace {

using detail::is_alpha;
using detail::is_option_word;
using detail::words_of;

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

// The environment's working directory is no secret, though "pwd" is a
// secret word: "PWD=/home/u" shows, "PWD=hunter2" and "--PWD x" do not.
bool is_working_directory(std::string_view name, std::string_view value) {
  return name == "PWD" && !value.empty() && value.front() == '/';
}

}  // namespace

namespace detail {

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

bool is_option_word(std::string_view arg) {
  const std::size_t start = arg.find_first_not_of('-');
  return start > 0 && start <= 2 && start != std::string_view::npos && is_alpha(arg[start]);
}

bool hides(std::string_view name, std::string_view value) {
  return names_secret(name) && !is_working_directory(name, value);
}

}  // namespace detail

bool names_secret(std::string_view name) {
  const auto words = words_of(name);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return word_names_secret(w); });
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

}  // namespace korvo::secrets

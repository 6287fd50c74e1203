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

// Quotes and brackets that may open an item of a text, and what may close it.
constexpr std::string_view kLeading = "'\"([{";
constexpr std::string_view kTrailing = "'\")]},;";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lead(char c) { return kLeading.find(c) != std::string_view::npos; }
bool is_trailing(char c) { return kTrailing.find(c) != std::string_view::npos; }
// Letters, digits and the characters that join words of a name.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// The environment's working directory is no secret, though "pwd" is a
// secret word: "PWD=/home/u" shows, "PWD=hunter2" and "--PWD x" do not.
bool is_working_directory(std::string_view name, std::string_view value) {
  return name == "PWD" && !value.empty() && value.front() == '/';
}

bool hides(std::string_view name, std::string_view value) {
  return names_secret(name) && !is_working_directory(name, value);
}

// A value text that starts with an authorization scheme ("Bearer x",
// "Basic x"): the length of the scheme and the blanks after it, which may
// show; 0 when the text is the credential alone.
std::size_t scheme_length(std::string_view value) {
  std::size_t n = 0;
  while (n < value.size() && is_alpha(value[n])) ++n;
  std::size_t v = n;
  while (v < value.size() && is_space(value[v])) ++v;
  return n > 0 && v > n && v < value.size() && !is_blank(value[v]) ? v : 0;
}

// One pass over a text that hides the value of every secret in it. Every
// character is looked at a bounded number of times (quotes are searched for
// once per quote character and position, see closing_quote), so that a huge
// text costs time in proportion to its size.
class TextMasker {
 public:
  explicit TextMasker(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  std::string run() && {
    bool item_start = true;  // after a blank or comma and any quotes and brackets
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (is_blank(c) || c == ',') {
        if (c == '\n') {
          if (option_ == Option::MORE) option_ = Option::NONE;
          config_line_ = false;
        }
        out_ += c;
        ++pos_;
        item_start = true;
        continue;
      }
      if (item_start && option_ != Option::NONE) {
        // The item right after a secret option is its value even when it
        // starts with a dash: a token may well begin with one.
        if (option_ == Option::FIRST || !option_at(pos_)) {
          option_value();
          option_ = Option::MORE;
          item_start = false;
          continue;
        }
        option_ = Option::NONE;
      }
      if (is_name_char(c)) {
        item_start = name(item_start);
        continue;
      }
      count_bracket(c);
      out_ += c;
      ++pos_;
      if (!is_lead(c)) item_start = false;
    }
    return std::move(out_);
  }

 private:
  enum class Option {
    NONE,
    FIRST,  // after a secret option: the next item is its value
    MORE    // and so are the items after it, up to an option or the line's end
  };

  std::size_t size() const { return in_.size(); }

  void count_bracket(char c) {
    if (c == '{' || c == '[')
      ++depth_;
    else if ((c == '}' || c == ']') && depth_ > 0)
      --depth_;
  }

  void copy_to(std::size_t to) {
    out_.append(in_.substr(pos_, to - pos_));
    pos_ = to;
  }
  void mask_to(std::size_t to) {
    out_ += MASK;
    pos_ = to;
  }

  // True when a value at `p` is masked already: a text masked twice reads
  // as it did after the first time ("password=***.").
  bool masked_at(std::size_t p) const {
    const std::size_t end = p + std::string_view(MASK).size();
    return in_.substr(p, end - p) == MASK &&
           (end == size() || !(std::isalnum(static_cast<unsigned char>(in_[end])) != 0 ||
                               in_[end] == '_' || in_[end] == '*'));
  }

  // True when only blanks (and a list item's dash) stand before `p` on its line.
  bool starts_line(std::size_t p) const {
    while (p > 0 && (is_space(in_[p - 1]) || in_[p - 1] == '-')) --p;
    return p == 0 || is_line_end(in_[p - 1]);
  }

  std::size_t name_end(std::size_t p) const {
    while (p < size() && is_name_char(in_[p])) ++p;
    return p;
  }

  bool option_at(std::size_t p) const {
    while (p < size() && is_lead(in_[p])) ++p;
    return is_option_word(in_.substr(p, name_end(p) - p));
  }

  // Where the quote at `open` closes (a backslash escaping the character
  // after it), npos when it never does. The last answer for each quote
  // character is kept: the pass moves forward only, so no stretch of the text
  // is searched twice for the same quote.
  std::size_t closing_quote(std::size_t open) {
    const char q = in_[open];
    const std::size_t i = q == '"' ? 1 : 0;
    const std::size_t from = open + 1;
    if (searched_from_[i] <= from && (found_[i] == std::string_view::npos || found_[i] >= from))
      return found_[i];
    std::size_t p = from;
    while (p < size() && in_[p] != q) p += in_[p] == '\\' ? 2 : 1;
    searched_from_[i] = from;
    found_[i] = p < size() ? p : std::string_view::npos;
    return found_[i];
  }

  // Where the bracket at `open` closes, quotes inside counted; npos when it
  // never does.
  std::size_t bracket_end(std::size_t open) {
    int depth = 0;
    for (std::size_t p = open; p < size(); ++p) {
      const char c = in_[p];
      if (is_quote(c)) {
        p = closing_quote(p);
        if (p == std::string_view::npos) return p;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p + 1;
      }
    }
    return std::string_view::npos;
  }

  // A name (or an option) at pos_, and what it says of what follows. True
  // when what follows starts a new item ("OPTS='--password x'").
  bool name(bool item_start) {
    const std::size_t s = pos_;
    const std::size_t e = name_end(s);
    const std::string_view word = in_.substr(s, e - s);
    const bool assigns = e < size() && in_[e] == '=' && (e + 1 == size() || in_[e + 1] != '=');
    if (item_start && is_option_word(word)) {
      const bool secret = is_secret_option(word);
      if (assigns) {
        copy_to(e + 1);
        if (!secret) return true;
        assigned_value();
        return false;
      }
      copy_to(e);
      if (secret) option_ = Option::FIRST;
      return false;
    }
    if (assigns) {
      copy_to(e + 1);
      if (!hides(word, in_.substr(e + 1))) return true;
      assigned_value();
      return false;
    }
    // "name: value", "name:value", "'name': value" and JSON's "\"name\":value".
    std::size_t k = e;
    std::size_t opened = std::string_view::npos;  // where a quoted name opens
    if (s > 0 && k < size() && is_quote(in_[k]) && in_[k] == in_[s - 1]) {
      ++k;
      opened = s - 1;
    } else if (s > 1 && k + 1 < size() && in_[k] == '\\' && is_quote(in_[k + 1]) &&
               in_[k + 1] == in_[s - 1] && in_[s - 2] == '\\') {
      k += 2;
      opened = s - 2;
    }
    // A quoted name is a key inside a collection ("{'password': x}") or at the
    // start of a line (YAML); elsewhere it is quoted in a sentence ("overrides
    // 'a.password': old value=***").
    const bool key = opened == std::string_view::npos || depth_ > 0 || starts_line(opened);
    if (key && k < size() && in_[k] == ':' &&
        (k + 1 == size() || (in_[k + 1] != ':' && in_[k + 1] != '/'))) {
      copy_to(k + 1);
      if (!names_secret(word)) return true;
      const auto words = words_of(word);
      // "KeyError: 'R5'" names an exception, not a setting.
      for (const char* kind : {"error", "exception", "warning"})
        if (words.back() == kind) return true;
      keyed_value(words.back() == "authorization");
      return false;
    }
    copy_to(e);
    // "password [level] X", as device configurations and netrc files write
    // it: on a line of such a file, or with a level; in a sentence ("wrong
    // password for R1") the word stays a word.
    if (item_start && word == "password") keyword_value(config_line_ || starts_line(s));
    if (item_start)
      for (const char* config : {"machine", "login", "username", "enable"})
        if (word == config) config_line_ = true;
    return false;
  }

  // The value of "name=" or "--option=" at pos_: one word of a command line,
  // whose quoted parts may hold blanks ("'a b'c").
  void assigned_value() {
    const std::size_t v = pos_;
    if (masked_at(v)) return;
    std::size_t p = v;
    std::size_t quoted_to = v;  // the end of the last quoted part
    while (p < size() && !is_blank(in_[p])) {
      if (is_quote(in_[p])) {
        const std::size_t close = closing_quote(p);
        if (close != std::string_view::npos) {
          p = quoted_to = close + 1;
          continue;
        }
        if (p == v) {  // opened and never closed: the value runs to the end
          p = quoted_to = size();
          break;
        }
      }
      ++p;
    }
    // Quotes and brackets closed after the value belong to what holds it.
    while (p > quoted_to && is_trailing(in_[p - 1])) --p;
    if (p == v) return;
    const bool quoted = is_quote(in_[v]) && quoted_to > v && quoted_to <= size() &&
                        in_[quoted_to - 1] == in_[v] && quoted_to - v > 1;
    if (quoted) out_ += in_[v];
    mask_to(p);
    if (quoted) out_ += in_[v];
  }

  // The value of a secret key ("name:") at pos_: a quoted text, a bracketed
  // collection, or the words up to the line's end, the next key, or, inside a
  // flow collection, its next separator.
  void keyed_value(bool authorization) {
    std::size_t v = pos_;
    while (v < size() && is_space(in_[v])) ++v;
    copy_to(v);
    if (v == size() || is_line_end(in_[v])) return;  // a nested block follows
    if (masked_at(v)) return;
    if (is_quote(in_[v])) {
      const std::size_t close = closing_quote(v);
      const std::size_t end = close == std::string_view::npos ? size() : close;
      out_ += in_[v];
      const std::string_view inner = in_.substr(v + 1, end - v - 1);
      if (authorization) out_.append(inner.substr(0, scheme_length(inner)));
      mask_to(end);  // the closing quote is copied as it comes
      return;
    }
    if (in_[v] == '{' || in_[v] == '[') {
      const std::size_t end = bracket_end(v);
      mask_to(end == std::string_view::npos ? size() : end);
      return;
    }
    const bool flow = depth_ > 0;
    auto ends_word = [&](char c) {
      return is_blank(c) || (flow && (c == ',' || c == '}' || c == ']'));
    };
    std::size_t p = v;
    for (;;) {
      while (p < size() && !ends_word(in_[p])) ++p;
      std::size_t q = p;
      while (q < size() && is_space(in_[q])) ++q;
      if (q == size() || ends_word(in_[q])) break;
      std::size_t w = q;
      while (w < size() && !is_blank(in_[w])) ++w;
      if (w - q > 1 && in_[w - 1] == ':') break;  // the next key
      p = q;
    }
    if (authorization) copy_to(v + scheme_length(in_.substr(v, p - v)));
    mask_to(p);
  }

  // The item at pos_ after a secret option: hidden inside its quotes and
  // brackets, a quoted value whole.
  void option_value() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    while (p < size() && is_lead(in_[p])) count_bracket(in_[p++]);
    copy_to(p);
    if (p > start && is_quote(in_[p - 1])) {
      const std::size_t close = closing_quote(p - 1);
      mask_to(close == std::string_view::npos ? size() : close);
      return;
    }
    std::size_t e = p;
    while (e < size() && !is_blank(in_[e]) && in_[e] != ',') ++e;
    while (e > p && is_trailing(in_[e - 1])) --e;
    mask_to(e);
  }

  // After a bare "password": an optional level ("password 0 X") and the
  // value, hidden when a level is given or `configuration` says the line is
  // one of a device configuration or a netrc file.
  void keyword_value(bool configuration) {
    std::size_t q = pos_;
    while (q < size() && is_space(in_[q])) ++q;
    if (q == size() || is_blank(in_[q])) return;
    std::size_t d = q;
    while (d < size() && is_digit(in_[d])) ++d;
    if (d > q && d - q <= 2 && d < size() && is_space(in_[d])) {
      std::size_t r = d;
      while (r < size() && is_space(in_[r])) ++r;
      if (r < size() && !is_blank(in_[r])) {
        q = r;
        configuration = true;
      }
    }
    if (!configuration) return;
    copy_to(q);
    option_value();
  }

  std::string_view in_;
  std::string out_;
  std::size_t pos_ = 0;
  int depth_ = 0;             // brackets open: inside a flow collection, "," ends a value
  bool config_line_ = false;  // the line reads as a device configuration's or netrc's
  Option option_ = Option::NONE;
  std::array<std::size_t, 2> searched_from_{std::string_view::npos, std::string_view::npos};
  std::array<std::size_t, 2> found_{std::string_view::npos, std::string_view::npos};
};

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
      if (hides(k.str(), val.is_str() ? std::string_view(val.as_str()) : std::string_view()))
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
  const auto words = words_of(name);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return word_names_secret(w); });
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
    const std::size_t start = sep + 3;
    // The URL runs to a blank or a character that no URL holds as it is; a
    // quote may be part of a password.
    std::size_t end = text.find_first_of(" \t\r\n\"<>", start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) out += MASK;
    // Any other URL in the same stretch lies past its last "@" and has no
    // user part: the search goes on after the stretch, so that each
    // character is looked at once.
    out.append(text.substr(at == std::string_view::npos ? start : start + at,
                           end - (at == std::string_view::npos ? start : start + at)));
    pos = end;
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
  return TextMasker(mask_url_credentials(text)).run();
}

std::string mask_text(std::string_view name, std::string_view value) {
  return hides(name, value) ? std::string(MASK) : mask_command_text(value);
}

std::string mask_assignment(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return mask_command_text(text);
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
  return hides(name, value.is_str() ? std::string_view(value.as_str()) : std::string_view())
             ? masked()
             : mask_secrets(value);
}

bool is_safe_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace korvo::secrets

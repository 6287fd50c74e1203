#include "platform/secrets/secrets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

extern char** environ;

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
      if (c == '-' && private_key()) {
        item_start = false;
        continue;
      }
      const bool escaped_break = escaped_break_at(pos_);
      if (is_blank(c) || c == ',' || escaped_break) {
        if (c == '\n' || escaped_break) {
          if (option_ == Option::MORE) option_ = Option::NONE;
          config_line_ = false;
          prev_word_ = {};
        }
        if (c == '\n') quote_ = 0;
        copy_to(pos_ + (escaped_break ? 2 : 1));
        item_start = true;
        continue;
      }
      if (quote_ != 0 && c == quote_) {
        // The quoted text that held the option's values ends.
        quote_ = 0;
        if (option_ == Option::MORE) option_ = Option::NONE;
        out_ += c;
        ++pos_;
        item_start = false;
        continue;
      }
      if (item_start && option_ == Option::USER) {
        option_ = Option::NONE;
        user_value();
        item_start = false;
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
      if (is_quote(c) && item_start && quote_ == 0) quote_ = c;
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
    MORE,   // and so are the items after it, up to an option or the line's end
    USER    // after "-u" or "--user": the next item is "user:password"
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

  // True at a line break written as an escape ("\n", "\r") inside an
  // escaped text: it ends a value and a line as a real one does. A backslash
  // escaped before an "n" ("C:\\new") reads as one too; a known secret is
  // hidden by its value whatever its shape.
  bool escaped_break_at(std::size_t p) const {
    return p + 1 < size() && in_[p] == '\\' && (in_[p + 1] == 'n' || in_[p + 1] == 'r');
  }

  // True where a value of an item ends: a blank, an escaped line break, or
  // the quote that encloses the item.
  bool item_ends_at(std::size_t p) const {
    return is_blank(in_[p]) || escaped_break_at(p) || (quote_ != 0 && in_[p] == quote_);
  }

  // A PEM private key at pos_, from its BEGIN line to its END line, hidden
  // whole (to the end of the text when it never ends). False when no such
  // block starts here.
  bool private_key() {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    // A label is short: a bounded look keeps a text of many BEGINs linear.
    constexpr std::size_t kLabel = 100;
    if (in_.substr(pos_, begin.size()) != begin) return false;
    const std::size_t from = pos_ + begin.size();
    const std::size_t close = in_.substr(from, kLabel).find(dashes);
    if (close == std::string_view::npos ||
        in_.substr(from, close).find("PRIVATE KEY") == std::string_view::npos)
      return false;
    std::size_t end = in_.find("-----END ", from + close + dashes.size());
    if (end != std::string_view::npos) {
      const std::size_t label_end = in_.substr(end + 9, kLabel).find(dashes);
      end = label_end == std::string_view::npos ? end + 9 : end + 9 + label_end + dashes.size();
    } else {
      end = size();
    }
    mask_to(end);
    return true;
  }

  // True when a value at `p` is masked already: a text masked twice reads
  // as it did after the first time ("password=***.").
  bool masked_at(std::size_t p) const {
    const std::size_t end = p + std::string_view(MASK).size();
    return in_.substr(p, end - p) == MASK &&
           (end == size() || !(std::isalnum(static_cast<unsigned char>(in_[end])) != 0 ||
                               in_[end] == '_' || in_[end] == '*'));
  }

  // True when only blanks (and a list item's dash) stand before `p` on its
  // line, a line of an escaped text included.
  bool starts_line(std::size_t p) const {
    while (p > 0 && (is_space(in_[p - 1]) || in_[p - 1] == '-')) --p;
    return p == 0 || is_line_end(in_[p - 1]) || (p >= 2 && escaped_break_at(p - 2));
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
    const bool option = item_start && is_option_word(word);
    // Whether the name names a secret, asked only where it matters: the
    // word rule costs more than the rest of the pass.
    std::optional<bool> secret_known;
    auto secret = [&] {
      if (!secret_known)
        secret_known = option ? is_secret_option(word)
                              : hides(word, e < size() ? in_.substr(e + 1) : std::string_view());
      return *secret_known;
    };
    // "name==x" compares, but a secret's value may well start with "=".
    const bool assigns =
        e < size() && in_[e] == '=' && (e + 1 == size() || in_[e + 1] != '=' || secret());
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
    const bool key = (opened == std::string_view::npos || depth_ > 0 || starts_line(opened)) &&
                     k < size() && in_[k] == ':' &&
                     (k + 1 == size() || (in_[k + 1] != ':' && in_[k + 1] != '/'));
    // An option quoted as a key ("{\"--password\":\"x\"}") is a key.
    if (option && !(key && opened != std::string_view::npos)) {
      if (assigns) {
        copy_to(e + 1);
        if (secret())
          assigned_value();
        else if (word == "--user")
          user_value();
        else
          return true;
        return false;
      }
      copy_to(e);
      if (secret()) option_ = Option::FIRST;
      if (word == "-u" || word == "--user") option_ = Option::USER;
      return false;
    }
    if (assigns) {
      copy_to(e + 1);
      if (!secret()) return true;
      // "password= X" as a settings file writes it.
      std::size_t v = pos_;
      while (v < size() && is_space(in_[v])) ++v;
      if (v > pos_ && v < size() && !is_line_end(in_[v]))
        keyed_value(false);
      else
        assigned_value();
      return false;
    }
    if (key) {
      if (opened != std::string_view::npos) quote_ = 0;  // the name's quotes are closed
      copy_to(k + 1);
      if (!(option ? secret() : names_secret(word))) return true;
      const auto words = words_of(word);
      // "KeyError: 'R5'" names an exception, not a setting.
      for (const char* kind : {"error", "exception", "warning"})
        if (words.back() == kind) return true;
      keyed_value(words.back() == "authorization");
      return false;
    }
    // "password = X", as settings files write it.
    if (e < size() && is_space(in_[e])) {
      std::size_t q = e;
      while (q < size() && is_space(in_[q])) ++q;
      std::size_t v = q + 1;
      while (v < size() && is_space(in_[v])) ++v;
      // A collection after "=" shows, its secret keys masked one by one
      // ("auth_header = {'Authorization': 'Bearer ***'}").
      const bool collection = v < size() && (in_[v] == '{' || in_[v] == '[');
      if (q < size() && in_[q] == '=' && (q + 1 == size() || in_[q + 1] != '=') && !collection &&
          secret()) {
        copy_to(q + 1);
        keyed_value(false);
        return false;
      }
    }
    copy_to(e);
    const std::string_view prev = prev_word_;
    if (item_start) prev_word_ = word;
    if (!item_start) return false;
    // Device configurations and netrc files: "password [level] X" on a line
    // of such a file or with a level (in a sentence, "wrong password for R1",
    // the word stays a word), "secret [level] X" likewise, "key 7 X" and
    // "key-string [7] X", "snmp-server community X".
    const bool configuration = config_line_ || starts_line(s);
    if (word == "password" || word == "secret")
      keyword_value(configuration);
    else if (word == "key-string")
      keyword_value(starts_line(s));
    else if (word == "key")
      keyword_value(false);
    else if (word == "community" && (prev == "snmp-server" || prev == "snmp"))
      keyword_value(true);
    for (const char* config : {"machine", "login", "username", "enable"})
      if (word == config) config_line_ = true;
    return false;
  }

  // The value of "name=" or "--option=" at pos_: one word of a command line,
  // whose quoted parts may hold blanks ("'a b'c"). Inside a quoted text, the
  // quote that closes it ends the value, and no other quote pairs.
  void assigned_value() {
    const std::size_t v = pos_;
    if (masked_at(v) || private_key()) return;
    std::size_t p = v;
    std::size_t quoted_to = v;  // the end of the last quoted part
    while (p < size() && !item_ends_at(p)) {
      if (quote_ == 0 && is_quote(in_[p])) {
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
    if (masked_at(v) || private_key()) return;
    if (is_quote(in_[v]) && in_[v] != quote_) {
      const std::size_t close = closing_quote(v);
      const std::size_t end = close == std::string_view::npos ? size() : close;
      out_ += in_[v];
      const std::string_view inner = in_.substr(v + 1, end - v - 1);
      if (authorization) out_.append(inner.substr(0, scheme_length(inner)));
      mask_to(end);  // the closing quote is copied as it comes
      return;
    }
    const bool flow = depth_ > 0;
    auto ends_word = [&](std::size_t p) {
      const char c = in_[p];
      return item_ends_at(p) || (flow && (c == ',' || c == '}' || c == ']'));
    };
    if (in_[v] == '{' || in_[v] == '[') {
      const std::size_t end = bracket_end(v);
      // What is glued to the collection is part of the value ("[x]abc"):
      // masked once, the text masks to itself.
      if (end == std::string_view::npos || end == size() || ends_word(end) ||
          is_trailing(in_[end])) {
        mask_to(end == std::string_view::npos ? size() : end);
        return;
      }
    }
    std::size_t p = v;
    for (;;) {
      while (p < size() && !ends_word(p)) ++p;
      std::size_t q = p;
      while (q < size() && is_space(in_[q])) ++q;
      if (q == size() || ends_word(q)) break;
      std::size_t w = q;
      while (w < size() && !item_ends_at(w)) ++w;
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
    while (p < size() && is_lead(in_[p]) && in_[p] != quote_) count_bracket(in_[p++]);
    copy_to(p);
    if (private_key()) return;
    if (p > start && is_quote(in_[p - 1])) {
      const std::size_t close = closing_quote(p - 1);
      mask_to(close == std::string_view::npos ? size() : close);
      return;
    }
    std::size_t e = p;
    while (e < size() && !item_ends_at(e) && in_[e] != ',') ++e;
    while (e > p && is_trailing(in_[e - 1])) --e;
    mask_to(e);
  }

  // The item at pos_ after "-u" or "--user": "user:password", whose
  // password is hidden.
  void user_value() {
    std::size_t e = pos_;
    while (e < size() && !item_ends_at(e) && in_[e] != ',') ++e;
    while (e > pos_ && is_trailing(in_[e - 1])) --e;
    const std::size_t colon = in_.substr(pos_, e - pos_).find(':');
    if (colon == std::string_view::npos || pos_ + colon + 1 == e) return;
    copy_to(pos_ + colon + 1);
    if (!masked_at(pos_)) mask_to(e);
  }

  // After a keyword of a configuration ("password"): an optional level
  // ("password 0 X") and the value, hidden when a level is given or
  // `configuration` says the line is one of a device configuration or a
  // netrc file.
  void keyword_value(bool configuration) {
    std::size_t q = pos_;
    while (q < size() && is_space(in_[q])) ++q;
    if (q == size() || is_blank(in_[q]) || escaped_break_at(q)) return;
    std::size_t d = q;
    while (d < size() && is_digit(in_[d])) ++d;
    if (d > q && d - q <= 2 && d < size() && is_space(in_[d])) {
      std::size_t r = d;
      while (r < size() && is_space(in_[r])) ++r;
      if (r < size() && !is_blank(in_[r]) && !escaped_break_at(r)) {
        q = r;
        configuration = true;
      }
    }
    if (!configuration) return;
    copy_to(q);
    if (!masked_at(q)) option_value();
  }

  std::string_view in_;
  std::string out_;
  std::size_t pos_ = 0;
  int depth_ = 0;               // brackets open: inside a flow collection, "," ends a value
  bool config_line_ = false;    // the line reads as a device configuration's or netrc's
  char quote_ = 0;              // the quote that opened the item being read, if any
  std::string_view prev_word_;  // the word before, on the same line
  Option option_ = Option::NONE;
  std::array<std::size_t, 2> searched_from_{std::string_view::npos, std::string_view::npos};
  std::array<std::size_t, 2> found_{std::string_view::npos, std::string_view::npos};
};

// The known secrets, matched all at once: a trie of every pattern with its
// failure links (each node links to the longest proper suffix of its text
// that is also a path of the trie), so that the text is read once, each
// character moving the state forward or along failure links whose total
// length is bounded by what was read.
class Automaton {
 public:
  explicit Automaton(const std::set<std::string>& patterns) {
    nodes_.emplace_back();
    for (const std::string& p : patterns) add(p);
    link();
  }

  // Where known secrets stand in `text`, as [begin, end) ranges in order,
  // those that touch or overlap joined.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::int32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      state = step(state, c);
      const std::uint32_t len = nodes_[state].longest;
      if (len == 0) continue;
      std::size_t begin = i + 1 - len;
      const std::size_t end = i + 1;
      while (!ranges.empty() && begin <= ranges.back().second) {
        begin = std::min(begin, ranges.back().first);
        ranges.pop_back();
      }
      ranges.emplace_back(begin, end);
    }
    return ranges;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> next;  // sorted by character
    std::int32_t fail = 0;
    std::uint32_t depth = 0;
    std::uint32_t longest = 0;  // the longest pattern that ends here, suffixes included
  };

  std::int32_t child(std::int32_t n, unsigned char c) const {
    if (n == 0) return root_[c];
    for (const auto& [ch, to] : nodes_[n].next)
      if (ch == c) return to;
    return -1;
  }

  std::int32_t step(std::int32_t state, unsigned char c) const {
    for (;;) {
      const std::int32_t to = child(state, c);
      if (to >= 0) return to;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
  }

  void add(const std::string& pattern) {
    std::int32_t n = 0;
    for (const char ch : pattern) {
      const auto c = static_cast<unsigned char>(ch);
      auto& edges = nodes_[n].next;
      auto it = std::lower_bound(edges.begin(), edges.end(), c,
                                 [](const auto& e, unsigned char k) { return e.first < k; });
      if (it != edges.end() && it->first == c) {
        n = it->second;
        continue;
      }
      const auto fresh = static_cast<std::int32_t>(nodes_.size());
      const std::uint32_t depth = nodes_[n].depth + 1;
      edges.insert(it, {c, fresh});
      nodes_.emplace_back();
      nodes_.back().depth = depth;
      n = fresh;
    }
    nodes_[n].longest = static_cast<std::uint32_t>(pattern.size());
  }

  void link() {
    root_.fill(0);
    std::deque<std::int32_t> queue;
    for (const auto& [c, to] : nodes_[0].next) {
      root_[c] = to;
      queue.push_back(to);
    }
    while (!queue.empty()) {
      const std::int32_t n = queue.front();
      queue.pop_front();
      Node& node = nodes_[n];
      node.longest = std::max(node.longest, nodes_[node.fail].longest);
      for (const auto& [c, to] : node.next) {
        nodes_[to].fail = n == 0 ? 0 : step(node.fail, c);
        queue.push_back(to);
      }
    }
  }

  std::vector<Node> nodes_;
  std::array<std::int32_t, 256> root_{};
};

// The forms an escaped text gives `value`: as a JSON string's inside, and as
// a repr between either quote; once more escaped, as a text quoted inside
// another ("{\"a\": \"x\\ny\"}").
std::string escaped(std::string_view value, char quote, bool json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == quote) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += json ? "\\u00" : "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The automaton of the moment, or none while nothing is known. Every text
// shown reads it, from any thread: constant-initialised, so that reading it
// never waits on a first-use guard (a child forked while another thread held
// one would wait forever). The automata built before stay alive: another
// thread may still be reading one, and a run builds only a few.
constinit std::atomic<const Automaton*> g_current{nullptr};

class KnownSecrets {
 public:
  static KnownSecrets& get() {
    static KnownSecrets* k = new KnownSecrets;  // never destroyed: logging outlives statics
    return *k;
  }

  void add(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (const std::string& v : values) {
      if (v.size() < MIN_KNOWN_LENGTH || v.find_first_not_of('*') == std::string::npos) continue;
      if (values_.insert(v).second) {
        order_.push_back(v);
        changed = true;
      }
    }
    if (changed) rebuild();
  }

  std::vector<std::string> values(std::size_t from) {
    std::lock_guard lock(mu_);
    if (from >= order_.size()) return {};
    return {order_.begin() + static_cast<std::ptrdiff_t>(from), order_.end()};
  }

  void clear() {
    std::lock_guard lock(mu_);
    values_.clear();
    order_.clear();
    g_current.store(nullptr, std::memory_order_release);
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  void rebuild() {
    std::set<std::string> patterns;
    for (const std::string& v : values_) {
      for (const std::string& form :
           {v, escaped(v, '"', true), escaped(v, '\'', false), escaped(v, '"', false),
            escaped(escaped(v, '"', true), '"', true)})
        patterns.insert(form);
    }
    built_.push_back(std::make_unique<Automaton>(patterns));
    g_current.store(built_.back().get(), std::memory_order_release);
  }

  std::mutex mu_;
  std::set<std::string> values_;
  std::vector<std::string> order_;  // values_ in the order they became known
  std::vector<std::unique_ptr<Automaton>> built_;
};

// Calls `visit(start, at, end)` for each URL in `text`, in order: `start` is
// where the URL's host part starts (past its "://"), `end` where the URL ends
// (at a blank or a character that no URL holds as it is; a quote may be part
// of a password) and `at` the offset of its last "@" from `start`, npos when
// it has no user part. Any other URL in the same stretch lies past that "@"
// and has no user part, so each character is looked at once.
template <typename Visit>
void for_each_url(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
    const std::size_t start = sep + 3;
    std::size_t end = text.find_first_of(" \t\r\n\"<>", start);
    if (end == std::string_view::npos) end = text.size();
    visit(start, text.substr(start, end - start).rfind('@'), end);
    pos = end;
  }
}

// The secrets a text holds by its parts: the password (or the lone token) of
// each URL's user part.
void url_secrets(std::string_view text, std::vector<std::string>& out) {
  for_each_url(text, [&](std::size_t start, std::size_t at, std::size_t) {
    if (at != std::string_view::npos) {
      const std::string_view user = text.substr(start, at);
      const std::size_t colon = user.find(':');
      const std::string_view secret =
          colon == std::string_view::npos ? user : user.substr(colon + 1);
      out.emplace_back(secret);
      // As a URL writes it, and as it is meant ("%40" for "@").
      std::string decoded;
      for (std::size_t i = 0; i < secret.size(); ++i) {
        if (secret[i] == '%' && i + 2 < secret.size() &&
            std::isxdigit(static_cast<unsigned char>(secret[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(secret[i + 2]))) {
          decoded +=
              static_cast<char>(std::stoi(std::string(secret.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          decoded += secret[i];
        }
      }
      if (decoded != secret) out.push_back(std::move(decoded));
    }
  });
}

// A secret value as it is known: whole, without the blanks around it, and
// line by line (a block scalar's lines may be shown one at a time).
void secret_value(std::string_view value, std::vector<std::string>& out) {
  out.emplace_back(value);
  out.emplace_back(trimmed(value));
  if (value.find('\n') == std::string_view::npos) return;
  for (std::size_t from = 0; from <= value.size();) {
    std::size_t nl = value.find('\n', from);
    if (nl == std::string_view::npos) nl = value.size();
    out.emplace_back(trimmed(value.substr(from, nl - from)));
    from = nl + 1;
  }
}

bool is_login_name(std::string_view key) {
  for (std::string_view login : {"username", "user", "login", "user_name", "login_name"})
    if (key == login) return true;
  return false;
}

void scalars_of(const Value& v, std::vector<std::string>& out,
                std::unordered_set<const void*>& seen) {
  if (v.is_str()) {
    secret_value(v.as_str(), out);
  } else if (v.is_int() || v.is_float()) {
    out.push_back(v.str());
  } else if (v.is_dict() || v.is_list() || v.is_tuple()) {
    if (!seen.insert(v.identity()).second) return;
    if (v.is_dict()) {
      // A login name beside a password ("credentials: {username: admin, ...}")
      // is no secret, and hiding it by value would hide it everywhere.
      for (const auto& [k, val] : v.as_dict())
        if (!is_login_name(k.str())) scalars_of(val, out, seen);
    } else {
      for (const Value& item : v.is_list() ? v.as_list() : v.as_tuple())
        scalars_of(item, out, seen);
    }
  }
}

void text_secrets(std::string_view text, std::vector<std::string>& out) {
  url_secrets(text, out);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  const std::string_view name = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  if (is_option_word(name) ? is_secret_option(name) : hides(name, value)) secret_value(value, out);
}

// One walk of remember_in(): the collections met, and the word rule's
// answer for each key met. A testbed or a clean file names the same few keys
// once per device, and the word rule costs more than the rest of the walk.
struct Walk {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<const void*> seen;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> secret_names;

  bool hides(const std::string& name, const Value& value) {
    auto at = secret_names.find(std::string_view(name));
    if (at == secret_names.end()) at = secret_names.emplace(name, names_secret(name)).first;
    return at->second &&
           !is_working_directory(name, value.is_str() ? std::string_view(value.as_str())
                                                      : std::string_view());
  }
};

void secrets_in(const Value& v, std::vector<std::string>& out, Walk& walk) {
  if (v.is_str()) {
    text_secrets(v.as_str(), out);
    return;
  }
  if (!v.is_dict() && !v.is_list() && !v.is_tuple()) return;
  if (!walk.seen.insert(v.identity()).second) return;
  if (v.is_dict()) {
    for (const auto& [k, val] : v.as_dict()) {
      if (walk.hides(k.str(), val)) {
        std::unordered_set<const void*> inner;
        scalars_of(val, out, inner);
      } else {
        secrets_in(val, out, walk);
      }
    }
    return;
  }
  const auto& items = v.is_list() ? v.as_list() : v.as_tuple();
  // Only the first item after a secret option is known as its value: the
  // shape rules hide the words after it, which may be ordinary ones.
  bool first_value = false;
  for (const Value& item : items) {
    if (first_value) {
      std::unordered_set<const void*> inner;
      scalars_of(item, out, inner);
      first_value = false;
      continue;
    }
    first_value = item.is_str() && is_option_word(item.as_str()) &&
                  item.as_str().find('=') == std::string::npos && is_secret_option(item.as_str());
    secrets_in(item, out, walk);
  }
}

std::string url_credentials_masked(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for_each_url(text, [&](std::size_t start, std::size_t at, std::size_t end) {
    out.append(text.substr(pos, start - pos));
    const std::size_t shown = at == std::string_view::npos ? start : start + at;
    if (at != std::string_view::npos) out += MASK;
    out.append(text.substr(shown, end - shown));
    pos = end;
  });
  out.append(text.substr(pos));
  return out;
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
  return url_credentials_masked(mask_known(text));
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
  return TextMasker(url_credentials_masked(mask_known(text))).run();
}

std::string mask_text(std::string_view name, std::string_view value) {
  return hides(name, value) ? std::string(MASK) : mask_command_text(value);
}

std::string mask_assignment(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return mask_command_text(text);
  return mask_known(text.substr(0, eq + 1)) + mask_text(text.substr(0, eq), text.substr(eq + 1));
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

void remember(const std::vector<std::string>& values) {
  std::vector<std::string> found;
  for (const std::string& v : values) secret_value(v, found);
  KnownSecrets::get().add(found);
}

void remember_in(const Value& value) {
  std::vector<std::string> found;
  Walk walk;
  secrets_in(value, found, walk);
  KnownSecrets::get().add(found);
}

void remember_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  bool first_value = false;
  for (const std::string& arg : args) {
    if (first_value) {
      secret_value(arg, found);
      first_value = false;
      continue;
    }
    first_value =
        is_option_word(arg) && arg.find('=') == std::string::npos && is_secret_option(arg);
    text_secrets(arg, found);
  }
  KnownSecrets::get().add(found);
}

void remember_environment() {
  std::vector<std::string> found;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (hides(entry.substr(0, eq), entry.substr(eq + 1))) secret_value(entry.substr(eq + 1), found);
    url_secrets(entry.substr(eq + 1), found);
  }
  KnownSecrets::get().add(found);
}

std::size_t known_count() { return KnownSecrets::get().count(); }

std::vector<std::string> known_values(std::size_t from) { return KnownSecrets::get().values(from); }

void forget_known() { KnownSecrets::get().clear(); }

std::string mask_known(std::string_view text) {
  const Automaton* a = g_current.load(std::memory_order_acquire);
  if (!a) return std::string(text);
  const auto ranges = a->find(text);
  if (ranges.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text.substr(at, begin - at));
    out += MASK;
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

void scrub_process_arguments(int argc, char** argv) {
  if (argc <= 0 || !argv) return;
  const std::vector<std::string> args(argv, argv + argc);
  const std::vector<std::string> shown = mask_arguments(args);
  for (int i = 0; i < argc; ++i) {
    if (shown[i] == args[i]) continue;
    // The kernel shows the argument area as it is now: the masked word goes
    // where the secret was, cut to its length, and NULs fill the rest.
    const std::size_t room = args[i].size();
    const std::size_t n = std::min(room, shown[i].size());
    std::memcpy(argv[i], shown[i].data(), n);
    std::memset(argv[i] + n, 0, room - n);
  }
}

bool is_safe_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace korvo::secrets

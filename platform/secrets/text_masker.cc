// The shape rules: one pass over a text that hides what its shape says is
// a secret (the value after a secret name, key or option, a URL's user part,
// a private key), whatever values are known.
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/secrets/internal.h"
#include "platform/secrets/secrets.h"

namespace korvo::secrets {

namespace {

using detail::hides;
using detail::is_alpha;
using detail::is_blank;
using detail::is_option_word;

// Quotes and brackets that may open an item of a text, and what may close it.
constexpr std::string_view kLeading = "'\"([{";
constexpr std::string_view kTrailing = "'\")]},;";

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

  // True when the value at `p` is masked already: MASK, then at most
  // punctuation (a closing quote or bracket, a sentence's full stop), then
  // the item's end. A text masked twice reads as it did after the first time
  // ("password=***."), while a value that only starts with MASK ("***!x",
  // "***'x'") is a value like any other.
  bool masked_at(std::size_t p) const {
    std::size_t end = p + std::string_view(MASK).size();
    if (in_.substr(p, end - p) != MASK) return false;
    while (end < size() && in_[end] != '*' && std::ispunct(static_cast<unsigned char>(in_[end])) &&
           !item_ends_at(end))
      ++end;
    return end == size() || item_ends_at(end);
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

  // A name (or an option) read at pos_, from `s` to `e`. Whether it names a
  // secret is asked only where it matters (secret()): the word rule costs
  // more than the rest of the pass.
  struct Name {
    std::size_t s;
    std::size_t e;
    std::string_view word;
    bool option;
    std::optional<bool> secret_known{};
  };

  bool secret(Name& n) const {
    if (!n.secret_known)
      n.secret_known = n.option
                           ? is_secret_option(n.word)
                           : hides(n.word, n.e < size() ? in_.substr(n.e + 1) : std::string_view());
    return *n.secret_known;
  }

  // A name (or an option) at pos_, and what it says of what follows. True
  // when what follows starts a new item ("OPTS='--password x'").
  bool name(bool item_start) {
    const std::size_t s = pos_;
    const std::size_t e = name_end(s);
    Name n{s, e, in_.substr(s, e - s), item_start && is_option_word(in_.substr(s, e - s)),
           std::nullopt};
    // "name==x" compares, but a secret's value may well start with "=".
    const bool assigns =
        e < size() && in_[e] == '=' && (e + 1 == size() || in_[e + 1] != '=' || secret(n));
    // "name: value", "name:value", "'name': value" and JSON's "\"name\":value".
    std::size_t k = e;
    const std::size_t opened = quoted_name(n, k);
    // A quoted name is a key inside a collection ("{'password': x}") or at the
    // start of a line (YAML); elsewhere it is quoted in a sentence ("overrides
    // 'a.password': old value=***").
    const bool key = (opened == std::string_view::npos || depth_ > 0 || starts_line(opened)) &&
                     k < size() && in_[k] == ':' &&
                     (k + 1 == size() || (in_[k + 1] != ':' && in_[k + 1] != '/'));
    // An option quoted as a key ("{\"--password\":\"x\"}") is a key.
    if (n.option && !(key && opened != std::string_view::npos)) return option_name(n, assigns);
    if (assigns) return assigned_name(n);
    if (key) return key_name(n, k, opened);
    if (spaced_assignment(n)) return false;
    copy_to(e);
    configuration_word(n, item_start);
    return false;
  }

  // Where the quote that opens the name `n` stands ("'name'", or \"name\" in
  // an escaped text), npos when the name is not quoted; `k` is moved past the
  // quote that closes it.
  std::size_t quoted_name(const Name& n, std::size_t& k) const {
    const std::size_t s = n.s;
    if (s > 0 && k < size() && is_quote(in_[k]) && in_[k] == in_[s - 1]) {
      ++k;
      return s - 1;
    }
    if (s > 1 && k + 1 < size() && in_[k] == '\\' && is_quote(in_[k + 1]) &&
        in_[k + 1] == in_[s - 1] && in_[s - 2] == '\\') {
      k += 2;
      return s - 2;
    }
    return std::string_view::npos;
  }

  // An option: the value of a secret one, given after "=" or as the items
  // that follow, and the password of "--user user:password".
  bool option_name(Name& n, bool assigns) {
    if (assigns) {
      copy_to(n.e + 1);
      if (secret(n))
        assigned_value();
      else if (n.word == "--user")
        user_value();
      else
        return true;
      return false;
    }
    copy_to(n.e);
    if (secret(n)) option_ = Option::FIRST;
    if (n.word == "-u" || n.word == "--user") option_ = Option::USER;
    return false;
  }

  // "name=value": the value of a secret name.
  bool assigned_name(Name& n) {
    copy_to(n.e + 1);
    if (!secret(n)) return true;
    // "password= X" as a settings file writes it.
    std::size_t v = pos_;
    while (v < size() && is_space(in_[v])) ++v;
    if (v > pos_ && v < size() && !is_line_end(in_[v]))
      keyed_value(false);
    else
      assigned_value();
    return false;
  }

  // "name: value", the colon at `colon`: the value of a secret key.
  bool key_name(Name& n, std::size_t colon, std::size_t opened) {
    if (opened != std::string_view::npos) quote_ = 0;  // the name's quotes are closed
    copy_to(colon + 1);
    if (!(n.option ? secret(n) : names_secret(n.word))) return true;
    const auto words = detail::words_of(n.word);
    // "KeyError: 'R5'" names an exception, not a setting.
    for (const char* kind : {"error", "exception", "warning"})
      if (words.back() == kind) return true;
    keyed_value(words.back() == "authorization");
    return false;
  }

  // "password = X", as settings files write it: true when the value of a
  // secret name was hidden.
  bool spaced_assignment(Name& n) {
    if (n.e == size() || !is_space(in_[n.e])) return false;
    std::size_t q = n.e;
    while (q < size() && is_space(in_[q])) ++q;
    std::size_t v = q + 1;
    while (v < size() && is_space(in_[v])) ++v;
    // A collection after "=" shows, its secret keys masked one by one
    // ("auth_header = {'Authorization': 'Bearer ***'}").
    const bool collection = v < size() && (in_[v] == '{' || in_[v] == '[');
    if (q == size() || in_[q] != '=' || (q + 1 < size() && in_[q + 1] == '=') || collection ||
        !secret(n))
      return false;
    copy_to(q + 1);
    keyed_value(false);
    return true;
  }

  // A word of a device configuration or a netrc file, copied already:
  // "password [level] X" on a line of such a file or with a level (in a
  // sentence, "wrong password for R1", the word stays a word), "secret
  // [level] X" likewise, "key 7 X" and "key-string [7] X", "snmp-server
  // community X"; and the words that make a line one of such a file.
  void configuration_word(const Name& n, bool item_start) {
    const std::string_view prev = prev_word_;
    if (!item_start) return;
    const std::string_view word = n.word;
    prev_word_ = word;
    const bool configuration = config_line_ || starts_line(n.s);
    if (word == "password" || word == "secret")
      keyword_value(configuration);
    else if (word == "key-string")
      keyword_value(starts_line(n.s));
    else if (word == "key")
      keyword_value(false);
    else if (word == "community" && (prev == "snmp-server" || prev == "snmp"))
      keyword_value(true);
    for (const char* config : {"machine", "login", "username", "enable"})
      if (word == config) config_line_ = true;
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

}  // namespace

namespace detail {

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

std::string shapes_masked(std::string_view text) {
  return TextMasker(url_credentials_masked(text)).run();
}

}  // namespace detail
}  // namespace korvo::secrets

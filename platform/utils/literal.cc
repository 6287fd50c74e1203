// Reads constants written in the dynamic language's literal syntax. There is
// no name lookup, no call and no operator other than one sign in front of a
// number: nothing is ever evaluated.

#include "platform/utils/literal.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/errors/errors.h"

namespace korvo::utils::literal {

namespace {

// Input that is not a literal; smart_convert may still take it as plain text.
struct NotALiteral {};

constexpr int MAX_DEPTH = 100;

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) throw ValueError("surrogate code point in text literal");
  if (cp > 0x10FFFF) throw NotALiteral{};
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : s_(text) {}

  Value read_all() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (pos_ != s_.size()) throw NotALiteral{};
    return v;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  void skip_ws() {
    while (!at_end() &&
           (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r' || peek() == '\f'))
      ++pos_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) throw NotALiteral{};
    ++pos_;
  }

  Value value(int depth) {
    if (depth > MAX_DEPTH) throw ValueError("literal nested too deeply");
    skip_ws();
    if (at_end()) throw NotALiteral{};
    char c = peek();
    if (c == '[') return sequence(']', depth);
    if (c == '(') return parenthesised(depth);
    if (c == '{') return braces(depth);
    if (c == '+' || c == '-') {
      ++pos_;
      skip_ws();
      if (!(is_digit(peek()) || (peek() == '.' && is_digit(peek(1))))) throw NotALiteral{};
      return number(c == '-');
    }
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(false);
    if (string_start()) return strings();
    if (is_ident_start(c)) {
      std::size_t start = pos_;
      while (!at_end() && is_ident_char(peek())) ++pos_;
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "True") return true;
      if (word == "False") return false;
      if (word == "None") return Value();
    }
    throw NotALiteral{};
  }

  // [a, b] or (a, b) elements up to `close`, a trailing comma allowed.
  List elements(char close, int depth, bool* saw_comma) {
    ++pos_;  // the opening bracket
    List items;
    skip_ws();
    if (peek() == close) {
      ++pos_;
      return items;
    }
    for (;;) {
      items.push_back(value(depth + 1));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        if (saw_comma) *saw_comma = true;
        skip_ws();
        if (peek() == close) {
          ++pos_;
          return items;
        }
        continue;
      }
      if (peek() == close) {
        ++pos_;
        return items;
      }
      throw NotALiteral{};
    }
  }

  Value sequence(char close, int depth) { return Value::list(elements(close, depth, nullptr)); }

  // (x) is x itself; (x,) and () are tuples.
  Value parenthesised(int depth) {
    bool saw_comma = false;
    List items = elements(')', depth, &saw_comma);
    if (items.size() == 1 && !saw_comma) return items.front();
    return Value::tuple(std::move(items));
  }

  static void require_hashable(const Value& v) {
    if (!v.is_hashable()) throw ValueError("unhashable type: '" + v.type_name() + "'");
  }

  Value braces(int depth) {
    ++pos_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return Value::dict();
    }
    Value first = value(depth + 1);
    skip_ws();
    if (peek() == ':') {
      Value d = Value::dict();
      ++pos_;
      Value v = value(depth + 1);
      require_hashable(first);
      d.set(first, v);
      for (;;) {
        skip_ws();
        if (peek() == '}') {
          ++pos_;
          return d;
        }
        expect(',');
        skip_ws();
        if (peek() == '}') {
          ++pos_;
          return d;
        }
        Value key = value(depth + 1);
        expect(':');
        Value val = value(depth + 1);
        require_hashable(key);
        d.set(key, val);
      }
    }
    List members{first};
    for (;;) {
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      expect(',');
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      members.push_back(value(depth + 1));
    }
    for (const Value& m : members) require_hashable(m);
    return Value::set(members);
  }

  // Digits with single underscores between them, in `digit_ok`'s alphabet.
  template <class Pred>
  std::string digits(Pred digit_ok) {
    std::string out;
    bool last_underscore = false;
    while (!at_end()) {
      char c = peek();
      if (digit_ok(c)) {
        out += c;
        last_underscore = false;
      } else if (c == '_' && !out.empty() && !last_underscore && digit_ok(peek(1))) {
        last_underscore = true;
      } else {
        break;
      }
      ++pos_;
    }
    return out;
  }

  Value integer_from(const std::string& digits_text, int base, bool negative) {
    if (digits_text.empty()) throw NotALiteral{};
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(),
                                     magnitude, base);
    if (ec == std::errc::result_out_of_range ||
        magnitude > (negative ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX}))
      throw ValueError("integer literal out of range: " + cut_text(s_));
    if (ec != std::errc() || end != digits_text.data() + digits_text.size()) throw NotALiteral{};
    if (negative)
      return magnitude == (std::uint64_t{1} << 63) ? Value(INT64_MIN)
                                                   : Value(-static_cast<std::int64_t>(magnitude));
    return Value(static_cast<std::int64_t>(magnitude));
  }

  Value number(bool negative) {
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                          peek(1) == 'b' || peek(1) == 'B')) {
      char kind = static_cast<char>(peek(1) | 0x20);
      pos_ += 2;
      if (peek() == '_') ++pos_;  // 0x_ff is allowed
      std::string d;
      int base = 10;
      if (kind == 'x') {
        base = 16;
        d = digits([](char c) { return hex_value(c) >= 0; });
      } else if (kind == 'o') {
        base = 8;
        d = digits([](char c) { return c >= '0' && c <= '7'; });
      } else {
        base = 2;
        d = digits([](char c) { return c == '0' || c == '1'; });
      }
      if (is_ident_char(peek())) throw NotALiteral{};
      return integer_from(d, base, negative);
    }
    std::string whole = digits(is_digit);
    bool is_float = false;
    std::string text = whole;
    if (peek() == '.') {
      ++pos_;
      is_float = true;
      std::string frac = is_digit(peek()) ? digits(is_digit) : std::string();
      if (whole.empty() && frac.empty()) throw NotALiteral{};
      text += "." + frac;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t save = pos_;
      ++pos_;
      std::string exp;
      if (peek() == '+' || peek() == '-') exp += s_[pos_++];
      std::string e = digits(is_digit);
      if (e.empty()) {
        pos_ = save;
        throw NotALiteral{};
      }
      is_float = true;
      text += "e" + exp + e;
    }
    if (is_ident_char(peek()) || peek() == '.') throw NotALiteral{};  // 1j, 1abc, 1.2.3
    if (!is_float) {
      // Leading zeros are not a decimal literal ("007"), but "0", "00" are.
      if (whole.size() > 1 && whole[0] == '0' && whole.find_first_not_of('0') != std::string::npos)
        throw NotALiteral{};
      return integer_from(whole, 10, negative);
    }
    if (text.front() == '.') text.insert(text.begin(), '0');
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity, underflow as zero, as the language does.
      bool tiny = text.find("e-") != std::string::npos;
      d = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      throw NotALiteral{};
    }
    return Value(negative ? -d : d);
  }

  // A string prefix (r, u, b and the two-letter raw-bytes forms) then a quote.
  bool string_start() const {
    std::size_t i = 0;
    while (i < 2 && std::string_view("rRbBuU").find(peek(i)) != std::string_view::npos) ++i;
    // Only a prefix directly followed by a quote starts a literal ("rb'x'"), not
    // a name that merely begins with those letters.
    return peek(i) == '\'' || peek(i) == '"';
  }

  // Adjacent literals join ('a' 'b' is 'ab'); text and bytes do not mix.
  Value strings() {
    bool bytes = false;
    std::string out = one_string(&bytes);
    for (;;) {
      std::size_t save = pos_;
      skip_ws();
      if (!string_start()) {
        pos_ = save;
        break;
      }
      bool more_bytes = false;
      std::string more = one_string(&more_bytes);
      if (more_bytes != bytes) throw NotALiteral{};
      out += more;
    }
    return bytes ? Value::bytes(std::move(out)) : Value(std::move(out));
  }

  struct Prefix {
    bool raw = false;
    bool bytes = false;
  };

  // The letters before the quote: r, b and u at most once each; u with
  // neither of the others.
  Prefix string_prefix() {
    Prefix prefix;
    bool unicode = false;
    while (peek() != '\'' && peek() != '"') {
      char c = static_cast<char>(peek() | 0x20);
      if (c == 'r') {
        if (prefix.raw) throw NotALiteral{};
        prefix.raw = true;
      } else if (c == 'b') {
        if (prefix.bytes || unicode) throw NotALiteral{};
        prefix.bytes = true;
      } else if (c == 'u') {
        if (unicode || prefix.bytes || prefix.raw) throw NotALiteral{};
        unicode = true;
      }
      ++pos_;
    }
    return prefix;
  }

  // Steps past the closing quote (all three of a triple-quoted literal) when
  // it comes next; a lone quote inside a triple-quoted literal is text.
  bool closing_quote(char quote, bool triple) {
    if (peek() != quote) return false;
    if (!triple) {
      ++pos_;
      return true;
    }
    if (peek(1) == quote && peek(2) == quote) {
      pos_ += 3;
      return true;
    }
    return false;
  }

  std::string one_string(bool* bytes) {
    const Prefix prefix = string_prefix();
    *bytes = prefix.bytes;
    const char quote = peek();
    const bool triple = peek(1) == quote && peek(2) == quote;
    pos_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (at_end()) throw NotALiteral{};
      if (closing_quote(quote, triple)) break;
      const char c = s_[pos_];
      if ((c == '\n' || c == '\r') && !triple) throw NotALiteral{};
      if (prefix.bytes && static_cast<unsigned char>(c) >= 0x80) throw NotALiteral{};
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) throw NotALiteral{};
      const char e = s_[pos_ + 1];
      pos_ += 2;
      if (prefix.raw) {
        // Raw: the backslash stays; it only keeps the next character from ending
        // the literal.
        out += c;
        out += e;
        continue;
      }
      escape(out, e, prefix.bytes);
    }
    return out;
  }

  // The character a backslash and `e` stand for, '\0' when `e` is not one of
  // the one-letter escapes.
  static char single_char_escape(char e) {
    switch (e) {
      case '\\':
        return '\\';
      case '\'':
        return '\'';
      case '"':
        return '"';
      case 'a':
        return '\a';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'v':
        return '\v';
      default:
        return '\0';
    }
  }

  // Appends what the escape of a backslash and `e` stands for; the reader is
  // past both.
  void escape(std::string& out, char e, bool bytes) {
    if (e == '\n') return;  // line continuation
    if (const char plain = single_char_escape(e)) {
      out += plain;
      return;
    }
    if (e == 'x') return hex_escape(out, bytes);
    if (e == 'u' || e == 'U') return unicode_escape(out, e, bytes);
    if (e >= '0' && e <= '7') return octal_escape(out, e, bytes);
    if (e == 'N' && !bytes) throw NotALiteral{};  // named characters need a name table
    // Unknown escapes keep their backslash.
    out += '\\';
    out += e;
  }

  // \xhh: a byte in bytes, a code point in text.
  void hex_escape(std::string& out, bool bytes) {
    int hi = hex_value(peek());
    int lo = hex_value(peek(1));
    if (hi < 0 || lo < 0) throw NotALiteral{};
    pos_ += 2;
    unsigned cp = static_cast<unsigned>(hi * 16 + lo);
    if (bytes)
      out += static_cast<char>(cp);
    else
      append_utf8(out, cp);
  }

  // \uhhhh and \Uhhhhhhhh in text; in bytes they are no escape.
  void unicode_escape(std::string& out, char e, bool bytes) {
    if (bytes) {
      out += '\\';
      out += e;
      return;
    }
    int n = e == 'u' ? 4 : 8;
    std::uint32_t cp = 0;
    for (int i = 0; i < n; ++i) {
      int h = hex_value(peek());
      if (h < 0) throw NotALiteral{};
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    append_utf8(out, cp);
  }

  // \o, \oo, \ooo starting with the digit `first`; a byte must fit in eight bits.
  void octal_escape(std::string& out, char first, bool bytes) {
    unsigned cp = static_cast<unsigned>(first - '0');
    for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
      cp = cp * 8 + static_cast<unsigned>(s_[pos_++] - '0');
    if (bytes) {
      if (cp > 0xFF) throw NotALiteral{};
      out += static_cast<char>(cp);
    } else {
      append_utf8(out, cp);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Value> read_literal(std::string_view text) {
  try {
    return LiteralReader(text).read_all();
  } catch (const NotALiteral&) {
    return std::nullopt;
  }
}

Value literal_eval(std::string_view text) {
  if (auto v = read_literal(text)) return std::move(*v);
  throw ValueError("malformed node or string: " + quote_str(cut_text(text)));
}

}  // namespace korvo::utils::literal

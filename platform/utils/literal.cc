#include "platform/utils/literal.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/errors/errors.h"

namespace korvo::utils::literal {
namespace {

struct Malformed {};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Value document() {
    Value v = expression();
    skip_space();
    if (i_ != s_.size()) throw Malformed{};
    return v;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    skip_space();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  static bool is_ident(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  Value expression() {
    // Signs apply to numbers only, as a unary operator on a constant.
    if (eat('-')) return negate(expression_number());
    if (eat('+')) return expression_number();
    return atom();
  }
  Value expression_number() {
    Value v = expression();
    if (!v.is_int() && !v.is_float()) throw Malformed{};
    return v;
  }
  static Value negate(const Value& v) {
    if (v.is_int()) {
      if (v.as_int() == INT64_MIN) throw Malformed{};
      return Value(-v.as_int());
    }
    return Value(-v.as_float());
  }

  Value atom() {
    const char c = peek();
    if (c == '[') return sequence('[', ']', false);
    if (c == '(') return sequence('(', ')', true);
    if (c == '{') return braces();
    if ((c >= '0' && c <= '9') || c == '.') return number();
    if (c == '\'' || c == '"' || is_ident(c)) {
      // A word: a keyword constant, or the prefix of a text (r'', b'').
      std::size_t j = i_;
      while (j < s_.size() && is_ident(s_[j])) ++j;
      std::string word(s_.substr(i_, j - i_));
      if (j < s_.size() && (s_[j] == '\'' || s_[j] == '"')) return texts();
      i_ = j;
      if (word == "True") return Value(true);
      if (word == "False") return Value(false);
      if (word == "None") return Value();
    }
    throw Malformed{};
  }

  Value sequence(char open, char close, bool tuple) {
    eat(open);
    List items;
    bool comma = false;
    while (!eat(close)) {
      if (!items.empty() && !comma) throw Malformed{};
      items.push_back(expression());
      comma = eat(',');
    }
    if (tuple) {
      // (1) is a parenthesised value; (1,) and () are tuples.
      if (items.size() == 1 && !comma) return items.front();
      return Value::tuple(std::move(items));
    }
    return Value::list(std::move(items));
  }

  Value braces() {
    eat('{');
    if (eat('}')) return Value::dict();
    Value first = expression();
    if (eat(':')) {
      Value d = Value::dict();
      d.set(first, expression());
      while (eat(',')) {
        if (eat('}')) return d;
        Value key = expression();
        if (!eat(':')) throw Malformed{};
        d.set(key, expression());
      }
      if (!eat('}')) throw Malformed{};
      return d;
    }
    List items{first};
    while (eat(',')) {
      if (eat('}')) return Value::set(items);
      items.push_back(expression());
    }
    if (!eat('}')) throw Malformed{};
    return Value::set(items);
  }

  Value number() {
    skip_space();
    std::size_t j = i_;
    while (j < s_.size() &&
           (is_ident(s_[j]) || s_[j] == '.' ||
            ((s_[j] == '+' || s_[j] == '-') && j > i_ && (s_[j - 1] == 'e' || s_[j - 1] == 'E'))))
      ++j;
    std::string raw(s_.substr(i_, j - i_));
    i_ = j;
    // Underscores only between digits.
    std::string digits;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '_') {
        if (k == 0 || k + 1 == raw.size() || !std::isxdigit((unsigned char)raw[k - 1]) ||
            !std::isxdigit((unsigned char)raw[k + 1]))
          throw Malformed{};
        continue;
      }
      digits += raw[k];
    }
    int base = 10;
    std::string body = digits;
    if (body.size() > 2 && body[0] == '0' && std::isalpha((unsigned char)body[1])) {
      const char p = char(body[1] | 0x20);
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      if (base == 0) throw Malformed{};
      body = body.substr(2);
      return integer(body, base);
    }
    const bool is_float = body.find_first_of(".eE") != std::string::npos;
    if (!is_float) {
      for (char ch : body)
        if (ch < '0' || ch > '9') throw Malformed{};
      if (body.size() > 1 && body[0] == '0' && body.find_first_not_of('0') != std::string::npos)
        throw Malformed{};
      return integer(body, 10);
    }
    for (char ch : body)
      if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
            ch == '-'))
        throw Malformed{};
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(body.c_str(), &end);
    if (end != body.c_str() + body.size() || body == ".") throw Malformed{};
    return Value(d);
  }

  static Value integer(const std::string& body, int base) {
    if (body.empty()) throw Malformed{};
    for (char ch : body) {
      const int digit = std::isdigit((unsigned char)ch)    ? ch - '0'
                        : std::isxdigit((unsigned char)ch) ? (ch | 0x20) - 'a' + 10
                                                           : 99;
      if (digit >= base) throw Malformed{};
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(body.c_str(), &end, base);
    if (errno == ERANGE) throw ValueError("integer literal too large: " + body);
    return Value(static_cast<std::int64_t>(v));
  }

  // One or more adjacent texts, joined; all of them bytes or none.
  Value texts() {
    std::string out;
    int bytes = -1;
    while (true) {
      skip_space();
      std::size_t j = i_;
      while (j < s_.size() && is_ident(s_[j])) ++j;
      if (j >= s_.size() || (s_[j] != '\'' && s_[j] != '"')) break;
      std::string prefix;
      for (char ch : s_.substr(i_, j - i_)) prefix += char(ch | 0x20);
      const bool raw = prefix.find('r') != std::string::npos;
      const bool is_bytes = prefix.find('b') != std::string::npos;
      if (!(prefix.empty() || prefix == "r" || prefix == "u" || prefix == "b" || prefix == "rb" ||
            prefix == "br"))
        throw Malformed{};
      if (bytes != -1 && bytes != int(is_bytes)) throw Malformed{};
      bytes = is_bytes;
      i_ = j;
      out += text(raw);
    }
    return bytes == 1 ? Value::bytes(std::move(out)) : Value(std::move(out));
  }

  std::string text(bool raw) {
    const char q = s_[i_];
    const bool triple = s_.substr(i_, 3) == std::string(3, q);
    i_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (i_ >= s_.size()) throw Malformed{};
      const char c = s_[i_];
      if (c == q && (!triple || s_.substr(i_, 3) == std::string(3, q))) {
        i_ += triple ? 3 : 1;
        return out;
      }
      if (c == '\n' && !triple) throw Malformed{};
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) throw Malformed{};
      const char e = s_[i_ + 1];
      if (raw) {
        out += c;
        out += e;
        i_ += 2;
        continue;
      }
      i_ += 2;
      switch (e) {
        case '\n':
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x':
          out += char(code(2, 16));
          break;
        case 'u':
          utf8(out, code(4, 16));
          break;
        case 'U':
          utf8(out, code(8, 16));
          break;
        default:
          if (e >= '0' && e <= '7') {
            --i_;
            out += char(code(3, 8, true));
          } else {
            out += '\\';
            out += e;
          }
      }
    }
  }

  // Up to (or, unless `upto`, exactly) n digits of `base`.
  std::uint32_t code(int n, int base, bool upto = false) {
    std::uint32_t v = 0;
    int k = 0;
    for (; k < n && i_ < s_.size(); ++k, ++i_) {
      const char ch = s_[i_];
      int d = std::isdigit((unsigned char)ch)                    ? ch - '0'
              : (base == 16 && std::isxdigit((unsigned char)ch)) ? (ch | 0x20) - 'a' + 10
                                                                 : 99;
      if (d >= base) break;
      v = v * base + d;
    }
    if (k == 0 || (!upto && k != n)) throw Malformed{};
    return v;
  }
  static void utf8(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF) throw Malformed{};
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Value literal_eval(std::string_view text) {
  try {
    return Reader(text).document();
  } catch (const Malformed&) {
    throw ValueError("malformed node or string: " + std::string(text));
  }
}

}  // namespace korvo::utils::literal

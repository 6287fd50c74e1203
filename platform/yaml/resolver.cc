/*
 * Decides which type a plain YAML scalar has and converts scalar text into values. resolve_plain
 * asks the match functions, hand-written forms of regular expressions that run on a Cursor, and
 * yields only a Tag. The parse functions then work on the text afresh, and all but parse_bool
 * throw YAMLError for what they cannot convert. The parsers accept more than the resolver
 * recognises: "1e5" resolves to a string, yet parse_float reads it as 100000. A change to one side
 * therefore needs a look at the other.
 */
#include "platform/yaml/resolver.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/yaml/yaml.h"

namespace korvo::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cursor over the text for the hand-written forms of the resolver's
// patterns; each `take_*` advances only on success.
struct Cursor {
  std::string_view s;
  // Never passes s.size(): each advance follows a check that the character is there.
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  // Gives NUL past the end, so callers can look ahead without a bounds check. A NUL inside the
  // text looks the same, which is why done() is tested as well.
  char peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }
  bool take(char c) {
    if (peek() != c || done()) return false;
    ++i;
    return true;
  }
  bool take_any(std::string_view set) {
    if (done() || set.find(peek()) == std::string_view::npos) return false;
    ++i;
    return true;
  }
  void take_sign() { take_any("+-"); }
  // One character of `first`, then any number of `rest` ones ("[..][.._]*").
  template <typename F, typename R>
  bool run(F first, R rest) {
    if (done() || !first(peek())) return false;
    ++i;
    while (!done() && rest(peek())) ++i;
    return true;
  }
  // Takes as many digits as it can up to `max` and returns the count; zero is a valid answer, and
  // the caller decides whether it is enough.
  std::size_t digits(std::size_t max = std::string_view::npos) {
    std::size_t n = 0;
    while (n < max && !done() && is_digit(peek())) ++i, ++n;
    return n;
  }
  // "(?::[0-5]?[0-9])+"
  bool sexagesimal_tail() {
    bool any = false;
    while (peek() == ':' && !done()) {
      // A colon without a digit after it is given back, so the cursor stops in front of it. For
      // ":75" only the 7 is taken, as 7 is above 5, and the left-over 5 then fails the caller's
      // check for the end.
      std::size_t save = i;
      ++i;
      if (is_digit(peek()) && is_digit(peek(1)) && peek() <= '5')
        i += 2;
      else if (is_digit(peek()))
        ++i;
      else {
        i = save;
        break;
      }
      any = true;
    }
    return any;
  }
};

auto digit_ = [](char c) { return is_digit(c) || c == '_'; };

// Only these spellings resolve to a bool: "yEs" stays a string here, although parse_bool would
// accept it.
bool match_bool(std::string_view s) {
  static constexpr std::string_view forms[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                               "true", "True", "TRUE", "false", "False", "FALSE",
                                               "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  for (auto f : forms)
    if (s == f) return true;
  return false;
}

bool match_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Each form starts with a fresh cursor, because a failed attempt leaves its own somewhere in the
// text. "010" fits the octal form, while "08" fits none and ends up a string.
bool match_int(std::string_view s) {
  {  // [-+]?0b[0-1_]+
    Cursor c{s};
    c.take_sign();
    if (c.take('0') && c.take('b') &&
        c.run([](char ch) { return ch == '0' || ch == '1' || ch == '_'; },
              [](char ch) { return ch == '0' || ch == '1' || ch == '_'; }) &&
        c.done())
      return true;
  }
  {  // [-+]?0[0-7_]+
    Cursor c{s};
    c.take_sign();
    auto oct = [](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; };
    if (c.take('0') && c.run(oct, oct) && c.done()) return true;
  }
  {  // [-+]?(?:0|[1-9][0-9_]*)
    Cursor c{s};
    c.take_sign();
    if (c.take('0') && c.done()) return true;
    Cursor d{s};
    d.take_sign();
    if (d.run([](char ch) { return ch >= '1' && ch <= '9'; }, digit_) && d.done()) return true;
  }
  {  // [-+]?0x[0-9a-fA-F_]+
    Cursor c{s};
    c.take_sign();
    auto hx = [](char ch) { return is_hex(ch) || ch == '_'; };
    if (c.take('0') && c.take('x') && c.run(hx, hx) && c.done()) return true;
  }
  {  // [-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
    Cursor c{s};
    c.take_sign();
    if (c.run([](char ch) { return ch >= '1' && ch <= '9'; }, digit_) && c.sexagesimal_tail() &&
        c.done())
      return true;
  }
  return false;
}

// "(?:[eE][-+][0-9]+)?" then the end.
bool exponent_then_end(Cursor& c) {
  if (c.done()) return true;
  // The exponent needs its sign: "1.0e+5" is a float, "1.0e5" is not.
  if (!c.take_any("eE") || !c.take_any("+-") || c.digits() == 0) return false;
  return c.done();
}

bool match_float(std::string_view s) {
  {  // [-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?
    Cursor c{s};
    c.take_sign();
    if (c.run(is_digit, digit_) && c.take('.')) {
      while (!c.done() && digit_(c.peek())) ++c.i;
      if (exponent_then_end(c)) return true;
    }
  }
  {  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    // This form takes no sign, so "-.5" does not resolve to a float, while "-0.5" does by the form
    // above.
    Cursor c{s};
    if (c.take('.') && c.run(is_digit, digit_) && exponent_then_end(c)) return true;
  }
  {  // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    Cursor c{s};
    c.take_sign();
    if (c.run(is_digit, digit_) && c.sexagesimal_tail() && c.take('.')) {
      while (!c.done() && digit_(c.peek())) ++c.i;
      if (c.done()) return true;
    }
  }
  {  // [-+]?\.(?:inf|Inf|INF)
    std::string_view t = s;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  }
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// The fields as read, before any range check: a month of 13 can stand here until parse_timestamp
// refuses it.
struct TimestampParts {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  // Kept as text because leading zeros count: "05" means 50000 microseconds, not 5.
  std::string fraction;
  bool has_tz = false;
  char tz_sign = 0;
  int tz_hour = 0, tz_minute = 0;
};

// Expects digits only and does not check for overflow; the callers pass six at most.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The constructor's pattern: a date with one- or two-digit month and day,
// optionally followed by a time, fraction and zone. `strict_date` asks for the
// resolver's date-only form (two digits each).
std::optional<TimestampParts> match_timestamp(std::string_view s, bool resolver) {
  Cursor c{s};
  TimestampParts p;
  // Reads up to `max` digits and sets `out` only if there are at least `min`. A failure leaves the
  // cursor advanced, which does no harm since the whole match is then given up.
  auto field = [&](std::size_t min, std::size_t max, int& out) {
    std::size_t start = c.i;
    std::size_t n = c.digits(max);
    if (n < min) return false;
    out = to_int(s.substr(start, n));
    return true;
  };
  if (!field(4, 4, p.year) || !c.take('-') || !field(1, 2, p.month) || !c.take('-') ||
      !field(1, 2, p.day))
    return std::nullopt;
  // The year has exactly four digits, so a date ends at 10 only when month and day have two each.
  // "2024-2-9" ends at 8: the resolver leaves it a string, parse_timestamp accepts it.
  std::size_t date_end = c.i;
  if (c.done()) {
    // The resolver takes a date alone only in its full two-digit form.
    if (resolver && date_end != 10) return std::nullopt;
    return p;
  }
  if (!c.take_any("Tt")) {
    if (!c.take_any(" \t")) return std::nullopt;
    while (c.take_any(" \t")) {
    }
  }
  p.has_time = true;
  if (!field(1, 2, p.hour) || !c.take(':') || !field(2, 2, p.minute) || !c.take(':') ||
      !field(2, 2, p.second))
    return std::nullopt;
  if (c.take('.')) {
    std::size_t start = c.i;
    c.digits();
    p.fraction = std::string(s.substr(start, c.i - start));
  }
  while (c.take_any(" \t")) {
  }
  if (!c.done()) {
    p.has_tz = true;
    // "Z" leaves sign and offset at zero but sets has_tz, which keeps UTC apart from a time
    // without a zone.
    if (c.take('Z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
      p.tz_sign = c.peek();
      ++c.i;
      if (!field(1, 2, p.tz_hour)) return std::nullopt;
      // Minutes need the colon: in "+0530" the last two digits are left over and fail the final
      // check for the end.
      if (c.take(':') && !field(2, 2, p.tz_minute)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (c.i > 0 && (s.back() == ' ' || s.back() == '\t')) {
    return std::nullopt;  // blanks are allowed only before a zone
  }
  if (!c.done()) return std::nullopt;
  return p;
}

[[noreturn]] void bad(std::string message) { throw YAMLError(std::move(message)); }

std::string strip_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Magnitude of `digits` in `base`, bounded by `limit`.
std::uint64_t magnitude(std::string_view digits, int base, std::uint64_t limit,
                        std::string_view text) {
  // Happens when only a prefix is left, as for "0x_", which match_int accepts and which is "0x"
  // once the underscores are gone. `text` is the whole scalar, used only in messages.
  if (digits.empty()) bad(fmt::format("invalid integer {}", quote_str(cut_text(text))));
  std::uint64_t v = 0;
  for (char c : digits) {
    // 99 is above every base in use, so any other character, such as a colon, is refused as a
    // digit.
    int d = is_digit(c)              ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) bad(fmt::format("invalid integer {}", quote_str(cut_text(text))));
    // The limit is tested after each digit, along with wrap-around of the 64-bit product and sum,
    // so a long text cannot wrap back into range.
    if (__builtin_mul_overflow(v, static_cast<std::uint64_t>(base), &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(d), &v) || v > limit)
      bad(fmt::format("integer {} is out of range (beyond 64 bits)", cut_text(text)));
  }
  return v;
}

// The month indexes the table, so it must already be known to lie in 1..12. The year 2000 is a
// leap year, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// A text fits at most one of these tests, so their order settles no tie; whatever fits none is a
// string.
Tag resolve_plain(std::string_view s) {
  if (match_bool(s)) return Tag::Bool;
  if (match_float(s)) return Tag::Float;
  if (match_int(s)) return Tag::Int;
  if (s == "<<") return Tag::Merge;
  if (match_null(s)) return Tag::Null;
  if (match_timestamp(s, true)) return Tag::Timestamp;
  if (s == "=") return Tag::Value;
  return Tag::Str;
}

const char* tag_name(Tag tag) {
  switch (tag) {
    case Tag::Null:
      return "null";
    case Tag::Bool:
      return "bool";
    case Tag::Int:
      return "int";
    case Tag::Float:
      return "float";
    case Tag::Str:
      return "str";
    case Tag::Merge:
      return "merge";
    case Tag::Timestamp:
      return "timestamp";
    case Tag::Value:
      return "value";
  }
  return "str";
}

// Ignores ASCII letter case, and reports an unknown word as nullopt instead of throwing.
std::optional<bool> parse_bool(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  return std::nullopt;
}

std::int64_t parse_int(std::string_view text) {
  std::string v = strip_underscores(text);
  bool neg = false;
  std::string_view s = v;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative side reaches one further, so that the smallest 64-bit integer can be read.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t mag = 0;
  if (s.empty()) bad(fmt::format("invalid integer {}", quote_str(cut_text(text))));
  if (s == "0") {
    mag = 0;
  } else if (s.substr(0, 2) == "0b") {
    mag = magnitude(s.substr(2), 2, limit, text);
  } else if (s.substr(0, 2) == "0x") {
    mag = magnitude(s.substr(2), 16, limit, text);
  } else if (s[0] == '0') {
    // A leading zero means octal, with or without the "o": "010" and "0o10" both give 8, and "08"
    // throws.
    std::string_view o = s.size() > 1 && (s[1] == 'o' || s[1] == 'O') ? s.substr(2) : s;
    mag = magnitude(o, 8, limit, text);
  } else if (s.find(':') != std::string_view::npos) {
    // Base 60, most significant part first: "1:30:15" goes from 1 to 1 * 60 + 30 = 90, then to 90
    // * 60 + 15 = 5415.
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = s.find(':', start);
      std::uint64_t part =
          magnitude(s.substr(start, colon == std::string_view::npos ? colon : colon - start), 10,
                    limit, text);
      if (__builtin_mul_overflow(mag, std::uint64_t{60}, &mag) ||
          __builtin_add_overflow(mag, part, &mag) || mag > limit)
        bad(fmt::format("integer {} is out of range (beyond 64 bits)", cut_text(text)));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    mag = magnitude(s, 10, limit, text);
  }
  // 2^63 has no positive counterpart in the signed type, so it is mapped directly instead of
  // negated.
  if (neg) return mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

double parse_float(std::string_view text) {
  std::string v;
  for (char c : text)
    if (c != '_') v += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // Held apart and applied last, so it covers a whole base-60 value: "-1:30.5" is -(1 * 60 + 30.5)
  // = -90.5. It is also needed because from_chars takes no leading plus.
  double sign = 1.0;
  std::string_view s = v;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1.0;
    s.remove_prefix(1);
  }
  // The whole part must be consumed, so trailing characters throw, as does a number beyond the
  // range of a double.
  auto number = [&](std::string_view part) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), d);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size())
      bad(fmt::format("invalid float {}", quote_str(cut_text(text))));
    return d;
  };
  if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') != std::string_view::npos) {
    double value = 0;
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = s.find(':', start);
      value = value * 60 +
              number(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    return sign * value;
  }
  return sign * number(s);
}

Timestamp parse_timestamp(std::string_view text) {
  auto p = match_timestamp(text, false);
  if (!p) bad(fmt::format("invalid timestamp {}", quote_str(cut_text(text))));
  if (p->year < 1) bad(fmt::format("year {} is out of range", p->year));
  if (p->month < 1 || p->month > 12) bad("month must be in 1..12");
  // Relies on the month check just before it, since days_in_month indexes by month.
  if (p->day < 1 || p->day > days_in_month(p->year, p->month)) bad("day is out of range for month");
  Timestamp t;
  t.year = p->year;
  t.month = p->month;
  t.day = p->day;
  if (!p->has_time) return t;
  if (p->hour > 23) bad("hour must be in 0..23");
  if (p->minute > 59) bad("minute must be in 0..59");
  if (p->second > 59) bad("second must be in 0..59");
  t.has_time = true;
  t.hour = p->hour;
  t.minute = p->minute;
  t.second = p->second;
  // Cut or padded to six digits, never rounded: ".5" becomes 500000 and ".1234567" becomes 123456.
  std::string frac = p->fraction.substr(0, 6);
  frac.resize(6, '0');
  t.microsecond = to_int(frac);
  if (p->has_tz) {
    // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330.
    int offset = p->tz_hour * 60 + p->tz_minute;
    if (offset >= 24 * 60) bad("the zone offset must be less than 24 hours");
    t.utc_offset_minutes = p->tz_sign == '-' ? -offset : offset;
  }
  return t;
}

std::string decode_base64(std::string_view text) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // The caller skips such a character instead of refusing it; "=" and bytes past ASCII are dealt
    // with before this is called.
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0, count = 0, pad = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) bad("failed to convert base64 data into ascii");
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = value(c);
    if (v < 0) continue;  // line breaks and blanks between the groups
    if (pad) bad("failed to decode base64 data: data after the padding");
    // Never cleared: older bits shift out at the top, and only the lowest `bits` ones are still to
    // be written. In "TWE=" the values 19 and 22 give 12 bits, of which 8 become "M"; 4 then adds
    // six more and completes "a".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One character over a full group cannot make a byte; two over need two "=", three need one, and
  // full groups take none. So "TWE=" passes and "TWE" throws.
  if (count % 4 == 1 || (count % 4 != 0 && count % 4 + pad != 4) || (count % 4 == 0 && pad))
    bad("failed to decode base64 data: incorrect padding");
  return out;
}

}  // namespace korvo::yaml

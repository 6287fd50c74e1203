/*
 * Implements the dynamic value, its text forms and its dictionary. A Value is a variant whose
 * index is its kind; containers sit behind shared pointers, so copying a Value shares the
 * container and a change through one handle shows in the others. The as_ accessors check the kind
 * and throw TypeError, and most other methods go through them. Dict keeps insertion order, scans
 * while small and uses a hash index once larger, so values that compare equal must also hash
 * equal. Writing and copying nested values track containers by address, so cycles come to an end.
 */
#include "platform/value/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/errors/errors.h"

namespace korvo {

// The holders give each container a heap object of its own, whose address serves as its identity.
// This one also carries the type name that tells a plain list from a named one.
struct Value::ListHolder {
  explicit ListHolder(std::string t) : type_name(std::move(t)) {}
  List items;
  std::string type_name;
};
struct Value::TupleHolder {
  List items;
};
// The items are distinct and keep the order in which they were first given; Value::set sees to
// both.
struct Value::SetHolder {
  List items;
};
struct Value::BytesHolder {
  std::string data;
};

namespace {

constexpr std::size_t kNpos = static_cast<std::size_t>(-1);
// A dict of up to 8 entries is scanned; the ninth entry builds the hash index.
constexpr std::size_t kIndexThreshold = 8;

// Exact comparison of an integer with a double (no rounding of large integers).
bool int_eq_float(std::int64_t i, double d) {
  // NaN, the infinities and fractions equal no integer.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // The cast below is defined only from -2^63 up to, but not including, 2^63. The upper bound is
  // itself a double, hence >= there and < at the lower end.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // The double is cast, not the integer, because this direction is exact: 9007199254740993 differs
  // from 9007199254740992.0, though it would round to it as a double.
  return static_cast<std::int64_t>(d) == i;
}

int cmp_int_float(std::int64_t i, double d) {  // -1, 0, 1 for i <=> d (d not NaN)
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // Comparing with the floor leaves the fraction to break a tie. For 2 and 2.5 the floor is 2,
  // equal, and the fraction makes the integer smaller (-1); for -2 and -2.5 the floor is -3, so
  // the integer is greater (1).
  double t = std::floor(d);
  auto ti = static_cast<std::int64_t>(t);
  if (i < ti) return -1;
  if (i > ti) return 1;
  return t == d ? 0 : -1;
}

// Bools, integers and whole floats all go through this function, so that 1, 1.0 and True find the
// same dict entry.
std::size_t hash_int(std::int64_t i) { return std::hash<std::int64_t>{}(i); }

// The seed is mixed in before each step, so the order of a tuple's items counts.
std::size_t hash_combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid bytes come back as a negative value (the byte, negated) and advance by one.
long decode_utf8(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Continuation bytes get 0 here, as do C0 and C1, which could only begin an overlong form of an
  // ASCII character.
  int len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text is invalid; testing this first keeps the loop below
  // within bounds.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -static_cast<long>(c);
  }
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  long cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh on
      // the next call.
      ++i;
      return -static_cast<long>(c);
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Code points that a dynamic language's repr() escapes outside ASCII: the C1
// controls, separators other than the blank, format characters and surrogates.
bool non_printable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80) return false;
  if (cp <= 0xA0 || cp == 0xAD) return true;
  // Private use code points are in the list too: E000 to F8FF, and everything from F0000 up.
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000 ||
      cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF) ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x061C || cp == 0x180E || cp >= 0xF0000)
    return true;
  return false;
}

// How a literal reads the text it quotes.
enum class Units {
  CodePoints,  // UTF-8: undecodable bytes and non-printable code points escaped
  Bytes,       // bytes: control bytes and DEL escaped, every other byte as it is
  AsciiBytes,  // bytes: everything but printable ASCII escaped
};

bool escaped(long cp, Units units) {
  switch (units) {
    case Units::CodePoints:
      return non_printable(cp);
    case Units::Bytes:
      return cp < 0x20 || cp == 0x7F;
    case Units::AsciiBytes:
      return cp < 0x20 || cp >= 0x7F;
  }
  // Reached only by a number outside the enum, which is then escaped.
  return true;
}

// Single quotes, unless the text holds one and no double quote.
char quote_for(std::string_view s) {
  // "it's" goes between double quotes; a text with both kinds of quote gets single ones, and its
  // single quotes are escaped.
  return s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"'
                                                                                         : '\'';
}

// Appends `s` between `q` quotes, with backslash escapes for the backslash,
// the quote, the line breaks and the tab by name, and for the other escaped
// units by number.
void append_quoted(std::string& out, std::string_view s, char q, Units units) {
  out += q;
  std::size_t i = 0;
  while (i < s.size()) {
    // Remembers where the unit begins, since decoding moves i; a printable code point is copied
    // below as its original bytes.
    const std::size_t start = i;
    const long cp =
        units == Units::CodePoints ? decode_utf8(s, i) : static_cast<unsigned char>(s[i++]);
    // This test must come first: a negative number would also count as below 0x20 in escaped() and
    // be printed with its sign. A lone byte C3 comes out as \xc3.
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", -cp);
    } else if (cp == '\\' || cp == q) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (escaped(cp, units)) {
      if (cp < 0x100)
        out += fmt::format("\\x{:02x}", cp);
      else if (cp < 0x10000)
        out += fmt::format("\\u{:04x}", cp);
      else
        out += fmt::format("\\U{:08x}", cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += q;
}

struct ReprState {
  // The containers open on the path from the root. Meeting one of them again means a cycle.
  CycleGuard::Active active;
  bool cut = false;  // texts at most QUOTE_LIMIT bytes, as log dumps show them
};

// The literal form of a date or a date and time, with its time zone.
void repr_timestamp(const Timestamp& t, std::string& out) {
  if (!t.has_time) {
    out += fmt::format("datetime.date({}, {}, {})", t.year, t.month, t.day);
    return;
  }
  out +=
      fmt::format("datetime.datetime({}, {}, {}, {}, {}", t.year, t.month, t.day, t.hour, t.minute);
  // The arguments are positional, so a zero second is still written when microseconds follow:
  // 12:30:00.5 gives "12, 30, 0, 500000".
  if (t.second || t.microsecond) out += fmt::format(", {}", t.second);
  if (t.microsecond) out += fmt::format(", {}", t.microsecond);
  // This asks whether an offset is present, not whether it is non-zero; a timestamp without one
  // gets no tzinfo.
  if (t.utc_offset_minutes) {
    if (*t.utc_offset_minutes == 0) {
      out += ", tzinfo=datetime.timezone.utc";
    } else {
      // Whole days and the seconds left over, the seconds never negative;
      // in 64 bits, so that no offset an int holds can overflow.
      const std::int64_t total = std::int64_t{*t.utc_offset_minutes} * 60;
      std::int64_t days = total / 86400;
      std::int64_t seconds = total % 86400;
      // Division truncates towards zero, so a negative offset leaves a negative rest. For -330
      // minutes the total is -19800: days 0 and seconds -19800 become days -1 and seconds 66600.
      if (seconds < 0) {
        seconds += 86400;
        --days;
      }
      out += ", tzinfo=datetime.timezone(datetime.timedelta(";
      if (days != 0) out += fmt::format("days={}", days);
      // An offset of whole days leaves the seconds out: 1440 minutes gives "days=1".
      if (seconds != 0 || days == 0)
        out += fmt::format("{}seconds={}", days != 0 ? ", " : "", seconds);
      out += "))";
    }
  }
  out += ')';
}

// Declared ahead because repr_seq and repr_into call each other.
void repr_into(const Value& v, std::string& out, ReprState& st);

void repr_seq(const List& items, std::string& out, ReprState& st) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    repr_into(items[i], out, st);
  }
}

void repr_into(const Value& v, std::string& out, ReprState& st) {
  switch (v.kind()) {
    case Kind::Str:
      // Cutting applies to texts, as keys or values at any depth, but bytes are written in full.
      out += quote_str(st.cut ? cut_text(v.as_str()) : v.as_str());
      return;
    case Kind::List: {
      // The guard must live until the closing bracket is written, so that every item sees this
      // list as open.
      const CycleGuard guard(st.active, v);
      if (!guard.entered()) {
        out += "[...]";
        return;
      }
      out += '[';
      repr_seq(v.as_list(), out, st);
      out += ']';
      return;
    }
    case Kind::Dict: {
      const CycleGuard guard(st.active, v);
      if (!guard.entered()) {
        out += "{...}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, val] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        repr_into(k, out, st);
        out += ": ";
        repr_into(val, out, st);
      }
      out += '}';
      return;
    }
    case Kind::Tuple: {
      // Tuples take no guard of their own: a cycle that runs through a list or dict inside is
      // stopped at that container.
      const auto& items = v.as_tuple();
      out += '(';
      repr_seq(items, out, st);
      // Without the comma, (1) would read back as the plain integer 1.
      if (items.size() == 1) out += ',';
      out += ')';
      return;
    }
    case Kind::Set: {
      const auto& items = v.as_set();
      // "{}" would read back as an empty dict.
      if (items.empty()) {
        out += "set()";
        return;
      }
      out += '{';
      repr_seq(items, out, st);
      out += '}';
      return;
    }
    case Kind::Bytes: {
      const std::string& b = v.as_bytes();
      out += 'b';
      append_quoted(out, b, quote_for(b), Units::AsciiBytes);
      return;
    }
    case Kind::Timestamp:
      repr_timestamp(v.as_timestamp(), out);
      return;
    case Kind::Object:
      out += v.as_object()->repr();
      return;
    default:
      // None, bools and numbers read the same in both forms. str() hands the kinds it does not
      // list to repr(), so a new kind must be handled in one of the two switches, or they would
      // call each other without end.
      out += v.str();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Zero is handled apart so that the sign of -0.0 survives.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double; 64
  // bytes are ample for that.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-d.ddde+XX": split the digits and the decimal exponent.
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // Dropping the point leaves the bare digits, which are placed again below: 12.5 arrives as
  // "1.25e+01", giving digits "125" and exponent 1.
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // Exponent form is kept for very small and very large numbers: 0.0001 stays plain while 0.00001
  // gives "1e-05", and 1e16 gives "1e+16".
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out;
  }
  int point = exp10 + 1;  // digits before the decimal point
  // For 0.00123 the exponent is -3 and point is -2, so two zeros go between "0." and "123".
  if (point <= 0) {
    out += "0.";
    out += std::string(-point, '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The digits end before the point, so zeros fill up: 1200.0 has digits "12" and point 4,
    // giving "12", "00" and ".0". The ".0" keeps it readable as a float.
    out += digits;
    out += std::string(point - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

std::string quote_str(std::string_view s) {
  std::string out;
  // Room for the text and two quotes; escapes may make it grow.
  out.reserve(s.size() + 2);
  append_quoted(out, s, quote_for(s), Units::CodePoints);
  return out;
}

std::string single_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  // Read as bytes, so UTF-8 and undecodable bytes alike are copied through; only the control
  // bytes, DEL, the backslash and the single quote change.
  append_quoted(out, s, '\'', Units::Bytes);
  return out;
}

std::string quoted_inside(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s, quote, Units::CodePoints);
  // Both quotes are single bytes, so cutting one off each end leaves just the escaped text, ready
  // to be put inside a literal that uses the same quote.
  return out.substr(1, out.size() - 2);
}

std::string single_quoted_inside(std::string_view s) {
  const std::string quoted = single_quoted(s);
  return quoted.substr(1, quoted.size() - 2);
}

std::string Timestamp::isoformat() const {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
  if (!has_time) return out;
  out += fmt::format(" {:02d}:{:02d}:{:02d}", hour, minute, second);
  if (microsecond) out += fmt::format(".{:06d}", microsecond);
  // An offset of zero is present too and gives "+00:00".
  if (utc_offset_minutes) {
    // The magnitude in 64 bits: the most negative int has no positive twin.
    const std::int64_t off = *utc_offset_minutes;
    const std::int64_t magnitude = off < 0 ? -off : off;
    // The sign is written apart because both halves use the magnitude: -330 gives "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return out;
}

std::string Object::repr() const {
  // The address tells objects of one type apart, but differs from run to run.
  return fmt::format("<{} object at {}>", type_name(), static_cast<const void*>(this));
}

// ---------------------------------------------------------------------------
// Construction and kinds

Value Value::dict(std::string type_name) {
  Value v;
  v.v_ = std::make_shared<Dict>(std::move(type_name));
  return v;
}

Value Value::dict(std::initializer_list<std::pair<Value, Value>> items) {
  Value v = dict();
  Dict& d = v.as_dict();
  // A repeated key keeps its first position and takes the last value.
  for (const auto& [k, val] : items) d.set(k, val);
  return v;
}

Value Value::list(std::string type_name) {
  Value v;
  v.v_ = std::make_shared<ListHolder>(std::move(type_name));
  return v;
}

Value Value::list(std::initializer_list<Value> items) { return list(List(items)); }

Value Value::list(List items) {
  Value v = list();
  v.as_list() = std::move(items);
  return v;
}

Value Value::tuple(List items) {
  Value v;
  auto h = std::make_shared<TupleHolder>();
  h->items = std::move(items);
  v.v_ = std::move(h);
  return v;
}

Value Value::set(std::initializer_list<Value> items) { return set(List(items)); }

Value Value::set(const List& items) {
  Value v;
  auto h = std::make_shared<SetHolder>();
  for (const auto& it : items) {
    it.hash();  // unhashable elements raise here
    // Duplicates are found by ==, which crosses number kinds: of 1, 1.0 and True, only the first
    // is kept. Each item is compared with those already kept, so the cost grows with the square of
    // the size.
    if (std::find(h->items.begin(), h->items.end(), it) == h->items.end()) h->items.push_back(it);
  }
  v.v_ = std::move(h);
  return v;
}

Value Value::bytes(std::string data) {
  Value v;
  auto h = std::make_shared<BytesHolder>();
  h->data = std::move(data);
  v.v_ = std::move(h);
  return v;
}

Value Value::object(std::shared_ptr<Object> obj) {
  // A null pointer becomes None, so as_object never yields null for a value made here.
  if (!obj) return {};
  Value v;
  v.v_ = std::move(obj);
  return v;
}

// The cast ties Kind to the variant: the enumerators must stay in the order of the variant's
// alternatives.
Kind Value::kind() const noexcept { return static_cast<Kind>(v_.index()); }

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::Dict:
      return std::get<std::shared_ptr<Dict>>(v_)->type_name();
    case Kind::List:
      return std::get<std::shared_ptr<ListHolder>>(v_)->type_name;
    case Kind::Tuple:
      return "tuple";
    case Kind::Set:
      return "set";
    case Kind::Bytes:
      return "bytes";
    case Kind::Timestamp:
      return as_timestamp().has_time ? "datetime" : "date";
    case Kind::Object:
      return as_object()->type_name();
  }
  return "object";
}

bool Value::is_plain_dict() const noexcept {
  // A dict made with another type name is still a dict to is_dict, just not a plain one.
  return is_dict() && std::get<std::shared_ptr<Dict>>(v_)->type_name() == "dict";
}

bool Value::is_plain_list() const noexcept {
  return is_list() && std::get<std::shared_ptr<ListHolder>>(v_)->type_name == "list";
}

bool Value::is_hashable() const noexcept {
  switch (kind()) {
    case Kind::Dict:
    case Kind::List:
    case Kind::Set:
      return false;
    case Kind::Tuple:
      // A tuple is as hashable as its items, at any depth; the empty tuple is hashable.
      for (const auto& it : as_tuple())
        if (!it.is_hashable()) return false;
      return true;
    default:
      return true;
  }
}

namespace {
// Marked noreturn so that as_float can end with this call and no return statement.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(fmt::format("expected {}, got '{}'", wanted, v.type_name()));
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(v_);
}

std::int64_t Value::as_int() const {
  // A bool reads as 1 or 0, which the number comparisons rely on.
  if (is_bool()) return std::get<bool>(v_) ? 1 : 0;
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(v_);
}

double Value::as_float() const {
  if (is_float()) return std::get<double>(v_);
  // Integers beyond 2^53 may be rounded here, so mixed comparisons do not use this conversion.
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(v_));
  if (is_bool()) return std::get<bool>(v_) ? 1.0 : 0.0;
  wrong_kind(*this, "float");
}

const std::string& Value::as_str() const {
  if (!is_str()) wrong_kind(*this, "str");
  return std::get<std::string>(v_);
}

// A const Value still gives a changeable dict: constness covers the handle, not the container it
// shares.
Dict& Value::as_dict() const {
  if (!is_dict()) wrong_kind(*this, "dict");
  return *std::get<std::shared_ptr<Dict>>(v_);
}

List& Value::as_list() const {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<std::shared_ptr<ListHolder>>(v_)->items;
}

const List& Value::as_tuple() const {
  if (!is_tuple()) wrong_kind(*this, "tuple");
  return std::get<std::shared_ptr<TupleHolder>>(v_)->items;
}

const List& Value::as_set() const {
  if (!is_set()) wrong_kind(*this, "set");
  return std::get<std::shared_ptr<SetHolder>>(v_)->items;
}

const std::string& Value::as_bytes() const {
  if (!is_bytes()) wrong_kind(*this, "bytes");
  return std::get<std::shared_ptr<BytesHolder>>(v_)->data;
}

const Timestamp& Value::as_timestamp() const {
  if (!is_timestamp()) wrong_kind(*this, "datetime");
  return std::get<Timestamp>(v_);
}

const std::shared_ptr<Object>& Value::as_object() const {
  if (!is_object()) wrong_kind(*this, "object");
  return std::get<std::shared_ptr<Object>>(v_);
}

// ---------------------------------------------------------------------------
// Container shortcuts

bool Value::contains(const Value& key) const {
  if (is_dict()) return as_dict().contains(key);
  if (is_list() || is_tuple() || is_set()) {
    // Sequences and sets are both scanned from the front with ==, so a NaN is not found.
    const List& items = is_list() ? as_list() : is_tuple() ? as_tuple() : as_set();
    return std::find(items.begin(), items.end(), key) != items.end();
  }
  if (is_str()) {
    // A substring test, and the key must be a text too or as_str throws TypeError. The empty text
    // is found in every text.
    return as_str().find(key.as_str()) != std::string::npos;
  }
  throw TypeError(fmt::format("argument of type '{}' is not iterable", type_name()));
}

// A missing key is added with None, so reading through this operator can change the dict.
Value& Value::operator[](const Value& key) { return as_dict()[key]; }

const Value& Value::at(const Value& key) const { return as_dict().at(key); }

Value Value::get(const Value& key, Value dflt) const { return as_dict().get(key, std::move(dflt)); }

void Value::set(const Value& key, Value value) const { as_dict().set(key, std::move(value)); }

namespace {
// Negative positions count from the end: in a list of 3, -1 becomes 2, while -4 becomes -1 and
// raises IndexError.
std::size_t normalize_index(std::int64_t index, std::size_t size, const char* what) {
  std::int64_t n = static_cast<std::int64_t>(size);
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError(fmt::format("{} index out of range", what));
  return static_cast<std::size_t>(index);
}
}  // namespace

const Value& Value::at(std::int64_t index) const { return item(index); }

Value& Value::item(std::int64_t index) const {
  // An integer given to a mapping is a key, not a position.
  if (is_dict()) return as_dict().at(Value(index));
  if (is_tuple()) {
    // as_tuple gives a const list, so the holder is reached directly to return a changeable
    // reference.
    auto& items = std::get<std::shared_ptr<TupleHolder>>(v_)->items;
    return items[normalize_index(index, items.size(), "tuple")];
  }
  // Any kind other than dict, tuple and list ends here with as_list's TypeError, texts included.
  List& items = as_list();
  return items[normalize_index(index, items.size(), "list")];
}

void Value::append(Value v) const { as_list().push_back(std::move(v)); }

std::size_t Value::size() const {
  switch (kind()) {
    case Kind::Str:
      // The length in bytes, not characters: one accented letter in UTF-8 counts 2.
      return as_str().size();
    case Kind::Dict:
      return as_dict().size();
    case Kind::List:
      return as_list().size();
    case Kind::Tuple:
      return as_tuple().size();
    case Kind::Set:
      return as_set().size();
    case Kind::Bytes:
      return as_bytes().size();
    default:
      throw TypeError(fmt::format("object of type '{}' has no len()", type_name()));
  }
}

// The address of the shared heap object. Scalars, texts and timestamps live inside the variant and
// give null.
const void* Value::identity() const noexcept {
  return std::visit(
      [](const auto& x) -> const void* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<Dict>> ||
                      std::is_same_v<T, std::shared_ptr<ListHolder>> ||
                      std::is_same_v<T, std::shared_ptr<TupleHolder>> ||
                      std::is_same_v<T, std::shared_ptr<SetHolder>> ||
                      std::is_same_v<T, std::shared_ptr<BytesHolder>> ||
                      std::is_same_v<T, std::shared_ptr<Object>>)
          return x.get();
        else
          return nullptr;
      },
      v_);
}

bool same(const Value& a, const Value& b) noexcept {
  const void* ia = a.identity();
  // Null must not match null, or any two scalars would count as the same container.
  return ia != nullptr && ia == b.identity();
}

bool Value::truthy() const noexcept {
  switch (kind()) {
    case Kind::None:
      return false;
    case Kind::Bool:
      return std::get<bool>(v_);
    case Kind::Int:
      return std::get<std::int64_t>(v_) != 0;
    case Kind::Float:
      // NaN differs from 0.0 and so is true; -0.0 is false.
      return std::get<double>(v_) != 0.0;
    case Kind::Str:
      return !std::get<std::string>(v_).empty();
    case Kind::Dict:
      return !std::get<std::shared_ptr<Dict>>(v_)->empty();
    case Kind::List:
      return !std::get<std::shared_ptr<ListHolder>>(v_)->items.empty();
    case Kind::Tuple:
      return !std::get<std::shared_ptr<TupleHolder>>(v_)->items.empty();
    case Kind::Set:
      return !std::get<std::shared_ptr<SetHolder>>(v_)->items.empty();
    case Kind::Bytes:
      return !std::get<std::shared_ptr<BytesHolder>>(v_)->data.empty();
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// Copies

namespace {
Value deep_copy_impl(const Value& v, std::unordered_map<const void*, Value>& memo) {
  // Sets hold only hashable values, which hold no mutable container: a set
  // is shared as it is, like a scalar.
  if (!v.is_dict() && !v.is_list() && !v.is_tuple()) return v;
  // The memo maps each original's address to its copy, so a list reached by two ways is copied
  // once and stays shared in the result.
  const void* id = v.identity();
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  if (v.is_dict()) {
    Value out = Value::dict(v.as_dict().type_name());
    // Recorded before the contents are copied: a cycle leading back here then finds the unfinished
    // copy instead of recursing without end.
    memo.emplace(id, out);
    Dict& d = out.as_dict();
    for (const auto& [k, val] : v.as_dict())
      d.set(deep_copy_impl(k, memo), deep_copy_impl(val, memo));
    return out;
  }
  if (v.is_list()) {
    Value out = Value::list(v.type_name());
    memo.emplace(id, out);
    List& items = out.as_list();
    items.reserve(v.as_list().size());
    for (const auto& it : v.as_list()) items.push_back(deep_copy_impl(it, memo));
    return out;
  }
  // A tuple may hold lists or dicts (it is then unhashable), which must not
  // be shared with the original.
  List items;
  const List& src = v.as_tuple();
  items.reserve(src.size());
  for (const auto& it : src) items.push_back(deep_copy_impl(it, memo));
  Value out = Value::tuple(std::move(items));
  // A tuple is built whole, so it can be recorded only after its items; a cycle through it ends at
  // the list or dict that was recorded earlier.
  memo.emplace(id, out);
  return out;
}
}  // namespace

Value Value::deep_copy() const {
  std::unordered_map<const void*, Value> memo;
  return deep_copy_impl(*this, memo);
}

namespace {
using Ids = std::unordered_set<const void*>;

// A copy of `v` that reaches no container twice. `open` maps the containers
// being copied (the ancestors) to their copies, so a cycle stays a cycle.
Value tree_copy(const Value& v, std::unordered_map<const void*, Value>& open) {
  if (!v.is_dict() && !v.is_list() && !v.is_tuple()) return v;
  const void* id = v.identity();
  if (auto it = open.find(id); it != open.end()) return it->second;
  if (v.is_tuple()) {
    List items;
    items.reserve(v.as_tuple().size());
    for (const auto& it : v.as_tuple()) items.push_back(tree_copy(it, open));
    return Value::tuple(std::move(items));
  }
  Value out = v.is_dict() ? Value::dict(v.as_dict().type_name()) : Value::list(v.type_name());
  open.emplace(id, out);
  if (v.is_dict()) {
    Dict& d = out.as_dict();
    // Keys are taken as they are: being hashable, they hold no list or dict that could be shared.
    for (const auto& [k, val] : v.as_dict()) d.set(k, tree_copy(val, open));
  } else {
    List& items = out.as_list();
    items.reserve(v.as_list().size());
    for (const auto& it : v.as_list()) items.push_back(tree_copy(it, open));
  }
  // From here on this container is no ancestor, so meeting it again beside this place makes a
  // second copy. This is where the function differs from deep_copy, which keeps one.
  open.erase(id);
  return out;
}

// `seen` holds every container met so far, `active` the ones on the path
// down to `slot`.
void unshare_slot(Value& slot, Ids& seen, CycleGuard::Active& active) {
  if (!slot.is_dict() && !slot.is_list()) return;
  const CycleGuard guard(active, slot);
  if (!guard.entered()) return;  // a cycle: no copy can write it out
  // The first place that holds a container keeps the original and each later one gets a copy: in
  // {"a": L, "b": L}, "a" still holds L and "b" a new list.
  if (!seen.insert(slot.identity()).second) {
    std::unordered_map<const void*, Value> open;
    slot = tree_copy(slot, open);
    return;  // a fresh tree: nothing below it is seen elsewhere
  }
  if (slot.is_dict()) {
    // The entry is replaced inside the shared dict, so every handle to that dict sees the change.
    for (auto& entry : slot.as_dict()) unshare_slot(entry.second, seen, active);
  } else {
    for (auto& item : slot.as_list()) unshare_slot(item, seen, active);
  }
}
}  // namespace

void unshare(const Value& root) {
  Ids seen;
  CycleGuard::Active active;
  // unshare_slot needs a slot it may assign to. The root is the first container met and so is not
  // replaced; the changes happen within it.
  Value handle = root;
  unshare_slot(handle, seen, active);
}

Value Value::shallow_copy() const {
  if (is_dict()) {
    Value out = dict(as_dict().type_name());
    // The new dict is distinct, but the values in it are handles to the same containers as before.
    out.as_dict().update(as_dict());
    return out;
  }
  if (is_list()) {
    Value out = list(type_name());
    out.as_list() = as_list();
    return out;
  }
  // Other kinds come back as another handle to the same value.
  return *this;
}

// ---------------------------------------------------------------------------
// Text forms

std::string Value::str() const {
  switch (kind()) {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return std::get<bool>(v_) ? "True" : "False";
    case Kind::Int:
      return std::to_string(std::get<std::int64_t>(v_));
    case Kind::Float:
      return format_float(std::get<double>(v_));
    case Kind::Str:
      // At the top level a text stands without quotes; inside a container repr() quotes it.
      return std::get<std::string>(v_);
    case Kind::Timestamp:
      return as_timestamp().isoformat();
    case Kind::Object:
      return as_object()->str();
    default:
      return repr();
  }
}

std::string Value::repr() const {
  std::string out;
  ReprState st;
  repr_into(*this, out, st);
  return out;
}

namespace {
// A log dump quotes long texts cut: one huge value would otherwise be copied
// into every enclosing level's flat form and shown whole.
void pformat_into(const Value& v, std::string& out, int indent, int width, ReprState& st) {
  // The one-line form is tried first at every level, with a state of its own so that the
  // containers open in st do not show up in it as cycles.
  std::string flat;
  ReprState flat_state;
  flat_state.cut = true;
  repr_into(v, flat, flat_state);
  bool container = v.is_dict() || v.is_list();
  // Scalars, tuples, sets and empty containers are written flat whatever the width. The kind is
  // tested before the size because size() throws for a number or None.
  if (!container || static_cast<int>(flat.size()) + indent <= width || v.size() == 0) {
    out += flat;
    return;
  }
  const CycleGuard guard(st.active, v);
  if (!guard.entered()) {
    out += v.is_dict() ? "{...}" : "[...]";
    return;
  }
  // One more than the bracket's column, so that later items line up under the first.
  std::string pad(indent + 1, ' ');
  if (v.is_list()) {
    out += '[';
    const List& items = v.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",\n" + pad;
      pformat_into(items[i], out, indent + 1, width, st);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v.as_dict()) {
      if (!first) out += ",\n" + pad;
      first = false;
      std::string key;
      ReprState key_state;
      key_state.cut = true;
      repr_into(k, key, key_state);
      key += ": ";
      out += key;
      // The value starts after its key, so its own lines are indented by that much: at indent 0
      // the key "ab" takes 6 columns with quotes, colon and blank, giving indent 7.
      pformat_into(val, out, indent + 1 + static_cast<int>(key.size()), width, st);
    }
    out += '}';
  }
}
}  // namespace

std::string Value::pformat(int width) const {
  std::string out;
  ReprState st;
  pformat_into(*this, out, 0, width, st);
  return out;
}

// ---------------------------------------------------------------------------
// Hashing, equality, ordering

std::size_t Value::hash() const {
  // Whatever operator== calls equal must hash alike, since an indexed Dict compares only the keys
  // whose hashes match.
  switch (kind()) {
    case Kind::None:
      return 0x5bd1e995;
    case Kind::Bool:
      return hash_int(std::get<bool>(v_) ? 1 : 0);
    case Kind::Int:
      return hash_int(std::get<std::int64_t>(v_));
    case Kind::Float: {
      double d = std::get<double>(v_);
      // A whole float equals some integer and must share its hash: 2.0 hashes as 2. The range test
      // keeps the cast defined; floats outside it equal no 64-bit integer and may hash on their
      // own.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0)
        return hash_int(static_cast<std::int64_t>(d));
      return std::hash<double>{}(d);
    }
    case Kind::Str:
      return std::hash<std::string>{}(std::get<std::string>(v_));
    case Kind::Tuple: {
      std::size_t h = 0x345678;
      // An unhashable item throws from here, which makes the whole tuple unhashable.
      for (const auto& it : as_tuple()) h = hash_combine(h, it.hash());
      return h;
    }
    case Kind::Bytes:
      return hash_combine(0xb7e5, std::hash<std::string>{}(as_bytes()));
    case Kind::Timestamp:
      return std::hash<std::string>{}(as_timestamp().isoformat());
    case Kind::Object:
      // Objects are equal only by identity, so the address is the matching hash.
      return std::hash<const void*>{}(identity());
    default:
      throw TypeError(fmt::format("unhashable type: '{}'", type_name()));
  }
}

bool operator==(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) {
      if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
      // One side is a float and the other an integer or bool; int_eq_float compares them without
      // rounding.
      const Value& f = a.is_float() ? a : b;
      const Value& i = a.is_float() ? b : a;
      return int_eq_float(i.as_int(), f.as_float());
    }
    return a.as_int() == b.as_int();
  }
  if (ka != kb) return false;
  // A shared container equals itself without a walk, even when it holds a NaN.
  if (same(a, b) && ka != Kind::Float) return true;
  switch (ka) {
    case Kind::None:
      return true;
    case Kind::Str:
      return a.as_str() == b.as_str();
    case Kind::Dict: {
      const Dict& da = a.as_dict();
      const Dict& db = b.as_dict();
      // With equal sizes and distinct keys, finding each key of one side in the other is enough.
      // Order and type name play no part.
      if (da.size() != db.size()) return false;
      for (const auto& [k, v] : da) {
        const Value* other = db.find(k);
        if (!other || !(v == *other)) return false;
      }
      return true;
    }
    case Kind::List:
      return a.as_list() == b.as_list();
    case Kind::Tuple:
      return a.as_tuple() == b.as_tuple();
    case Kind::Set: {
      const List& sa = a.as_set();
      const List& sb = b.as_set();
      // Both sets hold distinct items, so equal sizes and one-way membership prove equality.
      if (sa.size() != sb.size()) return false;
      for (const auto& it : sa)
        if (std::find(sb.begin(), sb.end(), it) == sb.end()) return false;
      return true;
    }
    case Kind::Bytes:
      return a.as_bytes() == b.as_bytes();
    case Kind::Timestamp:
      return a.as_timestamp() == b.as_timestamp();
    default:
      return false;  // objects compare by identity, handled above
  }
}

bool less(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_float() && b.is_float()) return a.as_float() < b.as_float();
    if (!a.is_float() && !b.is_float()) return a.as_int() < b.as_int();
    if (a.is_float()) {
      double d = a.as_float();
      // The arguments are turned round, so the sign is too: 2.5 < 3 asks for cmp_int_float(3,
      // 2.5), which is 1. NaN is neither less nor greater, and is kept away from the cast.
      return !std::isnan(d) && cmp_int_float(b.as_int(), d) > 0;
    }
    double d = b.as_float();
    return !std::isnan(d) && cmp_int_float(a.as_int(), d) < 0;
  }
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Kind::Str:
        return a.as_str() < b.as_str();
      case Kind::Bytes:
        return a.as_bytes() < b.as_bytes();
      case Kind::List:
      case Kind::Tuple: {
        const List& la = a.is_list() ? a.as_list() : a.as_tuple();
        const List& lb = b.is_list() ? b.as_list() : b.as_tuple();
        for (std::size_t i = 0; i < la.size() && i < lb.size(); ++i) {
          // Equal items are skipped by == rather than less, so [None, 1] < [None, 2] works
          // although two Nones have no order.
          if (la[i] == lb[i]) continue;
          return less(la[i], lb[i]);
        }
        // With a common start the shorter one comes first.
        return la.size() < lb.size();
      }
      case Kind::Timestamp: {
        const Timestamp& x = a.as_timestamp();
        const Timestamp& y = b.as_timestamp();
        return std::tie(x.year, x.month, x.day, x.hour, x.minute, x.second, x.microsecond) <
               std::tie(y.year, y.month, y.day, y.hour, y.minute, y.second, y.microsecond);
      }
      default:
        break;
    }
  }
  // Mixed kinds end here, as do None, dicts, sets and objects.
  throw TypeError(fmt::format("'<' not supported between instances of '{}' and '{}'", a.type_name(),
                              b.type_name()));
}

// ---------------------------------------------------------------------------
// Dict

std::size_t Dict::lookup(const Value& key) const {
  // Without an index there are no removed slots either, as remove_at and compact see to, so the
  // scan below meets live entries only.
  if (index_) return lookup_hashed(key, key.hash());
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return kNpos;
}

std::size_t Dict::lookup_hashed(const Value& key, std::size_t hash) const {
  // Different keys may share a hash, so each candidate is compared in full.
  auto [lo, hi] = index_->equal_range(hash);
  for (auto it = lo; it != hi; ++it)
    if (entries_[it->second].first == key) return it->second;
  return kNpos;
}

std::size_t Dict::lookup_or_hash(const Value& key, std::size_t& hash) const {
  if (index_) {
    hash = key.hash();
    return lookup_hashed(key, hash);
  }
  // In a small dict a key that is found need not be hashed. When it is missing, hash is set for
  // append_new.
  std::size_t i = lookup(key);
  // Unhashable keys raise here, before anything changes.
  if (i == kNpos) hash = key.hash();
  return i;
}

Value& Dict::append_new(const Value& key, Value value, std::size_t hash) {
  entries_.emplace_back(key, std::move(value));
  // dead_ is either empty or has one flag per entry; a new entry needs a flag only while removed
  // slots exist.
  if (dead_count_ != 0) dead_.push_back(0);
  if (index_) {
    index_->emplace(hash, entries_.size() - 1);
  } else if (entries_.size() > kIndexThreshold) {
    reindex();
  }
  // The reference holds only until the dict changes again, since removal and compaction move
  // entries.
  return entries_.back().second;
}

void Dict::reindex() {
  // Also reached from compact, when a dict has shrunk enough to be scanned again.
  if (entries_.size() <= kIndexThreshold) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
  index_->clear();
  index_->reserve(entries_.size());
  // Every slot is taken as live: append_new calls this only when there was no index, and compact
  // after dropping the dead slots.
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first.hash(), i);
}

Value* Dict::find(const Value& key) {
  std::size_t i = lookup(key);
  return i == kNpos ? nullptr : &entries_[i].second;
}

const Value* Dict::find(const Value& key) const {
  std::size_t i = lookup(key);
  return i == kNpos ? nullptr : &entries_[i].second;
}

const Value& Dict::at(const Value& key) const {
  if (const Value* v = find(key)) return *v;
  // The message is the key in literal form, so the text '1' and the integer 1 can be told apart.
  throw KeyError(key.repr());
}

Value& Dict::at(const Value& key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(key.repr());
}

Value Dict::get(const Value& key, Value dflt) const {
  const Value* v = find(key);
  // The result is a Value of its own, but a container found this way is still shared with the
  // dict.
  return v ? *v : std::move(dflt);
}

Value& Dict::operator[](const Value& key) {
  std::size_t h = 0;
  std::size_t i = lookup_or_hash(key, h);
  return i == kNpos ? append_new(key, Value(), h) : entries_[i].second;
}

bool Dict::set(const Value& key, Value value) {
  std::size_t h = 0;
  std::size_t i = lookup_or_hash(key, h);
  if (i != kNpos) {
    // The entry keeps its place and its first key: setting True where 1 is the key leaves the key
    // 1.
    entries_[i].second = std::move(value);
    return false;
  }
  append_new(key, std::move(value), h);
  return true;
}

Value& Dict::setdefault(const Value& key, Value dflt) {
  std::size_t h = 0;
  std::size_t i = lookup_or_hash(key, h);
  // A key that is present with None counts as present, and dflt is dropped.
  return i == kNpos ? append_new(key, std::move(dflt), h) : entries_[i].second;
}

Value Dict::remove_at(std::size_t i) {
  // Taken out first, because the slot is emptied or erased below.
  Value v = std::move(entries_[i].second);
  if (!index_) {
    // Small dicts stay dense: shifting a handful of entries is cheaper than
    // tracking tombstones.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
  }
  // The hash comes from the stored key, so this must happen before the entry is cleared.
  auto [lo, hi] = index_->equal_range(entries_[i].first.hash());
  for (auto it = lo; it != hi; ++it) {
    // Other keys may have the same hash, so only the row that points at this slot goes.
    if (it->second == i) {
      index_->erase(it);
      break;
    }
  }
  // The first removal since the last compaction creates the flags, all live.
  if (dead_count_ == 0) dead_.assign(entries_.size(), 0);
  dead_[i] = 1;
  ++dead_count_;
  // Release what the entry holds now; its slot goes at the next compaction.
  entries_[i] = Entry();
  // Compacts once the dead outnumber the living: of 10 entries, the sixth removal leaves 6 dead
  // against 4 live. The cost is thus spread over many removals.
  if (dead_count_ > entries_.size() - dead_count_) compact();
  return v;
}

void Dict::compact() {
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (dead_[i] != 0) continue;
    // Live entries move forward in order, so insertion order holds; the test avoids moving an
    // entry onto itself.
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
  dead_.clear();
  dead_count_ = 0;
  // Positions have shifted, so the old index rows are useless and the index is built again or
  // dropped.
  reindex();
}

bool Dict::erase(const Value& key) {
  std::size_t i = lookup(key);
  if (i == kNpos) return false;
  remove_at(i);
  return true;
}

Value Dict::pop(const Value& key) {
  std::size_t i = lookup(key);
  if (i == kNpos) throw KeyError(key.repr());
  return remove_at(i);
}

void Dict::clear() {
  entries_.clear();
  index_.reset();
  // The flags must go with the entries, or they would mark new ones as removed.
  dead_.clear();
  dead_count_ = 0;
}

void Dict::update(const Dict& other) {
  // Taking over its own entries would change nothing, and would mean writing to the dict while
  // walking it.
  if (&other == this) return;
  for (const auto& [k, v] : other) set(k, v);
}

// A copy of the entries, so a caller can change the dict while going through them.
std::vector<Dict::Entry> Dict::entries() const { return {begin(), end()}; }

std::vector<Value> Dict::keys() const {
  std::vector<Value> out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(e.first);
  return out;
}

}  // namespace korvo

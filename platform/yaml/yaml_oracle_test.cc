// Differential test of the dumper against python3-yaml's safe_dump, run once
// for a seeded batch of random documents. python3-yaml is only a test oracle.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/value/value.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

// Random documents and scalar-like texts are written as JSON lines, handed to one python3 process
// running PyYAML, and compared with what this library's dump and load make of them. The script
// answers in one file of length-prefixed chunks that carry no labels, so the test must read them
// in the order the script emits them: per document a sortable flag, then a pure and a libyaml dump
// for three option sets, and after the last document one result per text. The tagged objects made
// by encode must keep matching the script's own decode and encode.
extern char** environ;

namespace korvo::yaml {
namespace {

using nlohmann::json;

// Kinds, key types and NaN must survive the trip to python, which JSON alone
// would lose: dicts travel as lists of pairs, floats as their text.
json encode(const Value& v) {
  // A JSON object on the wire is a one-key tag, never a mapping itself, so user keys cannot be
  // mistaken for tags: the mapping {1: "x"} travels as {"d": [[1, "x"]]}.
  switch (v.kind()) {
    case Kind::None:
      return nullptr;
    case Kind::Bool:
      return v.as_bool();
    case Kind::Int:
      return v.as_int();
    case Kind::Float:
      // For loads this text is compared with the script's repr(x), so it must be spelled as Python
      // spells it. Tagging it also keeps 1.0 apart from 1, which a bare JSON number comparison
      // would treat as equal.
      return json{{"f", format_float(v.as_float())}};
    case Kind::Str:
      return v.as_str();
    case Kind::List: {
      json a = json::array();
      for (const auto& item : v.as_list()) a.push_back(encode(item));
      return a;
    }
    case Kind::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      // Null stands for "no offset" and differs from 0, which is an explicit UTC offset. For a
      // plain date the script sends [year, month, day, false, 0, 0, 0, 0, null], so a date must
      // hold zeros in its time fields to match.
      json off = t.utc_offset_minutes ? json(*t.utc_offset_minutes) : json(nullptr);
      return json{
          {"ts",
           {t.year, t.month, t.day, t.has_time, t.hour, t.minute, t.second, t.microsecond, off}}};
    }
    case Kind::Bytes:
      return json{{"b", v.as_bytes()}};
    case Kind::Tuple: {
      json a = json::array();
      for (const auto& item : v.as_tuple()) a.push_back(encode(item));
      return json{{"t", a}};
    }
    case Kind::Set: {
      json a = json::array();
      for (const auto& item : v.as_set()) a.push_back(encode(item));
      return json{{"s", a}};
    }
    case Kind::Dict: {
      json pairs = json::array();
      for (const auto& [k, val] : v.as_dict())
        pairs.push_back(json::array({encode(k), encode(val)}));
      return json{{"d", pairs}};
    }
    default:
      // A kind without a wire form stops the test, since the load loop catches YAMLError and not
      // this.
      throw TypeError("not encodable: " + v.type_name());
  }
}

// Strict structural equality: kinds must match, NaN equals NaN, and mapping
// order matters unless `ordered` is false.
bool same_data(const Value& a, const Value& b, bool ordered = true) {
  // Checked before the values, so an Int 1 that reads back as Float 1.0, or as the text "1", is a
  // mismatch however Value compares them.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      // NaN is unequal to itself, so it needs its own test; 0.0 == -0.0 holds, so the sign bit is
      // compared to catch a lost minus.
      return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    case Kind::List: {
      const auto &la = a.as_list(), &lb = b.as_list();
      if (la.size() != lb.size()) return false;
      for (std::size_t i = 0; i < la.size(); ++i)
        if (!same_data(la[i], lb[i], ordered)) return false;
      return true;
    }
    case Kind::Dict: {
      const auto &da = a.as_dict().entries(), &db = b.as_dict().entries();
      if (da.size() != db.size()) return false;
      for (std::size_t i = 0; i < da.size(); ++i) {
        // Ordered mode pairs entries by position, and its recursive calls rely on the default
        // ordered = true. Unordered mode must pass the flag down, because sorting reorders nested
        // mappings too.
        if (ordered) {
          if (!same_data(da[i].first, db[i].first) || !same_data(da[i].second, db[i].second))
            return false;
        } else {
          // With equal sizes and distinct keys, finding each key of one side in the other is
          // enough; no second pass in the other direction is needed.
          const Value* other = b.as_dict().find(da[i].first);
          if (!other || !same_data(da[i].second, *other, ordered)) return false;
        }
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Draws random Value trees from one engine whose state runs on between calls, so a document
// depends on each draw before it: adding, removing or reordering a draw changes the documents that
// follow. The standard fixes the output of mt19937 but not that of the distributions, so a seed
// repeats a batch only with the same standard library.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  Value document() { return value(0); }

 private:
  // Uniform over 0 to n - 1, both included; n must be at least 1, as the distribution needs a
  // range that is not reversed.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // In [0, 1): zero can come up, one is outside the range.
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  // One draw picks the source: 40% a fixed awkward text, 30% runs of words, 30% a random mix of
  // alphabet entries. The results are valid UTF-8, which dump requires.
  std::string text() {
    // Texts that would change meaning or break if written plain: words and digits that resolve to
    // other kinds ("yes", "010", "2001-12-14"), leading indicators, outer spaces, line breaks and
    // control characters. The entry with a NUL gives its length explicitly, since a bare literal
    // would end at the NUL.
    static const std::vector<std::string> tricky = {"",
                                                    " ",
                                                    "  a",
                                                    "a ",
                                                    "a: b",
                                                    "#x",
                                                    "a #b",
                                                    "it's",
                                                    "\"q\"",
                                                    "é",
                                                    "ñandú",
                                                    "日本語",
                                                    "😀",
                                                    "a\nb",
                                                    "a\n",
                                                    "\n",
                                                    "line1\n\nline3",
                                                    " \nx",
                                                    "x\n ",
                                                    "yes",
                                                    "No",
                                                    "ON",
                                                    "off",
                                                    "y",
                                                    "n",
                                                    "null",
                                                    "Null",
                                                    "~",
                                                    "1.0",
                                                    "010",
                                                    "09",
                                                    "1_000",
                                                    "0x1F",
                                                    "0b101",
                                                    "0o17",
                                                    "+12",
                                                    "-0",
                                                    "190:20:30",
                                                    "1:2:3.5",
                                                    "2001-12-14",
                                                    "2001-12-14t21:59:43.10-05:00",
                                                    "2001-1-1",
                                                    ".inf",
                                                    "-.Inf",
                                                    ".nan",
                                                    ".NaN",
                                                    "1e3",
                                                    "1.0e+3",
                                                    "1.e5",
                                                    ".5",
                                                    "-.5",
                                                    "-",
                                                    "- a",
                                                    "---",
                                                    "...",
                                                    "? x",
                                                    "?",
                                                    "[a]",
                                                    "{a}",
                                                    "*x",
                                                    "&x",
                                                    "!t",
                                                    "%x",
                                                    "@x",
                                                    "`x",
                                                    "|",
                                                    ">",
                                                    "a\tb",
                                                    "\t",
                                                    "\r",
                                                    "a\r\nb",
                                                    "\u0085",
                                                    "\u00a0",
                                                    "\u2028",
                                                    "\ufeff",
                                                    "\x07",
                                                    "\x1b",
                                                    std::string("a\0b", 3),
                                                    std::string(100, 'x'),
                                                    std::string(127, 'a'),
                                                    std::string(128, 'b'),
                                                    std::string(129, 'c'),
                                                    ":",
                                                    "a:",
                                                    ":a",
                                                    ",",
                                                    "a,b",
                                                    "=",
                                                    "<<",
                                                    "\\",
                                                    "a\\b",
                                                    "'",
                                                    "\"",
                                                    "  lead",
                                                    "trail  ",
                                                    "a  b",
                                                    "'quoted'",
                                                    "\"dq\"",
                                                    "key: value",
                                                    "http://x.y/z?a=b#c",
                                                    "C:\\path"};
    int r = pick(10);
    if (r < 4) return tricky[pick(static_cast<int>(tricky.size()))];
    // Entries are whole strings rather than chars because "é", "日" and "😀" take several bytes;
    // picking bytes would split them into invalid UTF-8. The space is listed twice, which doubles
    // its odds.
    static const std::vector<std::string> alphabet = {
        "a", "b",  "x", "0", "1", ".", " ", " ", ":", "#", "'",  "\"", "\n", "-", "é", "日",
        "😀", "\t", ",", "[", "]", "{", "}", "_", "e", "+", "\\", "?",  "&",  "*", "!", "|"};
    // 79 and 81 sit either side of the default dump width of 80. The pick below must match the
    // number of entries here. The length counts bytes for word texts but alphabet entries for
    // mixed ones.
    static const int lengths[] = {1, 2, 3, 5, 10, 25, 40, 79, 81, 90, 150, 300};
    int n = lengths[pick(12)];
    std::string out;
    if (r < 7) {  // words, for folding of long plain and quoted texts
      // Stops at the first word that reaches n, so the text can overshoot: from n - 1 bytes, a
      // double space and a 12-letter word end at n + 13.
      while (static_cast<int>(out.size()) < n) {
        // One gap in eight is a double space, where folding must not lose a space.
        if (!out.empty()) out += pick(8) == 0 ? "  " : " ";
        out += std::string(1 + pick(12), static_cast<char>('a' + pick(26)));
      }
      // A quarter of the word texts end in one extra entry, which may be a colon, a space or a
      // line break and so force another scalar style.
      if (pick(4) == 0) out += alphabet[pick(static_cast<int>(alphabet.size()))];
      return out;
    }
    for (int i = 0; i < n; ++i) out += alphabet[pick(static_cast<int>(alphabet.size()))];
    return out;
  }

  // Cases 0 to 7 each have a one in twelve chance; the remaining third are plain integers from
  // -50000 to 49999.
  Value number() {
    switch (pick(12)) {
      case 0:
        return Value(std::numeric_limits<std::int64_t>::max());
      case 1:
        return Value(std::numeric_limits<std::int64_t>::min());
      case 2:
        // The engine yields values below 2^32 and the shift is at most 30, so the result stays
        // below 2^62 and cannot overflow. Widening comes first so that no high bits are lost.
        return Value(static_cast<std::int64_t>(rng_()) << pick(31));
      case 3:
        return Value(pick(21) - 10);
      case 4: {
        // Includes both sides of the points where Python's repr changes form: 1e-4 and 1e15 print
        // as plain digits, 1e-05 and 1e16 with an exponent.
        static const double specials[] = {
            0.0,  -0.0,     1.0,     0.1,  1e-05, 1e16,  1e15,
            1e-4, 2.5e-300, 1.5e300, 3.14, -2.0,  100.0, 123456789012345680.0};
        return Value(specials[pick(14)]);
      }
      case 5: {
        static const double inf = std::numeric_limits<double>::infinity();
        static const double odd[] = {inf, -inf, std::nan("")};
        return Value(odd[pick(3)]);
      }
      case 6:
        // Scales a fraction by 2^-100 to 2^99, giving long digit strings that must survive the
        // trip through text exactly.
        return Value(std::ldexp(unit(), pick(200) - 100));
      case 7:
        // Short decimals from 0 to 10 in steps of 0.01: 0.31415 becomes 314.15, rounds to 314 and
        // gives 3.14.
        return Value(std::round(unit() * 1000) / 100);
      default:
        return Value(static_cast<std::int64_t>(pick(100000)) - 50000);
    }
  }

  // Half texts, 30% numbers, and 20% split evenly between true, false and null.
  Value scalar() {
    int r = pick(10);
    if (r < 5) return Value(text());
    if (r < 8) return number();
    static const Value small[] = {Value(true), Value(false), Value()};
    return small[pick(3)];
  }

  // 70% texts, 20% integers from -1000 to 999, and 10% any scalar, which mixes in kinds that do
  // not order against each other.
  Value key() {
    int r = pick(10);
    if (r < 7) return Value(text());
    if (r < 9) return Value(pick(2000) - 1000);
    Value v = scalar();
    // NaN equals nothing, itself included, so as a key it would have no sort position and an
    // equality lookup would miss it.
    if (v.is_float() && std::isnan(v.as_float())) return Value(1.5);
    return v;
  }

  // Below depth 5 a node is a scalar with 40% odds, a mapping with 30% and a list with 30%; at
  // depth 5 it is a scalar. Containers therefore nest at most five deep and the recursion ends.
  Value value(int depth) {
    int r = pick(10);
    if (depth > 4 || r < 4) return scalar();
    if (r < 7) {
      Value d = Value::dict();
      // Zero to five entries, so empty mappings come up as well; lists below get zero to four
      // items.
      int n = pick(6);
      // Mostly one kind of key per mapping, so that sorting usually works.
      bool text_keys = pick(4) != 0;
      for (int i = 0; i < n; ++i) d.set(text_keys ? Value(text()) : key(), value(depth + 1));
      return d;
    }
    Value l = Value::list();
    int n = pick(5);
    for (int i = 0; i < n; ++i) l.append(value(depth + 1));
    return l;
  }

  std::mt19937 rng_;
};

// Takes the dumps, loads and output paths as arguments, and exits with 3 when PyYAML is missing. A
// chunk is a decimal byte count, a newline and the bytes. In its encode the order of tests
// matters: bool is a subclass of int, and datetime of date, so the narrower type comes first. An
// integer outside 64 bits raises there and is reported as an error, like a text that PyYAML
// refuses.
constexpr const char* kOracle = R"PY(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)

def decode(x):
    if isinstance(x, dict):
        if 'f' in x:
            return float(x['f'])
        return {decode(k): decode(v) for k, v in x['d']}
    if isinstance(x, list):
        return [decode(i) for i in x]
    return x

def encode(x):
    import datetime
    if x is None or isinstance(x, (bool, str)):
        return x
    if isinstance(x, int):
        if not -2**63 <= x < 2**63:
            raise OverflowError(x)
        return x
    if isinstance(x, float):
        return {'f': repr(x)}
    if isinstance(x, datetime.datetime):
        off = x.utcoffset()
        off = None if off is None else int(off.total_seconds()) // 60
        return {'ts': [x.year, x.month, x.day, True, x.hour, x.minute, x.second,
                       x.microsecond, off]}
    if isinstance(x, datetime.date):
        return {'ts': [x.year, x.month, x.day, False, 0, 0, 0, 0, None]}
    if isinstance(x, bytes):
        return {'b': x.decode('latin-1')}
    if isinstance(x, tuple):
        return {'t': [encode(i) for i in x]}
    if isinstance(x, (set, frozenset)):
        return {'s': sorted((encode(i) for i in x), key=json.dumps)}
    if isinstance(x, list):
        return [encode(i) for i in x]
    return {'d': [[encode(k), encode(v)] for k, v in x.items()]}

def sortable(x):
    if isinstance(x, list):
        return all(sortable(i) for i in x)
    if isinstance(x, dict):
        try:
            sorted(x)
        except TypeError:
            return False
        return all(sortable(v) for v in x.values())
    return True

def emit(out, text):
    data = text.encode('utf-8')
    out.write(b'%d\n' % len(data))
    out.write(data)

with open(sys.argv[1], encoding='utf-8') as f, open(sys.argv[3], 'wb') as out:
    for line in f:
        data = decode(json.loads(line))
        emit(out, '1' if sortable(data) else '0')
        for sort_keys, allow_unicode in ((False, False), (True, False), (False, True)):
            opts = dict(default_flow_style=False, sort_keys=sort_keys, allow_unicode=allow_unicode)
            pure = yaml.dump(data, Dumper=yaml.SafeDumper, **opts)
            c = yaml.dump(data, Dumper=yaml.CSafeDumper, **opts) if yaml.__with_libyaml__ else pure
            # The pure emitter closes a stream that ends in a plain root scalar
            # with "..."; its libyaml twin does not.
            if (not isinstance(data, (dict, list)) and c[:1] not in ('"', "'")
                    and not c.endswith('\n...\n')):
                c += '...\n'
            emit(out, pure)
            emit(out, c)
    with open(sys.argv[2], encoding='utf-8') as f:
        for line in f:
            try:
                result = json.dumps(encode(yaml.safe_load(json.loads(line))))
            except Exception:
                result = json.dumps({'error': True})
            emit(out, result)
)PY";

// Runs python3 on the oracle script under a time bound; returns its exit code.
int run_oracle(const std::string& dumps, const std::string& loads, const std::string& out) {
  // timeout passes on the script's exit code, returns 127 when python3 is not found and 124 when
  // the 600 seconds run out.
  std::vector<std::string> args = {"timeout", "600", "python3", "-c", kOracle, dumps, loads, out};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn; the null pointer after them ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Searches PATH and returns an error number directly. A failed start is reported as 127, the
  // same as a missing command.
  if (posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ) != 0) return 127;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return 127;
  // Death by signal becomes 128, which the caller does not take as a reason to skip, so it fails
  // the test.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Reads one length line, then that many bytes: "2\nhi" gives "hi". The count is needed because
// dumps hold line breaks themselves. End of output at a length line throws, which shows that
// reader and script are out of step.
std::string read_chunk(std::istream& in) {
  std::string len_line;
  if (!std::getline(in, len_line)) throw RuntimeError("oracle output ended early");
  std::string data(std::stoul(len_line), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// Texts built from the pieces the resolver's patterns are made of, so that
// near misses of every scalar form come up.
std::vector<std::string> scalar_texts(int n, unsigned seed) {
  // Joined without separators, so "0x" and "1F" make a hexadecimal integer, and "2001", "-12" and
  // "-14" a date. "2001-02-30" has the shape of a date but is not in the calendar.
  static const std::vector<std::string> pieces = {
      "0",          "1",           "7",          "9",          "12",
      "_",          ":",           ".",          "-",          "+",
      "e",          "E",           "x",          "b",          "o",
      "0x",         "0b",          "0o",         "1F",         "inf",
      "Inf",        "INF",         "nan",        "NaN",        "yes",
      "No",         "TRUE",        "oN",         "off",        "y",
      "null",       "Null",        "~",          " ",          "T",
      "t",          "Z",           "2001",       "-12",        "-1",
      "-14",        "21:59:43",    "1:2",        ":60",        ".10",
      "-05:00",     "+5",          "<<",         "=",          "a",
      "2001-12-14", "2001-12-14T", "2001-02-30", "0001-01-01", "2001-12-14 1:02:03"};
  // A separate engine, so changes to the document generator leave these texts as they are.
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t k) {
    return std::uniform_int_distribution<std::size_t>(0, k - 1)(rng);
  };
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string t;
    // One to four pieces; the length is drawn once, in the loop's initialiser, and not again on
    // each pass.
    for (std::size_t j = 0, len = 1 + pick(4); j < len; ++j) t += pieces[pick(pieces.size())];
    out.push_back(t);
  }
  return out;
}

TEST(YamlOracle, MatchesPythonSafeDumpAndSafeLoad) {
  constexpr int kDocuments = 3000, kTexts = 4000;
  const test_support::TempDir tmp("yaml_oracle_");
  const std::string dir = tmp.path().string();
  std::string dumps_path = dir + "/dumps.jsonl", loads_path = dir + "/loads.jsonl",
              out_path = dir + "/out.bin";

  Generator gen(20240611);
  // Kept in memory because the comparison runs only after the script has handled the whole batch.
  std::vector<Value> docs;
  {
    // The enclosing block closes and flushes the file before python opens it. JSON escapes line
    // breaks inside strings, so each document takes exactly one line.
    std::ofstream in(dumps_path);
    for (int i = 0; i < kDocuments; ++i) {
      docs.push_back(gen.document());
      in << encode(docs.back()).dump() << '\n';
    }
  }
  std::vector<std::string> texts = scalar_texts(kTexts, 7);
  {
    std::ofstream in(loads_path);
    for (const auto& t : texts) in << json(t).dump() << '\n';
  }
  int rc = run_oracle(dumps_path, loads_path, out_path);
  // Only a missing tool or module skips the test; other nonzero codes, the timeout's included,
  // fail at the assertion below, before any incomplete output is read.
  if (rc == 3 || rc == 127) {
    GTEST_SKIP() << "python3 with the yaml module is not available (exit " << rc << ")";
  }
  ASSERT_EQ(rc, 0) << "oracle failed";

  // Binary mode, because the chunk lengths count bytes.
  std::ifstream out(out_path, std::ios::binary);
  // Must stay in the order of the script's (sort_keys, allow_unicode) tuples, since the chunks do
  // not say which options made them.
  const DumpOptions variants[] = {{}, {.sort_keys = true}, {.allow_unicode = true}};
  // The first three count dumps, not documents: 3000 documents under three option sets give 9000.
  int exact = 0, emitter_diffs = 0, unsortable = 0, failures = 0;
  for (int i = 0; i < kDocuments; ++i) {
    bool sortable = read_chunk(out) == "1";
    for (const auto& opts : variants) {
      // Both chunks are read before dump can throw; otherwise the continue below would leave them
      // in the stream and shift every later comparison.
      std::string pure = read_chunk(out), c = read_chunk(out);
      std::string ours;
      try {
        ours = dump(docs[i], opts);
      } catch (const TypeError&) {
        // Keys that do not order: python silently keeps insertion order, we
        // refuse, for exactly the same mappings.
        EXPECT_TRUE(opts.sort_keys && !sortable) << docs[i].repr();
        ++unsortable;
        continue;
      }
      // The other half of the refusal rule: a sorted dump that succeeds must belong to a document
      // whose keys python can order as well.
      EXPECT_TRUE(sortable || !opts.sort_keys) << docs[i].repr();
      // The binding's own libyaml dumper is the reference: same emitter, same
      // presentation. The pure-python emitter folds some long quoted texts and
      // writes empty keys differently; those are counted, not failed.
      if (ours == c) {
        ours == pure ? ++exact : ++emitter_diffs;
      } else if (++failures <= 5) {
        ADD_FAILURE() << "document " << i << ": " << docs[i].repr() << "\nours:\n"
                      << ours << "\npython (libyaml dumper):\n"
                      << c;
      }
      // Read back even when the text differs from python's, so a dump that loses data is reported
      // separately from one that is merely laid out differently.
      Value back = load(ours);
      // Sorted dumps are compared without regard to mapping order. The short circuit raises the
      // count only on a mismatch.
      if (!same_data(back, docs[i], !opts.sort_keys) && ++failures <= 5)
        ADD_FAILURE() << "document " << i << " does not read back: " << docs[i].repr()
                      << "\ndumped:\n"
                      << ours << "\nread back: " << back.repr();
    }
  }
  int typed = 0;
  for (const auto& text : texts) {
    json want = json::parse(read_chunk(out)), got;
    // Counts the texts python did not load as plain strings, refusals included, to show how many
    // exercised the resolver.
    typed += !want.is_string();
    try {
      // Python's safe_load accepts binary values, so the loader is allowed to do so here too.
      got = encode(load(text, {.allow_binary = true}));
    } catch (const YAMLError&) {
      // Only the fact of refusal is compared; the script likewise reduces any exception to this
      // object, without its message.
      got = json{{"error", true}};
    }
    // The failure count carries on from the dumps, so the limit of ten printed reports is shared
    // with them.
    if (got != want && ++failures <= 10)
      ADD_FAILURE() << "load " << json(text).dump() << ": got " << got.dump() << ", python "
                    << want.dump();
  }
  // Catches the mismatches that went unprinted once the report limits were reached.
  EXPECT_EQ(failures, 0);
  std::cout << fmt::format(
      "dumps: exact {}, libyaml presentation {}, unsortable {}; loads: {} of {} not texts\n", exact,
      emitter_diffs, unsortable, typed, texts.size());
}

}  // namespace
}  // namespace korvo::yaml

/*
 * Runs the YAML loader and dumper over tables of short texts and values. Load tests turn a text
 * into a Value and compare it by kind and content, or turn a bad text into its error message and
 * look for the problem and its position. Dump tests compare the exact text written, and several
 * feed that text back to the loader, so a change to how plain scalars resolve can break tests on
 * both sides. The tests on nesting and aliases build large texts in code and check the limits that
 * stop them. No state passes from one test to another.
 */
#include "platform/yaml/yaml.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include "platform/errors/errors.h"
#include "platform/value/value.h"
#include "tests/support/support.h"

namespace korvo::yaml {
namespace {

using ::testing::HasSubstr;

// Same kind and same value (NaN matching NaN); Value's own == would let
// 1, 1.0 and true pass for one another.
::testing::AssertionResult Same(const Value& got, const Value& want) {
  // The kinds are compared first, so want.as_float() below is reached only when both values are
  // floats.
  bool ok = got.kind() == want.kind();
  // NaN is unequal to itself, so == would fail a correct result; a wanted NaN is met by any NaN.
  if (ok && got.is_float() && std::isnan(want.as_float()))
    ok = std::isnan(got.as_float());
  else if (ok)
    ok = got == want;
  if (ok) return ::testing::AssertionSuccess();
  // The type name is printed beside the repr so that a mismatch of kind shows even where the two
  // reprs look alike.
  return ::testing::AssertionFailure() << "got " << got.type_name() << " " << got.repr()
                                       << ", want " << want.type_name() << " " << want.repr();
}

// Returns the message of the YAMLError that loading raises. A load that succeeds gives the marker
// "(no error)", which tests compare against to show that a text is accepted. Exceptions of other
// types pass through and fail the calling test.
std::string error_of(std::string_view text, const LoadOptions& options = {}) {
  try {
    load(text, options);
  } catch (const YAMLError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(YamlLoad, PlainScalarsResolveAsYaml11) {
  const double inf = std::numeric_limits<double>::infinity();
  // An empty offset means that the text named no zone, which is distinct from an offset of 0, as
  // in the utc value below.
  Timestamp date{.year = 2001, .month = 12, .day = 14, .utc_offset_minutes = {}};
  // The fraction .10 is a tenth of a second, so 100000 microseconds, and -05:00 is -(5 * 60) =
  // -300 minutes.
  Timestamp stamp{.year = 2001,
                  .month = 12,
                  .day = 14,
                  .has_time = true,
                  .hour = 21,
                  .minute = 59,
                  .second = 43,
                  .microsecond = 100000,
                  .utc_offset_minutes = -300};
  // The text has seven fraction digits, .1234567; the seventh is cut off, as rounding would give
  // 123457.
  Timestamp utc{.year = 2001,
                .month = 12,
                .day = 14,
                .has_time = true,
                .hour = 21,
                .minute = 59,
                .second = 43,
                .microsecond = 123456,
                .utc_offset_minutes = 0};
  Timestamp naive{
      .year = 2001, .month = 1, .day = 2, .has_time = true, .hour = 3, .utc_offset_minutes = {}};
  struct Case {
    const char* text;
    Value want;
  };
  // Near misses stand beside the forms that resolve. Colons mean base 60: 190:20:30 is 190 * 3600
  // + 20 * 60 + 30 = 685230, and -1:30 is -90. A leading 0 means octal, so 017 is 15, while 09 has
  // no octal reading and stays text. A float needs a dot, and its exponent a sign, so 1e3 and
  // 1.0e3 stay text. A date alone needs two-digit months and days, but one followed by a full time
  // does not. Quoted scalars stay text.
  const Case cases[] = {
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", Value("nULL")},
      {"yes", Value(true)},
      {"Yes", Value(true)},
      {"YES", Value(true)},
      {"no", Value(false)},
      {"On", Value(true)},
      {"OFF", Value(false)},
      {"True", Value(true)},
      {"false", Value(false)},
      {"yEs", Value("yEs")},
      {"y", Value("y")},
      {"n", Value("n")},
      {"0", Value(0)},
      {"-0", Value(0)},
      {"+12", Value(12)},
      {"1_000", Value(1000)},
      {"0x1F", Value(31)},
      {"-0x_1f", Value(-31)},
      {"0b1_01", Value(5)},
      {"017", Value(15)},
      {"0_17", Value(15)},
      {"09", Value("09")},
      {"0o17", Value("0o17")},
      {"190:20:30", Value(685230)},
      {"-1:30", Value(-90)},
      {"9223372036854775807", Value(INT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"1.0", Value(1.0)},
      {"1.", Value(1.0)},
      {"-2.5", Value(-2.5)},
      {"1_000.5", Value(1000.5)},
      {".5", Value(0.5)},
      {"-.5", Value("-.5")},
      {"1.0e+3", Value(1000.0)},
      {"1.0e3", Value("1.0e3")},
      {"1e3", Value("1e3")},
      {"1:30.5", Value(90.5)},
      {".inf", Value(inf)},
      {"-.Inf", Value(-inf)},
      {"+.INF", Value(inf)},
      {".nan", Value(std::nan(""))},
      {".NaN", Value(std::nan(""))},
      {".nAn", Value(".nAn")},
      {"2001-12-14", Value(date)},
      {"2001-12-14t21:59:43.10-05:00", Value(stamp)},
      {"2001-12-14 21:59:43.1234567 Z", Value(utc)},
      {"2001-1-2 3:00:00", Value(naive)},
      {"2001-1-2", Value("2001-1-2")},
      {"2001-12-14 21:59", Value("2001-12-14 21:59")},
      {"'yes'", Value("yes")},
      {"\"12\"", Value("12")},
      {"'~'", Value("~")},
      {"a b", Value("a b")},
      {"", Value()},
  };
  // A failure does not stop the loop, so the text is printed to tell which row went wrong.
  for (const auto& c : cases) EXPECT_TRUE(Same(load(c.text), c.want)) << "text: " << c.text;
}

TEST(YamlLoad, ExplicitTags) {
  struct Case {
    const char* text;
    Value want;
  };
  // A tag accepts spellings that plain resolution leaves as text: 0o17 becomes 15, 1e3 becomes
  // 1000.0 and yEs becomes true. A lone "!" leaves 12 an integer. Both !!omap and !!pairs give a
  // list of two-item tuples, which is how the repeated key a survives in the last row.
  const Case cases[] = {
      {"!!str 12", Value("12")},
      {"!!str", Value("")},
      {"!!int '0x1f'", Value(31)},
      {"!!int \"0o17\"", Value(15)},
      {"!!float 1", Value(1.0)},
      {"!!float 1e3", Value(1000.0)},
      {"!!bool yEs", Value(true)},
      {"!!null anything", Value()},
      {"! 12", Value(12)},
      {"!!timestamp 2001-1-2",
       Value(Timestamp{.year = 2001, .month = 1, .day = 2, .utc_offset_minutes = {}})},
      {"!!seq [1]", Value::list({1})},
      {"!!map {a: 1}", Value::dict({{"a", 1}})},
      {"!!set {a, b}", Value::set({"a", "b"})},
      {"!!omap [a: 1, b: 2]", Value::list({Value::tuple({"a", 1}), Value::tuple({"b", 2})})},
      {"!!pairs [a: 1, a: 2]", Value::list({Value::tuple({"a", 1}), Value::tuple({"a", 2})})},
  };
  for (const auto& c : cases) EXPECT_TRUE(Same(load(c.text), c.want)) << "text: " << c.text;
  // This case stands outside the table because binary values need allow_binary. The line break and
  // indentation inside the base64 text are skipped.
  EXPECT_TRUE(Same(load("!!binary aGVs\n  bG8=", {.allow_binary = true}), Value::bytes("hello")));
}

TEST(YamlLoad, DocumentsAndDuplicateKeys) {
  EXPECT_TRUE(load("").is_none());
  EXPECT_TRUE(load("# only a comment\n").is_none());
  // An empty text holds no documents, so load_all gives an empty list where load gives null.
  EXPECT_TRUE(load_all("").empty());
  auto docs = load_all("a: 1\n---\n- x\n--- 3\n");
  // The assertion ends the test on a wrong count, so docs[2] below is not read out of range.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_TRUE(Same(docs[2], Value(3)));
  // load accepts one document at most; texts with more must go through load_all.
  EXPECT_THAT(error_of("a: 1\n---\nb: 2\n"), HasSubstr("expected a single document"));

  // Later wins, in the first occurrence's place; 1, 1.0 and true are one key.
  Value v = load("a: 1\nb: 2\na: 3\n1: x\n1.0: y\n");
  EXPECT_EQ(v.as_dict().keys(), (std::vector<Value>{"a", "b", 1}));
  EXPECT_TRUE(Same(v.at("a"), Value(3)));
  // The value written under 1.0 is found under the integer 1.
  EXPECT_TRUE(Same(v.at(1), Value("y")));
}

TEST(YamlLoad, AnchorsShareContainersAndMergeKeys) {
  Value v = load(R"(
base: &b {x: 1, y: [2]}
other: &o {y: 5, z: 6}
copy: *b
one: {<<: *b, y: 3, w: 4}
many:
  <<: [*o, *b]
  w: 0
scalar: &s 7
again: *s
)");
  // The lower-case same asks whether both values are one container, where Same compares kind and
  // content.
  EXPECT_TRUE(same(v.at("base"), v.at("copy")));
  // A write through the alias must show through the anchor. The mappings merged from base got
  // their entries during loading, so the new key does not turn up in the key lists checked below.
  v.at("copy").set("added", true);
  EXPECT_TRUE(v.at("base").contains("added"));
  // Merged entries come first and the mapping's own keys override them.
  Value one = v.at("one");
  // The key y keeps the place it got from the merge, before w, though its value is the mapping's
  // own 3.
  EXPECT_EQ(one.as_dict().keys(), (std::vector<Value>{"x", "y", "w"}));
  EXPECT_TRUE(Same(one.at("y"), Value(3)));
  // In a list of merged mappings the earlier one wins; merged values are shared.
  Value many = v.at("many");
  // The order is that of b's x and y, then o's added z, then the mapping's own w. The value of y
  // comes from o, which is listed first.
  EXPECT_EQ(many.as_dict().keys(), (std::vector<Value>{"x", "y", "z", "w"}));
  EXPECT_TRUE(Same(many.at("y"), Value(5)));
  EXPECT_TRUE(Same(many.at("x"), Value(1)));
  EXPECT_TRUE(Same(many.at("z"), Value(6)));
  EXPECT_TRUE(Same(v.at("again"), Value(7)));

  Value shared = load("a: &l [1]\nb: {k: *l}\n");
  // A list reached through an alias inside a flow mapping is still the same list, not a copy.
  EXPECT_TRUE(same(shared.at("a"), shared.at("b").at("k")));
  // Anchors do not carry over to the next document.
  try {
    load_all("a: &x 1\n---\nb: *x\n");
    // Reached only if the load succeeds, which would otherwise let the test pass without checking
    // a message.
    ADD_FAILURE();
  } catch (const YAMLError& e) {
    EXPECT_THAT(e.message(), HasSubstr("found undefined alias 'x'"));
  }
}

TEST(YamlLoad, ErrorsNameFileLineAndColumn) {
  struct Case {
    const char* text;
    const char* problem;
    const char* where;
  };
  // Lines and columns count from 1, and the mark is where the faulty node starts: in "!!omap [1]"
  // it is the item at column 9, not the tag. The unclosed sequence is marked where it opens. The
  // integer -9223372036854775809 is one below INT64_MIN, the lowest value that loads.
  const Case cases[] = {
      {"a: !foo x", "could not determine a constructor for the tag '!foo'", "line 1, column 4"},
      {"a: =", "tag:yaml.org,2002:value", "line 1, column 4"},
      {"a: 1\n[1, 2]: a", "found unhashable key", "line 2, column 1"},
      {"key: [1, 2", "while parsing a flow sequence", "line 1, column 6"},
      {"x: 1\n\ty: 2", "found a tab character", "line 2, column 1"},
      {"a:\n  b: 99999999999999999999", "out of range", "line 2, column 6"},
      {"a: -9223372036854775809", "out of range", "line 1, column 4"},
      {"a:\n  - 2001-13-01", "month must be in 1..12", "line 2, column 5"},
      {"!!int abc", "invalid integer", "line 1, column 1"},
      {"!!str [1]", "expected a scalar node, but found sequence", "line 1, column 1"},
      {"!!map x", "expected a mapping node, but found scalar", "line 1, column 1"},
      {"!!omap [1]", "expected a mapping of length 1", "line 1, column 9"},
      {"<<: 1", "expected a mapping or list of mappings for merging", "line 1, column 5"},
      {"<<: [1]", "expected a mapping for merging", "line 1, column 5"},
      {"- [*a]", "found undefined alias 'a'", "line 1, column 4"},
      {"- &a [1, *a]", "found recursive alias 'a'", "line 1, column 10"},
      {"&a {k: *a}", "found recursive alias 'a'", "line 1, column 8"},
      {"a: &x 1\nb: &x 2", "found duplicate anchor 'x'", "line 2, column 4"},
      {"a: \xff", "invalid leading UTF-8 octet", "line 1, column 4"},
      {"a: b\x01", "control characters are not allowed", "line 1, column 5"},
  };
  // Three base64 characters do not fill a group of four. The case needs allow_binary, or the value
  // would be refused before its padding mattered.
  EXPECT_THAT(error_of("!!binary aGk", {.allow_binary = true}), HasSubstr("incorrect padding"));
  for (const auto& c : cases) {
    // The file name is passed as an option and appears in the message; no file of that name is
    // read.
    std::string msg = error_of(c.text, {.filename = "cfg.yaml"});
    EXPECT_THAT(msg, HasSubstr(c.problem)) << c.text;
    EXPECT_THAT(msg, HasSubstr(std::string("in \"cfg.yaml\", ") + c.where)) << c.text;
  }
  try {
    // With no filename option the message names the source "<string>".
    load("a: !foo x");
    FAIL();
  } catch (const ValueError& e) {  // YAMLError is a ValueError
    EXPECT_EQ(e.type_name(), "YAMLError");
    EXPECT_THAT(e.message(), HasSubstr("\"<string>\""));
  }
}

// Gives depth opening brackets and as many closing ones, so nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlLoad, RefusesDeepNestingAndAliasBombs) {
  // The limit is inclusive: 1000 levels load and 1001 do not.
  EXPECT_NO_THROW(load(nested(1000)));
  EXPECT_THAT(error_of(nested(1001)), HasSubstr("nesting is deeper than 1000 levels"));
  // A depth a hundred times the limit must end in the same error, not in an exhausted stack.
  EXPECT_THAT(error_of(nested(100000)), HasSubstr("nesting is deeper"));

  // Ten lists, a to j, where a holds ten scalars and the others hold ten aliases to the list
  // before. Written out, j stands for 10^10 scalars, though the text is under a thousand bytes, so
  // the refusal has to come from counting and not from expanding.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [";
    // The first alias gets no comma before it, so the line for b reads "b: &b [*a, *a, ...]".
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  EXPECT_THAT(error_of(laughs), HasSubstr("aliases expand to more than"));
  // With the byte base at its largest value, the default bound on nodes is the one that reports.
  EXPECT_THAT(error_of(laughs, {.alias_bytes_base = SIZE_MAX}),
              HasSubstr("aliases expand to more than 1000000 nodes"));

  // The bound counts every node an alias stands for: [*a] here is 3 nodes.
  const char* three = "a: &a [1, 2]\nb: [*a, *a, *a]\n";
  const char* four = "a: &a [1, 2]\nb: [*a, *a, *a, *a]\n";
  // Three aliases of 3 nodes make 9, which is exactly the bound and is allowed.
  EXPECT_NO_THROW(load(three, {.max_alias_nodes = 9}));
  // The fourth alias would bring the count to 12, and the error points at that alias, in column
  // 17.
  EXPECT_THAT(error_of(four, {.max_alias_nodes = 9}), HasSubstr("line 2, column 17"));
}

// A text's aliases may add what a run can hold once it has unshared and
// written them out: ten times the text's size and 64 MiB. Ordinary sharing is
// far below that; a small file of long texts, or of aliases nested in
// aliases, is refused however few nodes it has.
TEST(YamlLoad, BoundsWhatAliasesExpandToByTheTextsSize) {
  // 64 << 10 is 65536 bytes.
  const std::string long_text(64 << 10, 'x');
  // Joins n copies of item with commas, as the inside of a flow sequence: repeated("*t", 3) is
  // "*t, *t, *t".
  auto repeated = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item;
    return out;
  };
  // 74 KB: one 64 KiB text and 2,000 aliases to it (131 MB written out).
  const std::string one_text =
      "devices:\n  r1:\n    note: &t " + long_text + "\n    more: [" + repeated("*t", 2000) + "]\n";
  // 200 KB of texts behind 1,110 aliases, ten of them to ten of them.
  std::string nested = "a: &a [" + repeated(std::string(20000, 'y'), 10) + "]\n";
  // The list a is about 200 KB, b is ten times that, c a hundred times and d a thousand times,
  // about 200 MB written out. The allowance for this text is about 2 MB plus 64 MiB.
  nested += "b: &b [" + repeated("*a", 10) + "]\nc: &c [" + repeated("*b", 10) + "]\n";
  nested += "d: [" + repeated("*c", 10) + "]\n";
  // A chain 900 mappings deep, written out a level further in at each level,
  // aliased 300 times: few nodes, but 0.8 MB of indentation each time.
  std::string chain = "c: &c ";
  // The depth of 900 stays under the nesting limit of 1000, so it is the byte bound that refuses
  // this text. At two spaces a level the indentation adds up to about 900 * 900 = 810,000 bytes.
  for (int i = 0; i < 900; ++i) chain += "{k: ";
  // Closes the 900 mappings around the innermost 1. 300 aliases come to some 243 MB, while the
  // text itself is only a few kilobytes and adds little to the base allowance.
  chain += "1" + std::string(900, '}') + "\nl: [" + repeated("*c", 300) + "]\n";
  // Interfaces and settings shared the usual way, by a thousand devices.
  std::string testbed =
      "defaults: &d {os: exos, type: router, credentials: {default: {username: admin}}}\n"
      "links: &l {Gi0/0: {link: lan, type: ethernet}, Gi0/1: {link: wan, type: ethernet}}\n"
      "devices:\n";
  // Built beside the devices in one loop and appended afterwards, because topology is a second
  // top-level key and its entries must not mix with theirs.
  std::string topology = "topology:\n";
  for (int i = 0; i < 1000; ++i) {
    testbed += "  R" + std::to_string(i) + ": {<<: *d, alias: r" + std::to_string(i) + "}\n";
    topology += "  R" + std::to_string(i) + ": {interfaces: *l}\n";
  }
  testbed += topology;
  // Under the base allowance: a 64 KiB text 500 times (33 MB).
  const std::string under = "t: &t " + long_text + "\nl: [" + repeated("*t", 500) + "]\n";

  struct Case {
    const char* name;
    // A reference, so the large texts are not copied into the table; they are locals of this test
    // and outlive it.
    const std::string& text;
    bool refused;
  };
  const Case cases[] = {
      {"one long text, 2,000 aliases", one_text, true},
      {"aliases of aliases of long texts", nested, true},
      {"a deep chain aliased", chain, true},
      {"an anchored testbed", testbed, false},
      {"under the base allowance", under, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = error_of(c.text, {.filename = "bomb.yaml"});
    if (c.refused) {
      EXPECT_THAT(msg, HasSubstr("aliases expand to more than"));
      // The message must state how the bound was reached, including this text's own size; 67108864
      // is 64 * 1024 * 1024.
      EXPECT_THAT(msg, HasSubstr(fmt::format("bytes (10 times the {} bytes of the text, and "
                                             "67108864); refusing to load",
                                             c.text.size())));
      EXPECT_THAT(msg, HasSubstr("in \"bomb.yaml\", line"));
    } else {
      EXPECT_EQ(msg, "(no error)");
    }
  }
  // What the anchored testbed means is its written-out form.
  const Value loaded = load(testbed);
  // R999 is the last device the loop wrote. The merged defaults appear as if they had been typed
  // there, together with its own alias.
  EXPECT_EQ(loaded.at("devices").at("R999"),
            Value::dict(
                {{"os", "exos"},
                 {"type", "router"},
                 {"credentials", Value::dict({{"default", Value::dict({{"username", "admin"}})}})},
                 {"alias", "r999"}}));
  // The bound is a ratio to the text's size: without the base allowance a
  // few aliases of a short text already pass it.
  EXPECT_NO_THROW(load("t: &t abc\nl: [*t]\n", {.alias_bytes_base = 0}));
  // This text is 94 bytes long, so without the base its aliases may add 940. Twenty aliases pass
  // that, which means that an alias counts for more than the three letters it stands for.
  EXPECT_THAT(error_of("t: &t abc\nl: [" + repeated("*t", 20) + "]\n", {.alias_bytes_base = 0}),
              HasSubstr("aliases expand to more than"));
}

// Bad values are refused where they are read, naming the file and the place:
// a "!!binary" value by its key, since nothing a run writes can hold it; a
// message quotes no more than the start of a value, however long.
TEST(YamlLoad, RefusesBadValuesNamingWhereAndQuotingThemCut) {
  // 120 KiB of digits, so that the plain form resolves as an integer and is then refused as out of
  // range.
  const std::string long_text(120 << 10, '7');
  // The expected quotation is cut by cut_text too, so the check follows the cutting rule without
  // repeating its length here.
  auto quoted = [](const std::string& text) { return "'" + cut_text(text) + "'"; };
  struct Case {
    std::string text;
    std::string problem;
    const char* mark;
  };
  // The path joins keys with dots and gives list positions in brackets, counted from 0, as in
  // 'devices.r1.images[1]'. A binary value with an alias is reported at its anchor, under x and
  // not y. A binary key has no path of its own, so the mapping that holds it is named.
  const Case cases[] = {
      {"a: !!binary aGVsbG8=", "found a binary value at 'a'", "line 1, column 4"},
      {"devices:\n  r1:\n    blob: !!binary " + std::string(1 << 20, 'A'),
       "found a binary value at 'devices.r1.blob'", "line 3, column 11"},
      {"devices:\n  r1:\n    images: [x, !!binary aGk=]",
       "found a binary value at 'devices.r1.images[1]'", "line 3, column 17"},
      {"a: [{b: [!!binary aGk=]}]", "found a binary value at 'a[0].b[0]'", "line 1, column 10"},
      {"x: &b !!binary aGk=\ny: *b", "found a binary value at 'x'", "line 1, column 4"},
      {"a: {!!binary aGk=: 1}", "found a binary value at a key in 'a'", "line 1, column 5"},
      {"!!binary aGk=", "found a binary value at the document's root", "line 1, column 1"},
      {"a: !!int x" + long_text, "invalid integer " + quoted("x" + long_text), "line 1, column 4"},
      {"a: " + long_text, "integer " + cut_text(long_text) + " is out of range",
       "line 1, column 4"},
      {"a: !!float x" + long_text, "invalid float " + quoted("x" + long_text), "line 1, column 4"},
      {"a: !!bool " + long_text, "invalid boolean " + quoted(long_text), "line 1, column 4"},
      {"a: !!timestamp " + long_text, "invalid timestamp " + quoted(long_text), "line 1, column 4"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because some of these texts run to a megabyte.
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::string msg = error_of(c.text, {.filename = "testbed.yaml"});
    EXPECT_THAT(msg, HasSubstr(c.problem));
    EXPECT_THAT(msg, HasSubstr(std::string("in \"testbed.yaml\", ") + c.mark));
    // Shows that the value was cut: the longest text here is over 1 MiB, yet its message stays
    // under 600 bytes.
    EXPECT_LT(msg.size(), 600u);
  }
  // Without allow_binary the message also states the rule, not just the place.
  EXPECT_THAT(error_of("a: !!binary aGk="), HasSubstr("binary values are refused"));
}

TEST(YamlLoad, FilesMergeTopLevelKeys) {
  const test_support::TempDir dir("yaml_test_");
  std::string first = dir.write("1.yaml", "a: 1\nb: {x: 1}\n");
  std::string second = dir.write("2.yaml", "b: {y: 2}\nc: 3\n");
  // An empty file loads as null; in load_files it adds no keys and is not an error.
  std::string empty = dir.write("3.yaml", "");
  std::string list = dir.write("4.yaml", "- 1\n");
  std::string bad = dir.write("5.yaml", "a: 1\nb: [\n");

  Value v = load_files({first, empty, second});
  // Keys keep the order in which the files first name them, so b stays second though its value
  // comes from the later file.
  EXPECT_EQ(v.as_dict().keys(), (std::vector<Value>{"a", "b", "c"}));
  EXPECT_EQ(v.at("b"), Value::dict({{"y", 2}}));  // replaced, not merged deeply
  // No files at all give an empty dict, not the null that an empty text gives.
  EXPECT_TRUE(load_files({}).is_dict());
  EXPECT_EQ(load_files({}).size(), 0u);

  try {
    load_files({first, list});
    FAIL();
  } catch (const YAMLError& e) {
    // A file whose top level is a list cannot be merged, and the message must say which of the
    // files it was.
    EXPECT_THAT(e.message(), HasSubstr(list));
  }
  try {
    load_file(bad);
    FAIL();
  } catch (const YAMLError& e) {
    EXPECT_THAT(e.message(), HasSubstr("in \"" + bad + "\", line 3"));
  }
  // A file that cannot be opened is an OSError, so callers can tell it from a file with bad
  // contents.
  EXPECT_THROW(load_file((dir.path() / "missing.yaml").string()), OSError);
}

TEST(YamlDump, BlockLayout) {
  Value v = Value::dict(
      {{"name", "x"},
       {"links", Value::list({"a", "b"})},
       {"nested",
        Value::dict(
            {{"k", nullptr}, {"t", true}, {"f", 1.5}, {"big", 1e16}, {"small", 1e-05}, {"i", -3}})},
       {"empty_d", Value::dict()},
       {"empty_l", Value::list()},
       {"lol", Value::list({Value::list({1, 2}), Value::dict({{"a", 1}})})}});
  // A list under a key is not indented further than the key, while a nested mapping moves in by
  // two spaces. A list inside a list starts on its parent's dash line. Floats get a dot and a
  // signed exponent, 1.0e+16, since the loader reads 1e16 as text.
  EXPECT_EQ(dump(v),
            "name: x\nlinks:\n- a\n- b\nnested:\n  k: null\n  t: true\n  f: 1.5\n  big: "
            "1.0e+16\n  small: 1.0e-05\n  i: -3\nempty_d: {}\nempty_l: []\nlol:\n- - 1\n  - "
            "2\n- a: 1\n");
  EXPECT_EQ(dump(Value::dict()), "{}\n");
  // Sorting reaches nested mappings too: c comes before d as well as a before b.
  EXPECT_EQ(
      dump(Value::dict({{"b", 1}, {"a", Value::dict({{"d", 1}, {"c", 2}})}}), {.sort_keys = true}),
      "a:\n  c: 2\n  d: 1\nb: 1\n");
  // A text key and an integer key have no order between them, so sorting fails with a TypeError.
  EXPECT_THROW(dump(Value::dict({{"b", 1}, {2, 1}}), {.sort_keys = true}), TypeError);
}

TEST(YamlDump, QuotesTextsThatWouldReadBackOtherwise) {
  struct Case {
    Value value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Texts that the loader would resolve to another kind are quoted, while 09, 1e3 and y stay plain
  // because they load as text anyway. A single line break inside quotes folds to a space, so
  // "a\nb" is written with a blank line between its parts. A tab needs an escape, which only
  // double quotes offer, and so does é unless allow_unicode is set.
  const Case cases[] = {
      {"yes", "'yes'"},
      {"Off", "'Off'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"", "''"},
      {"1.0", "'1.0'"},
      {"010", "'010'"},
      {"1_000", "'1_000'"},
      {"0x1F", "'0x1F'"},
      {"190:20:30", "'190:20:30'"},
      {"2001-12-14", "'2001-12-14'"},
      {".inf", "'.inf'"},
      {"<<", "'<<'"},
      {"=", "'='"},
      {"it's", "it's"},
      {"y", "y"},
      {"09", "09"},
      {"1e3", "1e3"},
      {"0o17", "0o17"},
      {" x", "' x'"},
      {"a: b", "'a: b'"},
      {"#x", "'#x'"},
      {"a #b", "'a #b'"},
      {"- a", "'- a'"},
      {"a\nb", "'a\n\n  b'"},
      {"a\tb", "\"a\\tb\""},
      {"é", "\"\\xE9\""},
      {1e-05, "1.0e-05"},
      {1.0, "1.0"},
      {1e16, "1.0e+16"},
      {inf, ".inf"},
      {-inf, "-.inf"},
      {std::nan(""), ".nan"},
      {-0.0, "-0.0"},
      {INT64_MIN, "-9223372036854775808"},
      {false, "false"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    // The value goes under a key because a plain scalar at the root would add a "..." line.
    EXPECT_EQ(dump(Value::dict({{"k", c.value}})), std::string("k: ") + c.text + "\n")
        << c.value.repr();
    // The same value is also written at the root and read back, with Same checking that a text
    // such as "1.0" does not return as a float.
    EXPECT_TRUE(Same(load(dump(c.value)), c.value)) << c.value.repr();
  }
  EXPECT_EQ(dump(Value::dict({{"k", "é"}}), {.allow_unicode = true}), "k: é\n");
}

TEST(YamlDump, DocumentMarkers) {
  // A plain scalar at the root is followed by "..." to mark its end; the quoted 'yes' below has a
  // closing quote and needs none.
  EXPECT_EQ(dump(Value("abc")), "abc\n...\n");
  EXPECT_EQ(dump(Value()), "null\n...\n");
  EXPECT_EQ(dump(Value("yes")), "'yes'\n");
  // The "---" of the second document already ends the first, so just the last plain scalar gets
  // "...".
  EXPECT_EQ(dump_all({"a", "b"}), "a\n--- b\n...\n");
  // A scalar follows "---" on the same line, while a mapping starts on the next one.
  EXPECT_EQ(dump_all({"a", Value::dict({{"x", 1}})}), "a\n---\nx: 1\n");
  EXPECT_EQ(dump_all({Value::dict({{"x", 1}}), "a"}, {.explicit_start = true}),
            "---\nx: 1\n--- a\n...\n");
  EXPECT_EQ(dump(Value::dict({{"x", 1}}), {.explicit_start = true, .explicit_end = true}),
            "---\nx: 1\n...\n");
  EXPECT_EQ(dump_all({}), "");
}

TEST(YamlDump, SharedContainersBecomeAnchors) {
  // Copies of a Value share the container, so this one list is reached from a, from b and from d's
  // x.
  Value l = Value::list({1});
  Value d = Value::dict({{"x", l}});
  Value v = Value::dict({{"a", l}, {"b", l}, {"c", Value::dict({{"d", d}, {"e", d}})}});
  std::string text = dump(v);
  // Anchors are numbered in the order in which shared containers are first written. The mapping d
  // is written out once, with its x already an alias to the list.
  EXPECT_EQ(text, "a: &id001\n- 1\nb: *id001\nc:\n  d: &id002\n    x: *id001\n  e: *id002\n");
  Value back = load(text);
  EXPECT_TRUE(same(back.at("a"), back.at("b")));
  // The sharing has to survive across levels, not just between neighbouring keys.
  EXPECT_TRUE(same(back.at("a"), back.at("c").at("e").at("x")));

  Value loop = Value::list({1});
  // A list that contains itself is refused with an error, where following it would not end.
  loop.append(loop);
  EXPECT_THROW(dump(loop), RepresenterError);
  loop.as_list().clear();  // break the cycle, or it leaks
}

// An object the dumper has no written form for; its repr is the text the error message has to
// show.
class Opaque : public Object {
 public:
  std::string type_name() const override { return "Device"; }
  std::string repr() const override { return "<Device r1>"; }
};

// The loaded value with every tuple (an "!!omap" or "!!pairs" item) a list,
// as its dump reads back.
Value tuples_as_lists(const Value& v) {
  // Lists are rebuilt as well as tuples, because a tuple may sit deeper inside one.
  if (v.is_tuple() || v.is_list()) {
    Value out = Value::list();
    for (const Value& item : v.is_tuple() ? v.as_tuple() : v.as_list())
      out.append(tuples_as_lists(item));
    return out;
  }
  // Scalars and sets are returned as they are, so a tuple inside a set would not be converted.
  if (!v.is_dict()) return v;
  Value out = Value::dict();
  // Keys are left unchanged; the values are converted recursively.
  for (const auto& [k, item] : v.as_dict()) out.set(k, tuples_as_lists(item));
  return out;
}

// Everything the loader makes (but bytes, which it refuses by default) is
// written so that it loads again as the same value: dates and timestamps as
// their ISO text with the fraction and the zone they were read with, sets as
// "!!set" mappings, ordered maps and pairs as lists of two-item lists.
TEST(YamlDump, WritesBackWhatTheLoaderMakes) {
  struct Case {
    const char* text;
    const char* written;
    // Defaults to no options, so that a row names them only where its output depends on them.
    DumpOptions options = {};
  };
  // Dates are written with two-digit months and days, so 2024-1-5 comes back as 2024-01-05 and
  // needs no tag to be read again. A fraction is filled to six digits, .5 giving .500000, and Z
  // becomes +00:00. Sets keep the order they were read in unless sort_keys is set.
  const Case cases[] = {
      {"d: 2024-01-01", "d: 2024-01-01\n"},
      {"d: !!timestamp 2024-1-5", "d: 2024-01-05\n"},
      {"t: 2024-01-01 10:00:00", "t: 2024-01-01 10:00:00\n"},
      {"t: 2024-01-01T10:00:00.5Z", "t: 2024-01-01 10:00:00.500000+00:00\n"},
      {"t: 2001-12-14t21:59:43.10 -05:30", "t: 2001-12-14 21:59:43.100000-05:30\n"},
      {"2024-01-01: a", "2024-01-01: a\n"},
      {"2024-01-01", "2024-01-01\n...\n"},
      {"s: !!set {b, 1, 2024-01-01, ~}",
       "s: !!set\n  b: null\n  1: null\n  2024-01-01: null\n  null: null\n"},
      {"s: !!set {}", "s: !!set {}\n"},
      {"s: !!set {b, a}", "s: !!set\n  a: null\n  b: null\n", {.sort_keys = true}},
      {"o: !!omap [b: 1, a: {x: 2}]", "o:\n- - b\n  - 1\n- - a\n  - x: 2\n"},
      {"p: !!pairs [a: 1, a: 2]", "p:\n- - a\n  - 1\n- - a\n  - 2\n"},
      {"a: &s !!set {x}\nb: *s", "a: &id001 !!set\n  x: null\nb: *id001\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value loaded = load(c.text);
    const std::string written = dump(loaded, c.options);
    EXPECT_EQ(written, c.written);
    // Reading back gives lists where the loader first made tuples, hence the conversion of the
    // expected side.
    EXPECT_EQ(load(written), tuples_as_lists(loaded));
  }
}

TEST(YamlDump, RefusesWhatASafeDumpCannotWrite) {
  // A dict or list made with a type name of its own is refused even when empty, since plain YAML
  // would lose that name.
  const Value cases[] = {
      Value::bytes("x"),
      Value::object(std::make_shared<Opaque>()),
      Value::dict("AttrDict"),
      Value::list("MyList"),
  };
  for (const auto& c : cases) {
    try {
      // The value sits inside a list inside a dict, and the message must show the repr of the
      // value itself, not of its container.
      dump(Value::dict({{"k", Value::list({c})}}));
      ADD_FAILURE() << c.repr();
    } catch (const RepresenterError& e) {
      EXPECT_THAT(e.message(), HasSubstr("cannot represent an object: " + c.repr()));
    }
  }
  // A tuple can be written as a value, as a list, but not as a mapping key or a set member.
  EXPECT_THROW(dump(Value::dict({{Value::tuple({1}), 1}})), RepresenterError);
  EXPECT_THROW(dump(Value::set({Value::tuple({1})})), RepresenterError);
  EXPECT_THROW(dump(Value(std::string("a\xff"))), RepresenterError);
  // The byte \xc3 opens a two-byte UTF-8 sequence that is cut short; keys are checked like values.
  EXPECT_THROW(dump(Value::dict({{std::string("\xc3"), 1}})), RepresenterError);
}

// What the dumper writes, the loader reads: a text the loader would refuse
// (a UTF-16 surrogate or a code point above U+10FFFF, as UTF-8 bytes) is
// refused when it is dumped, a value or a key, and is not loadable text.
TEST(YamlDump, WritesOnlyTextTheLoaderReads) {
  // The last entry is an overlong form, three bytes for a code point that fits in one. The second
  // literal is split before its b, since a hex escape would otherwise take that letter as another
  // digit.
  const char* refused[] = {"\xed\xa0\x80",
                           "a\xed\xbf\xbf"
                           "b",
                           "\xf4\x90\x80\x80", "\xf7\xbf\xbf\xbf", "\xe0\x80\x80"};
  for (const char* text : refused) {
    EXPECT_FALSE(is_loadable_text(text)) << Value(text).repr();
    EXPECT_THROW(dump(Value(text)), RepresenterError) << Value(text).repr();
    EXPECT_THROW(dump(Value::dict({{text, 1}})), RepresenterError) << Value(text).repr();
  }
  // These sit just outside the refused ranges: U+D7FF and U+E000 on either side of the surrogates,
  // and U+10FFFF, the highest code point. Control characters count as loadable too, because the
  // text is dumped in a form that reads back, though a raw \x01 in a document is refused.
  for (const char* text :
       {"", "plain", "\xed\x9f\xbf", "\xee\x80\x80", "\xf4\x8f\xbf\xbf", "\x01\x7f"}) {
    EXPECT_TRUE(is_loadable_text(text)) << Value(text).repr();
    EXPECT_EQ(load(dump(Value(text))), Value(text)) << Value(text).repr();
  }
}

TEST(YamlDump, ToStreams) {
  Value v = Value::dict({{"a", Value::list({1})}});
  std::ostringstream os;
  dump(v, os);
  EXPECT_EQ(os.str(), "a:\n- 1\n");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  dump(v, f);
  // Writing left the position at the end of the file, so it must go back to the start before
  // reading.
  std::rewind(f);
  char buf[64] = {};
  // One byte of the zeroed buffer is left unread, so that buf ends in a null for the string
  // comparison. The expected text is 7 bytes long.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 7u);
  EXPECT_STREQ(buf, "a:\n- 1\n");
  std::fclose(f);

  std::ostringstream bad;
  // A stream already in a failed state takes no output, and the dump must report that instead of
  // returning quietly.
  bad.setstate(std::ios::badbit);
  EXPECT_THROW(dump(v, bad), OSError);
  // Opened for reading, so that writing to it fails.
  std::FILE* ro = std::fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  EXPECT_THROW(dump(v, ro), OSError);
  std::fclose(ro);
}

}  // namespace
}  // namespace korvo::yaml

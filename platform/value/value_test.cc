#include "platform/value/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/errors/errors.h"

namespace korvo {
namespace {

TEST(FormatFloat, ShortestRoundTripInBothForms) {
  struct Case {
    double d;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& c : std::vector<Case>{{2.0, "2.0"},
                                         {0.1, "0.1"},
                                         {1e-05, "1e-05"},
                                         {0.0001, "0.0001"},
                                         {1.5e-07, "1.5e-07"},
                                         {1e16, "1e+16"},
                                         {9999999999999998.0, "9999999999999998.0"},
                                         {123456789.125, "123456789.125"},
                                         {-0.0, "-0.0"},
                                         {1.7976931348623157e308, "1.7976931348623157e+308"},
                                         {inf, "inf"},
                                         {-inf, "-inf"},
                                         {std::nan(""), "nan"}}) {
    EXPECT_EQ(format_float(c.d), c.text);
  }
}

TEST(ValueText, StrAndReprFollowTheLiteralConventions) {
  Value d = Value::dict({{"a", 1}, {2, Value::list({true, Value(), 1.5})}, {"q", "it's"}});
  EXPECT_EQ(d.repr(), "{'a': 1, 2: [True, None, 1.5], 'q': \"it's\"}");
  EXPECT_EQ(d.str(), d.repr());
  EXPECT_EQ(Value("x").str(), "x");
  EXPECT_EQ(Value("x").repr(), "'x'");
  EXPECT_EQ(Value("a\"b'c\\\n").repr(), "'a\"b\\'c\\\\\\n'");
  EXPECT_EQ(Value("\x01\u00e9\u00a0").repr(), "'\\x01\u00e9\\xa0'");
  EXPECT_EQ(Value().str(), "None");
  EXPECT_EQ(Value(false).str(), "False");
  EXPECT_EQ(Value::tuple({1}).repr(), "(1,)");
  EXPECT_EQ(Value::set().repr(), "set()");
  EXPECT_EQ(Value::bytes(std::string("a\0", 2)).repr(), "b'a\\x00'");
}

TEST(ValueText, LiteralsDifferOnlyInTheirQuoteAndWhatTheyEscape) {
  struct Case {
    std::string text, str_literal, bytes_literal, single;
  };
  const Case cases[] = {
      {"it's", "\"it's\"", "b\"it's\"", "'it\\'s'"},
      {"say \"hi\"", "'say \"hi\"'", "b'say \"hi\"'", "'say \"hi\"'"},
      {"a\\b\t\x7f", "'a\\\\b\\t\\x7f'", "b'a\\\\b\\t\\x7f'", "'a\\\\b\\t\\x7f'"},
      // Past ASCII: a text decodes UTF-8, bytes escape everything, a command
      // line keeps every byte as typed.
      {"\u00e9\u00a0\xff", "'\u00e9\\xa0\\xff'", "b'\\xc3\\xa9\\xc2\\xa0\\xff'",
       "'\u00e9\u00a0\xff'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_str(c.text), c.str_literal) << c.text;
    EXPECT_EQ(Value::bytes(c.text).repr(), c.bytes_literal) << c.text;
    EXPECT_EQ(single_quoted(c.text), c.single) << c.text;
    // The insides are what the literals hold between their quotes.
    const char q = c.str_literal.front();
    EXPECT_EQ(q + quoted_inside(c.text, q) + q, c.str_literal) << c.text;
    EXPECT_EQ("'" + single_quoted_inside(c.text) + "'", c.single) << c.text;
  }
  // Between the other quote, the escapes are the same but for that quote.
  EXPECT_EQ(quoted_inside("it's", '\''), "it\\'s");
  EXPECT_EQ(quoted_inside("say \"hi\"", '"'), "say \\\"hi\\\"");
  EXPECT_EQ(quoted_inside("\u00ad\xff", '"'), "\\xad\\xff");
}

TEST(ValueText, SelfContainingContainersPrintEllipsis) {
  Value l = Value::list({1});
  l.append(l);
  EXPECT_EQ(l.repr(), "[1, [...]]");
  Value d = Value::dict();
  d["me"] = d;
  EXPECT_EQ(d.repr(), "{'me': {...}}");
  // A container met twice side by side is no cycle.
  const Value shared = Value::list({1});
  EXPECT_EQ(Value::list({shared, Value::dict({{"s", shared}}), shared}).repr(),
            "[[1], {'s': [1]}, [1]]");
  // The pretty form breaks the cycle the same way, however narrow.
  EXPECT_EQ(l.pformat(1), "[1,\n [...]]");
  EXPECT_EQ(Value::list({shared, shared}).pformat(1), "[[1],\n [1]]");
  // A deep copy of a cycle terminates and keeps the cycle.
  Value c = l.deep_copy();
  EXPECT_FALSE(same(c, l));
  EXPECT_TRUE(same(c.at(1), c));
  // Shared handles never free a cycle: break each one, as its owner would.
  for (Value* cycle : {&l, &c}) cycle->as_list().clear();
  d.as_dict().clear();
}

TEST(ValueDict, KeysCompareByValueAndKeepPosition) {
  Value d = Value::dict();
  d.set(1, "one");
  d.set("x", "ex");
  d.set(true, "true");  // same key as 1
  d.set(1.0, "float");  // still the same key
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.as_dict().entries()[0].first.repr(), "1");
  EXPECT_EQ(d.at(1).str(), "float");
  EXPECT_THROW(d.at("nope"), KeyError);
  EXPECT_THROW(Value(3).at("k"), TypeError);
  EXPECT_THROW(d.set(Value::list(), 1), TypeError);
  // Many keys switch to the hashed index; order and lookups must survive erasure.
  Value big = Value::dict();
  for (int i = 0; i < 100; ++i) big.set(i, i * 2);
  big.as_dict().erase(10);
  big.as_dict().erase(50.0);
  EXPECT_EQ(big.size(), 98u);
  EXPECT_EQ(big.at(99).as_int(), 198);
  EXPECT_FALSE(big.contains(50));
  EXPECT_EQ(big.as_dict().entries()[10].first.as_int(), 11);
  // Inserting through [] and setdefault keeps the index in step with the entries.
  Dict& bd = big.as_dict();
  bd[true] = "one";  // 1 already there: replaced in place
  bd[1000] = "new";
  bd.setdefault(1001, "dflt");
  EXPECT_EQ(bd.setdefault(1001, "other").as_str(), "dflt");
  EXPECT_THROW(bd[Value::list()], TypeError);
  EXPECT_THROW(bd.setdefault(Value::dict(), 1), TypeError);
  EXPECT_EQ(big.size(), 100u);
  EXPECT_EQ(big.at(1.0).as_str(), "one");
  EXPECT_EQ(big.at(1000).as_str(), "new");
  EXPECT_EQ(bd.entries().back().first.as_int(), 1001);
}

TEST(ValueSemantics, ReferenceCopiesAndExplicitCopies) {
  Value shared = Value::list({1});
  Value root = Value::dict({{"a", shared}, {"b", shared}});
  Value alias = root;
  alias["c"] = 3;
  EXPECT_TRUE(root.contains("c"));

  Value deep = root.deep_copy();
  EXPECT_TRUE(same(deep.at("a"), deep.at("b")));  // sharing survives the memo
  EXPECT_FALSE(same(deep.at("a"), shared));
  EXPECT_EQ(deep, root);

  Value shallow = root.shallow_copy();
  EXPECT_FALSE(same(shallow, root));
  EXPECT_TRUE(same(shallow.at("a"), shared));
  EXPECT_EQ(Value::dict("AttrDict").deep_copy().type_name(), "AttrDict");
}

// Every path its own containers: shared parts are copied where they are met
// again (nested sharing inside them too), the first path keeps the original,
// and a container that holds itself stays a cycle.
TEST(ValueSemantics, UnshareGivesEachPathItsOwnContainers) {
  Value inner = Value::dict({{"x", 1}});
  Value shared = Value::list({inner, inner});
  Value root = Value::dict({{"a", shared}, {"b", shared}, {"c", Value::dict()}});
  const Value c = root.at("c");
  unshare(root);
  EXPECT_TRUE(same(root.at("a"), shared));
  EXPECT_TRUE(same(root.at("c"), c));
  EXPECT_FALSE(same(root.at("b"), shared));
  EXPECT_FALSE(same(root.at("a").at(0), root.at("a").at(1)));
  EXPECT_FALSE(same(root.at("b").at(0), root.at("b").at(1)));
  EXPECT_FALSE(same(root.at("b").at(0), inner));
  EXPECT_EQ(root.at("b"), root.at("a"));

  Value loop = Value::list({1});
  loop.append(loop);
  Value holder = Value::dict({{"l", loop}, {"m", loop}});
  unshare(holder);
  EXPECT_TRUE(same(holder.at("l").at(1), holder.at("l")));
  EXPECT_FALSE(same(holder.at("m"), holder.at("l")));
  EXPECT_TRUE(same(holder.at("m").at(1), holder.at("m")));
  // Shared handles never free a cycle: break each one, as its owner would.
  for (const char* key : {"l", "m"}) holder.at(key).as_list().clear();
}

TEST(ValueEquality, NumericAcrossKindsNanAndOrderFreeDicts) {
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value(9007199254740993LL), Value(9007199254740992.0));
  Value nan = std::nan("");
  EXPECT_NE(nan, nan);
  EXPECT_EQ(Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1.0}}));
  EXPECT_NE(Value::list({1, 2}), Value::list({2, 1}));
  EXPECT_EQ(Value(1).hash(), Value(1.0).hash());
}

TEST(ValueTruth, FollowsDynamicLanguage) {
  for (const Value& v :
       {Value(), Value(0), Value(0.0), Value(""), Value::dict(), Value::list(), Value(false)})
    EXPECT_FALSE(v.truthy()) << v.repr();
  for (const Value& v : {Value(1), Value("a"), Value::list({Value()}), Value(true)})
    EXPECT_TRUE(v.truthy()) << v.repr();
}

TEST(ValueOrder, SortsNumbersAndTextsRejectsMixes) {
  EXPECT_TRUE(less(1, 1.5));
  EXPECT_TRUE(less(Value("B"), Value("a")));
  EXPECT_TRUE(less(Value::list({1, 2}), Value::list({1, 3})));
  EXPECT_THROW(less(Value("a"), Value(1)), TypeError);
}

TEST(ValuePformat, BreaksLongContainers) {
  Value d = Value::dict();
  for (int i = 0; i < 6; ++i) d.set(std::string("key_number_") + std::to_string(i), "value");
  std::string p = d.pformat();
  EXPECT_EQ(p.substr(0, 29), "{'key_number_0': 'value',\n 'k");
  EXPECT_EQ(Value::dict({{"a", 1}}).pformat(), "{'a': 1}");
}

TEST(ValuePformat, LogDumpsQuoteLongTextsCut) {
  const std::string big(2'000'000, 'a');
  Value v = Value::dict({{"cleaners", Value::dict({{"C", Value::dict({{"class", big}})}})},
                         {big, Value::list({big, 1})}});
  const std::string dump = v.pformat();
  EXPECT_LT(dump.size(), 2000u);
  EXPECT_NE(dump.find("aaa...[cut, 2000000 bytes]'"), std::string::npos) << dump.substr(0, 400);
  EXPECT_EQ(v.repr().size(), 3 * big.size() + 47);  // the literal form stays whole
}

TEST(ValueDict, ManyErasuresKeepOrderAndLookups) {
  // Erase most keys one by one, interleaved with inserts and re-inserts, and
  // compare against a plain ordered model after every step that compacts.
  Value d = Value::dict();
  std::vector<int> model;
  for (int i = 0; i < 2000; ++i) {
    d.set(i, i);
    model.push_back(i);
  }
  auto check = [&] {
    ASSERT_EQ(d.size(), model.size());
    std::size_t n = 0;
    for (const auto& [k, v] : d.as_dict()) {
      ASSERT_LT(n, model.size());
      EXPECT_EQ(k.as_int(), model[n]);
      EXPECT_EQ(v.as_int(), model[n]);
      ++n;
    }
    EXPECT_EQ(n, model.size());
    auto keys = d.as_dict().keys();
    ASSERT_EQ(keys.size(), model.size());
    if (!model.empty()) {
      EXPECT_EQ(keys.front().as_int(), model.front());
      EXPECT_EQ(keys.back().as_int(), model.back());
      // Backwards from the end skips tombstones too.
      EXPECT_EQ(std::prev(d.as_dict().end())->first.as_int(), model.back());
    }
  };
  for (int i = 0; i < 2000; i += 3) {
    EXPECT_TRUE(d.as_dict().erase(i));
    model.erase(std::find(model.begin(), model.end(), i));
  }
  check();
  EXPECT_FALSE(d.as_dict().erase(0));  // already gone
  EXPECT_FALSE(d.contains(3));
  EXPECT_EQ(d.at(4).as_int(), 4);
  // A re-inserted key goes last; an existing key keeps its place.
  d.set(3, 3);
  model.push_back(3);
  d.set(5, 5);
  check();
  for (int i = 1; i < 2000; ++i) {
    if (i % 3 == 0 || i % 7 == 0) continue;
    EXPECT_EQ(d.as_dict().pop(i).as_int(), i);
    model.erase(std::find(model.begin(), model.end(), i));
  }
  check();
  // A copy sees the same live entries; equality ignores tombstones.
  Value fresh = Value::dict();
  for (int k : model) fresh.set(k, k);
  EXPECT_EQ(d, fresh);
  EXPECT_EQ(d.deep_copy(), fresh);
  EXPECT_EQ(d.str(), fresh.str());
  for (int k : std::vector<int>(model)) d.as_dict().erase(k);
  model.clear();
  check();
  EXPECT_TRUE(d.as_dict().empty());
  d.set("again", 1);
  EXPECT_EQ(d.str(), "{'again': 1}");
}

// The text forms of a timestamp hold for every value its fields can take,
// offsets far beyond a day included.
TEST(ValueTest, TimestampTextAtTheLimits) {
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  auto at = [](std::optional<int> offset) {
    return Timestamp{.year = 2024,
                     .month = 2,
                     .day = 29,
                     .has_time = true,
                     .hour = 23,
                     .minute = 59,
                     .second = 58,
                     .utc_offset_minutes = offset};
  };
  struct Case {
    std::optional<int> offset;
    const char* tzinfo;  // inside repr()
    const char* iso_zone;
  };
  const Case cases[] = {
      {0, "datetime.timezone.utc", "+00:00"},
      {330, "datetime.timezone(datetime.timedelta(seconds=19800))", "+05:30"},
      {-330, "datetime.timezone(datetime.timedelta(days=-1, seconds=66600))", "-05:30"},
      {-1440, "datetime.timezone(datetime.timedelta(days=-1))", "-24:00"},
      {kMax, "datetime.timezone(datetime.timedelta(days=1491308, seconds=7620))", "+35791394:07"},
      {kMin, "datetime.timezone(datetime.timedelta(days=-1491309, seconds=78720))", "-35791394:08"},
  };
  for (const auto& c : cases) {
    const Value v(at(c.offset));
    EXPECT_EQ(v.repr(),
              std::string("datetime.datetime(2024, 2, 29, 23, 59, 58, tzinfo=") + c.tzinfo + ")");
    EXPECT_EQ(v.str(), std::string("2024-02-29 23:59:58") + c.iso_zone);
  }
  for (int extreme : {kMin, kMax}) {
    const Timestamp t{.year = extreme,
                      .month = extreme,
                      .day = extreme,
                      .has_time = true,
                      .hour = extreme,
                      .minute = extreme,
                      .second = extreme,
                      .microsecond = extreme,
                      .utc_offset_minutes = extreme};
    EXPECT_FALSE(Value(t).repr().empty());
    EXPECT_FALSE(t.isoformat().empty());
  }
}

}  // namespace
}  // namespace korvo

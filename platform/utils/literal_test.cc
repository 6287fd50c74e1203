/*
 * Runs literal_eval over two tables: texts paired with the value they must give, and texts that
 * must raise ValueError with an exact message. Each row runs under SCOPED_TRACE, so a failure
 * names the text that caused it.
 */
#include "platform/utils/literal.h"

#include <gtest/gtest.h>

#include "platform/errors/errors.h"

namespace korvo::utils::literal {
namespace {

struct Case {
  const char* text;
  Value expected;
};

TEST(LiteralEvalTest, ReadsLiterals) {
  const Case cases[] = {
      {"True", true},
      {"False", false},
      {"None", Value()},
      {"42", 42},
      {" -3 ", -3},
      {"0x1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1e-3", 0.001},
      {"'a b'", "a b"},
      {"\"x\\ny\"", "x\ny"},
      {"r'a\\n'", "a\\n"},
      {"'a' \"b\"", "ab"},
      {"'\\u00e9'", "\xc3\xa9"},
      {"[1, 'two', [3]]", Value::list({1, "two", Value::list({3})})},
      {"(1,)", Value::tuple({1})},
      {"(1)", 1},
      {"{'k': [1, 2], 3: None}", Value::dict({{"k", Value::list({1, 2})}, {3, Value()}})},
      {"{}", Value::dict()},
      {"[]", Value::list()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value got = literal_eval(c.text);
    EXPECT_EQ(got, c.expected);
    // The kind is checked apart from the value because equality crosses number kinds: 1 == 1.0 and
    // True == 1 both hold, so a reader that gave 1.0 for "(1)" would pass the line above.
    EXPECT_EQ(got.kind(), c.expected.kind());
  }
  EXPECT_TRUE(literal_eval("b'ab'").is_bytes());
  EXPECT_TRUE(literal_eval("{1, 2}").is_set());
}

TEST(LiteralEvalTest, RejectsWhatIsNoLiteral) {
  // A plain word is the case that matters: an option value "yes" must fail,
  // not come back as text.
  const char* bad[] = {"yes",   "value",  "",      "true",     "__import__('os')",
                       "1 + 2", "[1, 2",  "'open", "-'a'",     "01",
                       "0x",    "1__0",   "1_",    "(1 2)",    "{1: 2, 3}",
                       "f'x'",  "os.sep", "[1,,]", "'a' b'c'", "1 2"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      literal_eval(text);
      // ADD_FAILURE does not stop the test, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // quote_str chooses the quotes by content: 'open holds a single quote, so it is expected
      // between double quotes.
      EXPECT_EQ(std::string(e.what()), std::string("malformed node or string: ") + quote_str(text));
    }
  }
}

}  // namespace
}  // namespace korvo::utils::literal

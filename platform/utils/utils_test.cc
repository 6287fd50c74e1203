/*
 * Covers smart_convert, the replaceable clock and the process description. The conversion tests
 * use tables of texts, one for accepted texts and one for refused texts. The clock and the
 * environment variable are process-wide, so the tests that set them also put them back.
 */
#include "platform/utils/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/errors/errors.h"

namespace korvo::utils::utils {
namespace {

struct LiteralCase {
  const char* text;
  Value expected;
};

TEST(SmartConvert, ReadsLiterals) {
  const LiteralCase cases[] = {
      {"1", 1},
      {"-3", -3},
      {" +7 ", 7},
      {"0", 0},
      {"1_000", 1000},
      {"0x1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"-9223372036854775808", INT64_MIN},
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"1.", 1.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"True", true},
      {"False", false},
      {"None", Value()},
      {"'quoted'", "quoted"},
      {"\"dq\"", "dq"},
      {R"('it\'s\n\x41\u00e9')", "it's\nA\xc3\xa9"},
      {R"(r'a\nb')", "a\\nb"},
      {"'a' 'b'", "ab"},
      {"''", ""},
      {"'a,b'", "a,b"},
      {"[1, 'a', [None]]", Value::list({1, "a", Value::list({Value()})})},
      {"[1, 2,]", Value::list({1, 2})},
      {"[]", Value::list()},
      {"(1, 'x')", Value::tuple({1, "x"})},
      {"(1,)", Value::tuple({1})},
      {"()", Value::tuple()},
      {"(5)", 5},
      {"{'a': 1, 2: [True]}", Value::dict({{"a", 1}, {2, Value::list({true})}})},
      {"{}", Value::dict()},
      {"{1, 2, 1}", Value::set({1, 2})},
      // Plain words that are no literal stay the text they are.
      {"value", "value"},
      {"/path/to/image.bin", "/path/to/image.bin"},
      {"true", "true"},
      {"1.2.3", "1.2.3"},
      {"r1 r2", "r1 r2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = smart_convert(c.text);
    // Equality alone would accept 1.0 for 1 or True for 1, so the kind is compared too.
    EXPECT_EQ(v.kind(), c.expected.kind());
    EXPECT_EQ(v, c.expected);
  }
  // The length is given because the expected bytes begin with a zero, which would otherwise end
  // the C string at once.
  EXPECT_EQ(smart_convert("b'\\x00a'").as_bytes(), std::string("\0a", 2));
  // A float too large for a double becomes infinity, unlike an integer beyond 64 bits, which the
  // next test expects to be refused.
  EXPECT_TRUE(std::isinf(smart_convert("1e999").as_float()));
}

TEST(SmartConvert, RefusesCodeAndMalformedInput) {
  const char* cases[] = {
      "__import__('os')",
      "os.system('true')",
      "open('/etc/passwd')",
      "[1, 2",
      "{'a': }",
      "'unterminated",
      "[x for x in (1,)]",
      "{[1]: 2}",
      "",
      "   ",
      "lambda: (1)",
      "--1,",
      "9223372036854775808",
      "b'\xc3\xa9'",
  };
  // Most rows hold a bracket, quote or comma and so cannot pass as plain words; the blank ones and
  // the oversized integer fail for reasons of their own.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(smart_convert(text), ValueError);
  }
  try {
    smart_convert("__import__('os')");
  } catch (const ValueError& e) {
    // The text holds single quotes and no double quote, so the message puts it between double
    // quotes.
    EXPECT_EQ(e.message(), "malformed node or string: \"__import__('os')\"");
  }
  // The brackets balance, 500 opening and 500 closing, so depth is the only reason to refuse this
  // text.
  std::string deep(500, '[');
  EXPECT_THROW(smart_convert(deep + std::string(500, ']')), ValueError);
}

TEST(GetTime, UsesTheClockATestSets) {
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  set_clock([fixed] { return fixed; });
  EXPECT_EQ(get_time(), fixed);
  // An empty function makes get_time fall back to the system clock, and later tests see real time
  // again.
  set_clock({});
  EXPECT_NE(get_time(), fixed);
}

TEST(RuntimeEnv, DescribesTheProcess) {
  ::setenv("KORVO_PREFIX", "/opt/env", 1);
  // The variable is set just around this call, so the last check below finds the prefix from the
  // program's path instead.
  RuntimeEnv env = get_runtime_env();
  ::unsetenv("KORVO_PREFIX");
  EXPECT_EQ(env.prefix, "/opt/env");
  EXPECT_FALSE(env.host.name.empty());
  EXPECT_EQ(env.pid, static_cast<long>(::getpid()));
  // The executable is a full path, so only the test program's name is looked for in it.
  EXPECT_NE(env.executable.find("korvo_utils_utils_test"), std::string::npos);
  EXPECT_EQ(env.version, version());
  EXPECT_FALSE(env.platform.empty());
  // Without the variable the prefix is the program's directory, or the one
  // above it when the program sits in "bin".
  EXPECT_EQ(installation_prefix(), env.executable.substr(0, env.executable.rfind('/')));
}

}  // namespace
}  // namespace korvo::utils::utils

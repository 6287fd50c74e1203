#include "platform/secrets/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo::secrets {
namespace {

TEST(NamesSecret, MatchesAnyWordInAnyCase) {
  for (const char* k : {"password", "enable_passwd", "SECRET", "api_Token", "credentials",
                        "ssh_key", "Authorization", "cookie_jar"})
    EXPECT_TRUE(names_secret(k)) << k;
  for (const char* k : {"", "os", "hostname", "pid", "taskid", "user"})
    EXPECT_FALSE(names_secret(k)) << k;
}

TEST(MaskUrlCredentials, HidesTheUserPartOfEveryUrlOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"smtps://mailer:s3cret@relay.example:465", "smtps://***@relay.example:465"},
      {"http://tok@proxy:3128/p?u=a@b", "http://***@proxy:3128/p?u=a@b"},
      {"a=http://u:p@h1 b=ftp://h2/x@y", "a=http://***@h1 b=ftp://h2/x@y"},
      {"smtp://localhost:25", "smtp://localhost:25"},
      {"user@host", "user@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_url_credentials(in), want) << in;
}

TEST(SafePathComponent, RefusesSeparatorsNulAndDotNames) {
  for (const char* n : {"t1", "7", "run.1", "..x", "a b"})
    EXPECT_TRUE(is_safe_path_component(n)) << n;
  for (std::string n : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                        std::string("/"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_safe_path_component(n)) << n;
}

TEST(MaskSecrets, MasksValuesUnderSecretKeysAtAnyDepthAndLeavesTheSourceAlone) {
  Value inner = Value::dict({{"user", "admin"}, {"Password", "hunter2"}});
  Value v = Value::dict({{"R1", Value::list({inner, Value::tuple({inner})})},
                         {"auth", Value::dict({{"x", 1}})},
                         {1, "plain"}});
  EXPECT_EQ(mask_secrets(v).repr(),
            "{'R1': [{'user': 'admin', 'Password': ***}, ({'user': 'admin', 'Password': ***},)], "
            "'auth': ***, 1: 'plain'}");
  EXPECT_EQ(inner.at("Password").as_str(), "hunter2");
  EXPECT_EQ(mask_secrets("token").repr(), "'token'");  // only values under keys are masked

  Value cyclic = Value::list();
  cyclic.append(Value::dict({{"token", "t"}}));
  cyclic.append(cyclic);
  Value masked = mask_secrets(cyclic);
  EXPECT_EQ(masked.repr(), "[{'token': ***}, [...]]");
  masked.as_list().clear();  // reference cycles are never freed otherwise
  cyclic.as_list().clear();
}

}  // namespace
}  // namespace korvo::secrets

#include "platform/secrets/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo::secrets {
namespace {

TEST(NamesSecret, MatchesWordsNotSubstrings) {
  for (const char* k : {"password",
                        "enable_passwd",
                        "SECRET",
                        "api_Token",
                        "credentials",
                        "ssh_key",
                        "sshKey",
                        "APIKey",
                        "api-key",
                        "enable.password",
                        "Authorization",
                        "cookie_jar",
                        "private_key",
                        "some_key",
                        "path__to__some_key",
                        "devices__r1__password",
                        "--result-postback-token",
                        "API_CREDS",
                        "MYSQL_PWD",
                        "SSHPASS",
                        "PGPASSWORD",
                        "GITHUB_TOKEN",
                        "authtoken",
                        "passphrase",
                        "pwd",
                        "pin",
                        "PIN2",
                        "key1",
                        "ssh_keys",
                        "FTP_PASS",
                        "client_secrets",
                        "SNMP_COMMUNITY",
                        "wifi_psk",
                        "bearer",
                        "GITHUB_PAT",
                        "passcode",
                        "privkey",
                        "jwt",
                        "session-JWT",
                        "PWD"})
    EXPECT_TRUE(names_secret(k)) << k;
  for (const char* k : {"",          "os",
                        "hostname",  "pid",
                        "taskid",    "user",
                        "MONKEY",    "AUTHOR",
                        "keyboard",  "bypass",
                        "pinned",    "compass",
                        "passenger", "KEYRING",
                        "tokenizer", "spin",
                        "turnkey",   "OLDPWD",
                        "path",      "pattern",
                        "compat",    "communities_list_x",
                        "psking"})
    EXPECT_FALSE(names_secret(k)) << k;
}

TEST(SecretOption, NamesASecretOrMissesOneByOneSlip) {
  for (const char* a : {"--password", "-result_postback_token", "--db-pwd=x",
                        "--result-postback-tokn", "--result-postback-tokne", "--pasword",
                        "--passwrod", "--secert", "--snmp-comunity", "-bearer", "--privkeys"})
    EXPECT_TRUE(is_secret_option(a)) << a;
  // Plain words, short words one slip from a secret word, and no options.
  for (const char* a : {"--user", "-debug", "--path", "--pad", "password", "-5", "--", "-",
                        "--monkey", "--author", "--tok"})
    EXPECT_FALSE(is_secret_option(a)) << a;
}

TEST(MaskArguments, HidesWhatFollowsSecretLookingOptions) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--result-postback-tokn", "-abc", "def", "-x", "y"},
       {"--result-postback-tokn", "***", "***", "-x", "y"}},
      {{"--pasword=hunter2", "--user=a", "pos"}, {"--pasword=***", "--user=a", "pos"}},
      {{"--user", "a", "--password"}, {"--user", "a", "--password"}},
      {{"--password", ""}, {"--password", "***"}},
      {{"PGPASSWORD=x", "--url=ftp://u:p@h"}, {"PGPASSWORD=***", "--url=ftp://***@h"}},
      {{"-5", "x"}, {"-5", "x"}},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(mask_arguments(in), want) << ::testing::PrintToString(in);
}

TEST(MaskCommandText, HidesOptionValuesAndSecretSettingsInsideTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"--user a --password X", "--user a --password ***"},
      {"OPTS='--user a --password X'", "OPTS='--user a --password ***'"},
      {"export OPTS=\"--token=abc --v\"", "export OPTS=\"--token=*** --v\""},
      {"run --password \"a b c\" --x y", "run --password \"***\" --x y"},
      {"--result-postback-tokn Bearer abc -v", "--result-postback-tokn *** *** -v"},
      {"[--secret, s3, --other, o]", "[--secret, ***, --other, o]"},
      {"user=a  token=t\tkey=k", "user=a  token=***\tkey=***"},
      {"{\"user\": \"a\", \"password\": \"p w\"}", "{\"user\": \"a\", \"password\": \"***\"}"},
      {"pin: 1234 os: x", "pin: *** os: x"},
      {"ssh http://u:p@h --pwd", "ssh http://***@h --pwd"},
      {"--password 'never closed", "--password '***"},
      {"--passenger x --bypass y -5 z", "--passenger x --bypass y -5 z"},
      {"--password -abc --v", "--password *** --v"},
      {"export PASSWORD='a b' next", "export PASSWORD='***' next"},
      {"t --password X\n  File x, line 3", "t --password ***\n  File x, line 3"},
      {"password=ab'cd e", "password=*** e"},
      {"Proxy-Authorization: t0ken", "Proxy-Authorization: ***"},
      {"OPTS='--password x y'", "OPTS='--password *** ***'"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_command_text(in), want) << in;
  EXPECT_EQ(mask_text("OPTS", "--user a --password X"), "--user a --password ***");
  EXPECT_EQ(mask_assignment("OPTS=--psk X"), "OPTS=--psk ***");
}

// Shapes of secrets in texts that people read (messages, exception texts,
// settings, headers), each hidden whole.
TEST(MaskCommandText, HidesEveryShapeOfSecret) {
  const std::pair<const char*, const char*> cases[] = {
      // Headers: the scheme shows, the credential does not.
      {"sent Authorization: Bearer abc.def", "sent Authorization: Bearer ***"},
      {"Authorization: Basic dXNlcjpw", "Authorization: Basic ***"},
      // Compact JSON and flow maps.
      {R"({"password":"X"})", R"({"password":"***"})"},
      {R"({"auth":{"token":"X"},"os":"y"})", R"({"auth":***,"os":"y"})"},
      {"{password:X}", "{password:***}"},
      {"{user: a, password: X y, os: z}", "{user: a, password: ***, os: z}"},
      {R"(["--password","X","--v"])", R"(["--password","***","--v"])"},
      {R"(opts={\"token\":\"X\"})", R"(opts={\"token\":***})"},
      {"auth: {token: X}", "auth: ***"},
      // A value ending in ":" is still the option's value.
      {"run --password=s3cr3t: next", "run --password=*** next"},
      // A YAML value of several words, up to the line's end.
      {"passphrase: correct horse battery staple", "passphrase: ***"},
      {"passphrase: a b\nuser: c", "passphrase: ***\nuser: c"},
      // What a shell glues to a closing quote is part of the same word.
      {"export PASSWORD='a b'GluedTail next", "export PASSWORD='***' next"},
      // After a key, an option word is part of the value, not an option.
      {"token: --password X", "token: ***"},
      // "--PWD" is a secret option; only the environment's PWD is exempt.
      {"--PWD X", "--PWD ***"},
      {"PWD=hunter2 HOME=/h", "PWD=*** HOME=/h"},
      // Netrc and device configurations.
      {"machine h login u password X", "machine h login u password ***"},
      {"username admin password 0 X", "username admin password 0 ***"},
      {"line vty\n password 7 0822455D0A16", "line vty\n password 7 ***"},
      {"enable password s3", "enable password ***"},
      {"line con 0\n password s3", "line con 0\n password ***"},
      // A URL password holding a quote.
      {"cannot reach ssh://admin:pa'ss@10.0.0.9", "cannot reach ssh://***@10.0.0.9"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(mask_command_text(in), want) << in;
    // Log records are masked again as they are written: a masked text stays.
    EXPECT_EQ(mask_command_text(want), want) << want;
  }
  // A quoted name in a sentence is no key; in a collection or at the start
  // of a line it is.
  for (const char* shown : {"overrides 'a.password': old value=***, new value=***",
                            "applied: a__password=***. Old value: ***"})
    EXPECT_EQ(mask_command_text(shown), shown);
  EXPECT_EQ(mask_command_text("x: 1\n'password': a b"), "x: 1\n'password': ***");
  // Words that only look like secrets: an exception's name, the word
  // "password" in a sentence.
  for (const char* plain : {"KeyError: 'R5'", "wrong password for R1", "token\npassword"})
    EXPECT_EQ(mask_command_text(plain), plain);
  // Every form of an environment entry and of a value under a key.
  EXPECT_EQ(mask_text("PWD", "/home/u"), "/home/u");
  EXPECT_EQ(mask_text("PWD", "hunter2"), "***");
  EXPECT_EQ(mask_text("OPTS", R"({"password":"X"})"), R"({"password":"***"})");
  EXPECT_EQ(
      mask_arguments({"--PWD", "X", "-v", R"(x={"auth":{"token":"X"}})", "{password:X}"}),
      (std::vector<std::string>{"--PWD", "***", "-v", R"(x={"auth":***})", "{password:***}"}));
  EXPECT_EQ(
      mask_secrets(Value::dict({{"PWD", "/w"}, {"pwd", "/w"}, {"hdr", "Authorization: Basic x"}}))
          .repr(),
      "{'PWD': '/w', 'pwd': ***, 'hdr': 'Authorization: Basic ***'}");
}

// Texts of any size are masked in one pass: no recursion that grows with the
// text, no search that starts over for each of its parts.
TEST(MaskCommandText, HandlesHugeTexts) {
  std::string chain;
  for (int i = 0; i < 200000; ++i) chain += "a=";
  chain += "password=X";
  EXPECT_EQ(mask_command_text(chain), chain.substr(0, chain.size() - 1) + "***");
  std::string urls;
  for (int i = 0; i < 20000; ++i) urls += "h://";
  urls += "u:p@h";
  EXPECT_EQ(mask_command_text(urls), "h://***@h");
}

TEST(MaskUrlCredentials, HidesTheUserPartOfEveryUrlOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"smtps://mailer:s3cret@relay.example:465", "smtps://***@relay.example:465"},
      {"http://tok@proxy:3128/p", "http://***@proxy:3128/p"},
      {"a=http://u:p@h1 b=ftp://h2/x", "a=http://***@h1 b=ftp://h2/x"},
      // A password may hold "/", "?", "#" or "@": the user part ends at the last "@".
      {"http://u:pa/ss@host/p", "http://***@host/p"},
      {"http://u:a?b#c@host:80", "http://***@host:80"},
      {"ftp://u:p@ss@host", "ftp://***@host"},
      {"['https://u:p/w@h', 'x']", "['https://***@h', 'x']"},
      // An "@" further on hides more, never less.
      {"ftp://h2/x@y", "ftp://***@y"},
      {"smtp://localhost:25", "smtp://localhost:25"},
      {"user@host", "user@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_url_credentials(in), want) << in;
}

TEST(MaskAssignment, MasksBySecretNamesAndUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"MYSQL_PWD=hunter2", "MYSQL_PWD=***"},
      {"SSHPASS=hunter2", "SSHPASS=***"},
      {"API_CREDS=a:b", "API_CREDS=***"},
      {"MONKEY=banana", "MONKEY=banana"},
      {"AUTHOR=me", "AUTHOR=me"},
      {"--result-postback-token=abc", "--result-postback-token=***"},
      {"devices__r1__passphrase=x=y", "devices__r1__passphrase=***"},
      {"path__to__some_key=value", "path__to__some_key=***"},
      {"path__to__some_setting=value", "path__to__some_setting=value"},
      {"--archive-url=https://u:p/w@store/x", "--archive-url=https://***@store/x"},
      {"RELAY=smtp://u:p@relay:25", "RELAY=smtp://***@relay:25"},
      {"https://u:p@h/x", "https://***@h/x"},
      {"no-equals", "no-equals"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_assignment(in), want) << in;
  // An echoed setting without "=" hides all of itself when it names a secret.
  EXPECT_EQ(mask_setting("devices__r1__password:hunter2"), "***");
  EXPECT_EQ(mask_setting("devices__r1__os:ios"), "devices__r1__os:ios");
  EXPECT_EQ(mask_setting("devices__r1__password=hunter2"), "devices__r1__password=***");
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
  EXPECT_EQ(mask_secrets(Value::dict({{"pwd", 1},
                                      {"pin", 2},
                                      {"url", "http://u:p@h"},
                                      {"urls", Value::list({"ftp://a:b@c"})}}))
                .repr(),
            "{'pwd': ***, 'pin': ***, 'url': 'http://***@h', 'urls': ['ftp://***@c']}");
  EXPECT_EQ(mask_secrets("http://u:p@h").repr(), "'http://***@h'");
  EXPECT_EQ(mask_value("enable_password", Value::dict({{"a", 1}})).str(), "***");
  EXPECT_EQ(mask_value("server", Value::dict({{"token", "t"}})).str(), "{'token': ***}");

  // Option values in lists and texts, at any depth.
  EXPECT_EQ(mask_secrets(Value::dict({{"bootargs", Value::list({"--password", "X", "Y", "--quiet",
                                                                "console", 1, "--jwt"})},
                                      {"cmd", Value::list({"sh", "-c", "login --pin 1234"})},
                                      {"env", "OPTS='--user a --password X'"}}))
                .repr(),
            "{'bootargs': ['--password', ***, ***, '--quiet', 'console', 1, '--jwt'], "
            "'cmd': ['sh', '-c', 'login --pin ***'], 'env': \"OPTS='--user a --password ***'\"}");

  EXPECT_EQ(mask_secrets(Value::list({"--token", "-abc", "--v"})).repr(),
            "['--token', ***, '--v']");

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

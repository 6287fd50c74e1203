#include "platform/secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
      // Device configurations a plug-in prints.
      {"snmp-server community S3cr3t RO", "snmp-server community *** RO"},
      {"snmp community S3cr3t", "snmp community ***"},
      {"enable secret 5 $1$abc$XyZ", "enable secret 5 ***"},
      {"username admin secret 9 $9$abc", "username admin secret 9 ***"},
      {"line vty\n key 7 0822455D0A16", "line vty\n key 7 ***"},
      {"interface x\n key-string 7 0822455D", "interface x\n key-string 7 ***"},
      {"key chain k\n key-string S3cr3t", "key chain k\n key-string ***"},
      // Settings files: blanks around "=", at a line's start too.
      {"password = hunter two", "password = ***"},
      {"[db]\npassword = hunter2\nuser = u", "[db]\npassword = ***\nuser = u"},
      {"api_key =hunter2", "api_key =***"},
      {"password= hunter2", "password= ***"},
      // The password in curl's user part.
      {"curl -u admin:S3cr3t https://h", "curl -u admin:*** https://h"},
      {"curl --user admin:S3cr3t -v", "curl --user admin:*** -v"},
      {"curl --user=admin:S3cr3t", "curl --user=admin:***"},
      {"--user a", "--user a"},
      // A private key block whole, also inside an escaped text and when it never ends.
      {"key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAbC=\n-----END RSA PRIVATE KEY-----\nok",
       "key:\n***\nok"},
      {"failed: '-----BEGIN OPENSSH PRIVATE KEY-----\\nb3Bl\\n-----END OPENSSH PRIVATE KEY-----'",
       "failed: '***'"},
      {"x -----BEGIN PRIVATE KEY-----\nMIIE", "x ***"},
      {"-----BEGIN CERTIFICATE-----\nMIIC", "-----BEGIN CERTIFICATE-----\nMIIC"},
      // A quoted "name=value" ends at its quote: the next quoted text keeps its pairing.
      {"{'a': 'token=abc', 'b': 'passphrase: hunter two'}",
       "{'a': 'token=***', 'b': 'passphrase: ***'}"},
      {R"(OPTS="--token=abc" DB="--password x y")",
       R"(OPTS="--token=***" DB="--password *** ***")"},
      {R"(OPTS="--token abc" DB="x")", R"(OPTS="--token ***" DB="x")"},
      // Compact JSON keyed by an option's name.
      {R"({"--password":"x","os":"y"})", R"({"--password":"***","os":"y"})"},
      // A value that starts with "=".
      {"--password==x", "--password=***"},
      {"PGPASSWORD==x y", "PGPASSWORD=*** y"},
      {"if a==b", "if a==b"},
      // An escaped line break ends a value and a line.
      {R"(GET /x?api_key=X1&password=X2\nX-Api-Key: X3\nok)",
       R"(GET /x?api_key=***\nX-Api-Key: ***\nok)"},
      {R"('--password X1\nnext line')", R"('--password ***\nnext line')"},
      // What is glued to a bracketed value is part of it.
      {"password:[x]abc def", "password:***"},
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

// Secrets known by value, hidden whatever shape holds them.
class KnownSecrets : public ::testing::Test {
 protected:
  void SetUp() override { forget_known(); }
  void TearDown() override { forget_known(); }
};

// What a forked worker hands its manager: the values learned since it last
// did, each once, in the order they became known.
TEST_F(KnownSecrets, ValuesAreListedInTheOrderTheyBecameKnown) {
  EXPECT_TRUE(known_values().empty());
  remember({"zulu-first", "abc"});
  remember({"alpha-second", "zulu-first"});
  EXPECT_EQ(known_values(), (std::vector<std::string>{"zulu-first", "alpha-second"}));
  EXPECT_EQ(known_values(1), std::vector<std::string>{"alpha-second"});
  EXPECT_TRUE(known_values(2).empty());
  EXPECT_TRUE(known_values(9).empty());
  forget_known();
  EXPECT_TRUE(known_values().empty());
}

TEST_F(KnownSecrets, HidesEveryKnownValueInItsEscapedFormsToo) {
  EXPECT_EQ(mask_command_text("plain hunter2x"), "plain hunter2x");  // nothing known yet
  remember({"hunter2x", "pa\"s'q\\z", "line1\nline2", "abc", "over", "erlap", "zz"});
  // "abc" and "zz" are left to the shape rules; a value of several lines is
  // known line by line too.
  EXPECT_EQ(known_count(), 7u);
  const std::pair<const char*, const char*> cases[] = {
      {"device said hunter2x.", "device said ***."},
      {"hunter2xhunter2x and hunter2", "*** and hunter2"},
      {"{'k': 'pa\"s\\'q\\\\z'}", "{'k': '***'}"},                // repr
      {R"({"k": "pa\"s'q\\z"})", R"({"k": "***"})"},              // JSON
      {R"({\"k\": \"pa\\\"s'q\\\\z\"})", R"({\"k\": \"***\"})"},  // JSON inside JSON
      {"got 'line1\\nline2'", "got '***'"},
      {"got line1\nline2 and line2 alone", "got *** and *** alone"},
      {"overlap", "***"},  // two secrets that overlap: one mask
      {"abc zz", "abc zz"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(mask_command_text(in), want) << in;
    EXPECT_EQ(mask_command_text(want), want) << want;
  }
  // Every helper that shows text hides them.
  EXPECT_EQ(mask_url_credentials("x hunter2x"), "x ***");
  EXPECT_EQ(mask_assignment("hunter2x=hunter2x"), "***=***");
  EXPECT_EQ(
      mask_secrets(Value::dict({{"os", "v hunter2x"}, {"l", Value::list({"hunter2x"})}})).repr(),
      "{'os': 'v ***', 'l': ['***']}");
}

TEST_F(KnownSecrets, CollectsWhatInputsHandTheRun) {
  // A testbed and a clean configuration, as loaded.
  remember_in(Value::dict(
      {{"devices",
        Value::dict({{"R1", Value::dict({{"credentials",
                                          Value::dict({{"default",
                                                        Value::dict({{"username", "admin"},
                                                                     {"password", "tbPass01"}})}})},
                                         {"enable_secret", "tbEnable02"},
                                         {"pin", 987654},
                                         {"ssh_key", "-----BEGIN\nkeyline03\n"},
                                         {"url", "ssh://u:urlPass04@h"},
                                         {"os", "demo-os"}})}})},
       {"bootargs", Value::list({"--token", "listTok05", "console"})},
       {"env", Value::list({"DB_PASSWORD=envText06", "HOME=/h"})}}));
  remember_arguments({"korvo", "--result-postback-token", "argTok07", "--liveview-callback-url",
                      "https://cb:cbPass08@h/x", "--clean-config-override",
                      "devices__R1__passphrase=ovr09", "--x=plain"});
  ::setenv("KORVO_TEST_SECRET_TOKEN", "envTok10", 1);
  ::setenv("KORVO_TEST_RELAY", "smtp://m:relay11x@h", 1);
  remember_environment();
  ::unsetenv("KORVO_TEST_SECRET_TOKEN");
  ::unsetenv("KORVO_TEST_RELAY");
  for (const char* secret :
       {"tbPass01", "tbEnable02", "987654", "keyline03", "urlPass04", "listTok05", "envText06",
        "argTok07", "cbPass08", "ovr09", "envTok10", "relay11x"}) {
    EXPECT_EQ(mask_known(std::string("<") + secret + ">"), "<***>") << secret;
  }
  for (const char* shown : {"admin", "demo-os", "console", "/h", "plain"})
    EXPECT_EQ(mask_known(shown), shown);
}

// One walk meets the same key many times (once per device): each time it is
// judged with its own value, whichever came first.
TEST_F(KnownSecrets, AKeyMetAgainIsJudgedWithItsOwnValue) {
  const std::vector<std::vector<const char*>> orders = {{"/home/u", "pwdVal55"},
                                                        {"pwdVal56", "/home/v"}};
  for (const auto& order : orders) {
    forget_known();
    Value devices = Value::dict();
    Value walk = Value::list();
    for (const char* value : order) {
      walk.append(Value::dict({{"PWD", value}}));
      devices.set(std::string("R") + value, Value::dict({{"password", std::string(value) + "x"}}));
    }
    walk.append(devices);
    remember_in(walk);
    for (const std::string value : order) {
      const bool directory = value.front() == '/';
      EXPECT_EQ(mask_known(value), directory ? value : "***") << value;
      EXPECT_EQ(mask_known(value + "x"), "***") << value;
    }
  }
}

// A forked child hides what its parent knew.
TEST_F(KnownSecrets, AForkedChildHidesTheSameSet) {
  remember({"forkSecret1"});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string shown = mask_command_text("child saw forkSecret1");
    const ssize_t n = ::write(fds[1], shown.data(), shown.size());
    ::_exit(n == static_cast<ssize_t>(shown.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[128] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "child saw ***");
}

// The helpers that show text, each as a function of one text: a list of
// arguments is the text's words, a mapping's key and a tree's text leaf the
// text itself.
enum class Entry { Command, Assignment, Setting, Arguments, Leaf, Key };

std::string shown_by(Entry entry, const std::string& text) {
  switch (entry) {
    case Entry::Command:
      return mask_command_text(text);
    case Entry::Assignment:
      return mask_assignment(text);
    case Entry::Setting:
      return mask_setting(text);
    case Entry::Arguments: {
      std::vector<std::string> words;
      for (std::size_t from = 0; from <= text.size();) {
        const std::size_t blank = std::min(text.find(' ', from), text.size());
        words.push_back(text.substr(from, blank - from));
        from = blank + 1;
      }
      std::string out;
      for (const std::string& w : mask_arguments(words)) out += (out.empty() ? "" : " ") + w;
      return out;
    }
    case Entry::Leaf:
      return mask_secrets(Value(text)).str();
    case Entry::Key:
      return mask_secrets(Value::dict({{text, 1}})).as_dict().begin()->first.str();
  }
  return text;
}

// A known secret is hidden whole, whatever a helper does with the text after
// (cut it at "=", read a word as an option), in its literal form too, and a
// second pass shows what the first did.
TEST_F(KnownSecrets, HiddenWholeBeforeAnyHelperCutsTheTextAndOnceOnly) {
  const std::string nbsp = "Hu\u00a0nter2ab", shy = "Hu\u00adnter2ab", bad = "Hu\xffnter2ab";
  auto repr_holding = [](const std::string& secret) {
    return Value::dict({{"said", "got " + secret + " ok"}}).repr();
  };
  struct Row {
    std::string secret;  // known; none when empty
    std::string text;
    Entry entry;
    std::string hidden;  // what must not show (the secret when empty)
    std::string want;    // the exact text shown, when it matters
  };
  const std::vector<Row> rows = {
      // A secret holding "=" (a base64 token's "==" is the common case).
      {"s3cr=t!!x", "s3cr=t!!x", Entry::Assignment, "", "***"},
      {"s3cr=t!!x", "s3cr=t!!x", Entry::Setting, "", "***"},
      {"s3cr=t!!x", "run s3cr=t!!x now", Entry::Arguments, "", "run *** now"},
      {"s3cr=t!!x", "s3cr=t!!x", Entry::Leaf, "", "***"},
      {"s3cr=t!!x", "s3cr=t!!x", Entry::Key, "", "***"},
      {"QmFzZTY0==", "QmFzZTY0==", Entry::Leaf, "", "***"},
      {"QmFzZTY0==", "QmFzZTY0==", Entry::Arguments, "", "***"},
      // A value glued to its option word.
      {"Hunter2pw", "mysql -pHunter2pw db", Entry::Arguments, "", "mysql -p*** db"},
      {"Hunter2pw", "mysql -pHunter2pw db", Entry::Command, "", "mysql -p*** db"},
      // A value that only starts as a mask does.
      {"", "password=***!Hunter2 x", Entry::Command, "Hunter2", "password=*** x"},
      {"", "OPTS=password=***!Hunter2 x", Entry::Assignment, "Hunter2", "OPTS=password=*** x"},
      {"", "a__opts=password=***'Hunter2'", Entry::Setting, "Hunter2", "a__opts=password=***"},
      {"", "{password: ***!Hunter2}", Entry::Leaf, "Hunter2", ""},
      // Literal forms that escape a byte of the secret.
      {nbsp, repr_holding(nbsp), Entry::Command, "nter2", "{'said': 'got *** ok'}"},
      {shy, repr_holding(shy), Entry::Command, "nter2", "{'said': 'got *** ok'}"},
      {bad, repr_holding(bad), Entry::Command, "nter2", "{'said': 'got *** ok'}"},
      {bad, repr_holding(bad), Entry::Leaf, "nter2", ""},
      {nbsp, "x=" + repr_holding(nbsp), Entry::Assignment, "nter2", ""},
      {"it's\tq2x", Value::list({"it's\tq2x"}).repr(), Entry::Command, "q2x", "[\"***\"]"},
      // A known text that a shape rule would cut.
      {"abcd=", "--token abcd=efgh", Entry::Assignment, "abcd", "--token ***"},
      {"abcd=", "--token abcd=efgh", Entry::Command, "abcd", "--token ***"},
      {"abcd=", "--token abcd=efgh", Entry::Arguments, "abcd", "--token ***"},
      {"", "password=hunter2", Entry::Key, "hunter2", "password=***"},
  };
  for (const Row& row : rows) {
    forget_known();
    if (!row.secret.empty()) remember({row.secret});
    const std::string once = shown_by(row.entry, row.text);
    const std::string where =
        "entry " + std::to_string(static_cast<int>(row.entry)) + ": " + row.text + " -> " + once;
    EXPECT_EQ(once.find(row.hidden.empty() ? row.secret : row.hidden), std::string::npos) << where;
    if (!row.want.empty()) {
      EXPECT_EQ(once, row.want) << where;
    }
    EXPECT_EQ(shown_by(row.entry, once), once) << where;
  }
}

// A record's keys are shown as its values are: known values hidden, and a key
// that is a whole "name=value" text by its name. Keys that come to show alike
// stay apart; the record itself keeps its keys.
TEST_F(KnownSecrets, KeysOfARecordAreMaskedAsItsValuesAre) {
  remember({"Zebra7Quux", "424242"});
  Value record = Value::dict({{"Zebra7Quux", "a"},
                              {"***", "b"},
                              {"password=hunter2", 1},
                              {"ran Zebra7Quux", Value::dict({{"Zebra7Quux", "c"}})},
                              {424242, 2},
                              {Value::tuple({"R1", "Zebra7Quux"}), 3},
                              {"token", "t"},
                              {"os", "demo"}});
  EXPECT_EQ(mask_secrets(record).repr(),
            "{'*** (2)': 'a', '***': 'b', 'password=***': ***, 'ran ***': {'***': 'c'}, "
            "'*** (3)': 2, ('R1', '***'): 3, 'token': ***, 'os': 'demo'}");
  EXPECT_TRUE(record.contains("Zebra7Quux"));
  EXPECT_EQ(mask_secrets(Value::list({Value::dict({{"Zebra7Quux", 1}})})).repr(), "[{'***': 1}]");
  EXPECT_EQ(mask_value("extra", Value::dict({{"Zebra7Quux", 1}})).repr(), "{'***': 1}");
}

TEST(ScrubProcessArguments, TakesSecretsOffTheArgumentVector) {
  std::vector<std::string> words = {"korvo",         "--token", "abcdef",
                                    "--password=ab", "X=1",     "DB_PASSWORD=s3cr3t"};
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (const auto& w : words) {
    storage.emplace_back(w.begin(), w.end());
    storage.back().push_back('\0');
  }
  for (auto& s : storage) argv.push_back(s.data());
  scrub_process_arguments(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> now;
  for (std::size_t i = 0; i < storage.size(); ++i)
    now.emplace_back(storage[i].data(), words[i].size());  // the whole area, NULs included
  EXPECT_EQ(now[0], "korvo");
  EXPECT_EQ(now[1], "--token");
  EXPECT_EQ(now[2], std::string("***\0\0\0", 6));
  EXPECT_EQ(now[3], "--password=**");  // cut to the secret's room
  EXPECT_EQ(now[4], "X=1");
  EXPECT_EQ(now[5], std::string("DB_PASSWORD=***\0\0\0", 18));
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

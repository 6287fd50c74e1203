#include "platform/plugins/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/plugins/plugins_test_greeter.h"

namespace korvo::plugins::testing {
namespace {

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CTest sets the path; a direct run of the binary finds the build's plug-ins too.
    if (!std::getenv("KORVO_PLUGIN_PATH")) ::setenv("KORVO_PLUGIN_PATH", KORVO_TEST_PLUGIN_DIR, 1);
  }
};

// A loaded module stays for the life of the process, so the first load is
// seen in a fresh copy of the program that runs this test alone (the
// "threadsafe" style of death tests re-executes the program), reaped before
// the expectation returns.
TEST_F(PluginsTest, UnregisteredNameIsLoadedFromThePluginPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* name = "tests_plugins.hello.Hello";
        std::string seen = GreeterRegistry::contains(name) ? "registered" : "unregistered";
        seen += "; " + GreeterRegistry::create(name, "bench")->greet();
        seen += GreeterRegistry::contains(name) ? "; registered" : "; unregistered";
        // A module already loaded is not searched for again, and a class it
        // does not register is a clear error naming both.
        try {
          GreeterRegistry::find("tests_plugins.hello.Goodbye");
          seen += "; found";
        } catch (const ImportError& e) {
          seen += "; " + std::string(e.type_name()) + ": " + e.what();
        }
        std::fprintf(stderr, "%s\n", seen.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(
          ::testing::HasSubstr("unregistered; hello bench; registered; ImportError: "),
          ::testing::HasSubstr("cannot import name 'Goodbye' from 'tests_plugins.hello'")));
}

TEST_F(PluginsTest, MissingModuleNamesTheSearchPath) {
  try {
    GreeterRegistry::find("tests_plugins.absent.Thing");
    FAIL();
  } catch (const ImportError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("tests_plugins/absent.so"), std::string::npos) << text;
    EXPECT_NE(text.find(std::getenv("KORVO_PLUGIN_PATH")), std::string::npos) << text;
  }
}

// A huge name is quoted cut, wherever the lookup fails.
TEST_F(PluginsTest, MessagesQuoteHugeNamesCut) {
  const std::string huge(1'000'000, 'a');
  for (const std::string& name :
       {"tests_plugins." + huge + ".X", "tests_plugins.hello." + huge, huge + "/.X"}) {
    try {
      GreeterRegistry::find(name);
      FAIL();
    } catch (const Exception& e) {
      const std::string text = e.what();
      EXPECT_LT(text.size(), 2000u) << text.substr(0, 300);
      EXPECT_NE(text.find("...[cut, "), std::string::npos) << text.substr(0, 300);
    }
  }
}

TEST_F(PluginsTest, RefusesNamesThatAreNotDottedIdentifiers) {
  for (const char* bad :
       {"../x", "a", "a..b", "a.b/c", ".a.b", "a.b.", "1a.b", "a.b c", "", "/abs/path.X", "a.-b"}) {
    EXPECT_FALSE(is_dotted_name(bad)) << bad;
    EXPECT_THROW(GreeterRegistry::find(bad), ValueError) << bad;
  }
  EXPECT_THROW(load_module("../up"), ValueError);
  EXPECT_TRUE(is_dotted_name("_a.B9.c_"));
}

TEST_F(PluginsTest, SearchPathKeepsOnlyAbsoluteDirectories) {
  const std::string saved = std::getenv("KORVO_PLUGIN_PATH");
  ::setenv("KORVO_PLUGIN_PATH", "rel:/abs::.:/x/y:", 1);
  EXPECT_EQ(search_path(), (std::vector<std::string>{"/abs", "/x/y"}));
  // Only relative entries: nothing is searched, not even the current directory.
  ::setenv("KORVO_PLUGIN_PATH", ".:plugins", 1);
  EXPECT_TRUE(search_path().empty());
  EXPECT_THROW(load_module("tests_plugins.other"), ImportError);
  // The error names what was ignored, so a relative entry is not a silent miss.
  const struct {
    const char* path;
    const char* expected;  // nullptr: no such note
  } notes[] = {{"build/plugins", "(empty); relative entries are ignored: build/plugins)"},
               {"rel:/abs::.", "/abs; relative entries are ignored: rel:.)"},
               {"/abs", nullptr}};
  for (const auto& n : notes) {
    ::setenv("KORVO_PLUGIN_PATH", n.path, 1);
    try {
      load_module("tests_plugins.absent");
      ADD_FAILURE() << n.path;
    } catch (const ImportError& e) {
      const std::string text = e.what();
      if (n.expected) {
        EXPECT_NE(text.find(n.expected), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("relative entries"), std::string::npos) << text;
      }
    }
  }
  ::setenv("KORVO_PLUGIN_PATH", saved.c_str(), 1);
}

TEST_F(PluginsTest, RegisteredFactoriesNeedNoLibrary) {
  struct Local : Greeter {
    std::string greet() const override { return "local"; }
  };
  GreeterRegistry::add("tests_plugins.inline.Local",
                       [](std::string) { return std::make_unique<Local>(); });
  EXPECT_EQ(GreeterRegistry::create("tests_plugins.inline.Local", "")->greet(), "local");
  EXPECT_THROW(GreeterRegistry::add("Local", nullptr), ValueError);
}

// A plug-in kind whose entry is a record of hooks rather than one factory
// goes through the same lookup and fails with the same errors.
TEST_F(PluginsTest, RecordEntriesShareTheOneLookup) {
  struct Hooks {
    std::function<int()> build;
    std::function<void()> check;
  };
  using HooksRegistry = EntryRegistry<Hooks>;
  HooksRegistry::add("tests_plugins.records.Seven", {[] { return 7; }, {}});
  EXPECT_EQ(HooksRegistry::find("tests_plugins.records.Seven").build(), 7);
  // Another kind's table does not answer for it.
  EXPECT_FALSE(GreeterRegistry::contains("tests_plugins.records.Seven"));
  EXPECT_THROW(HooksRegistry::find("Seven"), ValueError);
  // A module that is not there: loading the test plug-in here would register
  // its classes before the test of the first load runs, in a shuffled order.
  try {
    HooksRegistry::find("tests_plugins.absent.Seven");
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("tests_plugins/absent.so"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace korvo::plugins::testing

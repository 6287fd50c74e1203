/*
 * Tests the standalone reporter in three layers: the start records built for the suite and plugin
 * sections, the walk that looks for a device section, and a run from start() to the results.json
 * written by stop(). The first two call detail functions directly with plain values. The fixture
 * tests start a real server, read the open report through details(), and read the JSON file once
 * the reporter has stopped. One of them forks, so that a device section reaches the server from a
 * second process.
 */
#include "purgo/reporter/standalone.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/reporter/wire.h"
#include "platform/results/result.h"
#include "tests/support/support.h"

namespace korvo::purgo::reporter::standalone {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Keeps the dictionary's own order, so comparing the result with a list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys(const Value& d) {
  std::vector<std::string> out;
  for (const auto& k : d.as_dict().keys()) out.push_back(k.as_str());
  return out;
}

using Keys = std::vector<std::string>;

TEST(StartRecords, OnlyTruthyValuesInTheirOrder) {
  auto bare = detail::build_start_records(std::nullopt, {});
  EXPECT_EQ(bare.suite, Value::dict({{"id", "Purgo"}, {"type", "CleanSuite"}}));
  EXPECT_EQ(keys(bare.plugin), (Keys{"id", "name", "type", "logfile"}));
  EXPECT_EQ(bare.plugin.at("id"), Value("Standalone-1"));
  EXPECT_EQ(bare.plugin.at("name"), Value("Purgo"));
  EXPECT_EQ(bare.plugin.at("type"), Value("Standalone"));
  EXPECT_TRUE(bare.plugin.at("logfile").is_none());

  // These fields are given but falsy in different ways: empty text, none, an empty list, false.
  // They are dropped like absent ones, and the empty result_id falls back to "Purgo".
  auto empty = detail::build_start_records("/run/Purgo.log", {.result_id = "",
                                                              .testbed = nullptr,
                                                              .clean_files = Value::list(),
                                                              .submitter = false,
                                                              .name = ""});
  EXPECT_EQ(keys(empty.suite), (Keys{"id", "type"}));
  EXPECT_EQ(empty.suite.at("id"), Value("Purgo"));
  EXPECT_EQ(keys(empty.plugin), (Keys{"id", "name", "type", "logfile"}));
  EXPECT_EQ(empty.plugin.at("logfile"), Value("/run/Purgo.log"));

  Value files = Value::list({"a.yaml"});
  auto full = detail::build_start_records(std::nullopt, {.result_id = "R-9",
                                                         .testbed = "tb",
                                                         .clean_files = files,
                                                         .submitter = "sub",
                                                         .user = "me",
                                                         .cli = "purgo -x",
                                                         .host = "h",
                                                         .name = "nightly"});
  // The name follows type although it is the last argument given, so the builder fixes the order.
  // The clean files are not here: they belong to the plugin record.
  EXPECT_EQ(keys(full.suite),
            (Keys{"id", "type", "name", "testbed", "submitter", "user", "cli", "host"}));
  EXPECT_EQ(full.suite.at("id"), Value("R-9"));
  EXPECT_TRUE(same(full.plugin.at("clean_files"), files));  // passed on unchanged
}

TEST(DeviceSectionWalk, FindsTheFirstDeviceSection) {
  struct Case {
    const char* what;
    Value record;
    bool want;
    std::vector<Value> fetched;  // id paths fetched, in order
  };
  // Upper case here and "Device" in the fetched record below: the type is matched without regard
  // to case.
  Value dev = Value::dict({{"type", "DEVICE"}});
  // A path is the record's idlist followed by the section's identifier: idlist S, P and section
  // "r1" give S, P, r1. The walk stops there, so "r2" is not fetched. In the inline row, a section
  // without a type and one whose type is a number are passed over without an error.
  const Case cases[] = {
      {"no sections key", Value::dict({{"idlist", Value::list({"S", "P"})}}), false, {}},
      {"records given inline",
       Value::dict({{"sections", Value::list({Value::dict(), Value::dict({{"type", 5}}), dev})}}),
       true,
       {}},
      {"identifiers fetched up to the first device",
       Value::dict({{"idlist", Value::list({"S", "P"})},
                    {"sections", Value::list({"untyped", "r1", "r2"})}}),
       true,
       {Value::list({"S", "P", "untyped"}), Value::list({"S", "P", "r1"})}},
      {"identifiers without idlist",
       Value::dict({{"sections", Value::list({"x"})}}),
       false,
       {Value::list({"x"})}},
  };
  for (const auto& c : cases) {
    std::vector<Value> fetched;
    // Answers by the last identifier of the path and logs each path, so `fetched` shows both what
    // was asked for and where the walk stopped. An unknown identifier yields none, which counts as
    // no device.
    bool got = detail::has_device_section(c.record, [&](const Value& path) {
      fetched.push_back(path);
      const Value& last = path.as_list().back();
      if (last == Value("r1")) return Value::dict({{"type", "Device"}, {"id", "r1"}});
      if (last == Value("untyped")) return Value::dict({{"id", "untyped"}});
      return Value();
    });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(fetched, c.fetched) << c.what;
  }
}

class PurgoReporterTest : public ::testing::Test {
 protected:
  // Declared before the reporter, whose initializer reads the path; members are destroyed in
  // reverse, so the reporter goes before its directory.
  TempDir dir;
  PurgoReporter reporter{{.directory = dir.path(), .logfile = (dir.path() / "Purgo.log").string()}};
};

TEST_F(PurgoReporterTest, BeforeStart) {
  EXPECT_FALSE(reporter.details().has_value());
  EXPECT_THROW(reporter.stop(), AttributeError);
  EXPECT_FALSE(reporter.socketpath.has_value());
}

TEST_F(PurgoReporterTest, WithoutDeviceSectionsThePluginIsSkipped) {
  reporter.start({.result_id = "R-1", .clean_files = Value::list({"c.yaml"})});
  ASSERT_TRUE(reporter.socketpath.has_value());
  auto suite = reporter.details()->testsuite();
  ASSERT_TRUE(suite.has_value());
  // idlist and sections are not part of the start record; they appear in the record as it is read
  // back from the report.
  EXPECT_EQ(keys(suite->record()), (Keys{"id", "type", "idlist", "sections"}));
  EXPECT_EQ(suite->id(), Value("R-1"));
  auto tasks = reporter.details()->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(keys(tasks[0].record()),
            (Keys{"id", "name", "type", "logfile", "clean_files", "idlist", "sections"}));

  reporter.stop();
  // The path keeps its value after stop(); only the socket file is gone.
  EXPECT_FALSE(fs::exists(*reporter.socketpath));
  EXPECT_FALSE(reporter.server->running());
  std::ifstream f(dir.path() / "results.json");
  ASSERT_TRUE(f.good());
  auto report = korvo::reporter::wire::Json::parse(f);
  // The first section of the suite is the plugin. No device section was opened beneath it, so
  // stop() settles it as skipped.
  EXPECT_EQ(report["testsuite"]["sections"][0]["result"]["__result__"], "skipped");
  // The explorer still comes, over the closed client; reading it fails.
  auto late = reporter.details();
  ASSERT_TRUE(late.has_value());
  EXPECT_THROW(late->tasks(), korvo::reporter::ReportError);
}

TEST_F(PurgoReporterTest, ADeviceSectionOfAForkedWorkerSettlesThePlugin) {
  reporter.start();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Becomes 0 only after both requests went through, so an exception reaches the parent as exit
    // status 1. Leaving by _exit() keeps the child from running the fixture's teardown or the
    // remaining tests.
    int code = 1;
    try {
      auto c = reporter.report_client();
      c->start_section(Value::dict({{"type", "Device"}, {"id", "r1"}}));
      c->stop_section(Value::dict({{"result", results::Failed.to_value()}}));
      code = 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // the child makes two requests and ends
  ASSERT_EQ(status, 0);
  auto tasks = reporter.details()->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The child named no parent for its section, yet it lies beneath the plugin, the section that
  // was open when it started.
  ASSERT_EQ(tasks[0].sections().size(), 1u);
  EXPECT_EQ(tasks[0].sections()[0].result()->str(), "failed");
  reporter.stop();
  std::ifstream f(dir.path() / "results.json");
  auto report = korvo::reporter::wire::Json::parse(f);
  // The test sets no result on the plugin or the suite: the device's "failed" rises to both.
  EXPECT_EQ(report["testsuite"]["sections"][0]["result"]["__result__"], "failed");
  EXPECT_EQ(report["testsuite"]["result"]["__result__"], "failed");
}

}  // namespace
}  // namespace korvo::purgo::reporter::standalone

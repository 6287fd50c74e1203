/*
 * Checks the device reporter with a fake worker, first without a client and then against a live
 * report server. The fixture opens a suite and a plug-in, because a device section sits beneath
 * both. Its tests then drive the reporter and read the stored record back through the same client.
 * Cases within one test share that server, so each worker gets an id of its own.
 */
#include "purgo/reporter/reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/reporter/client.h"
#include "platform/reporter/server.h"
#include "tests/support/support.h"

namespace korvo::purgo::reporter::reporter {
namespace {

namespace fs = std::filesystem;
namespace kr = ::korvo::reporter;
using results::Result;

using test_support::TempDir;

class PlainCleaner : public clean::bases::BaseCleaner {
 public:
  void clean(const clean::bases::CleanArgs&) override {}
};

// The braces and the line break let the start test show that a description arrives as it stands,
// neither formatted nor folded.
class DocumentedCleaner : public PlainCleaner {
 public:
  std::string description() const override { return "Loads {images}\n  and reboots."; }
};

// The fields are open to change after construction; the reporter reads them through the overrides
// at each call, so a test sets id, result or rollup just before it starts the section.
struct FakeWorker : DeviceCleanSection {
  FakeWorker(std::shared_ptr<clean::bases::BaseCleaner> c, Value device_clean = {})
      : cleaner_(std::move(c)), device_("r1-name", Value::dict(), device_clean) {}
  const verix::TestableId& uid() const override { return uid_; }
  const clean::bases::BaseCleaner& cleaner() const override { return *cleaner_; }
  const std::string& logfile() const override { return logfile_; }
  // A worker that stored nothing counts as passed, which the "nothing-stored" case relies on.
  Result result() const override { return stored.value_or(results::Passed); }
  bool result_rollup() const override { return rollup; }
  const topology::Device& device() const override { return device_; }
  std::string section_id() const override { return uid_.str(); }

  verix::TestableId uid_{"r1 (retry 1)"};
  std::shared_ptr<clean::bases::BaseCleaner> cleaner_;
  std::string logfile_ = "/tmp/run/r1.log";
  std::optional<Result> stored;
  bool rollup = true;
  topology::Device device_;
};

// Left with a null `client`, this is a parent that cannot send, which the reporter has to treat
// like no parent at all.
struct ClientParent : kr::ParentReporter {
  std::shared_ptr<kr::ReportClient> client;
  std::shared_ptr<kr::ReportClient> report_client() const override { return client; }
};

struct ChildSection : kr::Section {
  std::string section_id() const override { return "child"; }
};

// Keeps the mapping's own key order, so comparing the list checks the order of a record as well as
// its contents.
std::vector<std::string> keys(const Value& d) {
  std::vector<std::string> out;
  for (const auto& k : d.as_dict().keys()) out.push_back(k.as_str());
  return out;
}

TEST(PurgoDeviceReporter, WithoutClientSendsNothingButLinksChildren) {
  FakeWorker w(std::make_shared<PlainCleaner>());
  ClientParent no_client;
  for (const kr::ParentReporter* parent : {static_cast<const kr::ParentReporter*>(nullptr),
                                           static_cast<const kr::ParentReporter*>(&no_client)}) {
    PurgoDeviceReporter r(w, parent);
    r.start();
    r.add_detail("detail");
    r.add_extra(Value::dict({{"clean_retry", Value::dict()}}));
    r.stop();
    r.taskresults(w);
    EXPECT_EQ(r.logfile(), "/tmp/run/r1.log");
    ChildSection a, b, c, d;
    EXPECT_EQ(r.testcase(a), nullptr);
    EXPECT_EQ(r.section(b), nullptr);
    EXPECT_EQ(r.steps(c), nullptr);
    EXPECT_EQ(r.child(d), nullptr);
    // The link to the worker is made even though no child reporter came back.
    for (auto* s : {&a, &b, &c, &d}) EXPECT_EQ(s->parent, &w);
  }
}

class DeviceSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the socket path is asked of a started server, the client connects before
    // it sends, and the suite is opened before the plug-in that nests in it.
    server = std::make_unique<kr::ReportServer>(kr::ReportServerArgs{.runtimedir = dir.path()});
    server->start_server();
    parent.client = std::make_shared<kr::ReportClient>(
        kr::ReportClientArgs{.socketpath = server->_socketpath(), .timeout = 20});
    parent.client->connect();
    parent.client->start_testsuite(Value::dict({{"id", "S"}, {"type", "CleanSuite"}}));
    parent.client->start_plugin(Value::dict({{"id", "P"}, {"type", "Standalone"}}));
  }
  // The closed section's record, without the server's own bookkeeping.
  Value section(const std::string& id) {
    // The path spells out the nesting from suite to device, so a section is found after it was
    // closed; without a path, get_section gives the one that is open.
    return parent.client->get_section(Value::list({"S", "P", id}));
  }
  // Members are destroyed in reverse order, so the fixture lets go of the client first, then the
  // server, and last the directory the server runs in.
  TempDir dir;
  std::unique_ptr<kr::ReportServer> server;
  ClientParent parent;
};

TEST_F(DeviceSectionTest, StartRecordHasDescriptionOnlyWhenDocumented) {
  struct Case {
    std::shared_ptr<clean::bases::BaseCleaner> cleaner;
    std::vector<std::string> want_keys;
    Value description;
  };
  std::vector<Case> cases = {
      {std::make_shared<PlainCleaner>(), {"type", "id", "cleaner", "logfile"}, {}},
      {std::make_shared<DocumentedCleaner>(),
       {"type", "id", "cleaner", "logfile", "description"},
       "Loads {images}\n  and reboots."},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeWorker w(c.cleaner);
    // The counter is raised before it is used, so the two workers are "dev1" and "dev2".
    w.uid_ = verix::TestableId("dev" + std::to_string(++n));
    PurgoDeviceReporter r(w, &parent);
    r.start();
    // Read before stop, while the device section is the open one, so the record shows what start
    // alone sent.
    Value rec = parent.client->get_section();
    std::vector<std::string> got;
    for (const auto& k : keys(rec))
      if (k != "idlist" && k != "sections") got.push_back(k);
    EXPECT_EQ(got, c.want_keys);
    EXPECT_EQ(rec.at("type"), Value("Device"));
    EXPECT_EQ(rec.at("id"), Value(w.uid_.str()));
    EXPECT_EQ(rec.at("cleaner"), Value(c.cleaner->class_name()));
    EXPECT_EQ(rec.at("logfile"), Value("/tmp/run/r1.log"));
    // For the plain cleaner both sides are an empty Value, as get yields one for a missing key.
    EXPECT_EQ(rec.get("description"), c.description);
    r.stop();
  }
  // Pins the name itself: the loop takes both the recorded and the wanted name from class_name()
  // and would not notice a wrong one.
  EXPECT_EQ(FakeWorker(cases[1].cleaner).cleaner().class_name(), "DocumentedCleaner");
}

TEST_F(DeviceSectionTest, StopRecordCarriesResultRollupAndDeviceClean) {
  struct Case {
    const char* id;
    std::optional<Result> stored;
    bool rollup;
    Value device_clean;
    Result want_result;
    bool want_rollup_key;
    bool want_device_clean;
  };
  Value clean_data = Value::dict({{"images", Value::list({"a.bin"})}});
  // The second row pairs a false rollup, whose key must appear, with an empty clean mapping, whose
  // key must not; the third turns both around, which shows that the two conditions do not depend
  // on each other.
  const Case cases[] = {
      {"nothing-stored", std::nullopt, true, Value(), results::Passed, false, false},
      {"failed-superseded", results::Failed.clone("why", Value("tb")), false, Value::dict(),
       results::Failed, true, false},
      {"passx-with-clean", results::Passx.clone("retry"), true, clean_data, results::Passx, false,
       true},
  };
  for (const auto& c : cases) {
    FakeWorker w(std::make_shared<PlainCleaner>(), c.device_clean);
    w.uid_ = verix::TestableId(c.id);
    w.stored = c.stored;
    w.rollup = c.rollup;
    PurgoDeviceReporter r(w, &parent);
    r.start();
    r.add_detail("the failure text");
    r.add_extra(Value::dict({{"clean_retry", Value::dict({{"attempt", 2}})}}));
    // An exception handed to stop is ignored.
    r.stop(std::make_exception_ptr(RuntimeError("ignored")));
    Value rec = section(c.id);
    // The stored results are clones with a reason while the wanted ones are the bare constants, so
    // this holds only as long as equality disregards what clone added.
    EXPECT_EQ(Result::from_value(rec.at("result")), c.want_result) << c.id;
    EXPECT_EQ(rec.contains("result_rollup"), c.want_rollup_key) << c.id;
    if (c.want_rollup_key) {
      EXPECT_EQ(rec.at("result_rollup"), Value(false));
    }
    EXPECT_EQ(rec.contains("device_clean"), c.want_device_clean) << c.id;
    if (c.want_device_clean) {
      EXPECT_EQ(rec.at("device_clean"), clean_data);
    }
    // Details gather in a list, so the one string sent comes back as a list of one.
    EXPECT_EQ(rec.at("details"), Value::list({"the failure text"})) << c.id;
    EXPECT_EQ(rec.at("extra").at("clean_retry"), Value::dict({{"attempt", 2}})) << c.id;
  }
}

TEST_F(DeviceSectionTest, ChildSectionsOpenBeneathTheWorker) {
  FakeWorker w(std::make_shared<PlainCleaner>());
  PurgoDeviceReporter r(w, &parent);
  ChildSection child;
  auto child_reporter = r.steps(child);
  // A fatal check, because the pointer is dereferenced below.
  ASSERT_NE(child_reporter, nullptr);
  EXPECT_EQ(child.parent, &w);
  EXPECT_EQ(child_reporter->parent(), &r);
}

}  // namespace
}  // namespace korvo::purgo::reporter::reporter

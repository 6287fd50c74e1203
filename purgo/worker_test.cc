/*
 * Drives the clean worker in three settings: run() called inside the test process, one worker
 * forked in debug mode, and an engine that forks workers and retries. A scripted cleaner decides
 * how a clean ends, and the outcome is read from both sides that see it: the message on the
 * channel and the device section on a real report server. Running in the test process also lets
 * the tests inspect the worker object afterwards. The suite and plugin sections must be open
 * before run(), because the device section is opened beneath them.
 */
#include "purgo/worker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/reporter/client.h"
#include "platform/reporter/server.h"
#include "tests/support/support.h"

namespace korvo::purgo::worker {
namespace {

namespace fs = std::filesystem;
namespace kr = ::korvo::reporter;
using clean::bases::CleanArgs;
using clean::exceptions::CleanExceptionWithTraceback;
using clean::exceptions::CleanRetryRequest;
using results::Result;

using test_support::TempDir;

// The ways a scripted clean can end. EmptyRetry throws a request that carries nothing. Interrupt
// throws something that is not a std::exception, so it passes the handler in run().
enum class Outcome { Pass, Fail, Retry, EmptyRetry, Interrupt };

// A cleaner whose declared parameters, side effects and ending are set through its fields before
// the run. The worker shares the object, so when run() is called in the test process, `calls` and
// `seen` can be read afterwards.
class ScriptedCleaner : public clean::bases::BaseCleaner {
 public:
  // The worker's constructor reads this list to decide whether the cleaner gets steps and a
  // reporter, so `params` must be set before the worker is built.
  std::vector<std::string> clean_parameters() const override { return params; }
  void clean(const CleanArgs& args) override {
    // Counted before anything can throw, so a count of 0 proves that clean() was never entered.
    ++calls;
    // The steps and reporter in this copy are plain pointers to objects the worker owns; they are
    // valid only while that worker lives.
    seen = args;
    // run() installs the collector just before it calls clean(), so lab_map is usable only within
    // a run. The fragment and the device data are written before the outcome is played, so they
    // are in place even when the clean then throws.
    if (fragment.truthy()) lab_map->add(fragment, "stage");
    if (device_clean_update.truthy()) args.device->clean().set("result", device_clean_update);
    switch (outcome) {
      case Outcome::Pass:
        return;
      case Outcome::Fail:
        throw RuntimeError("image missing");
      case Outcome::Retry:
        // The message ends up under "reason" and the extra data beside it, which is how the
        // expected metadata below begins.
        throw CleanRetryRequest("power cycled", Value::dict({{"how", "pdu"}}));
      case Outcome::EmptyRetry:
        throw CleanRetryRequest();
      case Outcome::Interrupt:
        throw KeyboardInterrupt();
    }
  }

  Outcome outcome = Outcome::Pass;
  std::vector<std::string> params = {"device"};
  Value fragment;
  Value device_clean_update;
  int calls = 0;
  CleanArgs seen;
};

// A parent that offers a client but no plugin: plugin_of() finds no PluginHolder in it, so the
// worker's identity has no parent.
struct ClientParent : kr::ParentReporter {
  std::shared_ptr<kr::ReportClient> client;
  std::shared_ptr<kr::ReportClient> report_client() const override { return client; }
};

// Also a PluginHolder, which the worker discovers by a dynamic_cast. Its client stays null, which
// is enough for a worker that is built but not run.
struct PluginParent : ClientParent, verix::PluginHolder {
  std::shared_ptr<const verix::TestableId> id = std::make_shared<verix::TestableId>("Plugin-1");
  std::shared_ptr<const verix::TestableId> plugin() const override { return id; }
};

// The name and the alias differ on purpose: "r1" gives the name "r1-name". A check can then tell
// which one was used: the alias in identities and section ids, the name in messages and log lines.
std::shared_ptr<topology::Device> make_device(const std::string& alias) {
  return std::make_shared<topology::Device>(alias + "-name", Value::dict({{"alias", alias}}),
                                            Value::dict({{"images", Value::list({"img.bin"})}}));
}

// Returns the keys in the dictionary's order, so that the tests can check the order of a message
// or of metadata.
std::vector<std::string> keys(const Value& d) {
  std::vector<std::string> out;
  for (const auto& k : d.as_dict().keys()) out.push_back(k.as_str());
  return out;
}

// A worker run in this process against a pipe that the test reads back and a
// report server that records the device section.
class WorkerTest : public ::testing::Test {
 protected:
  // The order matters: the server must listen before the client connects, and the suite is opened
  // before the plugin. The device section of a later run then lies at S, P and the worker's
  // identity, and the plugin is the second section the server opened, which
  // close_section_elsewhere(2) relies on.
  void SetUp() override {
    server = std::make_unique<kr::ReportServer>(kr::ReportServerArgs{.runtimedir = dir.path()});
    server->start_server();
    parent = std::make_shared<ClientParent>();
    parent->client = std::make_shared<kr::ReportClient>(
        kr::ReportClientArgs{.socketpath = server->_socketpath(), .timeout = 20});
    parent->client->connect();
    parent->client->start_testsuite(Value::dict({{"id", "S"}, {"type", "CleanSuite"}}));
    parent->client->start_plugin(Value::dict({{"id", "P"}, {"type", "Standalone"}}));
  }

  // Fills in the arguments common to the tests and keeps the reporter only if the caller gave one.
  // A new channel replaces the previous one on each call, so message() reads from the worker made
  // last.
  std::unique_ptr<PurgoWorker> make_worker(std::shared_ptr<ScriptedCleaner> cleaner,
                                           std::shared_ptr<topology::Device> device,
                                           engine::WorkerArgs args = {}) {
    channel = process::Channel::open();
    args.cleaner = std::move(cleaner);
    args.device = std::move(device);
    if (!args.reporter) args.reporter = parent;
    args.logfile = "/run/Purgo.log";
    // The worker shares this writer rather than getting its own, so a test that closes
    // channel.writer makes the worker's put fail.
    args.queue = channel.writer;
    return std::make_unique<PurgoWorker>(args);
  }

  // The one message the worker put, none when it put nothing.
  Value message() {
    // run() has already ended in this process, so whatever it put is in the channel and a single
    // read is enough.
    channel.reader->read_available();
    std::optional<Value> m = channel.reader->get();
    EXPECT_FALSE(channel.reader->has_message()) << "more than one message";
    return m.value_or(Value());
  }

  // Closes the section of the server's `handle` over a connection of its
  // own, as another process of the run would.
  void close_section_elsewhere(int handle) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = server->_socketpath();
    // Bounded by the size of sun_path and always terminated; a longer path would be cut short and
    // the connect would fail.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A request is one line of JSON, and the newline marks its end.
    const std::string stop =
        R"({"op": "stop", "handle": )" + std::to_string(handle) + R"(, "args": {}})" + "\n";
    ASSERT_EQ(::write(fd, stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
    char answer[256] = {};
    pollfd p{fd, POLLIN, 0};
    // Waits at most 10 seconds, so a server that does not answer fails the test instead of hanging
    // it.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    // Leaves the last byte of the zeroed buffer alone, so the answer is terminated when it is
    // turned into a string.
    const ssize_t n = ::read(fd, answer, sizeof answer - 1);
    ::close(fd);
    EXPECT_GT(n, 0);
    EXPECT_THAT(std::string(answer), ::testing::HasSubstr(R"("ok":true)"));
  }

  // Looks the section up by its full path, which also proves that it was opened beneath the plugin
  // under the worker's identity.
  Value section(const PurgoWorker& w) {
    return parent->client->get_section(Value::list({"S", "P", w.uid().str()}));
  }

  // Declared first and so destroyed last, after the client and the server whose socket lies in
  // this directory.
  TempDir dir;
  std::unique_ptr<kr::ReportServer> server;
  std::shared_ptr<ClientParent> parent;
  process::Channel channel;
};

TEST_F(WorkerTest, IdentityParentAndCleanArguments) {
  auto cleaner = std::make_shared<ScriptedCleaner>();
  auto first = make_worker(cleaner, make_device("r1"));
  EXPECT_EQ(first->uid().str(), "r1");
  EXPECT_EQ(first->uid().parent(), nullptr);
  EXPECT_EQ(first->result(), results::Passed);
  EXPECT_TRUE(first->result_rollup());
  EXPECT_TRUE(first->retry_metadata().is_none());
  // Only the device for a cleaner that declares nothing more.
  EXPECT_EQ(first->clean_kwargs().device.get(), &first->device());
  EXPECT_EQ(first->clean_kwargs().steps, nullptr);
  EXPECT_EQ(first->clean_kwargs().reporter, nullptr);

  auto plugin_parent = std::make_shared<PluginParent>();
  // The name counts retries and not attempts: attempt 3 is the second retry, hence "r1 (retry 2)"
  // below.
  auto third = make_worker(cleaner, make_device("r1"),
                           {.reporter = plugin_parent, .attempt = 3, .max_attempts = 3});
  EXPECT_EQ(third->uid().str(), "r1 (retry 2)");
  // Compares pointers: the identity shares the plugin's own object and does not hold an equal
  // copy.
  EXPECT_EQ(third->uid().parent(), plugin_parent->id);
  EXPECT_EQ(third->reporter().parent(), plugin_parent.get());

  auto wants_all = std::make_shared<ScriptedCleaner>();
  wants_all->params = {"device", "reporter", "steps"};
  auto w = make_worker(wants_all, make_device("r2"));
  verix::Steps* steps = w->clean_kwargs().steps;
  // The cleaner sees only the base type, but the container must be a PurgoSteps, or its steps
  // would not record where they were started.
  ASSERT_NE(dynamic_cast<PurgoSteps*>(steps), nullptr);
  EXPECT_EQ(steps->parent(), w.get());
  EXPECT_EQ(w->clean_kwargs().reporter, &w->reporter());  // the device's section, not the run's
  w->run();
  // run() hands over the same objects that clean_kwargs() showed before the run.
  EXPECT_EQ(wants_all->seen.reporter, &w->reporter());
  EXPECT_EQ(wants_all->seen.steps, steps);
}

TEST_F(WorkerTest, ConstructionRefusesWhatItCannotWorkWith) {
  auto bad_params = std::make_shared<ScriptedCleaner>();
  // A parameter named twice is refused while the constructor examines the signature, before any
  // run.
  bad_params->params = {"device", "device"};
  EXPECT_THROW(make_worker(bad_params, make_device("r1")), ValueError);
  // The null checks come before the constructor asks the cleaner for its parameters, so a missing
  // cleaner ends in a TypeError and not in a null dereference.
  EXPECT_THROW(make_worker(nullptr, make_device("r1")), TypeError);
  EXPECT_THROW(make_worker(std::make_shared<ScriptedCleaner>(), nullptr), TypeError);
}

// The six outcomes, and the edge cases around them, as one table.
TEST_F(WorkerTest, OutcomesAndRetryMetadata) {
  // Given only in some rows, because the two kinds of metadata treat it differently: a retry
  // request gets a "trigger" key only when there is a trigger, while the metadata of a later
  // attempt without a request has the key in any case, with none in it.
  const Value trigger = Value::dict({{"reason", "console hung"}});
  struct Case {
    const char* alias;
    Outcome outcome;
    int attempt;
    int max_attempts;
    Value trigger;
    bool want_err;
    Value want_metadata;  // none: no metadata, no section extra
    Result want_result;
    bool want_rollup;
  };
  // What a failure on attempt 2 of 3 reports, whether it failed or asked for
  // a retry with an empty request.
  const Value failed_second_of_three = Value::dict({{"attempt", 2},
                                                    {"max_attempts", 3},
                                                    {"max_retries", 2},
                                                    {"is_retry", true},
                                                    {"status", "failed"},
                                                    {"result_rollup", true},
                                                    {"retry_exhausted", false},
                                                    {"trigger", Value()}});
  // Builds the expected retry request: what the cleaner put in it first, then the keys the worker
  // adds. The order of the tail must follow the order in which compute_retry_metadata() sets them,
  // because the keys are compared in sequence below.
  auto request = [](std::initializer_list<std::pair<Value, Value>> tail) {
    Value d = Value::dict({{"reason", "power cycled"}, {"how", "pdu"}});
    for (const auto& [k, v] : tail) d.set(k, v);
    return d;
  };
  // The alias names the device section, and the rows share one server, so it must differ from row
  // to row. A retry is available while the attempt is below the maximum: 2 of 3 is superseded, 1
  // of 1 is exhausted. A plain failure on attempt 1 of 3 gets no metadata, since it neither asked
  // for a retry nor is one. On a later attempt a failure counts as exhausted only at the limit: 3
  // of 3 is, 2 of 3 is not.
  const Case cases[] = {
      {"a1-pass", Outcome::Pass, 1, 1, {}, false, {}, results::Passed, true},
      {"a1-fail", Outcome::Fail, 1, 3, {}, true, {}, results::Failed, true},
      {"retry-superseded", Outcome::Retry, 2, 3, trigger, true,
       request({{"attempt", 2},
                {"max_attempts", 3},
                {"max_retries", 2},
                {"is_retry", true},
                {"retry_available", true},
                {"trigger", trigger},
                {"status", "superseded"},
                {"result_rollup", false},
                {"next_attempt", "retry-superseded (retry 2)"}}),
       results::Failed, false},
      {"retry-exhausted",
       Outcome::Retry,
       1,
       1,
       {},
       true,
       request({{"attempt", 1},
                {"max_attempts", 1},
                {"max_retries", 0},
                {"is_retry", false},
                {"retry_available", false},
                {"status", "retry_exhausted"},
                {"result_rollup", true},
                {"retry_exhausted", true}}),
       results::Failed,
       true},
      {"a3-pass",
       Outcome::Pass,
       3,
       3,
       {},
       false,
       Value::dict({{"attempt", 3},
                    {"max_attempts", 3},
                    {"max_retries", 2},
                    {"is_retry", true},
                    {"status", "passed"},
                    {"result_rollup", true},
                    {"retry_exhausted", false},
                    {"trigger", Value()}}),
       results::Passx,
       true},
      {"a3-fail", Outcome::Fail, 3, 3, trigger, true,
       Value::dict({{"attempt", 3},
                    {"max_attempts", 3},
                    {"max_retries", 2},
                    {"is_retry", true},
                    {"status", "failed"},
                    {"result_rollup", true},
                    {"retry_exhausted", true},
                    {"trigger", trigger}}),
       results::Failed, true},
      {"a2-fail", Outcome::Fail, 2, 3, {}, true, failed_second_of_three, results::Failed, true},
      // An empty retry request counts as none for the metadata.
      {"empty-retry-a1", Outcome::EmptyRetry, 1, 2, {}, true, {}, results::Failed, true},
      {"empty-retry-a2",
       Outcome::EmptyRetry,
       2,
       3,
       {},
       true,
       failed_second_of_three,
       results::Failed,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    auto cleaner = std::make_shared<ScriptedCleaner>();
    cleaner->outcome = c.outcome;
    auto w = make_worker(
        cleaner, make_device(c.alias),
        {.attempt = c.attempt, .max_attempts = c.max_attempts, .retry_trigger = c.trigger});
    w->run();
    const Value m = message();
    ASSERT_TRUE(m.is_dict());
    // A retry request is an error too: map_failure() stores it like any other failure, so only the
    // passing rows have none here.
    EXPECT_EQ(m.at("err").is_none(), !c.want_err);
    EXPECT_EQ(w->retry_metadata(), c.want_metadata);
    if (!c.want_metadata.is_none()) {
      // Checks the order of the keys separately from the values, and only when there is metadata
      // to take keys from.
      EXPECT_EQ(keys(w->retry_metadata()), keys(c.want_metadata));
    }
    EXPECT_EQ(w->result_rollup(), c.want_rollup);
    EXPECT_EQ(w->result(), c.want_result);
    if (c.want_result == results::Passx) {
      // Only the "a3-pass" row gets here. A pass on the first attempt keeps the plain Passed,
      // while a later one becomes Passx with a reason that names the attempt, not the retry.
      EXPECT_EQ(w->result().reason(), "Clean passed on retry attempt 3 after recovery.");
    }

    if (c.outcome == Outcome::Retry) {
      EXPECT_EQ(m.at("retry_request"), c.want_metadata);  // the very mapping published
    } else if (c.outcome == Outcome::EmptyRetry) {
      // The empty request is a dictionary and not none. Being falsy, it is left untouched by
      // compute_retry_metadata() and travels in the message as it was.
      EXPECT_EQ(m.at("retry_request"), Value::dict());
    } else {
      EXPECT_TRUE(m.at("retry_request").is_none());
    }

    const Value rec = section(*w);
    EXPECT_EQ(Result::from_value(rec.at("result")), c.want_result);
    // The record has this key only when the rollup is switched off, that is, when a retry will
    // supersede the attempt.
    EXPECT_EQ(rec.contains("result_rollup"), !c.want_rollup);
    if (c.want_metadata.is_none()) {
      EXPECT_FALSE(rec.contains("extra"));
    } else {
      // run() adds the metadata after the message is put but before the section is closed, so the
      // closed record contains it.
      EXPECT_EQ(rec.at("extra"), Value::dict({{"clean_retry", c.want_metadata}}));
    }
  }
}

// Attempt 2 publishes the name of retry 2, and the worker of attempt 3 computes its own name from
// 3 - 1 = 2. Both must give "r1 (retry 2)", or the metadata would point at a section that does not
// exist. The third worker is only built, since its identity is fixed in the constructor.
TEST_F(WorkerTest, NextAttemptNamesTheFollowingWorker) {
  auto cleaner = std::make_shared<ScriptedCleaner>();
  cleaner->outcome = Outcome::Retry;
  auto second = make_worker(cleaner, make_device("r1"), {.attempt = 2, .max_attempts = 3});
  second->run();
  auto third = make_worker(cleaner, make_device("r1"), {.attempt = 3, .max_attempts = 3});
  EXPECT_EQ(second->retry_metadata().at("next_attempt"), Value(third->uid().str()));
}

TEST_F(WorkerTest, MessageShapeFragmentAndProvenance) {
  struct Case {
    const char* alias;
    Value fragment;
    Value taskid;
    Value want_taskid;
  };
  const Value fragment =
      Value::dict({{"devices", Value::dict({{"r1", Value::dict({{"os", "x"}})}})}});
  // The task id is sent as text, so the number 7 arrives as "7", while a missing one stays none
  // and does not become the text of none.
  const Case cases[] = {
      {"no-fragment", {}, {}, {}},
      {"fragment-int-task", fragment, 7, "7"},
      {"text-task", {}, "T-1", "T-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    auto cleaner = std::make_shared<ScriptedCleaner>();
    cleaner->fragment = c.fragment;
    // The cleaner writes this under "result" in the device's clean data, which the worker reads
    // only after clean() has returned.
    cleaner->device_clean_update = "changed by the clean";
    auto device = make_device(c.alias);
    auto w = make_worker(cleaner, device, {.taskid = c.taskid});
    w->run();
    const Value m = message();
    // The order is fixed as well as the set of keys.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"device_name", "err", "device_clean", "lab_map",
                                                 "lab_map_source", "retry_request"}));
    EXPECT_EQ(m.at("device_name"), Value(device->name()));
    // The device's clean data as the clean left it.
    EXPECT_EQ(m.at("device_clean").at("result"), Value("changed by the clean"));
    EXPECT_EQ(m.at("device_clean").at("images"), Value::list({"img.bin"}));
    EXPECT_TRUE(m.at("lab_map").is_dict());  // never none
    EXPECT_EQ(m.at("lab_map"), c.fragment.truthy() ? c.fragment : Value::dict());
    const Value src = m.at("lab_map_source");
    EXPECT_EQ(keys(src), (std::vector<std::string>{"device", "cleaner", "taskid", "pid"}));
    EXPECT_EQ(src.at("device"), Value(device->name()));
    // The class name comes without its namespaces.
    EXPECT_EQ(src.at("cleaner"), Value("ScriptedCleaner"));
    EXPECT_EQ(src.at("taskid"), c.want_taskid);
    // This worker runs in the test process, so the pid is the test's own; the engine test at the
    // end expects a different one.
    EXPECT_EQ(src.at("pid"), Value(static_cast<std::int64_t>(::getpid())));
  }
}

TEST_F(WorkerTest, FailureTextDetailAndLogLines) {
  // Must be in place before run(), or the first line would be missed.
  log::CaptureLogs logs(log::INFO);
  auto cleaner = std::make_shared<ScriptedCleaner>();
  cleaner->outcome = Outcome::Fail;
  auto device = make_device("r1");
  auto w = make_worker(cleaner, device);
  w->run();

  const std::string text =
      "Caught error while attempting to clean device:\n"
      "  cleaner = ScriptedCleaner\n"
      "   device = r1-name\n"
      "      pid = " +
      std::to_string(::getpid()) + "\n\n";
  ASSERT_TRUE(w->err().has_value());
  const std::string tb = w->err()->tb();
  EXPECT_NE(tb.find("RuntimeError: image missing"), std::string::npos) << tb;
  EXPECT_EQ(w->err()->device_name(), "r1-name");
  // The failure text is split: the result has the introduction as its reason and the traceback as
  // its data, while the section's detail below holds the two joined into one string.
  EXPECT_EQ(w->result().reason(), text);
  EXPECT_EQ(w->result().data(), Value(tb));

  const Value rec = section(*w);
  EXPECT_EQ(rec.at("details"), Value::list({text + tb}));
  const Value err = message().at("err");
  // The error must survive the trip through the message: the engine's side rebuilds it from the
  // value and gets the same traceback.
  EXPECT_EQ(CleanExceptionWithTraceback::from_value(err).tb(), tb);

  // Keeps only the worker's own lines, as other loggers may write during the run. The closing line
  // is logged for a failed clean as well.
  std::vector<std::string> worker_lines;
  for (const auto& r : logs.records())
    if (r.logger == "korvo.purgo.worker") worker_lines.push_back(r.message);
  EXPECT_EQ(worker_lines, (std::vector<std::string>{
                              "Starting to clean device 'r1-name' using 'ScriptedCleaner'",
                              "Finished cleaning device 'r1-name' using 'ScriptedCleaner'."}));
}

TEST_F(WorkerTest, EarlyEndsPutNoMessage) {
  // An interruption of the clean: no message, the section stays open.
  auto interrupted = std::make_shared<ScriptedCleaner>();
  interrupted->outcome = Outcome::Interrupt;
  auto w = make_worker(interrupted, make_device("r1"));
  // An interruption skips the result, the message and the closing of the section.
  EXPECT_THROW(w->run(), KeyboardInterrupt);
  EXPECT_TRUE(message().is_none());
  Value open = parent->client->get_section();  // the innermost open section
  EXPECT_EQ(open.at("id"), Value("r1"));
  EXPECT_FALSE(open.contains("result"));

  // A failed put: the section is not stopped.
  auto cleaner = std::make_shared<ScriptedCleaner>();
  auto unsent = make_worker(cleaner, make_device("r2"));
  // Must follow make_worker(), which opens a new channel. The worker shares this writer, so its
  // put throws, and run() leaves before it reaches the reporter's stop().
  channel.writer->close();
  EXPECT_THROW(unsent->run(), OSError);
  // The section of "r1" was never closed, so "r2" has been opened while it was still open and is
  // now the innermost.
  open = parent->client->get_section();
  EXPECT_EQ(open.at("id"), Value("r2"));
  EXPECT_FALSE(open.contains("result"));

  // A section start the server refuses (another process closed the section
  // it opens beneath), and one that cannot be sent: the cleaner never runs.
  auto refused = std::make_shared<ScriptedCleaner>();
  auto w3 = make_worker(refused, make_device("r3"));
  close_section_elsewhere(2);  // the plug-in section, the second the server opened
  // Sending the start does not wait for the answer; the refusal surfaces in the flush that run()
  // makes before it calls the cleaner.
  EXPECT_THROW(w3->run(), RuntimeError);
  EXPECT_EQ(refused->calls, 0);
  EXPECT_TRUE(message().is_none());

  auto never = std::make_shared<ScriptedCleaner>();
  auto w4 = make_worker(never, make_device("r4"));
  // The fixture's tests share this client, and nothing can be read from the server through it
  // afterwards, so this case has to come last.
  parent->client->close();
  EXPECT_THROW(w4->run(), kr::ReportError);
  EXPECT_EQ(never->calls, 0);
  EXPECT_TRUE(message().is_none());
}

TEST(PurgoSteps, RecordsWhereEachStepStarted) {
  PurgoSteps steps;
  const std::string here = std::source_location::current().file_name();

  // Both parts are given, so the origin wins over the place of this call.
  verix::Step& given = steps.start("given", {}, {.file_ = "stage.cc", .line = 12});
  EXPECT_EQ(given.source, (verix::StepSource{"stage.cc", 12}));

  // Half an origin is not kept: both come from the caller.
  const std::int64_t half_line = __LINE__ + 1;
  verix::Step& half = steps.start("half", {}, {.file_ = "stage.cc"});
  EXPECT_EQ(half.source, (verix::StepSource{here, half_line}));

  // Holds the number of the line right below it, so the call must stay on the very next line: even
  // a comment between the two would break the check. The same goes for the other line constants in
  // this test.
  const std::int64_t plain_line = __LINE__ + 1;
  verix::Step& plain = steps.start("plain");
  EXPECT_EQ(plain.source, (verix::StepSource{here, plain_line}));

  // Through the base container too.
  verix::Steps& base = steps;
  // A default argument is chosen by the static type, so this call takes its location from the
  // base's declaration of start(), while the override still runs and stores it. The default must
  // therefore be the current location in both classes.
  const std::int64_t base_line = __LINE__ + 1;
  EXPECT_EQ(base.start("base").source, (verix::StepSource{here, base_line}));

  // A location the compiler could not give leaves both unknown.
  verix::Step& unknown = steps.start("unknown", {}, {}, std::source_location());
  EXPECT_EQ(unknown.source, (verix::StepSource{}));

  // What the base takes reaches it unchanged.
  const Value settings = Value::dict({{"description", "load images"}});
  EXPECT_TRUE(same(steps.start("kw", settings).kwargs(), settings));
  // The steps so far are given, half, plain, base, unknown and kw.
  EXPECT_EQ(steps.size(), 6u);

  // A failing base start records nothing.
  EXPECT_THROW(steps.start("bad", Value::list()), TypeError);
  // The settings must be a dictionary. The base throws on a list before PurgoSteps gets a step to
  // put a source on, so the count stays at 6.
  EXPECT_EQ(steps.size(), 6u);
}

// Debug mode in a real forked worker: the child re-opens its standard input,
// and after a failed clean it waits for the user before it sends its message.
TEST(PurgoWorkerDebug, FailedCleanWaitsForTheUserBeforeTheMessage) {
  // `in` carries the user's key press to the child, and `err` brings back what the child writes to
  // its standard error.
  int in[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(err), 0);
  auto cleaner = std::make_shared<ScriptedCleaner>();
  cleaner->outcome = Outcome::Fail;
  process::Channel channel = process::Channel::open();
  PurgoWorker w(
      {.cleaner = cleaner, .device = make_device("r1"), .queue = channel.writer, .debug_ = true});
  // Called before start(), because the child must still hold this descriptor to put its message.
  w.keep_fd(channel.writer->fd());

  // The child inherits the pipes as its standard input and error.
  const int saved_in = ::dup(0), saved_err = ::dup(2);
  ::dup2(in[0], 0);
  ::dup2(err[1], 2);
  // The fork happens while descriptors 0 and 2 are the pipes, so the child keeps them; the test
  // gets its own input and error back right after. Closing the pipe ends it does not use lets the
  // reads below see the end of the stream if the child dies.
  w.start();
  ::dup2(saved_in, 0);
  ::dup2(saved_err, 2);
  ::close(saved_in);
  ::close(saved_err);
  ::close(in[0]);
  ::close(err[1]);
  // Drops the parent's copy of the writing end. Otherwise the reader would never see the end of
  // the channel once the child is gone.
  channel.writer->close();

  std::string shown;
  // The prompt may arrive in pieces, so the text is gathered until it contains the phrase.
  while (shown.find("press Enter") == std::string::npos) {
    pollfd p{err[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no post-mortem prompt; stderr so far: " << shown;
    char buf[4096];
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    // Zero bytes means that the child closed its standard error without ever showing the prompt.
    ASSERT_GT(n, 0) << shown;
    shown.append(buf, n);
  }
  // The traceback is printed ahead of the prompt, so it is already in the gathered text.
  EXPECT_NE(shown.find("RuntimeError: image missing"), std::string::npos) << shown;
  channel.reader->read_available();
  EXPECT_FALSE(channel.reader->has_message());  // held until the user goes on

  // The newline is what ends the reading loop in post_mortem().
  ASSERT_EQ(::write(in[1], "\n", 1), 1);
  process::ChannelReader* readers[] = {channel.reader.get()};
  // Bounded to 100 waits; the end of the channel also stops it, in case the child ended without a
  // message.
  for (int i = 0; i < 100 && !channel.reader->has_message() && !channel.reader->eof(); ++i)
    process::wait(readers, 0.2);
  ASSERT_TRUE(channel.reader->has_message());
  EXPECT_FALSE(channel.reader->get()->at("err").is_none());
  EXPECT_TRUE(w.join(20));
  // The exit code is 0 although the clean failed: the failure travels in the message, not in the
  // process status.
  EXPECT_EQ(w.exitcode(), 0);
  ::close(in[1]);
  ::close(err[0]);
}

// The engine, through the factory this module registers, forks PurgoWorkers
// and follows their retry requests.
class RetryOnceCleaner : public clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  // Naming "steps" is what makes the worker supply them; without it the pointer that clean() uses
  // would be null.
  std::vector<std::string> clean_parameters() const override { return {"device", "steps"}; }
  void clean(const CleanArgs& args) override {
    // The attempts run in separate forked processes, so a field set in the first would be lost. A
    // file on disk is what the second attempt can see.
    const std::string marker = settings().at("marker").as_str();
    if (!fs::exists(marker)) {
      // Written before the throw, and closed at the end of the statement, so the next attempt
      // finds it and passes.
      std::ofstream(marker) << "recovered";
      throw CleanRetryRequest("power cycled");
    }
    args.steps->start("load");
    // Reached only on the attempt that passes, which is why the engine ends up with a single
    // fragment.
    lab_map->add_device(args.device->name(), Value::dict({{"os", "iosxe"}}));
  }
};

// The text must match the "class" entry in the clean definitions below, by which the engine finds
// the cleaner.
KORVO_REGISTER_CLEANER("tests_worker.cleaner.RetryOnceCleaner", RetryOnceCleaner);

TEST(PurgoWorkerEngine, EngineRunsForkedWorkersThroughRetries) {
  TempDir dir;
  // The device is listed by its name and not by its alias. One retry allows two attempts in all:
  // the first writes the marker and asks for the retry, the second passes.
  auto engine = engine::PurgoEngine::from_cleandefs(
      {Value::dict({{"class", "tests_worker.cleaner.RetryOnceCleaner"},
                    {"devices", Value::list({"r1-name"})},
                    {"marker", (dir.path() / "marker").string()}})},
      {.max_clean_retries = 1, .taskid = 5});
  const Value results = engine.clean({{make_device("r1")}});
  EXPECT_EQ(results.at("r1-name").at("status"), Value("passed"));
  EXPECT_EQ(results.at("r1-name").at("attempts"), Value(2));
  const Value docs = engine.output_lab_map.documents();
  // One document for two attempts: the first threw before it recorded anything.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs.at(0).at("fragment").repr(), "{'devices': {'r1-name': {'os': 'iosxe'}}}");
  const Value source = docs.at(0).at("source");
  EXPECT_EQ(source.at("cleaner"), Value("RetryOnceCleaner"));
  EXPECT_EQ(source.at("taskid"), Value("5"));
  // A pid other than the test's own proves that the clean ran in a forked child.
  EXPECT_NE(source.at("pid"), Value(static_cast<std::int64_t>(::getpid())));
}

}  // namespace
}  // namespace korvo::purgo::worker

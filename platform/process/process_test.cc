#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "platform/errors/errors.h"
#include "platform/process/channel.h"
#include "platform/process/child_set.h"
#include "platform/process/signals.h"

namespace korvo::process {
namespace {

// Reads from `readers` until every one is at end of file; bounded by `limit`
// rounds of at most one second each so a broken child can never hang a test.
void drain_to_eof(std::vector<ChannelReader*> readers, int limit = 30) {
  for (int round = 0; round < limit; ++round) {
    bool all = true;
    for (auto* r : readers) all = all && r->eof();
    if (all) return;
    wait(readers, 1.0);
  }
  FAIL() << "channel did not reach end of file";
}

// A child's body that returns once `fd` is at end of file.
std::function<void()> until_eof(int fd) {
  return [fd] {
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) >= 0 && ::read(fd, &c, 1) != 0) {
    }
  };
}

struct RoundTrip {
  const char* name;
  Value value;
};

// Shown in test listings and failures by its name, not by its bytes.
void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }

class EncodingTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(EncodingTest, SurvivesEncodeAndDecode) {
  const Value& in = GetParam().value;
  const Value out = decode(encode(in));
  EXPECT_EQ(out.kind(), in.kind());
  EXPECT_EQ(out.type_name(), in.type_name());
  EXPECT_EQ(out.repr(), in.repr());
  if (!in.is_float() || !std::isnan(in.as_float())) {
    EXPECT_EQ(out, in);
  }
}

Value dict_with_odd_keys() {
  Value d = Value::dict();
  d.set(7, "int");
  d.set(2.5, "float");
  d.set(Value(), "none");
  d.set(false, "bool");
  d.set(Value::tuple({1, "a"}), "tuple");
  d.set(Value::bytes("k"), "bytes");
  d.set("nested", Value::dict({{"x", Value::list({1, 2.0, Value()})}}));
  return d;
}

Timestamp date(int year, int month, int day) {
  Timestamp t;
  t.year = year;
  t.month = month;
  t.day = day;
  return t;
}

Timestamp zoned() {
  Timestamp t{2024, 2, 29, true, 23, 59, 58, 123456, -330};
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EncodingTest,
    ::testing::Values(
        RoundTrip{"none", Value()}, RoundTrip{"true", true}, RoundTrip{"false", false},
        RoundTrip{"int_min", std::numeric_limits<std::int64_t>::min()},
        RoundTrip{"int_max", std::numeric_limits<std::int64_t>::max()}, RoundTrip{"float", -0.1},
        RoundTrip{"nan", std::nan("")}, RoundTrip{"inf", std::numeric_limits<double>::infinity()},
        RoundTrip{"neg_inf", -std::numeric_limits<double>::infinity()},
        RoundTrip{"str", std::string("caf\xc3\xa9\0x", 7)},
        RoundTrip{"bytes", Value::bytes(std::string("\0\xff", 2))},
        RoundTrip{"dict_keys", dict_with_odd_keys()},
        RoundTrip{"named_dict", Value::dict("OrderedDict")},
        RoundTrip{"named_list", Value::list("Sequence")}, RoundTrip{"empty_list", Value::list()},
        RoundTrip{"tuple", Value::tuple({Value(), Value::list({1})})},
        RoundTrip{"set", Value::set({3, "x", 1.5})}, RoundTrip{"date", date(2001, 12, 14)},
        RoundTrip{"datetime", zoned()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoding, RefusesWhatCannotCross) {
  struct Thing : Object {
    std::string type_name() const override { return "Device"; }
  };
  EXPECT_THROW(encode(Value::list({Value::object(std::make_shared<Thing>())})), TypeError);
  Value loop = Value::list();
  loop.append(loop);
  EXPECT_THROW(encode(loop), ValueError);
  loop.as_list().clear();  // a cycle of shared handles would never be freed
  // Shared (not recursive) parts are fine and arrive as separate copies.
  Value shared = Value::list({1});
  EXPECT_EQ(decode(encode(Value::list({shared, shared}))).repr(), "[[1], [1]]");
}

TEST(Encoding, RejectsMalformedPayloads) {
  const std::string good = encode(Value::dict({{"a", Value::list({1, "x"})}}));
  for (std::string bad : {std::string(), good.substr(0, good.size() - 1), good + "N",
                          std::string("Q"), std::string("L\xff\xff\xff\xff\xff\xff\xff\x7f")}) {
    EXPECT_THROW(decode(bad), ValueError) << bad.size();
  }
}

// A damaged timestamp is refused field by field; the edges of each range pass.
TEST(Encoding, RejectsTimestampFieldsOutOfRange) {
  // Tag, then year, month, day, hour, minute, second, microsecond (8 bytes
  // each), the time and offset flags (1 byte each) and the offset.
  const std::string good = encode(zoned());
  auto with = [&](std::size_t at, std::int64_t v, std::size_t width = 8) {
    std::string p = good;
    for (std::size_t i = 0; i < width; ++i)
      p[at + i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
    return p;
  };
  auto field = [](int i) { return std::size_t(1 + 8 * i); };
  enum { kYear, kMonth, kDay, kHour, kMinute, kSecond, kMicro };
  const std::size_t time_flag = 57, offset_flag = 58, offset = 59;
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {"year 0", with(field(kYear), 0), false},
      {"year 10000", with(field(kYear), 10000), false},
      {"year beyond int", with(field(kYear), (std::int64_t{1} << 32) + 2024), false},
      {"month 0", with(field(kMonth), 0), false},
      {"month 13", with(field(kMonth), 13), false},
      {"day 0", with(field(kDay), 0), false},
      {"day 30 of a leap February", with(field(kDay), 30), false},
      {"hour 24", with(field(kHour), 24), false},
      {"minute 60", with(field(kMinute), 60), false},
      {"second 60", with(field(kSecond), 60), false},
      {"microsecond -1", with(field(kMicro), -1), false},
      {"microsecond 1000000", with(field(kMicro), 1000000), false},
      {"offset 2^31-1", with(offset, 2147483647), false},
      {"offset a day", with(offset, 1440), false},
      {"offset minus a day", with(offset, -1440), false},
      {"time flag 2", with(time_flag, 2, 1), false},
      {"offset flag 2", with(offset_flag, 2, 1), false},
      {"offset without its flag", with(offset_flag, 0, 1), false},
      {"offset 23:59", with(offset, 1439), true},
      {"offset -23:59", with(offset, -1439), true},
      {"leap year 9996", with(field(kYear), 9996), true},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(decode(c.payload).repr()) << c.name;
    } else {
      EXPECT_THROW(decode(c.payload), ValueError) << c.name;
    }
  }
  // February 29th only in a leap year.
  EXPECT_THROW(decode(encode(date(2023, 2, 29))), ValueError);
  EXPECT_THROW(decode(encode(date(1900, 2, 29))), ValueError);
  EXPECT_EQ(decode(encode(date(2000, 2, 29))), Value(date(2000, 2, 29)));
}

TEST(Channel, CarriesLargeFramesFromAForkedWriterInOrder) {
  Channel ch = Channel::open();
  const std::string big(PIPE_BUF * 10 + 17, 'z');
  Process child([&] {
    for (int i = 0; i < 3; ++i) ch.writer->put(Value::dict({{"i", i}, {"blob", big}}));
  });
  child.keep_fd(ch.writer->fd());
  child.start();
  ch.writer->close();
  drain_to_eof({ch.reader.get()});
  ASSERT_TRUE(child.join(10));
  EXPECT_EQ(child.exitcode(), 0);
  EXPECT_FALSE(ch.reader->error());
  for (int i = 0; i < 3; ++i) {
    auto m = ch.reader->get();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("i"), i);
    EXPECT_EQ(m->at("blob").as_str().size(), big.size());
  }
  EXPECT_FALSE(ch.reader->get());
}

TEST(Channel, ChildThatDiesWithoutAFrameGivesEofAndItsEnding) {
  struct Case {
    std::function<void()> body;
    int exitcode;
    std::string described;
  };
  const Case cases[] = {
      {[] { ::_exit(3); }, 3, "exit status 3"},
      {[] { ::raise(SIGKILL); }, -SIGKILL, "killed by SIGKILL"},
      {[] { throw SystemExit(5); }, 5, "exit status 5"},
  };
  for (const auto& c : cases) {
    Channel ch = Channel::open();
    Process child(c.body);
    child.keep_fd(ch.writer->fd());
    child.start();
    ch.writer->close();
    drain_to_eof({ch.reader.get()});
    EXPECT_FALSE(ch.reader->has_message());
    EXPECT_FALSE(ch.reader->error());
    ASSERT_TRUE(child.join(10));
    ASSERT_TRUE(child.exitcode());
    EXPECT_EQ(*child.exitcode(), c.exitcode);
    EXPECT_EQ(describe_exitcode(*child.exitcode()), c.described);
  }
}

TEST(Channel, HalfAFrameIsAnError) {
  Channel ch = Channel::open();
  Process child([&] {
    const char header[8] = {100, 0, 0, 0, 0, 0, 0, 0};
    [[maybe_unused]] auto n = ::write(ch.writer->fd(), header, sizeof header);
  });
  child.keep_fd(ch.writer->fd());
  child.start();
  ch.writer->close();
  drain_to_eof({ch.reader.get()});
  ASSERT_TRUE(child.join(10));
  EXPECT_FALSE(ch.reader->has_message());
  EXPECT_THROW(std::rethrow_exception(ch.reader->error()), ValueError);
}

TEST(Channel, AnOversizedFrameLengthIsAnErrorAtOnce) {
  Channel ch = Channel::open();
  Process child([&] {
    // A length of 2^40 bytes, some of the body, and the writer stays.
    const char header[8] = {0, 0, 0, 0, 0, 1, 0, 0};
    [[maybe_unused]] auto n = ::write(ch.writer->fd(), header, sizeof header);
    const std::string body(4096, 'x');
    n = ::write(ch.writer->fd(), body.data(), body.size());
    for (;;) ::pause();
  });
  child.keep_fd(ch.writer->fd());
  child.start();
  ch.writer->close();
  for (int round = 0; round < 50 && !ch.reader->error(); ++round)
    wait(std::vector<ChannelReader*>{ch.reader.get()}, 0.1);
  child.kill();
  ASSERT_TRUE(child.join(10));
  ASSERT_TRUE(ch.reader->error());
  EXPECT_THROW(std::rethrow_exception(ch.reader->error()), ValueError);
  EXPECT_FALSE(ch.reader->has_message());
}

TEST(Channel, OneChildNeverHoldsAnotherChildsPipeOpen) {
  Channel first = Channel::open();
  Channel second = Channel::open();
  Channel release = Channel::open();  // the long child waits for its end of file
  Process lingering(until_eof(release.reader->fd()));
  lingering.keep_fd(first.writer->fd());
  lingering.keep_fd(release.reader->fd());
  lingering.start();
  first.writer->close();
  Process quick([&] { second.writer->put("done"); });
  quick.keep_fd(second.writer->fd());
  quick.start();
  second.writer->close();
  // The lingering child was forked while the second pipe's write end was
  // open in the parent; end of file still comes when the quick child exits.
  drain_to_eof({second.reader.get()});
  EXPECT_EQ(second.reader->get(), Value("done"));
  EXPECT_TRUE(lingering.is_alive());
  release.writer->close();
  ASSERT_TRUE(lingering.join(10));
  ASSERT_TRUE(quick.join(10));
}

// A batch forks every child while all their write ends are still open here:
// each child still holds only its own, and one already started is refused
// without keeping the others from starting.
TEST(Process, StartAllForksEachChildWithItsOwnPipeOnly) {
  Channel quick_pipe = Channel::open();
  Channel lingering_pipe = Channel::open();
  Channel release = Channel::open();
  Process quick([&] { quick_pipe.writer->put("done"); });
  quick.keep_fd(quick_pipe.writer->fd());
  Process lingering(until_eof(release.reader->fd()));
  lingering.keep_fd(lingering_pipe.writer->fd());
  lingering.keep_fd(release.reader->fd());
  Process started([] {});
  started.start();

  const auto errors = Process::start_all(std::vector<Process*>{&quick, &started, &lingering});
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_FALSE(errors[0]);
  EXPECT_FALSE(errors[2]);
  ASSERT_TRUE(errors[1]);
  EXPECT_EQ(format_exception_only(errors[1]), "RuntimeError: process  was already started");
  quick_pipe.writer->close();
  lingering_pipe.writer->close();

  drain_to_eof({quick_pipe.reader.get()});
  EXPECT_EQ(quick_pipe.reader->get(), Value("done"));
  EXPECT_TRUE(lingering.is_alive());
  EXPECT_FALSE(lingering_pipe.reader->eof());
  release.writer->close();
  drain_to_eof({lingering_pipe.reader.get()});
  ASSERT_TRUE(lingering.join(10));
  ASSERT_TRUE(quick.join(10));
  ASSERT_TRUE(started.join(10));
  EXPECT_EQ(quick.exitcode(), 0);
  EXPECT_EQ(lingering.exitcode(), 0);
}

// Children close the registered descriptors in runs of adjacent numbers; a
// descriptor of someone else's between two runs, and the kept one, stay open.
TEST(Channel, ChildClosesExactlyTheRegisteredDescriptorsItDoesNotKeep) {
  Channel a = Channel::open();
  int other[2];
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  Channel b = Channel::open();
  Channel c = Channel::open();
  const std::vector<int> closed{a.reader->fd(), a.writer->fd(), b.reader->fd(), b.writer->fd(),
                                c.reader->fd()};
  const std::vector<int> open{other[0], other[1], c.writer->fd()};
  Process child([&] {
    int wrong = 0;
    for (int fd : closed) wrong += ::fcntl(fd, F_GETFD) != -1;
    for (int fd : open) wrong += ::fcntl(fd, F_GETFD) == -1;
    ::_exit(wrong);
  });
  child.keep_fd(c.writer->fd());
  child.start();
  ASSERT_TRUE(child.join(10));
  EXPECT_EQ(child.exitcode(), 0);
  ::close(other[0]);
  ::close(other[1]);
}

TEST(Process, UncaughtErrorExitsWithOneAndPrintsItsTraceback) {
  Channel err = Channel::open();
  Process child([&] {
    ::dup2(err.writer->fd(), STDERR_FILENO);
    throw ValueError("bad clean data");
  });
  child.keep_fd(err.writer->fd());
  child.start();
  err.writer->close();
  std::string text;
  for (int round = 0; round < 30 && !err.reader->eof(); ++round) {
    // The raw bytes are not frames; read them directly.
    char buf[4096];
    if (wait(std::vector<ChannelReader*>{}, 1.0, std::vector<int>{err.reader->fd()}).empty())
      continue;
    const ssize_t n = ::read(err.reader->fd(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(child.join(10));
  EXPECT_EQ(child.exitcode(), 1);
  EXPECT_NE(text.find("Traceback (most recent call last):"), std::string::npos) << text;
  EXPECT_NE(text.find("ValueError: bad clean data"), std::string::npos) << text;
  // It starts at the child's body: none of the parent's frames before the
  // fork (the test runner's), and the std::function call folded.
  EXPECT_EQ(text.find("testing::"), std::string::npos) << text;
  EXPECT_EQ(text.find("in main"), std::string::npos) << text;
  EXPECT_EQ(text.find("_M_invoke"), std::string::npos) << text;
  EXPECT_NE(text.find("library frame"), std::string::npos) << text;
}

// Whether `pid` has ended: gone, or a zombie waiting for its new parent.
bool ended(pid_t pid) {
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[512];
    stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

TEST(Process, AChildEndsWhenItsParentIsKilled) {
  Channel ch = Channel::open();
  Process middle([&] {
    Process worker([] {
      for (;;) ::pause();
    });
    worker.start();
    ch.writer->put(Value(static_cast<std::int64_t>(worker.pid())));
    for (;;) ::pause();
  });
  middle.keep_fd(ch.writer->fd());
  middle.start();
  ch.writer->close();
  for (int round = 0; round < 100 && !ch.reader->has_message(); ++round)
    wait(std::vector<ChannelReader*>{ch.reader.get()}, 0.1);
  middle.kill();
  ASSERT_TRUE(middle.join(10));
  ASSERT_TRUE(ch.reader->has_message());
  const auto worker = static_cast<pid_t>(ch.reader->get()->as_int());
  bool gone = false;
  for (int round = 0; round < 100 && !(gone = ended(worker)); ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!gone) ::kill(worker, SIGKILL);
  EXPECT_TRUE(gone) << "worker " << worker << " outlived its parent";
}

TEST(Process, JoinTimesOutThenKillEndsTheChild) {
  Process child([] {
    for (;;) ::pause();
  });
  EXPECT_THROW(child.join(0), RuntimeError);
  EXPECT_FALSE(child.kill());  // not started: nothing to signal
  child.start();
  EXPECT_THROW(child.start(), RuntimeError);
  EXPECT_FALSE(child.join(0.05));
  EXPECT_TRUE(child.is_alive());
  EXPECT_FALSE(child.exitcode());
  EXPECT_TRUE(child.terminate());
  ASSERT_TRUE(child.join(10));
  EXPECT_EQ(child.exitcode(), -SIGTERM);
  EXPECT_FALSE(child.kill());  // reaped: its pid may belong to someone else now
}

// The signal mask of /proc/PID/status's line `name` ("SigIgn", "SigBlk").
unsigned long long signal_mask(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  return at == std::string::npos ? 0
                                 : std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
}

bool in_mask(unsigned long long mask, int signum) { return (mask >> (signum - 1)) & 1; }

// A run raises its soft limit of open files and ignores SIGXFSZ; a program it
// spawns gets back the soft limit the run was started with and SIGXFSZ's
// default action, reads the standard input it was given, and starts with the
// signals asked for blocked. Run in a child, since limits bind the process.
TEST(Process, SpawnedProgramGetsTheLimitsTheRunWasStartedWith) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 64) GTEST_SKIP() << "the hard limit of open files leaves nothing to raise";
  char path[] = "/tmp/korvo_spawn_test.XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::close(file);
  Channel ch = Channel::open();
  Process run([&] {
    const rlimit started{64, lim.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &started);
    const std::size_t raised = set_up_run_limits();
    struct sigaction xfsz {};
    ::sigaction(SIGXFSZ, nullptr, &xfsz);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw OSError("pipe");
    (void)!::write(input[1], "through stdin\n", 14);
    ::close(input[1]);
    // What the program sees of itself, on this child's standard output.
    const int out = ::open(path, O_WRONLY | O_CLOEXEC);
    if (out < 0 || ::dup2(out, 1) != 1) throw OSError("output");
    Process program;
    program.spawn({"/bin/cat", "-", "/proc/self/status", "/proc/self/limits"}, {},
                  {.stdin_fd = input[0], .blocked_signals = {SIGTERM}});
    ::close(input[0]);
    program.join(30);
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ch.writer->put(Value::dict({{"raised", static_cast<std::int64_t>(raised)},
                                {"ignored", xfsz.sa_handler == SIG_IGN},
                                {"after", static_cast<std::int64_t>(after.rlim_cur)},
                                {"program", program.exitcode().value_or(-100)}}));
  });
  run.keep_fd(ch.writer->fd());
  run.start();
  ch.writer->close();
  drain_to_eof({ch.reader.get()});
  ASSERT_TRUE(run.join(30));
  EXPECT_EQ(run.exitcode(), 0);
  ASSERT_TRUE(ch.reader->has_message());
  const Value got = ch.reader->get().value_or(Value());
  const auto hard = static_cast<std::int64_t>(lim.rlim_max);
  EXPECT_EQ(got.at("raised").as_int(), hard);
  EXPECT_EQ(got.at("after").as_int(), hard);  // this process keeps its raised limit
  EXPECT_TRUE(got.at("ignored").truthy());
  EXPECT_EQ(got.at("program").as_int(), 0);

  std::string text;
  if (FILE* f = std::fopen(path, "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  ::unlink(path);
  EXPECT_EQ(text.substr(0, text.find('\n')), "through stdin") << text;
  const auto open_files = text.find("Max open files");
  ASSERT_NE(open_files, std::string::npos) << text;
  EXPECT_EQ(std::stoull(text.substr(open_files + 14)), 64u) << text;
  EXPECT_FALSE(in_mask(signal_mask(text, "SigIgn"), SIGXFSZ)) << text;
  EXPECT_TRUE(in_mask(signal_mask(text, "SigBlk"), SIGTERM)) << text;
}

TEST(ChildSet, ReportsEndsAndDeadlinesAndKillsAndReapsWhatStillRunsWhenItGoes) {
  auto hang = [] {
    for (;;) ::pause();
  };
  Channel channel = Channel::open();
  auto writer = channel.writer;
  Process quick([writer] { writer->put(Value("done")); });
  quick.keep_fd(writer->fd());
  Process late(hang);
  Process left(hang);
  {
    ChildSet set;
    const auto q = set.start_one({.process = &quick, .reader = channel.reader, .writer = writer});
    const auto l = set.start_one({.process = &late, .timeout = 0.05});
    set.start_one({.process = &left});
    EXPECT_EQ(writer->fd(), -1);  // the parent's copy is closed once the child runs
    bool quick_ended = false, late_due = false;
    for (int round = 0; round < 600 && !(quick_ended && late_due); ++round)
      for (const auto id : set.wait()) (id == q ? quick_ended : late_due) = true;
    EXPECT_TRUE(quick_ended && !set.running(q));
    EXPECT_EQ(quick.exitcode(), 0);
    EXPECT_EQ(channel.reader->get(), Value("done"));
    ASSERT_TRUE(late_due && set.running(l) && set.timed_out(l));
    EXPECT_TRUE(set.stop({&l, 1}, 0.0).empty());
    EXPECT_EQ(late.exitcode(), -SIGKILL);
    EXPECT_EQ(set.running_count(), 1u);
  }
  EXPECT_EQ(left.exitcode(), -SIGKILL);
}

TEST(Signals, HandlerOnlyQueuesAndDispatchRunsTheAction) {
  std::vector<int> seen;
  signals::install(SIGUSR2, [&](int s) { seen.push_back(s); });
  signals::install(SIGWINCH);
  ASSERT_GE(signals::fd(), 0);
  ::raise(SIGUSR2);
  ::raise(SIGWINCH);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(wait(std::vector<ChannelReader*>{}, 1.0, std::vector<int>{signals::fd()}).empty());
  EXPECT_EQ(signals::dispatch(), 2u);
  EXPECT_EQ(seen, std::vector<int>{SIGUSR2});

  // A throwing action leaves the later signals pending.
  signals::install(SIGUSR2, [](int) { throw KeyboardInterrupt(); });
  ::raise(SIGUSR2);
  ::raise(SIGWINCH);
  EXPECT_THROW(signals::dispatch(), KeyboardInterrupt);
  EXPECT_EQ(signals::drain(), std::vector<int>{SIGWINCH});

  // The child gets the earlier dispositions back and no self-pipe.
  Process child([] {
    struct sigaction sa {};
    ::sigaction(SIGUSR2, nullptr, &sa);
    const bool ok = sa.sa_handler == SIG_DFL && signals::fd() == -1 && signals::installed().empty();
    ::_exit(ok ? 0 : 7);
  });
  child.start();
  ASSERT_TRUE(child.join(10));
  EXPECT_EQ(child.exitcode(), 0);

  signals::restore(SIGUSR2);
  signals::restore(SIGWINCH);
  EXPECT_TRUE(signals::installed().empty());
}

TEST(Signals, PauseRunsActionsEndsOnAnInterceptedSignalAndRequeuePutsOneBack) {
  std::vector<int> seen;
  signals::install(SIGUSR2, [&](int s) { seen.push_back(s); });
  signals::install(SIGWINCH, [](int) { throw KeyboardInterrupt(); });
  const auto usr2 = [](int s) { return s == SIGUSR2; };

  // The time runs out: false, and nothing came.
  EXPECT_FALSE(signals::pause(0.01, usr2));
  // A signal that came before the pause is taken at its start.
  ::raise(SIGUSR2);
  EXPECT_TRUE(signals::pause(std::nullopt, usr2));
  EXPECT_TRUE(seen.empty());
  // Another signal's action runs in the pause and may end it.
  ::raise(SIGWINCH);
  EXPECT_THROW(signals::pause(30.0, usr2), KeyboardInterrupt);
  // One a sender sends while the pause waits wakes it.
  Process sender([] {
    ::usleep(50'000);
    ::kill(::getppid(), SIGUSR2);
    ::_exit(0);
  });
  sender.start();
  EXPECT_TRUE(signals::pause(30.0, usr2));
  EXPECT_TRUE(sender.join(10));

  // A signal put back runs its action at the next dispatch.
  signals::requeue(SIGUSR2);
  EXPECT_EQ(signals::dispatch(), 1u);
  EXPECT_EQ(seen, std::vector<int>{SIGUSR2});

  signals::restore(SIGUSR2);
  signals::restore(SIGWINCH);
}

// The body's fault, with our handler installed for its signal.
void kernel_bus_error() {
  signals::install(SIGBUS);
  FILE* file = std::tmpfile();
  if (file == nullptr || ::ftruncate(::fileno(file), 4096) != 0) ::_exit(10);
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, ::fileno(file), 0);
  if (page == MAP_FAILED || ::ftruncate(::fileno(file), 0) != 0) ::_exit(11);
  [[maybe_unused]] volatile char byte = *static_cast<volatile char*>(page);
}

void kernel_trap() {
  signals::install(SIGTRAP);
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#elif defined(__aarch64__)
  asm volatile("brk #0");
#else
  ::_exit(12);
#endif
}

void sent_bus_error() {
  signals::install(SIGBUS);
  ::raise(SIGBUS);
  ::_exit(signals::drain() == std::vector<int>{SIGBUS} ? 0 : 13);
}

// The parent signals each child the moment fork() returns, while the child
// may still hold the parent's handler: the signal must end the child and
// never reach the parent's self-pipe.
TEST(Signals, ASignalSentToAChildBeingForkedEndsItAndNeverReachesTheParent) {
  signals::install(SIGTERM);
  signals::drain();
  int survivors = 0;
  for (int i = 0; i < 300 && survivors == 0; ++i) {
    Process child([] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    child.start();
    ::kill(child.pid(), SIGTERM);
    if (!child.join(10)) child.kill(), child.join(10);
    if (child.exitcode() != -SIGTERM) ++survivors;
  }
  const std::vector<int> landed = signals::drain();
  signals::restore(SIGTERM);
  EXPECT_EQ(survivors, 0);
  EXPECT_TRUE(landed.empty()) << landed.size() << " signal(s) meant for children";
}

// A helper that must outlive a signal sent to its whole process group
// ignores the ending signals from its first instruction on, even one sent
// the moment fork() returns.
TEST(Signals, AChildThatIgnoresEndingSignalsOutlivesThemFromItsStart) {
  signals::install(SIGTERM);
  signals::drain();
  int ended = 0;
  for (int i = 0; i < 40; ++i) {
    for (int signum : {SIGTERM, SIGHUP, SIGINT}) {
      Process child([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
      child.ignore_ending_signals();
      child.start();
      ::kill(child.pid(), signum);
      if (!child.join(10)) child.kill(), child.join(10);
      if (child.exitcode() != 0) ++ended;
    }
  }
  const std::vector<int> landed = signals::drain();
  signals::restore(SIGTERM);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(landed.empty()) << landed.size() << " signal(s) meant for children";
}

TEST(Signals, KernelFaultsEndTheProcessWhileSentOnesAreQueued) {
  struct Case {
    const char* name;
    void (*body)();
    int exitcode;
  };
  const Case cases[] = {
      {"SIGBUS from a truncated mapping", kernel_bus_error, -SIGBUS},
      {"SIGTRAP from a breakpoint instruction", kernel_trap, -SIGTRAP},
      {"SIGBUS sent by raise()", sent_bus_error, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process child([&c] {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      c.body();
      ::_exit(20);
    });
    child.start();
    // A fault handled like an ordinary signal repeats forever: bounded wait.
    if (!child.join(10)) {
      child.kill();
      child.join();
      ADD_FAILURE() << "the child did not end";
      continue;
    }
    EXPECT_EQ(child.exitcode(), c.exitcode);
  }
}

TEST(Signals, NamesComeFromOurTable) {
  EXPECT_EQ(signals::signal_name(SIGINT), "SIGINT");
  EXPECT_EQ(signals::signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signals::signal_name(SIGSYS), "SIGSYS");
  EXPECT_EQ(signals::signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
  EXPECT_EQ(signals::signal_name(0), "signal 0");
}

}  // namespace
}  // namespace korvo::process

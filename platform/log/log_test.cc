#include "platform/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/banner.h"
#include "platform/log/timefmt.h"
#include "tests/support/support.h"

namespace korvo::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Waits for a child that may hang: the child arms an alarm first, so the wait
// is bounded without the parent sleeping.
int wait_child(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LevelNames, ParseAndName) {
  struct Case {
    std::string_view text;
    std::optional<int> level;
  } cases[] = {{"DEBUG", DEBUG},           {"info", INFO},
               {"WaRnInG", WARNING},       {"error", ERROR},
               {"CRITICAL", CRITICAL},     {"WARN", WARNING},
               {"warn", WARNING},          {"FATAL", CRITICAL},
               {"NOTSET", NOTSET},         {"WARNINGS", std::nullopt},
               {"FATALITY", std::nullopt}, {"", std::nullopt},
               {"info ", std::nullopt},    {"20", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(level_from_name(c.text), c.level) << c.text;
  EXPECT_EQ(level_name(WARNING), "WARNING");
  EXPECT_EQ(level_name(NOTSET), "NOTSET");
  EXPECT_EQ(level_name(25), "Level 25");
}

TEST(Logger, EffectiveLevelIsInheritedAlongTheDottedChain) {
  Logger& leaf = get_logger("inh.purgo.lab_map");
  Logger& mid = get_logger("inh.purgo");
  Logger& top = get_logger("inh");
  EXPECT_EQ(&leaf, &get_logger("inh.purgo.lab_map"));
  EXPECT_EQ(leaf.parent(), &mid);
  EXPECT_EQ(mid.parent(), &top);
  EXPECT_EQ(top.parent(), &root());
  EXPECT_EQ(&get_logger(""), &root());
  EXPECT_EQ(root().name(), "root");
  EXPECT_EQ(root().parent(), nullptr);

  // Loggers live as long as the process: the levels set here are put back,
  // so that a second run of this test starts from the same tree.
  struct Restore {
    std::vector<std::pair<Logger*, int>> saved;
    ~Restore() {
      for (auto& [logger, level] : saved) logger->set_level(level);
    }
  } restore{
      {{&root(), root().level()}, {&top, top.level()}, {&mid, mid.level()}, {&leaf, leaf.level()}}};
  root().set_level(ERROR);
  EXPECT_EQ(leaf.level(), NOTSET);
  EXPECT_EQ(leaf.effective_level(), ERROR);
  top.set_level(INFO);
  EXPECT_EQ(leaf.effective_level(), INFO);
  mid.set_level(DEBUG);
  EXPECT_EQ(leaf.effective_level(), DEBUG);
  EXPECT_TRUE(leaf.is_enabled_for(DEBUG));
  leaf.set_level(CRITICAL);
  EXPECT_FALSE(leaf.is_enabled_for(ERROR));
  EXPECT_EQ(get_logger("inh.purgo.other").effective_level(), DEBUG);
}

TEST(Logger, MessagesAreFormattedOnlyWithArguments) {
  CaptureLogs cap(DEBUG);
  Logger& log = get_logger("fmt.case");
  log.info("plain {} text {{}}");
  log.info(std::string("user {0} text"));
  log.warning("x={} y={:>3}", 1, "ab");
  log.log(25, "custom {}", 'c');
  EXPECT_THAT(cap.messages(),
              ElementsAre("plain {} text {{}}", "user {0} text", "x=1 y= ab", "custom c"));
  EXPECT_EQ(cap.records()[2].level, WARNING);
  EXPECT_EQ(cap.records()[3].level, 25);
  EXPECT_EQ(cap.records()[0].logger, "fmt.case");
}

TEST(CaptureLogs, FiltersByLevelAndRestoresTheRoot) {
  int saved = root().level();
  Logger& log = get_logger("cap.case");
  {
    CaptureLogs cap(INFO);
    EXPECT_EQ(root().level(), INFO);
    log.debug("hidden");
    log.info("shown {}", 1);
    get_logger("cap.quiet").set_level(ERROR);
    get_logger("cap.quiet.child").warning("dropped by parent level");
    root().error("from root");
    EXPECT_EQ(cap.text(), "INFO:cap.case:shown 1\nERROR:root:from root\n");
    cap.clear();
    EXPECT_TRUE(cap.records().empty());
  }
  EXPECT_EQ(root().level(), saved);
  CaptureLogs outer(DEBUG);
  { CaptureLogs inner(DEBUG); }
  log.debug("after inner ended");
  EXPECT_THAT(outer.messages(), ElementsAre("after inner ended"));
}

TEST(Logger, ExceptionAppendsTheTraceback) {
  CaptureLogs cap(DEBUG);
  Logger& log = get_logger("exc.case");
  try {
    throw ValueError("bad input");
  } catch (...) {
    log.exception("Failed {}", "step");
  }
  log.exception("nothing handled");
  std::vector<Record> records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  const Record& r = records[0];
  EXPECT_EQ(r.level, ERROR);
  EXPECT_THAT(r.message, MatchesRegex("Failed step\nTraceback \\(most recent call last\\):\n"
                                      "(.|\n)*ValueError: bad input"));
  EXPECT_EQ(records[1].message, "nothing handled");
}

// Whoever logs, and whatever an exception's text says, no handler sees a
// secret: the screen, the task log and a capture get the same masked text.
TEST(Handlers, EveryRecordIsMaskedForEveryHandler) {
  TempDir dir;
  const std::string path = (dir.path() / "task.log").string();
  set_task_log(path);
  CaptureLogs cap(DEBUG);
  testing::internal::CaptureStdout();
  attach_screen(INFO);
  get_logger("plugin.own").info("connecting with token=S3cretA");
  try {
    throw RuntimeError("cannot reach ssh://admin:S3cretB@10.0.0.9 with --password S3cretC");
  } catch (...) {
    get_logger("plugin.own").exception("Clean failed");
  }
  detach_screen();
  const std::string out = testing::internal::GetCapturedStdout();
  close_task_log();
  for (const std::string& text : {cap.text(), out, read_file(path)}) {
    EXPECT_THAT(text, HasSubstr("connecting with token=***"));
    EXPECT_THAT(text, HasSubstr("ssh://***@10.0.0.9 with --password ***"));
    EXPECT_THAT(text, Not(HasSubstr("S3cret"))) << text;
  }
}

TEST(Handlers, EachHandlerHasItsOwnLevelAndTheStandardFormat) {
  std::ostringstream info_out, error_out;
  auto info_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(info_out);
  auto error_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(error_out);
  info_sink->set_formatter(make_formatter());
  error_sink->set_formatter(make_formatter());
  add_handler(info_sink, INFO);
  add_handler(error_sink, ERROR);
  add_handler(error_sink, ERROR);  // once only
  int saved = root().level();
  root().set_level(DEBUG);

  Logger& log = get_logger("hnd.case");
  log.debug("d");
  log.info("i");
  log.error("e");
  remove_handler(info_sink);
  log.critical("c");
  EXPECT_FALSE(has_handler(info_sink));
  remove_handler(error_sink);
  root().set_level(saved);

  EXPECT_THAT(info_out.str(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}: "
                                           "%hnd\\.case-INFO: i\n"
                                           "[-0-9T:]+: %hnd\\.case-ERROR: e\n"));
  EXPECT_EQ(count_of(error_out.str(), "\n"), 2u);
  EXPECT_THAT(error_out.str(), HasSubstr("%hnd.case-ERROR: e\n"));
  EXPECT_THAT(error_out.str(), HasSubstr("%hnd.case-CRITICAL: c\n"));
}

TEST(Handlers, ScreenWritesToStandardOutput) {
  testing::internal::CaptureStdout();
  attach_screen(INFO);
  get_logger("scr.case").warning("on screen");
  detach_screen();
  get_logger("scr.case").warning("not on screen");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("%scr.case-"));
  EXPECT_THAT(out, HasSubstr(": on screen\n"));
  EXPECT_THAT(out, Not(HasSubstr("not on screen")));
}

TEST(TaskLog, SwitchesFilesAppendsAndCloses) {
  TempDir dir;
  fs::path a = dir.path() / "a.log", b = dir.path() / "b.log";
  std::ofstream(a) << "earlier run\n";
  Logger& log = get_logger("task.case");

  set_task_log(a.string());
  EXPECT_EQ(task_log().path(), a.string());
  log.warning("first");
  // Written through per record: visible before any flush.
  EXPECT_THAT(read_file(a), MatchesRegex("earlier run\n[-0-9T:]+: %task\\.case-WARNING: first\n"));

  set_task_log(b.string());
  log.warning("second");
  EXPECT_THROW(task_log().change_file((dir.path() / "missing" / "c.log").string()), OSError);
  log.warning("third");
  close_task_log();
  log.warning("fourth");
  EXPECT_FALSE(has_handler(task_log().sink()));
  EXPECT_EQ(task_log().path(), "");

  EXPECT_EQ(count_of(read_file(a), "first"), 1u);
  EXPECT_EQ(count_of(read_file(a), "second"), 0u);
  std::string bt = read_file(b);
  EXPECT_EQ(count_of(bt, "second"), 1u);
  EXPECT_EQ(count_of(bt, "third"), 1u);
  EXPECT_EQ(count_of(bt, "fourth"), 0u);
}

// What the screen and the task log show cannot drive a terminal: control
// characters other than newline and tab, in a message or a logger's name, are
// shown escaped; everything else, UTF-8 included, passes as it is. A carriage
// return that ends a line of the message is a plain line end; one that does
// not, or one in a name, is escaped.
TEST(Handlers, ScreenAndTaskLogShowControlCharactersEscaped) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain text", "plain text"},
      {"R1\x1b[2J\x1b[31mFAKE\rOK", "R1\\x1b[2J\\x1b[31mFAKE\\rOK"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {std::string("nul\0bell\a back\b", 15), "nul\\x00bell\\x07 back\\x08"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J and nel \xc2\x85",
       "csi \\x9b2J and nel \\x85"},
      {"caf\xc3\xa9 \xc2\xa0nbsp \xe2\x80\x94", "caf\xc3\xa9 \xc2\xa0nbsp \xe2\x80\x94"},
      {"ends in \xc2", "ends in \xc2"},
      {"\x1b", "\\x1b"},
      {"heading:\r\n\r\nbody\r\nlast", "heading:\n\nbody\nlast"},
      {"lone\r\r\nthen\r", "lone\\r\nthen"},
  };
  TempDir dir;
  const fs::path file = dir.path() / "task.log";
  set_task_log(file.string());
  testing::internal::CaptureStdout();
  attach_screen(INFO);
  for (const auto& [message, shown] : rows) get_logger("ctl.case").warning(message);
  get_logger("ctl.\x1b]0;title\x07name\r").warning("x");
  detach_screen();
  const std::string out = testing::internal::GetCapturedStdout();
  close_task_log();
  const std::string log = read_file(file);
  for (const std::string* text : {&out, &log}) {
    for (const auto& [message, shown] : rows)
      EXPECT_THAT(*text, HasSubstr("-WARNING: " + shown + "\n")) << message;
    EXPECT_THAT(*text, HasSubstr("%ctl.\\x1b]0;title\\x07name\\r-WARNING: x\n"));
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find('\r'), std::string::npos);
  }
}

TEST(Fork, ChildNeverRepeatsTheParentsBufferedLines) {
  TempDir dir;
  fs::path file = dir.path() / "buffered.log";
  // A stdio-buffered sink: its lines sit in memory until flushed.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
  add_handler(sink, DEBUG);
  Logger& log = get_logger("fork.case");
  for (int i = 0; i < 3; ++i) log.warning("parent line {}", i);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    log.warning("child line");
    flush_all();
    _exit(0);
  }
  EXPECT_EQ(wait_child(pid), 0);
  log.warning("parent after");
  flush_all();
  remove_handler(sink);

  std::string text = read_file(file);
  for (const char* line :
       {"parent line 0", "parent line 1", "parent line 2", "child line", "parent after"})
    EXPECT_EQ(count_of(text, line), 1u) << line << " in:\n" << text;
}

// Forks taken while another thread logs: a child must never inherit a
// logging lock that thread held, or its first record hangs it (until its
// alarm ends it). The thread's records go nowhere, so it cannot fill a disk.
TEST(Fork, ChildrenOfAProcessWithALoggingThreadCanLog) {
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  add_handler(sink, DEBUG);
  Logger& log = get_logger("fork.threads");
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) log.warning("from the thread");
  });
  constexpr int kForks = 50;
  std::vector<int> codes;
  for (int i = 0; i < kForks; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(5);
      log.warning("child {}", i);
      flush_all();
      _exit(0);
    }
    if (pid > 0) codes.push_back(wait_child(pid));
  }
  stop = true;
  busy.join();
  remove_handler(sink);
  EXPECT_EQ(codes, std::vector<int>(kForks, 0));
}

TEST(Fork, ForkedLoggingGivesTheChildItsOwnFile) {
  TempDir dir;
  fs::path file = dir.path() / "Task.log";
  set_task_log(file.string());
  EXPECT_FALSE(task_log().fork_registered());
  task_log().enable_forked();
  task_log().set_forked_log_pattern("{parent}_Launch:pid-{pid}");
  Logger& log = get_logger("fork.task");
  log.warning("before fork");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    log.warning("in child");
    _exit(task_log().path() == fmt::format("{}_Launch:pid-{}", file.string(), getpid()) ? 0 : 3);
  }
  EXPECT_EQ(wait_child(pid), 0);
  log.warning("after fork");
  task_log().disable_forked();
  EXPECT_EQ(task_log().path(), file.string());
  close_task_log();

  std::string parent = read_file(file);
  std::string child = read_file(fmt::format("{}_Launch:pid-{}", file.string(), pid));
  EXPECT_EQ(count_of(parent, "before fork"), 1u);
  EXPECT_EQ(count_of(parent, "after fork"), 1u);
  EXPECT_EQ(count_of(parent, "in child"), 0u);
  EXPECT_EQ(count_of(child, "in child"), 1u);
  EXPECT_EQ(count_of(child, "before fork"), 0u);
}

std::chrono::system_clock::time_point utc_time(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                               int us) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

TEST(FormatTime, Directives) {
  struct Case {
    std::string_view pattern;
    std::chrono::system_clock::time_point tp;
    std::string_view expected;
  } cases[] = {
      {"Purgo_%Y%b%d_%H:%M:%S.%f", utc_time(2025, 3, 5, 14, 7, 9, 4512),
       "Purgo_2025Mar05_14:07:09.004512"},
      {"%y-%m", utc_time(2025, 3, 5, 14, 7, 9, 0), "25-03"},
      {"%a %A %B %j %I%p %Z %z 100%%", utc_time(2026, 12, 17, 0, 1, 2, 0),
       "Thu Thursday December 351 12AM UTC +0000 100%"},
      {"%I%p %f", utc_time(2024, 2, 29, 23, 0, 0, 999999), "11PM 999999"},
      {"%Y-%m-%d %H:%M:%S.%f", utc_time(1969, 12, 31, 23, 59, 59, 500000),
       "1969-12-31 23:59:59.500000"},
      {"", utc_time(2025, 1, 1, 0, 0, 0, 0), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_time(c.pattern, c.tp, true), c.expected);

  EXPECT_THROW(format_time("%Q", utc_time(2025, 1, 1, 0, 0, 0, 0), true), ValueError);
  EXPECT_THROW(format_time("abc%", utc_time(2025, 1, 1, 0, 0, 0, 0), true), ValueError);
}

TEST(FormatTime, LocalTimeByDefault) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char expected[64];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
  auto secs = std::chrono::system_clock::from_time_t(t);
  EXPECT_EQ(format_time("%Y-%m-%d %H:%M:%S", secs), expected);
}

TEST(Banner, FramesAndCentres) {
  EXPECT_EQ(banner("Clean Result"),
            "+------------------------------------------------------------------------------+\n"
            "|                                 Clean Result                                 |\n"
            "+------------------------------------------------------------------------------+");
  EXPECT_EQ(banner("").size(), 3u * 80 + 2);
}

TEST(StrShortener, KeepsShortTextAndCutsLongTextToTheLimitOnCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", 70, "short"},
      {std::string(70, 'a'), 70, std::string(70, 'a')},
      {"abcdefghij", 9, "abc...hij"},
      {"abcdefghij", 8, "abc...ij"},
      {"abcdef", 3, "abc"},
      // Multi-byte characters count once and are never split.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9...\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(str_shortener(c.text, c.limit), c.want) << c.text;
}

TEST(Banner, WrapsLongTextOnFramedLines) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += fmt::format("word{} ", i);
  std::string long_word(100, 'x');
  for (const std::string& text :
       {words + "\nsecond paragraph", long_word, std::string("caf\u00e9")}) {
    std::string out = banner(text);
    std::vector<std::string> lines;
    std::string rejoined;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      std::string_view body = std::string_view(lines[i]).substr(1, lines[i].size() - 2);
      EXPECT_EQ(lines[i].front(), '|');
      EXPECT_EQ(lines[i].back(), '|');
      size_t chars = 0;
      for (char c : lines[i]) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      EXPECT_EQ(chars, 80u) << lines[i];
      size_t b = body.find_first_not_of(' '), e = body.find_last_not_of(' ');
      rejoined += std::string(body.substr(b, e - b + 1));
    }
    std::string squeezed;
    for (char c : text)
      if (c != ' ' && c != '\n') squeezed.push_back(c);
    std::string rejoined_squeezed;
    for (char c : rejoined)
      if (c != ' ') rejoined_squeezed.push_back(c);
    EXPECT_EQ(rejoined_squeezed, squeezed);
  }
  EXPECT_EQ(count_of(banner(long_word), "\n"), 3u);  // 76 + 24 characters
  EXPECT_EQ(count_of(banner(words + "\nsecond paragraph"), "\n"), 5u);
}

}  // namespace
}  // namespace korvo::log

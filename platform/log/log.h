// The logger tree: loggers named by dotted module path, levels inherited from
// parent to child up to the root, and the root's handlers (screen, task log,
// test capture, any spdlog sink) that every logger's records go to.
// Stand-in for the host framework's logging.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class formatter;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace korvo::log {

class Registry;
class TaskLogSink;
class CaptureSink;

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The level of one of the names NOTSET, DEBUG, INFO, WARNING (or WARN), ERROR,
// CRITICAL (or FATAL), in any case; empty for every other text.
std::optional<int> level_from_name(std::string_view name);
// "DEBUG" .. "CRITICAL", "NOTSET", or "Level N" for a number without a name.
std::string level_name(int level);

// One logger per dotted name, process-wide, never destroyed. Records are
// dropped below the effective level; every other record goes to each root
// handler whose own level admits it.
//
// With format arguments the message is built with fmt ("{}"); a message alone
// is taken as it is, so user text with braces never needs escaping.
class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // Null for the root.
  Logger* parent() const { return parent_; }

  // NOTSET means "inherit from the parent".
  void set_level(int level);
  int level() const;
  // The first level other than NOTSET from this logger up to the root.
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }

  void log(int level, std::string_view msg);
  template <class A0, class... A>
  void log(int level, fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    if (is_enabled_for(level))
      emit(level, fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }

#define KORVO_LOG_LEVEL_METHOD(method, LEVEL)                             \
  void method(std::string_view msg) { log(LEVEL, msg); }                  \
  template <class A0, class... A>                                         \
  void method(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {        \
    log<A0, A...>(LEVEL, f, std::forward<A0>(a0), std::forward<A>(a)...); \
  }
  KORVO_LOG_LEVEL_METHOD(debug, DEBUG)
  KORVO_LOG_LEVEL_METHOD(info, INFO)
  KORVO_LOG_LEVEL_METHOD(warning, WARNING)
  KORVO_LOG_LEVEL_METHOD(error, ERROR)
  KORVO_LOG_LEVEL_METHOD(critical, CRITICAL)
#undef KORVO_LOG_LEVEL_METHOD

  // ERROR, with the traceback of the exception being handled on the lines
  // after the message (the message alone when nothing is being handled).
  void exception(std::string_view msg);
  template <class A0, class... A>
  void exception(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    if (is_enabled_for(ERROR))
      exception(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }

 private:
  friend class Registry;
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
  void emit(int level, std::string_view msg);

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
};

// "" is the root, whose name is "root" and whose level starts at WARNING.
// Creating a logger creates its missing ancestors.
Logger& get_logger(std::string_view name = "");
Logger& root();

// Root handlers. Adding a sink that is already attached only changes its level.
// The sink keeps its own formatter; make_formatter() gives the standard one.
void add_handler(std::shared_ptr<spdlog::sinks::sink> sink, int level = NOTSET);
void remove_handler(const std::shared_ptr<spdlog::sinks::sink>& sink);
bool has_handler(const std::shared_ptr<spdlog::sinks::sink>& sink);
void set_handler_level(const std::shared_ptr<spdlog::sinks::sink>& sink, int level);
// Flushes every root handler. Also runs by itself right before every fork().
void flush_all();

// "2026-12-17T06:00:00: %korvo.purgo-INFO: message", level name coloured on a
// colour terminal. Control characters other than newline and tab in the
// logger's name and the message are shown escaped ("\x1b"), so a name or a
// value cannot clear the screen or overprint a line, there or in the task log.
// A carriage return that ends a line of the message (CRLF, or last in it) is
// a plain line end.
std::unique_ptr<spdlog::formatter> make_formatter();

// The tool's screen output: standard output, coloured when that is a colour
// terminal. Created on first use, attached only by attach_screen().
std::shared_ptr<spdlog::sinks::sink> screen();
void attach_screen(int level = NOTSET);
void detach_screen();

// The task log: one file, appended to and written through per record, whose
// path can change while the process runs. With forked logging enabled, a
// forked child that logs switches to its own file, named by the forked-log
// pattern with "{parent}" (the parent's log path) and "{pid}" (the child's
// process id) filled in.
class TaskLog {
 public:
  // Opens (creating it if needed) the file in append mode and closes the
  // previous one. Raises OSError when it cannot be opened; the previous file
  // then stays.
  void change_file(const std::string& path);
  void close();
  // Empty when no file is open.
  std::string path() const;
  bool fork_registered() const;
  void enable_forked();
  void disable_forked();
  std::string forked_log_pattern() const;
  void set_forked_log_pattern(std::string pattern);
  std::shared_ptr<spdlog::sinks::sink> sink() const;

 private:
  friend TaskLog& task_log();
  explicit TaskLog(std::shared_ptr<TaskLogSink> sink) : sink_(std::move(sink)) {}
  std::shared_ptr<TaskLogSink> sink_;
};
TaskLog& task_log();
// change_file(path), then attach the task log to the root (once).
void set_task_log(const std::string& path, int level = NOTSET);
// Detach the task log from the root and close its file.
void close_task_log();

// One record as a capture saw it.
struct Record {
  std::string logger;
  int level;
  std::string message;
};

// Test helper: while it lives, a capture handler at `level` is attached to the
// root and the root's level is lowered to `level` (restored on destruction), so
// loggers that inherit see records from `level` up.
class CaptureLogs {
 public:
  explicit CaptureLogs(int level = DEBUG);
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  // One "LEVEL:logger:message" line per record.
  std::string text() const;
  void clear();

 private:
  friend class CaptureSink;
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  int saved_root_level_;
};

}  // namespace korvo::log

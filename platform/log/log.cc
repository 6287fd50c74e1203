#include "platform/log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/timefmt.h"
#include "platform/raii/raii.h"
#include "platform/secrets/secrets.h"

namespace korvo::log {

namespace {

// The numeric level of the record being dispatched on this thread, -1 outside
// a dispatch. spdlog's records only carry its own six levels; our formatter and
// capture read the exact number from here.
thread_local int t_record_level = -1;

spdlog::level::level_enum to_spdlog(int level) {
  if (level < DEBUG) return spdlog::level::trace;
  if (level < INFO) return spdlog::level::debug;
  if (level < WARNING) return spdlog::level::info;
  if (level < ERROR) return spdlog::level::warn;
  if (level < CRITICAL) return spdlog::level::err;
  return spdlog::level::critical;
}

int from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return DEBUG;
    case spdlog::level::info:
      return INFO;
    case spdlog::level::warn:
      return WARNING;
    case spdlog::level::err:
      return ERROR;
    default:
      return CRITICAL;
  }
}

int record_level(const spdlog::details::log_msg& msg) {
  return t_record_level >= 0 ? t_record_level : from_spdlog(msg.level);
}

// Logging must never end the process: a handler that fails says so on
// standard error, once per cause, and the record goes on to the others.
void report_handler_error(std::string_view what) {
  std::string line = "--- Logging error --- ";
  line.append(what);
  line.push_back('\n');
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

// Appends `text` as people may see it: a control character other than
// newline and tab (C0, DEL, and C1 in its UTF-8 form) would move the cursor,
// clear the screen or overprint a line on a terminal, and does the same when
// the log is read there, so it is shown escaped ("\r", else "\x1b"). A
// carriage return that ends a line (before a newline, or last in a text that
// `ends_line`) is part of that line end and shows as a plain newline. One
// pass; text without any is appended in one piece.
void append_shown(spdlog::memory_buf_t& dest, std::string_view text, bool ends_line) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c >= 0x20 && c != 0x7f && c != 0xc2) || c == '\n' || c == '\t') continue;
    unsigned code = c;
    if (c == 0xc2) {  // U+0080..U+009F are two bytes, C2 80..C2 9F
      const auto next = p + 1 < end ? static_cast<unsigned char>(p[1]) : 0u;
      if (next < 0x80 || next > 0x9f) continue;
      code = next;
    }
    dest.append(run, p);
    if (c == '\r') {
      const bool line_end = p + 1 < end ? p[1] == '\n' : ends_line;
      if (!line_end) dest.append(std::string_view("\\r"));
    } else {
      const char escaped[4] = {'\\', 'x', kHex[code >> 4], kHex[code & 0xf]};
      dest.append(escaped, escaped + 4);
    }
    p += c == 0xc2 ? 1 : 0;
    run = p + 1;
  }
  dest.append(run, end);
}

class RecordFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string stamp = format_time("%Y-%m-%dT%H:%M:%S", msg.time);
    std::string level = level_name(record_level(msg));
    dest.append(stamp.data(), stamp.data() + stamp.size());
    dest.append(std::string_view(": %"));
    append_shown(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()), false);
    dest.push_back('-');
    msg.color_range_start = dest.size();
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    dest.append(std::string_view(": "));
    append_shown(dest, std::string_view(msg.payload.data(), msg.payload.size()), true);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>();
  }
};

struct Handler {
  std::shared_ptr<spdlog::sinks::sink> sink;
  int level;
};

// The one distributing sink behind every logger.
class Dispatcher {
 public:
  static Dispatcher& get() {
    static Dispatcher* d = new Dispatcher;  // never destroyed: loggers outlive statics
    return *d;
  }

  // Every record passes the masking here, whoever wrote it (a plug-in's own
  // record, an exception's text quoted in a message): no handler ever sees a
  // secret.
  void dispatch(const std::string& logger, int level, std::string_view text) {
    const std::string shown = secrets::mask_command_text(text);
    spdlog::details::log_msg msg(logger, to_spdlog(level), shown);
    std::lock_guard lock(mu_);
    pending_ = true;
    struct LevelScope {
      explicit LevelScope(int level) { t_record_level = level; }
      ~LevelScope() { t_record_level = -1; }
    } scope(level);
    for (const Handler& h : handlers_) {
      if (level < h.level) continue;
      try {
        h.sink->log(msg);
      } catch (const std::exception& e) {
        report_handler_error(e.what());
      }
    }
  }

  void add(std::shared_ptr<spdlog::sinks::sink> sink, int level) {
    if (!sink) throw ValueError("add_handler: no sink given");
    std::lock_guard lock(mu_);
    for (Handler& h : handlers_) {
      if (h.sink == sink) {
        h.level = level;
        return;
      }
    }
    handlers_.push_back({std::move(sink), level});
  }

  void remove(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard lock(mu_);
    std::erase_if(handlers_, [&](const Handler& h) { return h.sink == sink; });
  }

  bool has(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard lock(mu_);
    return std::any_of(handlers_.begin(), handlers_.end(),
                       [&](const Handler& h) { return h.sink == sink; });
  }

  void set_level(const std::shared_ptr<spdlog::sinks::sink>& sink, int level) {
    std::lock_guard lock(mu_);
    for (Handler& h : handlers_)
      if (h.sink == sink) h.level = level;
  }

  void flush() {
    std::lock_guard lock(mu_);
    flush_locked();
  }

  // Fork protocol: no lock is copied into the child while another thread
  // holds it, and the parent's pending output is written out before the fork
  // so that the child cannot write it a second time.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  // Under the lock, or with no other thread in the process. Nothing written
  // since the last flush leaves nothing to flush, and nothing to touch: the
  // console's sink takes its lock and its stream's even to flush nothing.
  void flush_for_fork() {
    if (pending_) flush_locked();
  }

 private:
  void flush_locked() {
    pending_ = false;
    for (const Handler& h : handlers_) {
      try {
        h.sink->flush();
      } catch (const std::exception& e) {
        report_handler_error(e.what());
      }
    }
  }

  std::mutex mu_;
  std::vector<Handler> handlers_;
  bool pending_ = false;  // a record was handed to the sinks since the last flush
};

void write_all(int fd, const char* data, size_t size) {
  if (const int err = fileio::write_all(fd, std::string_view(data, size))) raise_os_error(err);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

// The task-log file. Written with write(2) and no user-space buffer, so each
// record is on disk (in the page cache) when log() returns, and a fork can
// never duplicate a pending record. O_APPEND keeps the lines of a parent and
// its forked children whole when they share the file.
class TaskLogSink : public spdlog::sinks::sink {
 public:
  TaskLogSink() : formatter_(std::make_unique<RecordFormatter>()) {}
  ~TaskLogSink() override { close_locked(); }

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    if (forked_ && ::getpid() != owner_pid_) switch_to_forked_file();
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    try {
      write_all(fd_, buf.data(), buf.size());
    } catch (const std::exception& e) {
      if (!write_failed_) report_handler_error(fmt::format("task log {}: {}", path_, e.what()));
      write_failed_ = true;
    }
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mu_);
    formatter_ = std::move(formatter);
  }

  void change_file(const std::string& path) {
    int fd = open_file(path);
    if (fd < 0) raise_os_error(errno, path);
    std::lock_guard lock(mu_);
    close_locked();
    fd_ = fd;
    path_ = path;
    owner_pid_ = ::getpid();
  }
  void close() {
    std::lock_guard lock(mu_);
    close_locked();
  }
  std::string path() const {
    std::lock_guard lock(mu_);
    return path_;
  }
  bool forked() const {
    std::lock_guard lock(mu_);
    return forked_;
  }
  void set_forked(bool on) {
    std::lock_guard lock(mu_);
    forked_ = on;
  }
  std::string pattern() const {
    std::lock_guard lock(mu_);
    return pattern_;
  }
  void set_pattern_text(std::string pattern) {
    std::lock_guard lock(mu_);
    pattern_ = std::move(pattern);
  }

  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  static int open_file(const std::string& path) {
    // Never through a planted link, never writable by others whatever the
    // umask, and in a held run directory through its descriptor.
    return fileio::open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
  }

  void close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    write_failed_ = false;
  }

  // A child that cannot open its own file keeps writing to the inherited one:
  // its records then interleave with the parent's, but none is lost.
  void switch_to_forked_file() {
    pid_t pid = ::getpid();
    std::string forked =
        replace_all(replace_all(pattern_, "{parent}", path_), "{pid}", std::to_string(pid));
    owner_pid_ = pid;
    int fd = open_file(forked);
    if (fd < 0) {
      report_handler_error(
          fmt::format("cannot open forked log {}: {}", forked, std::strerror(errno)));
      return;
    }
    ::close(fd_);
    fd_ = fd;
    path_ = forked;
    write_failed_ = false;
  }

  mutable std::mutex mu_;
  std::unique_ptr<spdlog::formatter> formatter_;
  int fd_ = -1;
  std::string path_;
  pid_t owner_pid_ = 0;
  bool forked_ = false;
  bool write_failed_ = false;
  std::string pattern_ = "{parent}_forked:pid-{pid}";
};

namespace {

// A reference, not a copy: the fork handlers use it, and a copy's count would
// be a write to a page that each fork shares with the child.
const std::shared_ptr<TaskLogSink>& task_log_sink() {
  static auto* sink = new std::shared_ptr<TaskLogSink>(std::make_shared<TaskLogSink>());
  return *sink;
}

}  // namespace

// Owns every logger; loggers are created on first request and never destroyed.
class Registry {
 public:
  static Registry& get() {
    static Registry* r = new Registry;
    return *r;
  }

  Logger& logger(std::string_view name) {
    if (name.empty()) return *root_;
    std::lock_guard lock(mu_);
    return locked_logger(name);
  }

  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  Registry() : root_(new Logger("root", nullptr)) {
    root_->set_level(WARNING);
    // Registered once, with the first logger, before anything can log.
    pthread_atfork(&prepare_fork, &after_fork, &after_fork);
  }

  Logger& locked_logger(std::string_view name) {
    if (name.empty()) return *root_;
    auto it = loggers_.find(std::string(name));
    if (it != loggers_.end()) return *it->second;
    size_t dot = name.rfind('.');
    Logger* parent = dot == std::string_view::npos ? root_ : &locked_logger(name.substr(0, dot));
    Logger* logger = new Logger(std::string(name), parent);
    loggers_.emplace(std::string(name), logger);
    return *logger;
  }

  static void prepare_fork() {
    fork_locks_.take([] {
      get().lock_for_fork();
      Dispatcher::get().lock_for_fork();
      task_log_sink()->lock_for_fork();
    });
    Dispatcher::get().flush_for_fork();
  }
  static void after_fork() {
    fork_locks_.release([] {
      task_log_sink()->unlock_after_fork();
      Dispatcher::get().unlock_after_fork();
      get().unlock_after_fork();
    });
  }

  static inline raii::ForkLocks fork_locks_;
  std::mutex mu_;
  Logger* root_;
  std::unordered_map<std::string, Logger*> loggers_;
};

std::optional<int> level_from_name(std::string_view name) {
  // The names level-based logging facilities commonly accept, WARN and FATAL
  // being the short and the old spelling of WARNING and CRITICAL.
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"NOTSET", NOTSET}, {"DEBUG", DEBUG}, {"INFO", INFO},         {"WARNING", WARNING},
      {"WARN", WARNING},  {"ERROR", ERROR}, {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}};
  for (const auto& [text, level] : kNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? b - 32 : b); }))
      return level;
  }
  return std::nullopt;
}

std::string level_name(int level) {
  switch (level) {
    case NOTSET:
      return "NOTSET";
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    default:
      return fmt::format("Level {}", level);
  }
}

void Logger::set_level(int level) { level_.store(level, std::memory_order_relaxed); }
int Logger::level() const { return level_.load(std::memory_order_relaxed); }

int Logger::effective_level() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int level = l->level();
    if (level != NOTSET) return level;
  }
  return NOTSET;
}

void Logger::log(int level, std::string_view msg) {
  if (is_enabled_for(level)) emit(level, msg);
}

void Logger::emit(int level, std::string_view msg) {
  Dispatcher::get().dispatch(name_, level, msg);
}

void Logger::exception(std::string_view msg) {
  if (!is_enabled_for(ERROR)) return;
  std::exception_ptr current = std::current_exception();
  if (!current) {
    emit(ERROR, msg);
    return;
  }
  std::string text(msg);
  text.push_back('\n');
  text += format_exception(current);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  emit(ERROR, text);
}

Logger& get_logger(std::string_view name) { return Registry::get().logger(name); }
Logger& root() { return Registry::get().logger(""); }

void add_handler(std::shared_ptr<spdlog::sinks::sink> sink, int level) {
  Registry::get();  // the fork hooks exist before any handler does
  Dispatcher::get().add(std::move(sink), level);
}
void remove_handler(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  Dispatcher::get().remove(sink);
}
bool has_handler(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  return Dispatcher::get().has(sink);
}
void set_handler_level(const std::shared_ptr<spdlog::sinks::sink>& sink, int level) {
  Dispatcher::get().set_level(sink, level);
}
void flush_all() { Dispatcher::get().flush(); }

std::unique_ptr<spdlog::formatter> make_formatter() { return std::make_unique<RecordFormatter>(); }

std::shared_ptr<spdlog::sinks::sink> screen() {
  static auto* sink = new std::shared_ptr<spdlog::sinks::sink>([] {
    auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    s->set_formatter(make_formatter());
    return s;
  }());
  return *sink;
}
void attach_screen(int level) { add_handler(screen(), level); }
void detach_screen() { remove_handler(screen()); }

void TaskLog::change_file(const std::string& path) { sink_->change_file(path); }
void TaskLog::close() { sink_->close(); }
std::string TaskLog::path() const { return sink_->path(); }
bool TaskLog::fork_registered() const { return sink_->forked(); }
void TaskLog::enable_forked() { sink_->set_forked(true); }
void TaskLog::disable_forked() { sink_->set_forked(false); }
std::string TaskLog::forked_log_pattern() const { return sink_->pattern(); }
void TaskLog::set_forked_log_pattern(std::string pattern) {
  sink_->set_pattern_text(std::move(pattern));
}
std::shared_ptr<spdlog::sinks::sink> TaskLog::sink() const { return sink_; }

TaskLog& task_log() {
  static TaskLog* log = new TaskLog(task_log_sink());
  return *log;
}

void set_task_log(const std::string& path, int level) {
  task_log().change_file(path);
  add_handler(task_log().sink(), level);
}

void close_task_log() {
  remove_handler(task_log().sink());
  task_log().close();
}

struct CaptureLogs::State {
  std::mutex mu;
  std::vector<Record> records;
};

class CaptureSink : public spdlog::sinks::sink {
 public:
  explicit CaptureSink(std::shared_ptr<CaptureLogs::State> state) : state_(std::move(state)) {}
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(state_->mu);
    state_->records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                               record_level(msg),
                               std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<CaptureLogs::State> state_;
};

CaptureLogs::CaptureLogs(int level)
    : state_(std::make_shared<State>()),
      sink_(std::make_shared<CaptureSink>(state_)),
      saved_root_level_(root().level()) {
  root().set_level(level);
  add_handler(sink_, level);
}

CaptureLogs::~CaptureLogs() {
  remove_handler(sink_);
  root().set_level(saved_root_level_);
}

std::vector<Record> CaptureLogs::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> CaptureLogs::messages() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const Record& r : state_->records) out.push_back(r.message);
  return out;
}

std::string CaptureLogs::text() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const Record& r : state_->records)
    out += fmt::format("{}:{}:{}\n", level_name(r.level), r.logger, r.message);
  return out;
}

void CaptureLogs::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace korvo::log

// The report client: how a run's processes send their report records (suite,
// plug-in sections, sections, details, extras) to the report server and read
// the live report back.
// Stand-in for the host framework's report client.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace korvo::reporter {

// The report server could not be reached, closed the connection, or the client
// is closed.
KORVO_DECLARE_ERROR(ReportError, RuntimeError)

struct ReportClientArgs {
  std::string socketpath{};
  // Longest wait for one answer of the server, in seconds.
  double timeout = 60.0;
};

// Every request waits for the server's answer (bounded by the timeout); an
// error the server reports is raised here with its kind (KeyError, ValueError,
// RuntimeError...). Keyword arguments of the records travel as one dict whose
// key order is kept; none counts as no arguments.
//
// The client remembers the sections it opened (a stack), so that a section
// opens beneath the innermost open one. After fork() a child that uses the
// client gets a connection of its own on first use (never the parent's socket),
// provided enable_forked() was called; the child starts from the parent's
// stack, so its sections open beneath the parent's innermost section.
class ReportClient {
 public:
  explicit ReportClient(ReportClientArgs args);
  ~ReportClient();
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  const std::string& socketpath() const { return socketpath_; }

  // Raises OSError when the server cannot be reached.
  void connect();
  // Drops this process's connection; later requests raise ReportError.
  void close();
  bool connected() const { return fd_ >= 0 && !closed_; }

  void enable_forked() { forked_ = true; }
  void disable_forked() { forked_ = false; }
  bool forked_enabled() const { return forked_; }

  void start_testsuite(const Value& kwargs = {});
  void stop_testsuite(const Value& kwargs = {});
  void start_plugin(const Value& kwargs = {});
  void stop_plugin(const Value& kwargs = {});
  void start_section(const Value& kwargs = {});
  void stop_section(const Value& kwargs = {});
  // On the innermost open section.
  void add_detail(const Value& detail);
  void add_extra(const Value& kwargs);

  // The record of the innermost open section: its opening fields, "idlist"
  // (its id path from the suite), "sections" (the ids of its child sections),
  // and, when set, "result", "result_rollup" (only when false), "details" and
  // "extra".
  Value get_section();
  // The record of the section at an id path (KeyError when there is none).
  Value get_section(const Value& id_list);
  // The whole tree: {"testsuite": record with nested "sections"} (none before
  // a suite was started).
  Value get_report();
  // Writes the report file into the server's run-time directory; its path.
  std::string generate_report();

 private:
  struct Open {
    std::int64_t handle;
    std::string kind;
  };
  Value request(const std::string& op, const Value& args, std::int64_t handle_key_value = 0,
                const char* handle_key = nullptr, const Value* id_list = nullptr);
  void ensure_connection();
  void open(const std::string& kind, const char* op, const Value& kwargs);
  void close_kind(const std::string& kind, const Value& kwargs);
  std::int64_t innermost() const;
  void drop_connection();

  std::string socketpath_;
  double timeout_;
  int fd_ = -1;
  pid_t owner_ = -1;
  bool forked_ = false;
  bool closed_ = false;
  std::string pending_;  // bytes of the server read past the last answer
  std::vector<Open> stack_;
};

}  // namespace korvo::reporter

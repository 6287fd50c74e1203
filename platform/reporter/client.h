// The report client: how a run's processes send their report records (suite,
// plug-in sections, sections, details, extras) to the report server and read
// the live report back.
// Stand-in for the host framework's report client.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/raii/raii.h"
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

// Records (sections opened and closed, details, extras) are pipelined: each is
// sent at once and the client goes on without waiting for its answer. The
// answers are read when a section is closed, by flush(), and before every
// request that returns something (get_section, get_report, generate_report);
// an error the server reported for a pipelined record is raised there with its
// kind (KeyError, ValueError, RuntimeError...), the first one of the batch. So
// a process that closes the sections it opened, or calls flush(), before it
// ends knows that all its records have reached the report. Waits are bounded
// by the timeout. Keyword arguments of the records travel as one dict whose
// key order is kept; none counts as no arguments.
//
// The client remembers the sections it opened (a stack), so that a section
// opens beneath the innermost open one. After fork() a child that uses the
// client gets a connection of its own on first use (never the parent's socket),
// provided enable_forked() was called; the child starts from the parent's
// stack, so its sections open beneath the parent's innermost section. A
// fork-enabled client reads its outstanding answers before any fork(), so
// that the child inherits the server's names of the sections it opens beneath.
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
  // Answers still outstanding are not read: flush() first to see them.
  void close();
  bool connected() const { return fd_ && !closed_; }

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
  // Waits until the server has answered every record this process sent, and
  // raises the first error it reported for them.
  void flush();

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
  // An open section: the server's handle once its opening was answered;
  // until then the name this connection gave it (`ref`).
  struct Open {
    std::int64_t handle;
    std::int64_t ref;
    std::string kind;
  };
  // A section a request names: the server's handle, or this connection's ref.
  struct Target {
    const char* key;
    std::int64_t handle;
    std::int64_t ref;
  };
  // The first error the server reported for a pipelined record.
  struct RemoteError {
    std::string type;
    std::string message;
  };
  struct Answer {
    bool ok;
    Value value;
    RemoteError error;
  };

  // Sends one request; `opens` names the ref of the section it opens (0 for
  // none). Does not wait for the answer.
  void send_request(const std::string& op, const Value& args, const Target* target,
                    const Value* id_list = nullptr, std::int64_t opens = 0);
  // Sends one request and returns its answer (after every earlier one).
  Value call(const std::string& op, const Value& args, const Target* target = nullptr,
             const Value* id_list = nullptr);
  // Reads and settles outstanding answers until at most `keep` remain.
  void drain(std::size_t keep);
  Answer read_answer(const std::string& op);
  void raise_deferred();
  [[noreturn]] void fail(const std::string& op, const std::string& why);
  void ensure_connection();
  void open(const std::string& kind, const char* op, const Value& kwargs);
  void close_kind(const std::string& kind, const Value& kwargs);
  Target innermost(const char* key) const;
  void drop_connection();
  // The address connect() uses: through the socket's folder, reached once and
  // kept (a forked child inherits it and reaches nothing again), or the path
  // when the folder cannot be reached.
  const std::string& socket_address();
  // Run before every fork() of the process (see the class comment).
  static void before_fork();

  std::string socketpath_;
  double timeout_;
  // The socket's folder as socket_address() reached it, which it is while
  // the descriptor is that folder still; the address through it.
  fileio::Folder socket_folder_;
  dev_t socket_folder_dev_ = 0;
  ino_t socket_folder_ino_ = 0;
  std::string folder_address_;
  raii::UniqueFd fd_;
  pid_t owner_ = -1;
  bool forked_ = false;
  bool closed_ = false;
  std::string pending_;  // bytes of the server read past the last answer
  std::vector<Open> stack_;
  // The requests sent and not yet answered, in order: the ref each one opens
  // (0 when it opens nothing).
  std::vector<std::int64_t> in_flight_;
  std::int64_t next_ref_ = 1;
  std::optional<RemoteError> deferred_;
};

}  // namespace korvo::reporter

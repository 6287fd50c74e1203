// The error hierarchy every module raises, the interruptions that are not
// errors, and the traceback text users see.
// Stand-in for the host framework's errors and tracebacks.
#pragma once

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::stacktrace {
template <class Allocator>
class basic_stacktrace;
}

namespace korvo {

// One entry of a traceback: a call frame (file, line, function), or a run of
// `folded` standard-library frames shown as one line.
struct FrameEntry {
  std::string filename;
  int lineno = 0;
  std::string name;
  std::size_t folded = 0;
  // The entry's line of a traceback, ending with a line break.
  std::string format() const;
};

// Base of every error we raise. Carries the type name shown to users, the
// message, the stack where it was built, and the cause / context links.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}, std::string type_name = "Exception");
  Exception(const Exception&);
  Exception& operator=(const Exception&);
  ~Exception() override;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::string& type_name() const noexcept { return type_name_; }

  // The explicit cause ("raise X from Y"); the context is the exception that was
  // being handled when this one was built, captured automatically.
  std::exception_ptr cause() const noexcept { return cause_; }
  std::exception_ptr context() const noexcept { return context_; }
  Exception& with_cause(std::exception_ptr cause) {
    cause_ = std::move(cause);
    suppress_context_ = true;
    return *this;
  }
  bool suppress_context() const noexcept { return suppress_context_; }
  // Links `handled` as the context: the exception being handled where this
  // one is raised again, in place of the one it was built under. An
  // exception is never its own context: given itself, the link is kept.
  Exception& with_context(std::exception_ptr handled);

  // Frames of the throw site, innermost last, in the traceback's "File" lines;
  // each run of standard-library frames is folded into one line.
  std::string format_frames() const;
  // The same frames as entries, outermost first.
  std::vector<FrameEntry> frame_entries() const;

 private:
  std::string message_;
  std::string type_name_;
  std::exception_ptr cause_;
  std::exception_ptr context_;
  bool suppress_context_ = false;
  struct Trace;
  std::shared_ptr<const Trace> trace_;
};

#define KORVO_DECLARE_ERROR(Name, Base)                               \
  class Name : public Base {                                          \
   public:                                                            \
    explicit Name(std::string message = {}, std::string type = #Name) \
        : Base(std::move(message), std::move(type)) {}                \
  };

KORVO_DECLARE_ERROR(ValueError, Exception)
KORVO_DECLARE_ERROR(LookupError, Exception)
KORVO_DECLARE_ERROR(KeyError, LookupError)
KORVO_DECLARE_ERROR(IndexError, LookupError)
KORVO_DECLARE_ERROR(TypeError, Exception)
KORVO_DECLARE_ERROR(AttributeError, Exception)
KORVO_DECLARE_ERROR(AssertionError, Exception)
KORVO_DECLARE_ERROR(RuntimeError, Exception)
KORVO_DECLARE_ERROR(NotImplementedError, RuntimeError)
class OSError : public Exception {
 public:
  explicit OSError(std::string message = {}, std::string type = "OSError", int errnum = 0)
      : Exception(std::move(message), std::move(type)), errnum(errnum) {}
  int errnum;  // the errno behind it, 0 when none
};
// Errno errors by kind, so that callers catch them by type.
#define KORVO_DECLARE_OS_ERROR(Name, Errnum)                          \
  class Name : public OSError {                                       \
   public:                                                            \
    explicit Name(std::string message = {}, std::string type = #Name) \
        : OSError(std::move(message), std::move(type), Errnum) {}     \
  };
KORVO_DECLARE_OS_ERROR(FileNotFoundError, ENOENT)
KORVO_DECLARE_OS_ERROR(FileExistsError, EEXIST)
KORVO_DECLARE_OS_ERROR(PermissionError, EACCES)
KORVO_DECLARE_OS_ERROR(IsADirectoryError, EISDIR)
KORVO_DECLARE_OS_ERROR(NotADirectoryError, ENOTDIR)
KORVO_DECLARE_ERROR(TimeoutError, OSError)

// Messages quote at most this many bytes of a value people gave.
inline constexpr std::size_t QUOTE_LIMIT = 300;
// `text` as a message quotes it: whole when it has at most `limit` bytes, else
// its start, cut at a character boundary, and a mark saying how long it was
// ("...[cut, 10485760 bytes]").
std::string cut_text(std::string_view text, std::size_t limit = QUOTE_LIMIT);

// The error of errno `err` as its own C++ type (FileNotFoundError for ENOENT,
// FileExistsError, PermissionError for EACCES and EPERM, IsADirectoryError,
// NotADirectoryError, TimeoutError for ETIMEDOUT, else OSError), with the usual
// "[Errno N] text: 'path'" message. The one way errno becomes an exception.
std::exception_ptr os_error_ptr(int err, std::string_view path = {});
// Throws the error of os_error_ptr().
[[noreturn]] void raise_os_error(int err, std::string_view path = {});

// Interruptions end a run; they are not errors, so `catch (const std::exception&)`
// lets them pass.
class Interruption {
 public:
  virtual ~Interruption() = default;
  virtual std::string type_name() const = 0;
  virtual std::string message() const { return {}; }
};

class KeyboardInterrupt : public Interruption {
 public:
  std::string type_name() const override { return "KeyboardInterrupt"; }
};

// A request to end the process (SIGTERM, SIGHUP), taken at a point where the
// run can still stop in order: it ends a run the way Ctrl-C does.
class Terminated : public Interruption {
 public:
  Terminated(int signum, std::string signame) : signum(signum), signame(std::move(signame)) {}
  std::string type_name() const override { return "Terminated"; }
  std::string message() const override { return "received " + signame; }
  int signum;
  std::string signame;
};

class SystemExit : public Interruption {
 public:
  explicit SystemExit(int code = 0) : code(code) {}
  std::string type_name() const override { return "SystemExit"; }
  std::string message() const override { return std::to_string(code); }
  int code;
};

class Cancelled : public Interruption {
 public:
  std::string type_name() const override { return "CancelledError"; }
};

// From now on tracebacks of this process leave out the frame of the function
// whose name starts with `function` and every frame outside it. A forked
// child sets it to the function that forked, so that its tracebacks begin at
// its own body instead of running on into the parent's stack before the fork.
// Only the view is kept: `function` must live as long as the process (a
// literal), so that a fork's child allocates nothing to set it.
void set_traceback_root(std::string_view function);

// The type name of any exception: ours, an interruption, or a foreign one
// (demangled). Empty for a null pointer.
std::string exception_type_name(std::exception_ptr e);
// The message of any exception ("" when there is none).
std::string exception_message(std::exception_ptr e);
// "Type: message" (or "Type" alone when the message is empty).
std::string format_exception_only(std::exception_ptr e);
// "Traceback (most recent call last):" with the throw site's frames, chained
// causes and contexts first, ending with a line break.
std::string format_exception(std::exception_ptr e);

// The report of one exception: its own frame entries (at most `limit`, the
// oldest first) and the reports of the exception it was caused by or raised
// while handling. Rendered in pieces, each ending with a line break, whose
// concatenation is format_exception()'s text.
struct TracebackException {
  TracebackException() = default;
  explicit TracebackException(std::exception_ptr e,
                              std::optional<std::size_t> limit = std::nullopt);
  std::vector<FrameEntry> stack;
  std::shared_ptr<TracebackException> cause;
  std::shared_ptr<TracebackException> context;
  std::string exception_only;
  // The report of a null exception: its one piece is "NoneType: None".
  bool none = false;
  // With `chain`, the chained reports come first.
  std::vector<std::string> format(bool chain = true) const;
};

// The calling thread's stack as entries, outermost first.
std::vector<FrameEntry> extract_stack();

}  // namespace korvo

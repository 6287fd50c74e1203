#include "platform/errors/errors.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "platform/raii/raii.h"

namespace korvo {

// Return addresses only: naming them reads the debug information of every
// loaded object, which costs far more than a run that fails before anyone
// looks at the frames.
struct Exception::Trace {
  boost::stacktrace::stacktrace frames;
};

namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}

// What the debug information says about one return address.
struct Symbol {
  std::string name;  // demangled; empty when unknown
  std::string file;  // empty when unknown
  int line = 0;
};

// Names addresses for the whole process, each address once. One reader state
// serves every thread (a state per thread would read all debug information
// again in each), so it is used under a lock; the lock is held across fork()
// so that a child never inherits it taken by a thread it does not have.
class Symbolizer {
 public:
  static Symbolizer& get() {
    // Never destroyed: exit hooks and destructors of statics may still print.
    static Symbolizer* instance = [] {
      auto* s = new Symbolizer;
      pthread_atfork([] { fork_locks_.take([] { get().mutex_.lock(); }); },
                     [] { fork_locks_.release([] { get().mutex_.unlock(); }); },
                     [] { fork_locks_.release([] { get().mutex_.unlock(); }); });
      return s;
    }();
    return *instance;
  }

  Symbol resolve(const void* address) {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(address); it != cache_.end()) return it->second;
    return cache_.emplace(address, look_up(address)).first->second;
  }

 private:
  static inline raii::ForkLocks fork_locks_;

  struct Found {
    std::string function;
    std::string file;
    int line = 0;
  };

  Symbol look_up(const void* address) {
    if (!address) return {};
    if (!state_) state_ = backtrace_create_state(nullptr, 0, on_error, nullptr);
    if (!state_) return {};
    Found found;
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    // Inlined calls come innermost first; the last one is the function the
    // address lies in, and its line is where that function made the call.
    // The debug information's name of a local function may be its bare
    // name; the symbol tables' name is the full one (clones and all).
    backtrace_pcinfo(state_, pc, on_line, on_error, &found);
    backtrace_syminfo(state_, pc, on_symbol, on_error, &found);
    Symbol symbol{.file = std::move(found.file), .line = found.line};
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname)
      symbol.name = demangle(info.dli_sname);
    else if (!found.function.empty())
      symbol.name = demangle(found.function.c_str());
    return symbol;
  }

  static int on_line(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& found = *static_cast<Found*>(data);
    if (file) found.file = file;
    if (function) found.function = function;
    found.line = line;
    return 0;
  }
  static void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t,
                        std::uintptr_t) {
    if (name) static_cast<Found*>(data)->function = name;
  }
  // Missing debug information is not an error: the frame stays unnamed.
  static void on_error(void*, const char*, int) {}

  std::mutex mutex_;
  backtrace_state* state_ = nullptr;
  std::unordered_map<const void*, Symbol> cache_;
};

// Frames that belong to the error machinery itself, not to the code that raised.
bool is_machinery(const std::string& name) {
  return name.rfind("korvo::Exception::", 0) == 0 || name.rfind("korvo::raise_os_error(", 0) == 0 ||
         name.rfind("korvo::os_error_ptr(", 0) == 0 ||
         name.find("boost::stacktrace") != std::string::npos || name.rfind("__cxa_", 0) == 0 ||
         name.rfind("_Unwind", 0) == 0;
}

// The function whose frame, and every frame outside it, a traceback leaves
// out; empty: none. Set once in a forked child, which has one thread.
std::string_view g_traceback_root;

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Frames of the standard library and other installed code (std::function's
// invokers, std::invoke and the like): they tell the reader nothing, and
// their template names run to hundreds of characters each.
bool is_library(const std::string& name, const std::string& file) {
  if (starts_with(file, "/usr/include/")) return true;
  for (std::string_view prefix : {"std::", "void std::", "__gnu_cxx::", "decltype (std::"})
    if (starts_with(name, prefix)) return true;
  return false;
}

// "ns::Name::Name(...)": the constructor of the exception being built (and of
// its bases), the innermost frames of every trace.
bool is_constructor(const std::string& name) {
  const std::string qualified = name.substr(0, name.find('('));
  const auto last = qualified.rfind("::");
  if (last == std::string::npos) return false;
  const auto before = qualified.rfind("::", last - 1);
  const std::size_t start = before == std::string::npos ? 0 : before + 2;
  return qualified.compare(start, last - start, qualified, last + 2) == 0;
}

}  // namespace

void set_traceback_root(std::string_view function) { g_traceback_root = function; }

Exception::Exception(std::string message, std::string type_name)
    : message_(std::move(message)),
      type_name_(std::move(type_name)),
      context_(std::current_exception()),
      trace_(std::make_shared<Trace>()) {}

Exception& Exception::with_context(std::exception_ptr handled) {
  if (handled) {
    try {
      std::rethrow_exception(handled);
    } catch (const Exception& e) {
      if (&e == this) return *this;
    } catch (...) {
    }
  }
  context_ = std::move(handled);
  return *this;
}

Exception::Exception(const Exception&) = default;
Exception& Exception::operator=(const Exception&) = default;
Exception::~Exception() = default;

std::vector<FrameEntry> Exception::frame_entries() const {
  if (!trace_) return {};
  const std::string_view root = g_traceback_root;
  // The stack is innermost first; a traceback reads outermost first.
  std::vector<FrameEntry> entries;
  std::size_t folded = 0;  // library frames seen since the last entry
  auto fold = [&] {
    if (folded == 0) return;
    entries.push_back({.folded = folded});
    folded = 0;
  };
  bool skipping = true;
  Symbolizer& symbols = Symbolizer::get();
  for (const auto& f : trace_->frames) {
    const Symbol symbol = symbols.resolve(f.address());
    const std::string& name = symbol.name;
    if (skipping &&
        (is_machinery(name) || is_constructor(name) || name.find("Error::") != std::string::npos ||
         name.find("Error(") != std::string::npos)) {
      continue;
    }
    skipping = false;
    if (name.empty()) continue;
    if (!root.empty() && starts_with(name, root)) break;
    if (name == "main" || name.rfind("__libc_start", 0) == 0 || name == "_start") {
      fold();
      if (name == "main") {
        entries.push_back({.filename = symbol.file.empty() ? "??" : symbol.file,
                           .lineno = symbol.line,
                           .name = name});
      }
      break;
    }
    if (is_library(name, symbol.file)) {
      ++folded;
      continue;
    }
    fold();
    entries.push_back({.filename = symbol.file.empty() ? "??" : symbol.file,
                       .lineno = symbol.line,
                       .name = name});
  }
  fold();
  std::reverse(entries.begin(), entries.end());
  return entries;
}

std::string Exception::format_frames() const {
  std::string out;
  for (const auto& entry : frame_entries()) out += entry.format();
  return out;
}

std::string FrameEntry::format() const {
  if (folded > 0) return fmt::format("  [{} library frame{}]\n", folded, folded == 1 ? "" : "s");
  return fmt::format("  File \"{}\", line {}, in {}\n", filename, lineno, name);
}

namespace {
template <class E>
std::exception_ptr make_os(int err, std::string msg) {
  E e(std::move(msg));
  e.errnum = err;
  return std::make_exception_ptr(std::move(e));
}
}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back to the first byte of a character: never half a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}...[cut, {} bytes]", text.substr(0, end), text.size());
}

std::exception_ptr os_error_ptr(int err, std::string_view path) {
  std::string msg = fmt::format("[Errno {}] {}", err, std::strerror(err));
  if (!path.empty()) msg += fmt::format(": '{}'", cut_text(path));
  switch (err) {
    case ENOENT:
      return make_os<FileNotFoundError>(err, std::move(msg));
    case EEXIST:
      return make_os<FileExistsError>(err, std::move(msg));
    case EACCES:
    case EPERM:
      return make_os<PermissionError>(err, std::move(msg));
    case EISDIR:
      return make_os<IsADirectoryError>(err, std::move(msg));
    case ENOTDIR:
      return make_os<NotADirectoryError>(err, std::move(msg));
    case ETIMEDOUT:
      return make_os<TimeoutError>(err, std::move(msg));
    default:
      return make_os<OSError>(err, std::move(msg));
  }
}

void raise_os_error(int err, std::string_view path) {
  std::rethrow_exception(os_error_ptr(err, path));
}

std::string exception_type_name(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    return ex.type_name();
  } catch (const Interruption& ex) {
    return ex.type_name();
  } catch (const std::exception& ex) {
    return demangle(typeid(ex).name());
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    return t ? demangle(t->name()) : "unknown exception";
  }
}

std::string exception_message(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Interruption& ex) {
    return ex.message();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return {};
  }
}

std::string format_exception_only(std::exception_ptr e) {
  std::string type = exception_type_name(e);
  std::string msg = exception_message(e);
  return msg.empty() ? type : type + ": " + msg;
}

namespace {

std::shared_ptr<TracebackException> build_report(std::exception_ptr e,
                                                 std::optional<std::size_t> limit,
                                                 std::unordered_set<const void*>& seen) {
  auto report = std::make_shared<TracebackException>();
  if (!e) {
    report->none = true;
    report->exception_only = "NoneType: None";
    return report;
  }
  const Exception* ours = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    ours = &ex;
  } catch (...) {
  }
  // The object behind an exception_ptr lives as long as the pointer, so the
  // address stays valid while we hold e.
  if (ours) {
    seen.insert(ours);
    auto linked = [&](const std::exception_ptr& p) {
      if (!p) return false;
      const void* addr = nullptr;
      try {
        std::rethrow_exception(p);
      } catch (const Exception& ex) {
        addr = &ex;
      } catch (...) {
        return true;
      }
      return !seen.count(addr);
    };
    if (linked(ours->cause())) {
      report->cause = build_report(ours->cause(), limit, seen);
    } else if (!ours->suppress_context() && linked(ours->context())) {
      report->context = build_report(ours->context(), limit, seen);
    }
    report->stack = ours->frame_entries();
    if (limit && report->stack.size() > *limit) report->stack.resize(*limit);
  }
  report->exception_only = format_exception_only(e);
  return report;
}

}  // namespace

TracebackException::TracebackException(std::exception_ptr e, std::optional<std::size_t> limit) {
  std::unordered_set<const void*> seen;
  *this = *build_report(e, limit, seen);
}

std::vector<std::string> TracebackException::format(bool chain) const {
  std::vector<std::string> pieces;
  if (chain && cause) {
    pieces = cause->format(true);
    pieces.push_back("\nThe above exception was the direct cause of the following exception:\n\n");
  } else if (chain && context) {
    pieces = context->format(true);
    pieces.push_back("\nDuring handling of the above exception, another exception occurred:\n\n");
  }
  if (!none) pieces.push_back("Traceback (most recent call last):\n");
  for (const auto& entry : stack) pieces.push_back(entry.format());
  pieces.push_back(exception_only + "\n");
  return pieces;
}

std::string format_exception(std::exception_ptr e) {
  std::string out;
  for (const auto& piece : TracebackException(e).format()) out += piece;
  return out;
}

std::vector<FrameEntry> extract_stack() {
  std::vector<FrameEntry> entries;
  Symbolizer& symbols = Symbolizer::get();
  for (const auto& f : boost::stacktrace::stacktrace(1, 128)) {
    Symbol symbol = symbols.resolve(f.address());
    if (symbol.name.empty()) continue;
    const bool last = symbol.name == "main";
    entries.push_back({.filename = symbol.file.empty() ? "??" : std::move(symbol.file),
                       .lineno = symbol.line,
                       .name = std::move(symbol.name)});
    if (last) break;
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace korvo

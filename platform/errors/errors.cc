#include "platform/errors/errors.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <unordered_set>

namespace korvo {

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

// Frames that belong to the error machinery itself, not to the code that raised.
bool is_machinery(const std::string& name) {
  return name.rfind("korvo::Exception::", 0) == 0 ||
         name.find("boost::stacktrace") != std::string::npos || name.rfind("__cxa_", 0) == 0 ||
         name.rfind("_Unwind", 0) == 0;
}

}  // namespace

Exception::Exception(std::string message, std::string type_name)
    : message_(std::move(message)),
      type_name_(std::move(type_name)),
      context_(std::current_exception()),
      trace_(std::make_shared<Trace>()) {}

Exception::Exception(const Exception&) = default;
Exception& Exception::operator=(const Exception&) = default;
Exception::~Exception() = default;

std::string Exception::format_frames() const {
  if (!trace_) return {};
  std::string out;
  const auto& frames = trace_->frames;
  // The stack is innermost first; a traceback reads outermost first.
  std::vector<std::string> lines;
  bool skipping = true;
  for (const auto& f : frames) {
    std::string name = f.name();
    if (skipping && (is_machinery(name) || name.find("Error::") != std::string::npos ||
                     name.find("Error(") != std::string::npos)) {
      continue;
    }
    skipping = false;
    if (name.empty()) continue;
    if (name == "main" || name.rfind("__libc_start", 0) == 0 || name == "_start") {
      if (name == "main") {
        std::string file = f.source_file();
        lines.push_back(fmt::format("  File \"{}\", line {}, in {}\n", file.empty() ? "??" : file,
                                    f.source_line(), name));
      }
      break;
    }
    std::string file = f.source_file();
    if (file.empty()) file = "??";
    lines.push_back(fmt::format("  File \"{}\", line {}, in {}\n", file, f.source_line(), name));
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
  return out;
}

namespace {
template <class E>
std::exception_ptr make_os(int err, std::string msg) {
  E e(std::move(msg));
  e.errnum = err;
  return std::make_exception_ptr(std::move(e));
}
}  // namespace

std::exception_ptr os_error_ptr(int err, std::string_view path) {
  std::string msg = fmt::format("[Errno {}] {}", err, std::strerror(err));
  if (!path.empty()) msg += fmt::format(": '{}'", path);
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

void format_chain(std::exception_ptr e, std::string& out, std::unordered_set<const void*>& seen) {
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
      format_chain(ours->cause(), out, seen);
      out += "\nThe above exception was the direct cause of the following exception:\n\n";
    } else if (!ours->suppress_context() && linked(ours->context())) {
      format_chain(ours->context(), out, seen);
      out += "\nDuring handling of the above exception, another exception occurred:\n\n";
    }
  }
  out += "Traceback (most recent call last):\n";
  if (ours) out += ours->format_frames();
  out += format_exception_only(e);
  out += '\n';
}

}  // namespace

std::string format_exception(std::exception_ptr e) {
  if (!e) return "NoneType: None\n";
  std::string out;
  std::unordered_set<const void*> seen;
  format_chain(e, out, seen);
  return out;
}

}  // namespace korvo

// Small owners of scoped resources, shared by every module: a scope-exit guard
// and a file descriptor owner.
// Stand-in for the host framework's resource owners.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace korvo::raii {

// Runs a function when the scope ends, on every road out (return or throw),
// unless dismissed. The function must not throw: it runs during unwinding.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void dismiss() noexcept { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

// Owns one file descriptor and closes it when it goes. `close()` reports what
// a destructor would lose (a write-back failure): it returns the errno, 0 on
// success.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (errors ignored) and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now; the errno of a failed close(), else 0.
  int close() noexcept {
    int old = release();
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvo::raii

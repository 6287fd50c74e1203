// Small owners of scoped resources, shared by every module: a scope-exit guard,
// a file descriptor owner and the locks held across fork().
// Stand-in for the host framework's resource owners.
#pragma once

#include <sys/single_threaded.h>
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

// For the handlers of pthread_atfork() that hold locks across a fork, so that
// a child never inherits a lock taken by a thread it does not have. A process
// that has never started a second thread has no such thread: then the locks
// are left alone. That spares each fork a write to every page holding one of
// them, and after a fork every page written is copied, in the parent and in
// each child that writes it.
class ForkLocks {
 public:
  // In the prepare handler: runs `lock` when another thread may exist.
  template <class Lock>
  void take(Lock&& lock) {
    const bool needed = !__libc_single_threaded;
    if (held_ != needed) held_ = needed;  // written only when it changes, for the same reason
    if (needed) lock();
  }
  // In the parent and child handlers: runs `unlock` when take() locked.
  template <class Unlock>
  void release(Unlock&& unlock) {
    if (held_) unlock();
  }

 private:
  bool held_ = false;
};

}  // namespace korvo::raii

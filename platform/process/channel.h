// Messages from a child to its parent: one pipe per child (a pipe shared by
// several writers interleaves frames larger than PIPE_BUF), carrying
// length-prefixed frames, each one Value in a tagged binary encoding.
// Stand-in for the host framework's process messages.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileio/fileio.h"
#include "platform/value/value.h"

namespace korvo::process {

// The largest payload a frame may carry. A reader that meets a longer one
// stops with an error instead of buffering it; a writer refuses to send one.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;

// The frame payload of a value. Every kind but opaque objects survives: NaN
// and infinities, non-text dict keys, the names of specialised containers,
// tuples, sets, bytes, timestamps. TypeError for an object; ValueError for a
// container inside itself.
std::string encode(const Value& value);
// The value of one payload; ValueError when it is malformed.
Value decode(std::string_view payload);

// The child's end: put() writes whole frames, blocking while the pipe is
// full (the parent drains every pipe while it waits, so this never stalls).
// On a socket (Sink::socket) a peer that went away is an OSError, never SIGPIPE.
class ChannelWriter {
 public:
  explicit ChannelWriter(int fd, fileio::Sink sink = fileio::Sink::file) : fd_(fd), sink_(sink) {}
  ~ChannelWriter();
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  int fd() const { return fd_; }
  // TypeError / ValueError from encode(), or ValueError for a payload over
  // kMaxFrameBytes, before anything is written; OSError when the pipe is
  // closed or broken.
  void put(const Value& message);
  void close();

 private:
  int fd_;
  fileio::Sink sink_;
};

// The parent's end. read_available() takes whatever the pipe holds without
// blocking and decodes every complete frame; a frame split across reads
// waits for its rest.
class ChannelReader {
 public:
  explicit ChannelReader(int fd) : fd_(fd) {}
  ~ChannelReader();
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

  int fd() const { return fd_; }
  // Reads until the pipe is empty. Returns whether anything happened (data,
  // end of file, an error). On a socket, a peer that closed with data of ours
  // unread (ECONNRESET) is an end of file like any other.
  bool read_available();
  // The writer side is closed everywhere; no further message can come.
  bool eof() const { return eof_; }
  // Why the channel stopped early: a malformed frame (one longer than
  // kMaxFrameBytes included), or end of file inside a frame. Reading stops at
  // the first error; what the writer sends after it is read and dropped.
  std::exception_ptr error() const { return error_; }
  bool has_message() const { return !messages_.empty(); }
  // The oldest message not yet taken.
  std::optional<Value> get();
  void close();

 private:
  void parse();

  int fd_;
  bool eof_ = false;
  std::exception_ptr error_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::deque<Value> messages_;
};

// One pipe. Both ends are close-on-exec and registered as parent-only
// descriptors, so children close them; the child that reports on the channel
// keeps the write end (Process::keep_fd), and the parent closes its copy of
// the write end once that child has started, which makes end of file mean
// "the child is gone or done".
struct Channel {
  std::shared_ptr<ChannelReader> reader;
  std::shared_ptr<ChannelWriter> writer;
  // OSError when no pipe can be made.
  static Channel open();
};

// Waits until one of `readers` can be read (data or end of file) or one of
// `fds` is readable, at most `timeout` seconds (none: no limit; 0: just
// look). Every ready reader is drained before returning. Returns the
// readable entries of `fds`. A signal arriving ends the wait early.
std::vector<int> wait(std::span<ChannelReader* const> readers, std::optional<double> timeout,
                      std::span<const int> fds = {});

}  // namespace korvo::process

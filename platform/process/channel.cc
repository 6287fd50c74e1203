/*
 * Serialises a Value tree into tagged bytes and carries it over a pipe as a frame: eight bytes of
 * length, then the payload. On the sending side put() encodes the whole frame in memory before
 * writing any of it. On the receiving side wait() polls the readers and calls read_available() on
 * the ready ones, which appends raw bytes to buffer_ and lets parse() decode the whole frames into
 * messages_, from where get() takes them in order. Encoder and Decoder must agree byte for byte,
 * so a change to a tag, a field or their order has to be made in both.
 */
#include "platform/process/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/process/process.h"

namespace korvo::process {
namespace {

// Deeper trees than this are refused on both sides, so that a bad frame can
// never exhaust the stack of the parent that decodes it.
constexpr int kMaxDepth = 2000;
// Bytes of the length prefix: one put_u64(), which parse() reads back by hand.
constexpr std::size_t kHeader = 8;

// Tags of the encoding. Lower-case container tags carry the name of a
// specialised mapping or list kind before the items.
enum Tag : char {
  kNone = 'N',
  kFalse = 'F',
  kTrue = 'T',
  kInt = 'I',
  kFloat = 'D',
  kStr = 'S',
  kBytes = 'B',
  kDict = 'M',
  kNamedDict = 'm',
  kList = 'L',
  kNamedList = 'l',
  kTuple = 'U',
  kSet = 'E',
  kTimestamp = 'Y',
};

// Writes the least significant byte first whatever the host's byte order, so 258 (0x0102) becomes
// 02 01 followed by six zero bytes. Decoder::u64() is the inverse.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out.append(s);
}

// Appends the encoding of one value to a string the caller owns. It only appends, so put() can
// reserve room for the header in front. A throw leaves a partial encoding in that string, which
// callers must discard.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  // Writes a tag, then the content, recursing for containers. The outermost value has depth 0, so
  // a value at depth 2000 is still accepted and one at 2001 is refused; Decoder::value() counts
  // the same way.
  void value(const Value& v, int depth) {
    if (depth > kMaxDepth)
      throw ValueError("cannot send a value nested deeper than " + std::to_string(kMaxDepth) +
                       " levels");
    switch (v.kind()) {
      case Kind::None:
        out_.push_back(kNone);
        return;
      case Kind::Bool:
        out_.push_back(v.as_bool() ? kTrue : kFalse);
        return;
      case Kind::Int:
        out_.push_back(kInt);
        put_u64(out_, static_cast<std::uint64_t>(v.as_int()));
        return;
      case Kind::Float: {
        out_.push_back(kFloat);
        const double d = v.as_float();
        std::uint64_t bits;
        // Copies the bit pattern rather than converting the number, which is what keeps NaN,
        // infinities and negative zero intact.
        std::memcpy(&bits, &d, sizeof bits);
        put_u64(out_, bits);
        return;
      }
      case Kind::Str:
        out_.push_back(kStr);
        put_text(out_, v.as_str());
        return;
      case Kind::Bytes:
        out_.push_back(kBytes);
        put_text(out_, v.as_bytes());
        return;
      case Kind::Timestamp:
        timestamp(v.as_timestamp());
        return;
      case Kind::Dict: {
        // Lives until the end of this case, so the container stays marked while its keys and
        // values are written.
        Guard g(*this, v);
        const Dict& d = v.as_dict();
        if (v.is_plain_dict()) {
          out_.push_back(kDict);
        } else {
          out_.push_back(kNamedDict);
          put_text(out_, d.type_name());
        }
        put_u64(out_, d.size());
        for (const auto& [k, val] : d) {
          value(k, depth + 1);
          value(val, depth + 1);
        }
        return;
      }
      case Kind::List: {
        Guard g(*this, v);
        if (v.is_plain_list()) {
          out_.push_back(kList);
        } else {
          out_.push_back(kNamedList);
          put_text(out_, v.type_name());
        }
        items(v.as_list(), depth);
        return;
      }
      case Kind::Tuple: {
        Guard g(*this, v);
        out_.push_back(kTuple);
        items(v.as_tuple(), depth);
        return;
      }
      case Kind::Set: {
        Guard g(*this, v);
        out_.push_back(kSet);
        items(v.as_set(), depth);
        return;
      }
      case Kind::Object:
        break;
    }
    // Only opaque objects get here; the other kinds return from their case.
    throw TypeError("cannot send a value of type '" + v.type_name() + "' to another process");
  }

 private:
  // Marks a container as being written, so that one inside itself is refused
  // instead of recursing until the stack runs out.
  struct Guard {
    Guard(Encoder& e, const Value& v) : cycle(e.active_, v) {
      if (!cycle.entered()) throw ValueError("cannot send a value that contains itself");
    }
    CycleGuard cycle;
  };

  void items(const List& list, int depth) {
    put_u64(out_, list.size());
    for (const auto& it : list) value(it, depth + 1);
  }

  void timestamp(const Timestamp& t) {
    out_.push_back(kTimestamp);
    // Each part is widened to a signed 64-bit number first, so a negative one keeps its sign when
    // Decoder::field() casts it back.
    for (int part : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond})
      put_u64(out_, static_cast<std::uint64_t>(static_cast<std::int64_t>(part)));
    out_.push_back(t.has_time ? 1 : 0);
    // The flag separates "no offset" from an offset of zero, since both are followed by the number
    // 0.
    out_.push_back(t.utc_offset_minutes ? 1 : 0);
    put_u64(out_, static_cast<std::uint64_t>(
                      static_cast<std::int64_t>(t.utc_offset_minutes.value_or(0))));
  }

  std::string& out_;
  CycleGuard::Active active_;
};

// Reads one payload from front to back without owning its bytes, so the view must outlive the
// decoder. pos_ never passes in_.size(), which the unsigned subtractions in u64(), count() and
// text() depend on.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  Value value(int depth) {
    if (depth > kMaxDepth) fail("nested too deeply");
    const char tag = byte();
    switch (tag) {
      case kNone:
        return {};
      case kFalse:
        return false;
      case kTrue:
        return true;
      case kInt:
        return static_cast<std::int64_t>(u64());
      case kFloat: {
        const std::uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case kStr:
        return text();
      case kBytes:
        return Value::bytes(text());
      case kTimestamp:
        return timestamp();
      case kDict:
      case kNamedDict: {
        Value out = tag == kDict ? Value::dict() : Value::dict(text());
        Dict& d = out.as_dict();
        // An entry is a key and a value of at least one tag byte each, hence two bytes: with 10
        // bytes left, a count of 6 is refused.
        const std::uint64_t n = count(2);
        for (std::uint64_t i = 0; i < n; ++i) {
          Value k = value(depth + 1);
          // Damaged input can put a list, say, where a key belongs, so the key is checked before
          // it reaches the dict.
          if (!k.is_hashable()) fail("unhashable key");
          d.set(k, value(depth + 1));
        }
        return out;
      }
      case kList:
      case kNamedList: {
        Value out = tag == kList ? Value::list() : Value::list(text());
        List& items = out.as_list();
        const std::uint64_t n = count(1);
        items.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
        return out;
      }
      case kTuple: {
        const std::uint64_t n = count(1);
        List items;
        items.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
        return Value::tuple(std::move(items));
      }
      case kSet: {
        const std::uint64_t n = count(1);
        List items;
        items.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
          items.push_back(value(depth + 1));
          if (!items.back().is_hashable()) fail("unhashable set element");
        }
        return Value::set(items);
      }
      default:
        fail("unknown tag " + std::to_string(static_cast<unsigned char>(tag)));
    }
  }

  bool done() const { return pos_ == in_.size(); }

  // Reports the position reached so far, not the start of the bad item: an unknown tag in the
  // first byte is reported at byte 1, because byte() has already stepped over it.
  [[noreturn]] void fail(const std::string& why) const {
    throw ValueError("malformed message at byte " + std::to_string(pos_) + ": " + why);
  }

 private:
  char byte() {
    if (pos_ >= in_.size()) fail("truncated");
    return in_[pos_++];
  }

  std::uint64_t u64() {
    if (in_.size() - pos_ < 8) fail("truncated");
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }

  // An item count, checked against the bytes left (each item takes at least
  // `min_bytes`), so a corrupt count never reserves absurd memory.
  std::uint64_t count(std::uint64_t min_bytes) {
    const std::uint64_t n = u64();
    if (n > (in_.size() - pos_) / min_bytes) fail("count beyond the end");
    return n;
  }

  std::string text() {
    const std::uint64_t n = u64();
    // Compares with what is left instead of adding n to pos_, as the sum could wrap around for a
    // huge n.
    if (n > in_.size() - pos_) fail("truncated text");
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  // A field of a timestamp, which must lie in [low, high].
  int field(const char* name, std::int64_t low, std::int64_t high) {
    const auto v = static_cast<std::int64_t>(u64());
    if (v < low || v > high)
      fail(std::string("timestamp ") + name + " " + std::to_string(v) + " is out of range");
    return static_cast<int>(v);
  }

  bool flag(const char* name) {
    const char b = byte();
    if (b != 0 && b != 1) fail(std::string("timestamp ") + name + " flag is neither 0 nor 1");
    return b == 1;
  }

  static int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2000 and 2024 are leap years and 1900 is not. The month must already be in 1 to
    // 12, since it indexes the table.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
  }

  // Only what a loaded document can hold: a calendar date, a time of day and
  // an offset under a day. Anything else is a damaged frame, and would reach
  // the text forms with values they were never meant to show.
  Value timestamp() {
    Timestamp t;
    t.year = field("year", 1, 9999);
    t.month = field("month", 1, 12);
    t.day = field("day", 1, days_in_month(t.year, t.month));
    t.hour = field("hour", 0, 23);
    t.minute = field("minute", 0, 59);
    t.second = field("second", 0, 59);
    t.microsecond = field("microsecond", 0, 999999);
    t.has_time = flag("time");
    const bool has_offset = flag("offset");
    // Without an offset the number must be exactly 0, as the encoder writes it; with one it may go
    // up to 1439 minutes, one short of a day, either way.
    const int offset = field("offset", has_offset ? -1439 : 0, has_offset ? 1439 : 0);
    if (has_offset) t.utc_offset_minutes = offset;
    return t;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

void write_all(int fd, const char* p, std::size_t left, fileio::Sink sink) {
  if (const int err = fileio::write_all(fd, std::string_view(p, left), sink)) raise_os_error(err);
}

}  // namespace

std::string encode(const Value& value) {
  std::string out;
  Encoder(out).value(value, 0);
  return out;
}

// The payload must hold exactly one value: an empty one fails as truncated, and bytes after the
// value are an error too.
Value decode(std::string_view payload) {
  Decoder d(payload);
  Value v = d.value(0);
  if (!d.done()) d.fail("trailing bytes");
  return v;
}

// ---------------------------------------------------------------------------

ChannelWriter::~ChannelWriter() { close(); }

void ChannelWriter::put(const Value& message) {
  if (fd_ < 0) throw OSError("cannot put a message on a closed channel");
  // Leaves room for the length, which is known only after encoding, so the payload is not copied
  // again. The integer 7 gives a 9-byte payload and a 17-byte frame.
  std::string frame(kHeader, '\0');
  Encoder(frame).value(message, 0);
  if (frame.size() - kHeader > kMaxFrameBytes)
    throw ValueError("cannot send a message of " + std::to_string(frame.size() - kHeader) +
                     " bytes; the limit is " + std::to_string(kMaxFrameBytes));
  std::string header;
  put_u64(header, frame.size() - kHeader);
  frame.replace(0, kHeader, header);
  write_all(fd_, frame.data(), frame.size(), sink_);
}

void ChannelWriter::close() {
  if (fd_ < 0) return;
  // Unregistered while the number is still ours: once closed, it may be handed out again for
  // another file.
  unregister_parent_fd(fd_);
  ::close(fd_);
  fd_ = -1;
}

ChannelReader::~ChannelReader() { close(); }

void ChannelReader::close() {
  if (fd_ < 0) return;
  unregister_parent_fd(fd_);
  ::close(fd_);
  fd_ = -1;
}

// Loops until read() would block, so the descriptor has to be non-blocking, as Channel::open()
// makes it.
bool ChannelReader::read_available() {
  if (fd_ < 0 || eof_) return false;
  bool any = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      // After an error the bytes are still taken off the pipe, so that a writer blocked on a full
      // pipe can go on.
      if (!error_) buffer_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      eof_ = true;
      any = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    error_ = os_error_ptr(errno);
    eof_ = true;
    return true;
  }
  parse();
  // parse() has taken every whole frame by now, so bytes left over at end of file belong to a
  // frame that was cut off.
  if (eof_ && !error_ && offset_ < buffer_.size())
    error_ = std::make_exception_ptr(
        ValueError("the writer closed the channel in the middle of a message"));
  return any;
}

void ChannelReader::parse() {
  while (!error_ && buffer_.size() - offset_ >= kHeader) {
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < kHeader; ++i)
      len |= static_cast<std::uint64_t>(static_cast<unsigned char>(buffer_[offset_ + i]))
             << (8 * i);
    // A length no writer of ours sends is a corrupt or hostile frame: waiting
    // for its body would let the buffer grow without end.
    if (len > kMaxFrameBytes) {
      error_ = std::make_exception_ptr(
          ValueError("malformed message: a frame of " + std::to_string(len) +
                     " bytes is over the limit of " + std::to_string(kMaxFrameBytes)));
      break;
    }
    // The body is not all here yet. offset_ stays on the header, which is read again once more
    // bytes have come.
    if (buffer_.size() - offset_ - kHeader < len) break;
    try {
      messages_.push_back(decode(std::string_view(buffer_).substr(offset_ + kHeader, len)));
    } catch (...) {
      error_ = std::current_exception();
    }
    offset_ += kHeader + len;
  }
  // Messages decoded before the error stay queued for get(); only the raw bytes are dropped.
  if (error_) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    // Erasing moves the remaining bytes, so it waits until at least half the buffer is used up:
    // with 100 bytes buffered, an offset of 40 is left alone and one of 50 is erased.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

// An empty result means nothing is queued now; eof() tells whether more can come.
std::optional<Value> ChannelReader::get() {
  if (messages_.empty()) return std::nullopt;
  Value v = std::move(messages_.front());
  messages_.pop_front();
  return v;
}

Channel Channel::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) raise_os_error(errno);
  // Only the parent's end is non-blocking: a writer that finds the pipe full
  // simply waits for the parent to drain it.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  register_parent_fd(fds[0]);
  register_parent_fd(fds[1]);
  return Channel{std::make_shared<ChannelReader>(fds[0]), std::make_shared<ChannelWriter>(fds[1])};
}

std::vector<int> wait(std::span<ChannelReader* const> readers, std::optional<double> timeout,
                      std::span<const int> fds) {
  std::vector<pollfd> pfds;
  std::vector<ChannelReader*> polled;
  pfds.reserve(readers.size() + fds.size());
  for (ChannelReader* r : readers) {
    // A pipe at end of file polls as ready every time, so keeping it would turn a caller's loop
    // into a busy one.
    if (!r || r->fd() < 0 || r->eof()) continue;
    pfds.push_back({r->fd(), POLLIN, 0});
    polled.push_back(r);
  }
  // Entries below this index match polled one for one; those from it on are the caller's extra
  // descriptors.
  const std::size_t first_extra = pfds.size();
  for (int fd : fds)
    if (fd >= 0) pfds.push_back({fd, POLLIN, 0});

  int ms = -1;
  if (timeout) {
    const double clamped = std::clamp(*timeout, 0.0, 86400.0);
    // Rounded up, so 0.0004 seconds waits 1 ms instead of not at all. The cap of one day,
    // 86,400,000 ms, fits an int.
    ms = static_cast<int>(std::ceil(clamped * 1000.0));
  }
  std::vector<int> ready;
  // With nothing to watch this is a plain sleep, and without a time limit it returns at once, as
  // no event could ever end the wait.
  if (pfds.empty()) {
    if (ms > 0) ::poll(nullptr, 0, ms);
    return ready;
  }
  const int n = ::poll(pfds.data(), pfds.size(), ms);
  if (n < 0) {
    if (errno == EINTR) return ready;
    raise_os_error(errno);
  }
  if (n == 0) return ready;
  // Any event counts, not just POLLIN: a hang-up without data must be read too, for that is how
  // the reader learns of end of file.
  for (std::size_t i = 0; i < first_extra; ++i)
    if (pfds[i].revents != 0) polled[i]->read_available();
  for (std::size_t i = first_extra; i < pfds.size(); ++i)
    if (pfds[i].revents != 0) ready.push_back(pfds[i].fd);
  return ready;
}

}  // namespace korvo::process

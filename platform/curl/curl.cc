/*
 * Forwards calls to a libcurl loaded at run time and aborts transfers that stall, crawl or are
 * interrupted by a signal. Each wrapper goes through library(), which loads and initialises
 * libcurl once and then hands out the same table of function pointers. A Watchdog is installed on
 * a handle before easy_perform(); libcurl then calls progress() repeatedly, which checks the
 * signal pipe, the low-speed window and the idle time, in that order. The reason for an abort is
 * kept in ended_, so dispatch_signal() can act on it after the transfer.
 */
#include "platform/curl/curl.h"

#include <dlfcn.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dynlib/dynlib.h"
#include "platform/errors/errors.h"
#include "platform/process/signals.h"

namespace korvo::curl {
namespace {

using dynlib::resolve;

// `bound`, or the shorter one `variable` names.
std::chrono::milliseconds shortened(std::chrono::milliseconds bound, const char* variable) {
  const char* text = std::getenv(variable);
  // Ten or more characters are refused before conversion, so the largest value atol() sees is
  // 999999999, which fits a long even where that has 32 bits.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return bound;
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return bound;
  const std::chrono::milliseconds given{std::atol(text)};
  // Zero would end a transfer at once, so it counts as unset. With a bound of 10000, "3000" gives
  // 3000 and "12000" leaves 10000.
  return given.count() > 0 ? std::min(bound, given) : bound;
}

}  // namespace

Library Library::open(const char* soname) {
  void* handle = dynlib::open_library(soname);
  Library lib{};
  // The table holds plain pointers into the loaded library, so the handle is closed only when a
  // lookup throws; after success it has to stay open.
  try {
    resolve(handle, soname, "curl_global_init", lib.global_init);
    resolve(handle, soname, "curl_easy_init", lib.easy_init);
    resolve(handle, soname, "curl_easy_setopt", lib.easy_setopt);
    resolve(handle, soname, "curl_easy_perform", lib.easy_perform);
    resolve(handle, soname, "curl_easy_getinfo", lib.easy_getinfo);
    resolve(handle, soname, "curl_easy_cleanup", lib.easy_cleanup);
    resolve(handle, soname, "curl_easy_strerror", lib.easy_strerror);
    resolve(handle, soname, "curl_slist_append", lib.slist_append);
    resolve(handle, soname, "curl_slist_free_all", lib.slist_free_all);
    resolve(handle, soname, "curl_mime_init", lib.mime_init);
    resolve(handle, soname, "curl_mime_free", lib.mime_free);
    resolve(handle, soname, "curl_mime_addpart", lib.mime_addpart);
    resolve(handle, soname, "curl_mime_name", lib.mime_name);
    resolve(handle, soname, "curl_mime_filename", lib.mime_filename);
    resolve(handle, soname, "curl_mime_type", lib.mime_type);
    resolve(handle, soname, "curl_mime_data", lib.mime_data);
    resolve(handle, soname, "curl_mime_filedata", lib.mime_filedata);
    resolve(handle, soname, "curl_mime_data_cb", lib.mime_data_cb);
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
  return lib;
}

const Library& library() {
  // A throwing initialiser leaves the static unset, so a later call tries again.
  static const Library lib = [] {
    Library l = Library::open(SONAME);
    const CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT);
    // The message comes from the local table: easy_strerror() would call library() again while its
    // static is still being initialised.
    if (rc != CURLE_OK)
      throw OSError(std::string("cannot initialise libcurl: ") + l.easy_strerror(rc));
    return l;
  }();
  return lib;
}

CURL* easy_init() { return library().easy_init(); }
void easy_cleanup(CURL* handle) { library().easy_cleanup(handle); }
CURLcode easy_perform(CURL* handle) { return library().easy_perform(handle); }
const char* easy_strerror(CURLcode code) { return library().easy_strerror(code); }
curl_slist* slist_append(curl_slist* list, const char* text) {
  return library().slist_append(list, text);
}
void slist_free_all(curl_slist* list) { library().slist_free_all(list); }
curl_mime* mime_init(CURL* easy) { return library().mime_init(easy); }
void mime_free(curl_mime* mime) { library().mime_free(mime); }
curl_mimepart* mime_addpart(curl_mime* mime) { return library().mime_addpart(mime); }
CURLcode mime_name(curl_mimepart* part, const char* name) {
  return library().mime_name(part, name);
}
CURLcode mime_filename(curl_mimepart* part, const char* filename) {
  return library().mime_filename(part, filename);
}
CURLcode mime_type(curl_mimepart* part, const char* mimetype) {
  return library().mime_type(part, mimetype);
}
CURLcode mime_data(curl_mimepart* part, const char* data, std::size_t datasize) {
  return library().mime_data(part, data, datasize);
}
CURLcode mime_filedata(curl_mimepart* part, const char* filename) {
  return library().mime_filedata(part, filename);
}

CURLcode mime_data_cb(curl_mimepart* part, curl_off_t datasize, curl_read_callback readfunc,
                      curl_seek_callback seekfunc, curl_free_callback freefunc, void* arg) {
  return library().mime_data_cb(part, datasize, readfunc, seekfunc, freefunc, arg);
}

Watchdog::Watchdog(std::chrono::milliseconds idle, std::chrono::milliseconds low_speed_time)
    : idle_(shortened(idle, TEST_IDLE_VARIABLE)),
      low_speed_time_(shortened(low_speed_time, TEST_LOW_SPEED_VARIABLE)) {}

// Resets the state left by an earlier transfer and starts both clocks, so call it just before
// easy_perform(): time spent in between counts against the bounds. libcurl keeps a pointer to this
// object, which must therefore not move.
void Watchdog::install(CURL* handle, std::chrono::milliseconds connect) {
  // No real byte count is -1, so the first progress call registers as movement even at zero bytes
  // and restarts the idle clock.
  moved_ = -1;
  started_ = last_ = Clock::now();
  samples_.clear();
  ended_ = Ended::no;
  handle_ = handle;
  answer_ = Answer::not_asked;
  received_ = 0;
  socket_ = CURL_SOCKET_BAD;
  signal_fd_ = process::signals::fd();
  easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Watchdog::progress);
  easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(this));
  // libcurl leaves progress callbacks off by default; without this line none of the watchdog's
  // checks would run.
  easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // libcurl names the connection's socket only once the transfer is over.
  easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Watchdog::socket_made);
  easy_setopt(handle, CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
}

// Runs when libcurl creates a socket, before it connects. A reused connection creates none, so
// socket_ stays bad and received() relies on libcurl's counts.
int Watchdog::socket_made(void* self, curl_socket_t sock, curlsocktype /*purpose*/) {
  static_cast<Watchdog*>(self)->socket_ = sock;
  return CURL_SOCKOPT_OK;
}

void Watchdog::dispatch_signal() const {
  if (ended_ == Ended::signal) process::signals::dispatch();
}

bool Watchdog::too_slow(Clock::time_point now, curl_off_t moved) {
  // One sample a tenth of a second at most keeps the window small however
  // often libcurl calls back.
  if (samples_.empty() || now - samples_.back().at >= std::chrono::milliseconds(100))
    samples_.push_back({now, moved});
  const Clock::time_point window_start = now - low_speed_time_;
  // No verdict until a full window has passed since the start. With 30 s, a transfer then needs 30
  // * 1024 = 30720 bytes within the window.
  if (started_ > window_start) return false;
  // The newest sample at or before the window's start is the baseline.
  while (samples_.size() > 1 && samples_[1].at <= window_start) samples_.pop_front();
  const curl_off_t baseline = samples_.front().at <= window_start ? samples_.front().moved : 0;
  const auto seconds = std::chrono::duration<double>(low_speed_time_).count();
  return static_cast<double>(moved - baseline) < static_cast<double>(LOW_SPEED_BYTES) * seconds;
}

bool Watchdog::awaiting_answer(Clock::time_point now, curl_off_t ulnow, curl_off_t ultotal,
                               curl_off_t received) {
  if (answer_ == Answer::begun) return false;
  if (answer_ == Answer::not_asked) {
    curl_off_t request_out = 0;
    easy_getinfo(handle_, CURLINFO_PRETRANSFER_TIME_T, &request_out);
    // The pretransfer time stays 0 until the connection is ready to send, and an upload must be
    // fully sent before the wait begins. Without a body both upload counts are 0, so the second
    // test passes.
    if (request_out == 0 || ulnow < ultotal) return false;
    answer_ = Answer::awaited;
    received_when_asked_ = received;
    asked_at_ = now;
    return true;
  }
  if (received == received_when_asked_) return true;
  // The wait is left out of the low-speed window: what moved before it
  // counts as if the answer had followed at once.
  answer_ = Answer::begun;
  const Clock::duration waited = now - asked_at_;
  // Asked at 10 s and answered at 25 s, a sample from 9 s moves to 24 s and a start at 0 s to 15
  // s. Samples and start must shift together to keep their order and distances.
  for (Sample& sample : samples_) sample.at += waited;
  started_ += waited;
  return false;
}

curl_off_t Watchdog::received(curl_off_t dlnow) {
  // libcurl counts header bytes only line by line (an answer dripped a byte
  // a second shows nothing for many seconds); the connection's own count
  // sees every byte, and the body count stands in while there is none.
  long header_bytes = 0;
  easy_getinfo(handle_, CURLINFO_HEADER_SIZE, &header_bytes);
  curl_off_t now = dlnow + header_bytes;
  tcp_info info{};
  socklen_t len = sizeof info;
  // The kernel writes back how much of the struct it filled. One that ends before the byte counter
  // fails the length test, and libcurl's count is used.
  if (socket_ != CURL_SOCKET_BAD &&
      ::getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    now = std::max(now, static_cast<curl_off_t>(info.tcpi_bytes_received));
  // Never backwards, whichever count answered last time.
  received_ = std::max(received_, now);
  return received_;
}

// A nonzero return makes libcurl abort the transfer, so ended_ is set before each such return.
int Watchdog::progress(void* self, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t ultotal,
                       curl_off_t ulnow) {
  auto* w = static_cast<Watchdog*>(self);
  if (w->signal_fd_ >= 0) {
    // The byte stays in the pipe: dispatch_signal() takes it after the
    // transfer, outside libcurl, where an action may throw.
    pollfd p{w->signal_fd_, POLLIN, 0};
    // A timeout of 0 makes this a pure check that never blocks the transfer.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      w->ended_ = Ended::signal;
      return 1;
    }
  }
  const Clock::time_point now = Clock::now();
  const curl_off_t received = w->received(dlnow);
  const curl_off_t moved = received + ulnow;
  // awaiting_answer() has to run first on every call: it advances the answer state, and while it
  // returns true no speed samples are taken.
  if (!w->awaiting_answer(now, ulnow, ultotal, received) && w->too_slow(now, moved)) {
    w->ended_ = Ended::too_slow;
    return 1;
  }
  if (moved != w->moved_) {
    w->moved_ = moved;
    w->last_ = now;
    return 0;
  }
  // Reached only when the byte count is unchanged. This also bounds the wait for an answer, which
  // the low-speed check skips.
  if (now - w->last_ >= w->idle_) {
    w->ended_ = Ended::idle;
    return 1;
  }
  return 0;
}

}  // namespace korvo::curl

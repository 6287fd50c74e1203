// libcurl, loaded on first use. libcurl and the ~30 libraries it pulls in
// would otherwise be mapped into every program at start, and every mapping a
// process holds is copied by each fork(): a clean run forks once per device
// and sends mail or uploads at most once. So no library the programs load at
// start links libcurl; they compile against <curl/curl.h> for its types and
// constants and call it through these functions, which load it the first time
// one of them runs.
// Stand-in for the host framework's HTTP and mail transport.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <type_traits>

namespace korvo::curl {

// The libcurl that is loaded.
inline constexpr const char* SONAME = "libcurl.so.4";

// The entry points in use, resolved from one loaded libcurl.
struct Library {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  curl_mime* (*mime_init)(CURL* easy);
  void (*mime_free)(curl_mime* mime);
  curl_mimepart* (*mime_addpart)(curl_mime* mime);
  CURLcode (*mime_name)(curl_mimepart* part, const char* name);
  CURLcode (*mime_filename)(curl_mimepart* part, const char* filename);
  CURLcode (*mime_type)(curl_mimepart* part, const char* mimetype);
  CURLcode (*mime_data)(curl_mimepart* part, const char* data, std::size_t datasize);
  CURLcode (*mime_filedata)(curl_mimepart* part, const char* filename);
  CURLcode (*mime_data_cb)(curl_mimepart* part, curl_off_t datasize, curl_read_callback readfunc,
                           curl_seek_callback seekfunc, curl_free_callback freefunc, void* arg);

  // Loads `soname` (RTLD_NOW | RTLD_LOCAL, never unloaded) and resolves every
  // entry point. OSError naming the library when it cannot be loaded or lacks
  // one of them.
  static Library open(const char* soname);
};

// SONAME, loaded and globally initialised the first time this is called; a
// failure raises OSError and the next call tries again.
const Library& library();

// The calls of the same names in libcurl; each one loads it first (OSError
// when it cannot be loaded).
CURL* easy_init();
void easy_cleanup(CURL* handle);
CURLcode easy_perform(CURL* handle);
const char* easy_strerror(CURLcode code);
template <typename T>
CURLcode easy_setopt(CURL* handle, CURLoption option, T value) {
  // libcurl reads numbers as long or curl_off_t: an int would be read wrongly.
  static_assert(!std::is_integral_v<T> || sizeof(T) == sizeof(long),
                "pass numeric options as long (1L) or curl_off_t");
  return library().easy_setopt(handle, option, value);
}
template <typename T>
CURLcode easy_getinfo(CURL* handle, CURLINFO info, T* out) {
  return library().easy_getinfo(handle, info, out);
}
curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);
curl_mime* mime_init(CURL* easy);
void mime_free(curl_mime* mime);
curl_mimepart* mime_addpart(curl_mime* mime);
CURLcode mime_name(curl_mimepart* part, const char* name);
CURLcode mime_filename(curl_mimepart* part, const char* filename);
CURLcode mime_type(curl_mimepart* part, const char* mimetype);
CURLcode mime_data(curl_mimepart* part, const char* data, std::size_t datasize);
CURLcode mime_filedata(curl_mimepart* part, const char* filename);
CURLcode mime_data_cb(curl_mimepart* part, curl_off_t datasize, curl_read_callback readfunc,
                      curl_seek_callback seekfunc, curl_free_callback freefunc, void* arg);

// Below LOW_SPEED_BYTES a second, sustained for LOW_SPEED_TIME, a transfer
// is given up: a peer that drips a byte now and then never trips the idle
// watchdog, but would hold the run for hours.
inline constexpr curl_off_t LOW_SPEED_BYTES = 1024;
inline constexpr std::chrono::milliseconds LOW_SPEED_TIME{30000};

// Tests of the built programs shorten the idle and low-speed bounds of every
// transfer of a run with these (a whole number of milliseconds), so that a
// peer that hangs or drips fails in seconds. A bound is only ever shortened,
// never lengthened; anything but a positive whole number is ignored.
inline constexpr const char* TEST_IDLE_VARIABLE = "KORVO_TEST_IDLE_MS";
inline constexpr const char* TEST_LOW_SPEED_VARIABLE = "KORVO_TEST_LOW_SPEED_MS";

// The bounds of every transfer, watched from libcurl's progress callback: a
// connect timeout; an idle watchdog that aborts the transfer when no byte
// moved either way for `idle` (libcurl's own low-speed limit averages over
// several seconds and fires late); a low-speed bound (fewer than
// LOW_SPEED_BYTES a second, either way together, over the last
// `low_speed_time`) that holds only while bytes are sent or received; and
// the signal pipe, so that a routed signal ends the transfer at once and its
// action runs when easy_perform() has returned (dispatch_signal()). Once the
// request is sent, the wait for the peer's first answer byte is the peer's
// own time to think: only `idle` bounds it, and the low-speed window leaves
// it out. One per transfer; it must outlive easy_perform().
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Why the watchdog ended a transfer.
  enum class Ended { no, idle, too_slow, signal };

  // The bounds given, each shortened by its test variable when that is set.
  explicit Watchdog(std::chrono::milliseconds idle,
                    std::chrono::milliseconds low_speed_time = LOW_SPEED_TIME);
  // Sets the connect timeout and the progress callback on `handle`.
  void install(CURL* handle, std::chrono::milliseconds connect);
  // Whether the watchdog ended the transfer, and why.
  bool fired() const { return ended_ != Ended::no; }
  Ended ended() const { return ended_; }
  std::chrono::milliseconds idle() const { return idle_; }
  std::chrono::milliseconds low_speed_time() const { return low_speed_time_; }
  // After a transfer a signal ended: runs the signal's action (which throws
  // the interruption it stands for). Does nothing for other endings.
  void dispatch_signal() const;

 private:
  struct Sample {
    Clock::time_point at;
    curl_off_t moved;
  };
  static int progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow);
  bool too_slow(Clock::time_point now, curl_off_t moved);
  // Whether the request is sent and no answer byte has come since; leaving
  // that wait starts the low-speed window again.
  bool awaiting_answer(Clock::time_point now, curl_off_t ulnow, curl_off_t ultotal,
                       curl_off_t received);
  // Bytes received so far, headers included.
  curl_off_t received(curl_off_t dlnow);
  enum class Answer { not_asked, awaited, begun };
  CURL* handle_ = nullptr;
  Answer answer_ = Answer::not_asked;
  curl_off_t received_ = 0;
  curl_off_t received_when_asked_ = 0;
  Clock::time_point asked_at_{};
  static int socket_made(void* self, curl_socket_t sock, curlsocktype purpose);
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::chrono::milliseconds idle_;
  std::chrono::milliseconds low_speed_time_;
  int signal_fd_ = -1;
  curl_off_t moved_ = -1;
  Clock::time_point last_{};
  Clock::time_point started_{};
  std::deque<Sample> samples_;
  Ended ended_ = Ended::no;
};

// Owners that free what libcurl handed out.
struct EasyDeleter {
  void operator()(CURL* handle) const { easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { mime_free(mime); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

}  // namespace korvo::curl

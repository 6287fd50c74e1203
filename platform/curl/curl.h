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

// The time limits of every transfer: a connect timeout, and an idle watchdog
// that aborts the transfer when no byte moved either way for `idle` (libcurl's
// own low-speed limit averages over several seconds and fires late). One per
// transfer; it must outlive easy_perform().
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Watchdog(std::chrono::milliseconds idle) : idle_(idle) {}
  // Sets the connect timeout and the progress callback on `handle`.
  void install(CURL* handle, std::chrono::milliseconds connect);
  // Whether the watchdog ended the transfer.
  bool fired() const { return fired_; }
  std::chrono::milliseconds idle() const { return idle_; }

 private:
  static int progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow);
  std::chrono::milliseconds idle_;
  curl_off_t moved_ = -1;
  Clock::time_point last_{};
  bool fired_ = false;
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

// The two log-archive uploads: one POST of the archive file each.

#include <cstdlib>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/norvale/uploadlodex.h"
#include "platform/norvale/uploadpandor.h"

namespace korvo::norvale {

namespace {

std::string service_url(const char* variable) {
  const char* url = std::getenv(variable);
  if (url == nullptr || *url == '\0') throw ValueError(std::string(variable) + " is not set");
  return url;
}

// Connecting is quick or fails; the service may think a while over a large
// archive before it answers (the idle bound is that wait).
const http::Timeouts TIMEOUTS{std::chrono::seconds(10), std::chrono::seconds(60)};

http::Response post_archive(const char* variable, const std::optional<std::string>& path, int fd,
                            const std::optional<http::Timeouts>& timeouts) {
  if (!path) throw ValueError("no archive file to upload");
  const std::string url = service_url(variable);
  const std::size_t slash = path->rfind('/');
  const std::string filename = slash == std::string::npos ? *path : path->substr(slash + 1);
  // Through the descriptor the file is the one it was opened on, whatever
  // has the path's name by now.
  const std::string source = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : *path;
  return http::post_multipart(url, {}, {{"file", filename, {}, source}}, {},
                              timeouts.value_or(TIMEOUTS));
}

bool is_set(const char* variable) {
  const char* v = std::getenv(variable);
  return v != nullptr && *v != '\0';
}

}  // namespace

namespace uploadlodex {

bool configured() { return is_set(URL_VARIABLE); }

http::Response upload_via_rest(const std::optional<std::string>& path, int fd,
                               const std::optional<http::Timeouts>& timeouts) {
  return post_archive(URL_VARIABLE, path, fd, timeouts);
}

}  // namespace uploadlodex

namespace uploadpandor {

bool configured() { return is_set(URL_VARIABLE); }

Value upload_via_rest(const std::optional<std::string>& path, int fd,
                      const std::optional<http::Timeouts>& timeouts) {
  const http::Response r = post_archive(URL_VARIABLE, path, fd, timeouts);
  Value reply = Value::dict({{"successful", r.ok},
                             {"upload_url", r.url},
                             {"status_code", static_cast<std::int64_t>(r.status_code)},
                             {"reason", r.reason}});
  if (r.ok) {
    try {
      Value body = r.json();
      if (body.is_dict() && body.contains("result_url"))
        reply.set("result_url", body.at("result_url"));
    } catch (const ValueError&) {
      // A reply that is not JSON names no link.
    }
  }
  return reply;
}

}  // namespace uploadpandor

}  // namespace korvo::norvale

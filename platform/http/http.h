// HTTP client for uploads: one multipart form POST, over libcurl loaded on
// first use. http and https only, certificates always verified, at most five
// redirects and only within the origin (scheme, host, port) first named;
// every wait bounded by a connect timeout, an idle watchdog and a low-speed
// bound; the reply read up to MAX_REPLY_BYTES; a routed signal ends the
// transfer at once. Addresses in error texts have their user:password masked.
//
// Stand-in for the host framework's HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace korvo::http {

struct Response {
  bool ok = false;       // final status below 400
  long status_code = 0;  // final status
  std::string reason;    // its reason phrase (empty over HTTP/2)
  std::string text;      // the body
  std::string url;       // the address finally reached
  // The body decoded as JSON (objects become dicts in key order); ValueError
  // when it is not JSON.
  Value json() const;
};

// A form field; one whose value is none is not sent.
using Field = std::pair<std::string, std::optional<std::string>>;
using Header = std::pair<std::string, std::string>;

// A file part: from bytes (read in place, never copied: they must outlive the
// call), or from a file read as it is sent when `path` is set.
struct FilePart {
  std::string name;
  std::string filename;
  std::string_view data;
  std::optional<std::string> path;
};

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  // No byte moved either way for this long ends the transfer; once the
  // request is sent, this is also the longest wait for the answer.
  std::chrono::milliseconds idle{10000};
  // Fewer than curl::LOW_SPEED_BYTES a second for this long, while bytes are
  // sent or received, ends the transfer.
  std::chrono::milliseconds low_speed_time{30000};
};

// The longest reply body read back (1 MiB).
inline constexpr std::size_t MAX_REPLY_BYTES = 1024 * 1024;
// Redirects followed at most, each within the origin of the request.
inline constexpr int MAX_REDIRECTS = 5;

// POSTs `fields` (in order), then `files`, as multipart/form-data to `url`
// with `headers` added. Returns the final response whatever its status.
// ValueError when a header name or value holds CR, LF or NUL (it would split
// the request's headers) or the URL is not http(s); TimeoutError when the
// connection is not made in time, no byte moves for `timeouts.idle`, or the
// transfer stays below the low-speed bound ("transfer too slow"); OSError
// for a reply body over MAX_REPLY_BYTES ("reply larger than 1 MiB"), a
// redirect to another origin or more than MAX_REDIRECTS, and any other
// transfer failure. A routed signal (process::signals) that arrives during
// the transfer ends it and its action runs here (KeyboardInterrupt, ...).
Response post_multipart(const std::string& url, const std::vector<Field>& fields,
                        const std::vector<FilePart>& files, const std::vector<Header>& headers,
                        const Timeouts& timeouts = {});

}  // namespace korvo::http

// HTTP client for uploads: one multipart form POST, over libcurl loaded on
// first use. http and https only, certificates always verified, at most five
// redirects (an Authorization header goes to the first host only), and every
// wait bounded by a connect timeout and an idle watchdog.
//
// Stand-in for the host framework's HTTP client.
#pragma once

#include <chrono>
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
  std::chrono::milliseconds idle{10000};
};

// POSTs `fields` (in order), then `files`, as multipart/form-data to `url`
// with `headers` added. Returns the final response whatever its status.
// ValueError when a header name or value holds CR, LF or NUL (it would split
// the request's headers) or the URL is not http(s); TimeoutError when the
// connection is not made in time or no byte moves for `timeouts.idle`;
// OSError for any other transfer failure.
Response post_multipart(const std::string& url, const std::vector<Field>& fields,
                        const std::vector<FilePart>& files, const std::vector<Header>& headers,
                        const Timeouts& timeouts = {});

}  // namespace korvo::http

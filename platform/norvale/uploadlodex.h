// Upload of a run's log archive to the Lodex log-archive service, whose
// address is the environment variable KORVO_LODEX_URL.
// Stand-in for the host framework's Lodex log upload.
#pragma once

#include <optional>
#include <string>

#include "platform/http/http.h"

namespace korvo::norvale::uploadlodex {

inline constexpr const char* URL_VARIABLE = "KORVO_LODEX_URL";

// Whether KORVO_LODEX_URL is set and not empty.
bool configured();

// POSTs the archive file at `path` (form part "file") to the service and
// returns its response, whatever its status; a successful one carries the
// viewer's address as "log_viewer_link" in its JSON body. ValueError for a
// none path or when the service is not configured; the transfer's errors
// (http::post_multipart) propagate. When `fd` is an open descriptor of the
// file, its bytes are read through it and `path` only names the file. The
// transfer's bounds are the services' own (connect 10 s, up to 60 s for the
// answer, the low-speed bound while bytes flow) unless `timeouts` are given.
http::Response upload_via_rest(const std::optional<std::string>& path, int fd = -1,
                               const std::optional<http::Timeouts>& timeouts = std::nullopt);

}  // namespace korvo::norvale::uploadlodex

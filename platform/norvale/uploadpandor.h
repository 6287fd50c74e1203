// Upload of a run's log archive to the Pandor log-archive service, whose
// address is the environment variable KORVO_PANDOR_URL.
// Stand-in for the host framework's Pandor log upload.
#pragma once

#include <optional>
#include <string>

#include "platform/value/value.h"

namespace korvo::norvale::uploadpandor {

inline constexpr const char* URL_VARIABLE = "KORVO_PANDOR_URL";

// Whether KORVO_PANDOR_URL is set and not empty.
bool configured();

// POSTs the archive file at `path` (form part "file") to the service. Returns
// a dict: "successful" (the final status was below 400), "upload_url" (the
// address reached), "status_code", "reason", and on success "result_url" when
// the JSON reply names one. ValueError for a none path or when the service is
// not configured; the transfer's errors propagate. When `fd` is an open
// descriptor of the file, its bytes are read through it and `path` only names
// the file. `timeouts` as for the first service's upload.
Value upload_via_rest(const std::optional<std::string>& path, int fd = -1,
                      const std::optional<http::Timeouts>& timeouts = std::nullopt);

}  // namespace korvo::norvale::uploadpandor

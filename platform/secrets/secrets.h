// Shared safety checks: which names denote secrets (their values are masked
// wherever people read them), and which texts may become one component of a
// file name.
// Stand-in for the host framework's secret masking and safe names.
#pragma once

#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace korvo::secrets {

// What a secret is shown as.
inline constexpr const char* MASK = "***";

// True when `key` names a secret: it holds, in any case, one of password,
// passwd, secret, token, credential, key, auth or cookie.
bool names_secret(std::string_view key);

// `text` with the user part of every URL in it ("scheme://user:password@host")
// shown as MASK: a relay or proxy setting may carry a password.
std::string mask_url_credentials(std::string_view text);

// True when `name` can be used as one path component as it is: not empty, no
// "/" and no NUL, and neither "." nor "..".
bool is_safe_path_component(std::string_view name);

// A copy of `value` for display: in every mapping of the tree, the value under
// a key whose text form names a secret is replaced by a marker whose text and
// literal forms are MASK. Shared and cyclic containers are handled as
// Value::deep_copy handles them. The copy is meant for str()/repr()/pformat(),
// never for data written for machines.
Value mask_secrets(const Value& value);

}  // namespace korvo::secrets

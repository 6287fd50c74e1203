// Shared safety checks: which names denote secrets (their values are masked
// wherever people read them), how secrets are masked in names, values,
// "name=value" texts and URLs, and which texts may become one component of a
// file name. Every place that shows a secret masks it through these helpers.
//
// The word rule: a name is split into words at every character that is not a
// letter (so "_", "-", ".", blanks, digits) and where lower case turns upper
// ("sshKey", "APIKey"). The name names a secret when one of its words, in any
// case and with or without a plural "s", is one of
//   password passwd passphrase pass pwd pin secret token credential cred key
//   privkey apikey auth authorization bearer cookie sshpass community psk pat
//   passcode jwt
// or ends with one of password, passwd, passphrase, secret, token, apikey or
// credential ("PGPASSWORD", "authtoken"). So "api_key", "private_key",
// "some_key", "API_CREDS", "MYSQL_PWD", "SSHPASS", "enable.password" and
// "devices__r1__password" name secrets; "monkey", "author", "keyboard",
// "bypass" and "pinned" do not. The one exception is the environment's "PWD"
// when it holds a path, the shell's working directory: "PWD=/home/u" shows,
// while "--PWD x", "PWD=x", "MYSQL_PWD" and "pwd" are secrets.
//
// Options are held to a wider rule, since a mistyped option still carries
// its secret to a warning or a saved command line: an option ("-x", "--x",
// "--x=value") looks like a secret option when its name names a secret, or
// when one of its words is one slip (a letter left out, added or changed, or
// two neighbours swapped) away from a secret word of five letters or more,
// plural or not: "--result-postback-tokn", "--pasword", "--secert". The
// shorter words are left out of the slip rule ("pat" is one slip from "path").
// What follows such an option in a list of arguments or in a text is its
// value: the next word whatever it is, and the words after it up to the next
// option (in a text, up to the line's end too), since a token may be given as
// several words.
//
// Stand-in for the host framework's secret masking and safe names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace korvo::secrets {

// What a secret is shown as.
inline constexpr const char* MASK = "***";

// True when `name` names a secret by the word rule above.
bool names_secret(std::string_view name);

// `text` with the user part of every URL in it ("scheme://user:password@host")
// shown as MASK. A password may hold "/", "?", "#" or "'", so the user part
// runs to the last "@" of the URL (which ends at a blank, '"', "<" or ">"): an
// "@" further on in a path or query hides that part too, never the other way
// round.
std::string mask_url_credentials(std::string_view text);

// True when `arg` is an option that looks like a secret option (rule above).
bool is_secret_option(std::string_view arg);

// A command line or any list of arguments as it may be shown: the values of
// secret-looking options (given apart or as "--x=value") masked, and every
// other argument as mask_assignment shows it.
std::vector<std::string> mask_arguments(const std::vector<std::string>& args);

// A text that may hold a command line, settings or a message (an environment
// value, a text in a configuration, a log record, an exception's text) as it
// may be shown. Hidden are: URL user parts; the items after a secret-looking
// option (a quoted item whole); where a name names a secret, the value of
// "name=value" (one command-line word, its quoted parts and what is glued to
// them included) and of "name: value", "name:value" and JSON's
// "\"name\": value" (a quoted text, a bracketed collection whole, or the
// words up to the line's end, the next "key:" or, inside a flow collection,
// its next ","); the credential after an authorization scheme
// ("Authorization: Bearer ***"); and the value of "password [level] X" as
// device configurations and netrc files write it. Quotes and brackets around
// a masked value stay. Takes time in proportion to the text's size.
std::string mask_command_text(std::string_view text);

// The text of `value`, the value of something called `name`, as it may be
// shown: MASK when `name` names a secret, else mask_command_text(value).
std::string mask_text(std::string_view name, std::string_view value);

// A "name=value" text (an environment entry, a "--option=value" argument, a
// "path__to__key=value" override) as it may be shown: the value masked as
// mask_text(name, value) does. A text without "=" is masked as
// mask_command_text does.
std::string mask_assignment(std::string_view text);

// A setting a user typed in the "name=value" form (a configuration override)
// as it may be echoed back: as mask_assignment(text), but a malformed text
// without "=" that names a secret is shown as MASK whole, since its value may
// be anywhere in it ("devices__r1__password:hunter2").
std::string mask_setting(std::string_view text);

// A copy of `value` for display: in every mapping of the tree, the value under
// a key whose text form names a secret is replaced by a marker whose text and
// literal forms are MASK, texts are masked as mask_command_text does (a
// "name=value" text of one word as mask_assignment does), and in a list the
// items that follow a secret-looking option are masked. Keys are shown with
// their known values hidden, and a "name=value" key as mask_assignment shows
// it; keys that come to show alike stay apart, the later ones numbered
// ("*** (2)"). Shared and cyclic containers are handled as Value::deep_copy
// handles them. The copy is meant for str()/repr()/pformat(), never for data
// written for machines.
Value mask_secrets(const Value& value);

// `value`, the value of something called `name`, for display: the MASK marker
// when `name` names a secret, else mask_secrets(value).
Value mask_value(std::string_view name, const Value& value);

// Secrets known by their value. A run is handed its secrets (device
// credentials, tokens, passwords in URLs) and hides each by its literal text,
// and by the forms an escaped text gives it (a repr or JSON string, "\n" for a
// line break), wherever it shows text, whatever shape the text has: every
// mask_* helper above hides them first. The set is one per process, so a
// forked child hides what its parent knew when it forked. Values shorter than
// MIN_KNOWN_LENGTH would hide ordinary words and are left to the shape rules.
// Hiding costs one pass over a text whatever the number of known values, and
// next to nothing while none is known.
inline constexpr std::size_t MIN_KNOWN_LENGTH = 4;

// Adds `values` to the known secrets (the too short ones are left out).
void remember(const std::vector<std::string>& values);

// Adds the secrets that `value` holds: the values under keys that name a
// secret (every text and number inside them), the items that follow a
// secret-looking option in a list, the values of "name=value" texts whose
// name names a secret, and the passwords of URLs in its texts.
void remember_in(const Value& value);

// Adds the secrets of a command line: the values of secret-looking options,
// of "name=value" arguments whose name names a secret, and URL passwords.
void remember_arguments(const std::vector<std::string>& args);

// Adds the values of the process environment's entries whose names name a
// secret, and the URL passwords it holds.
void remember_environment();

// How many values are known (escaped forms not counted).
std::size_t known_count();

// The known values in the order they became known, from the `from`-th on
// (0: all of them); for handing them to the process that shows what this one
// tells it, as a forked worker does to its manager.
std::vector<std::string> known_values(std::size_t from = 0);

// Forgets every known value; for tests and benchmarks.
void forget_known();

// `text` with every known secret, and each of its escaped forms, shown as
// MASK; secrets that touch or overlap are hidden by one MASK.
std::string mask_known(std::string_view text);

// Overwrites in place, in the process's own argument vector, what
// mask_arguments hides, so that `ps` shows none of it to other users. The
// masked word is cut to the length of the word it replaces.
void scrub_process_arguments(int argc, char** argv);

// True when `name` can be used as one path component as it is: not empty, no
// "/" and no NUL, and neither "." nor "..".
bool is_safe_path_component(std::string_view name);

}  // namespace korvo::secrets

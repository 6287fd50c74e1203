// What the parts of the masking share: the word rule's reading of names and
// options, the shape rules' pass, and the walk over a text's URLs. Not for
// use outside platform/secrets.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::secrets::detail {

inline bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The words of `name`, lower case, as the word rule splits it.
std::vector<std::string> words_of(std::string_view name);

// An option word: "-x" or "--x", optionally "=value"; not a negative number
// or a lone dash.
bool is_option_word(std::string_view arg);

// True when the value of something called `name` is hidden: the name names a
// secret, and is not the environment's working directory holding a path.
bool hides(std::string_view name, std::string_view value);

// Calls `visit(start, at, end)` for each URL in `text`, in order: `start` is
// where the URL's host part starts (past its "://"), `end` where the URL ends
// (at a blank or a character that no URL holds as it is; a quote may be part
// of a password) and `at` the offset of its last "@" from `start`, npos when
// it has no user part. Any other URL in the same stretch lies past that "@"
// and has no user part, so each character is looked at once.
template <typename Visit>
void for_each_url(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
    const std::size_t start = sep + 3;
    std::size_t end = text.find_first_of(" \t\r\n\"<>", start);
    if (end == std::string_view::npos) end = text.size();
    visit(start, text.substr(start, end - start).rfind('@'), end);
    pos = end;
  }
}

// `text` with the user part of every URL in it shown as MASK.
std::string url_credentials_masked(std::string_view text);

// The shape rules over a text whose known values are hidden already: URL
// user parts, then one pass of the text masker.
std::string shapes_masked(std::string_view text);

}  // namespace korvo::secrets::detail

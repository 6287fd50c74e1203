// Framed headings that mark the sections of a log.
// Stand-in for the host framework's log banners.
#pragma once

#include <string>
#include <string_view>

namespace korvo::log {

inline constexpr int BANNER_WIDTH = 80;

// The text centred in a frame BANNER_WIDTH characters wide; text too long for
// one line is wrapped at blanks onto several framed lines, and line breaks in
// the text start new lines. Lines are joined by "\n", with none at the end.
std::string banner(std::string_view text);

// `text` when it has at most `limit` characters (UTF-8 code points), else its
// start and its end joined by "...", `limit` characters in all.
std::string str_shortener(std::string_view text, std::size_t limit);

}  // namespace korvo::log

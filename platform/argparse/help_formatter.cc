/*
 * Lays out the usage and help text of a parser from its options, groups and descriptions.
 * format_help first settles one help column for all sections, then joins usage, description,
 * groups, epilog and extra texts into one string. The pieces add line breaks freely, because
 * finish reduces the surplus at the very end. Text to be filled has its white space collapsed
 * before wrap breaks it into lines, and widths are measured in characters through columns.
 * ExtendableFormatter changes two steps, usage_body and fill_text, and draws on static lists
 * shared by the whole process.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/argparse/argparse.h"

namespace korvo::argparse {

// Both lists live as long as the process and are shared by all formatters of this type, so entries
// stay until someone clears them. Usage fragments are joined without a separator and must bring
// their own line breaks and indent.
std::vector<std::string> ExtendableFormatter::usages;
std::vector<std::string> ExtendableFormatter::helps;

namespace {

constexpr std::string_view USAGE_PREFIX = "usage: ";

// Widths count characters (code points), not bytes.
std::size_t columns(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
  // one. A double-width character also counts as one.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Gives the byte index where character number chars starts, counting from 0, or the size when the
// text is shorter. Cutting there does not split a UTF-8 sequence: for "éa" and 1 the result is 2.
std::size_t byte_offset(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::to_string(fmt::join(items, sep));
}

// COLUMNS wins, but only when the whole value is a positive number; "", "0" and "80x" are passed
// over. Next comes the size of the terminal on stdout, and 80 when there is none, as with output
// to a pipe.
int terminal_columns() {
  if (const char* env = std::getenv("COLUMNS")) {
    int n = 0;
    auto [end, ec] = std::from_chars(env, env + std::strlen(env), n);
    if (ec == std::errc() && *end == '\0' && n > 0) return n;
  }
  winsize ws{};
  // A terminal may report a width of 0 when its size is unknown, so that answer is not used.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Runs of white space become one blank; none at either end.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      // A blank is only remembered here and written before the next visible character. Leading
      // space is dropped because out is still empty, and trailing space because nothing follows
      // it.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out += c;
    }
  }
  return out;
}

std::string replace_prog(std::string text, const std::string& prog) {
  static constexpr std::string_view PLACEHOLDER = "%(prog)s";
  // The search resumes behind the inserted name, so a name that itself contains the placeholder is
  // not expanded again and the loop ends.
  for (std::size_t pos = text.find(PLACEHOLDER); pos != std::string::npos;
       pos = text.find(PLACEHOLDER, pos + prog.size())) {
    text.replace(pos, PLACEHOLDER.size(), prog);
  }
  return text;
}

// Three or more line breaks become one blank line; no breaks at either end;
// one final line break.
std::string finish(const std::string& text) {
  std::string out;
  std::size_t run = 0;
  for (char c : text) {
    // Other characters reset the count, so "a\n\n\n\nb" becomes "a\n\nb", while a line holding
    // only blanks separates the breaks around it and is kept.
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out += c;
  }
  auto first = out.find_first_not_of('\n');
  // Text of nothing but line breaks gives an empty string, without the final break.
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1) + "\n";
}

// Character classes of the wrapping rules; bytes of non-ASCII characters count
// as letters.
bool is_letter(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would miss the
  // last test.
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool is_word_char(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }
bool is_word_punct(char c) {
  // strchr also finds the terminating zero of its string, so a zero character has to be ruled out
  // first.
  return is_word_char(c) || (c != '\0' && std::strchr("!\"'&.,?", c) != nullptr);
}

// Splits one blank-free word where a line may break: after a hyphen between
// letters ("User-" "specified") and around a dash of two or more hyphens
// between words ("this--that").
std::vector<std::string> split_word(const std::string& w) {
  // The chunks joined together give the word back unchanged. "well-known" becomes "well-" and
  // "known"; "this--that" becomes "this", "--" and "that".
  const std::size_t n = w.size();
  auto letter = [&](std::size_t k) { return k < n && is_letter(w[k]); };
  // End of a dash of 2+ hyphens at q followed by a word character, or npos.
  auto dash_end = [&](std::size_t q) {
    std::size_t r = q;
    while (r < n && w[r] == '-') ++r;
    return r - q >= 2 && r < n && is_word_char(w[r]) ? r : std::string::npos;
  };
  std::vector<std::string> chunks;
  std::size_t p = 0;
  while (p < n) {
    // A dash becomes a chunk of its own only after a word character or punctuation. The hyphens
    // that open an option such as "--debug" therefore stay with its name.
    if (w[p] == '-' && p > 0 && is_word_punct(w[p - 1])) {
      if (std::size_t r = dash_end(p); r != std::string::npos) {
        chunks.push_back(w.substr(p, r - p));
        p = r;
        continue;
      }
    }
    // Starting one past p takes at least one character per pass, so the outer loop always
    // advances.
    std::size_t e = p + 1;
    for (; e < n; ++e) {
      if (w[e] == '-') {
        // Two letters, or letter-hyphen-letter, must stand on each side of the hyphen. "e-mail"
        // stays whole because one letter precedes it, and "a-b-c-d" breaks once, into "a-b-" and
        // "c-d". Digits are not letters here, so number ranges are not split.
        bool behind = (e >= 2 && letter(e - 1) && letter(e - 2)) ||
                      (e >= 3 && letter(e - 1) && w[e - 2] == '-' && letter(e - 3));
        bool ahead =
            letter(e + 1) && (letter(e + 2) || (e + 2 < n && w[e + 2] == '-' && letter(e + 3)));
        if (behind && ahead) {
          ++e;
          break;
        }
      }
      // Stops in front of a dash, which the next pass then takes as a separate chunk.
      if (is_word_punct(w[e - 1]) && dash_end(e) != std::string::npos) break;
    }
    chunks.push_back(w.substr(p, e - p));
    p = e;
  }
  return chunks;
}

// Lines of at most `width` characters, indent included, from a text whose
// white space is already collapsed.
std::vector<std::string> wrap(const std::string& text, int width, const std::string& indent) {
  std::vector<std::string> chunks;  // in reverse order, next chunk last
  {
    std::vector<std::string> forward;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t blank = text.find(' ', pos);
      std::string word =
          text.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
      for (auto& c : split_word(word)) forward.push_back(std::move(c));
      if (blank == std::string::npos) break;
      forward.emplace_back(" ");
      pos = blank + 1;
    }
    // Reversed so that the next chunk can be taken from, or put back at, the cheap end of the
    // vector.
    chunks.assign(forward.rbegin(), forward.rend());
  }

  std::vector<std::string> lines;
  // Can be zero or negative when the indent fills the width; the cutting step below still makes
  // progress then.
  const int room = width - static_cast<int>(columns(indent));
  while (!chunks.empty()) {
    std::vector<std::string> line;
    int len = 0;
    // The blank where the previous line ended must not open the next one.
    if (chunks.back() == " " && !lines.empty()) chunks.pop_back();
    while (!chunks.empty() && len + static_cast<int>(columns(chunks.back())) <= room) {
      len += static_cast<int>(columns(chunks.back()));
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    // A chunk that would fit on an empty line waits for the next one. Only a chunk wider than a
    // whole line is cut: with room for 22, a 30-character word gives 22 and then 8.
    if (!chunks.empty() && static_cast<int>(columns(chunks.back())) > room) {
      // A word longer than a line is cut, after a hyphen where one fits.
      std::string& chunk = chunks.back();
      // With no room at all, one character is still taken, otherwise the loop would never end.
      std::size_t space_left = room < 1 ? 1 : static_cast<std::size_t>(room - len);
      std::size_t end = byte_offset(chunk, space_left);
      // The check for 0 prevents end - 1 from wrapping around.
      std::size_t hyphen = end == 0 ? std::string::npos : chunk.rfind('-', end - 1);
      // The hyphen must have some other character before it, so that a cut does not leave bare
      // leading hyphens on the line.
      if (hyphen != std::string::npos && hyphen > 0 && chunk.find_first_not_of('-') < hyphen) {
        end = hyphen + 1;
      }
      line.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
      if (chunk.empty()) chunks.pop_back();
    }
    if (!line.empty() && line.back() == " ") line.pop_back();
    if (!line.empty()) lines.push_back(indent + join(line, ""));
  }
  return lines;
}

// The placeholder is the metavar if one is set, even an empty one, then the choices as
// "{debug,info}", then the destination in ASCII capitals. An nargs of "*" puts it all in brackets,
// because no value is required, while "+" shows one required value first.
std::string format_args(const Argument& arg) {
  std::string metavar;
  if (arg.metavar) {
    metavar = *arg.metavar;
  } else if (!arg.choices.empty()) {
    std::vector<std::string> shown;
    for (const auto& c : arg.choices) shown.push_back(c.str());
    metavar = "{" + join(shown, ",") + "}";
  } else {
    metavar = arg.dest;
    std::transform(metavar.begin(), metavar.end(), metavar.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
  }
  if (arg.nargs == "*") return "[" + metavar + " ...]";
  if (arg.nargs == "+") return metavar + " [" + metavar + " ...]";
  return metavar;
}

// The placeholder is repeated for each spelling, as in "-f FILE, --file FILE"; flags list just
// their names, as in "-h, --help".
std::string invocation(const Argument& arg) {
  if (!arg.takes_values()) return join(arg.option_strings, ", ");
  std::string args = format_args(arg);
  std::vector<std::string> parts;
  for (const auto& s : arg.option_strings) parts.push_back(s + " " + args);
  return join(parts, ", ");
}

// Usage shows only the first spelling, so "-h, --help" appears as "[-h]". Relies on the option
// having at least one.
std::string usage_part(const Argument& arg) {
  std::string part = arg.option_strings.front();
  if (arg.takes_values()) part += " " + format_args(arg);
  return "[" + part + "]";
}

}  // namespace

HelpFormatter::HelpFormatter(std::string prog, std::optional<int> width, int max_help_position)
    : prog_(std::move(prog)), width_(width ? *width : terminal_columns() - 2) {
  // Leaves 20 columns for help where the width allows: at width 30 the column may be at most 10.
  // On very narrow output it does not fall below 4.
  max_help_position_ = std::min(max_help_position, std::max(width_ - 20, 4));
}

std::string HelpFormatter::format_text(const std::string& text, int indent) const {
  int text_width = std::max(width_ - indent, 11);
  // The program name goes in before filling, so that lines are measured with the real name. The
  // blank line added at the end may be surplus; finish takes care of that.
  return fill_text(replace_prog(text, prog_), text_width, spaces(indent)) + "\n\n";
}

std::string HelpFormatter::fill_text(const std::string& text, int width,
                                     const std::string& indent) const {
  return join(wrap(collapse_whitespace(text), width, indent), "\n");
}

std::vector<std::string> HelpFormatter::split_lines(const std::string& text, int width) const {
  return wrap(collapse_whitespace(text), width, {});
}

// Returns the usage without prefix or closing breaks. No value means that usage is suppressed,
// which callers must keep apart from an empty text. A custom usage is not wrapped.
std::optional<std::string> HelpFormatter::usage_body(const ArgvQuotingParser& parser) const {
  if (parser.usage) {
    if (*parser.usage == SUPPRESS) return std::nullopt;
    return replace_prog(*parser.usage, prog_);
  }
  std::vector<std::string> parts;
  for (const auto& arg : parser.arguments()) {
    if (!arg->hidden()) parts.push_back(usage_part(*arg));
  }
  std::string usage = parts.empty() ? prog_ : prog_ + " " + join(parts, " ");
  // A negative width would turn into a huge unsigned number and disable wrapping.
  const std::size_t text_width = static_cast<std::size_t>(std::max(width_, 0));
  if (USAGE_PREFIX.size() + columns(usage) <= text_width) return usage;

  // Fills lines with whole parts; the first line follows the prefix.
  auto get_lines = [&](const std::vector<std::string>& items, const std::string& indent,
                       bool after_prefix) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one short because each part adds its length plus one blank, and the first part on a
    // line has no blank before it. For "usage: prog [--testbed-file FILE]" the count runs 6, 11,
    // 33, the true length.
    std::size_t line_len = (after_prefix ? USAGE_PREFIX.size() : indent.size()) - 1;
    for (const auto& part : items) {
      // The test for a non-empty line lets a part that is too wide stand alone instead of
      // producing an empty line first.
      if (line_len + 1 + columns(part) > text_width && !line.empty()) {
        lines.push_back(indent + join(line, " "));
        line.clear();
        line_len = indent.size() - 1;
      }
      line.push_back(part);
      line_len += columns(part) + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    // The first line is printed behind the prefix, which takes the place of the indent.
    if (after_prefix && !lines.empty()) lines[0].erase(0, indent.size());
    return lines;
  };

  std::vector<std::string> lines;
  // Options line up behind the name while prefix and name fill at most three quarters of the line.
  // Otherwise the name stands alone and the options go below it, indented by the width of the
  // prefix.
  if (USAGE_PREFIX.size() + columns(prog_) <= 0.75 * static_cast<double>(text_width)) {
    std::string indent = spaces(USAGE_PREFIX.size() + columns(prog_) + 1);
    std::vector<std::string> items{prog_};
    items.insert(items.end(), parts.begin(), parts.end());
    lines = get_lines(items, indent, true);
  } else {
    lines = get_lines(parts, spaces(USAGE_PREFIX.size()), false);
    lines.insert(lines.begin(), prog_);
  }
  return join(lines, "\n");
}

std::string HelpFormatter::format_usage(const ArgvQuotingParser& parser) const {
  auto body = usage_body(parser);
  // Suppressed usage gives an empty string; otherwise finish leaves exactly one closing line
  // break.
  return body ? finish(std::string(USAGE_PREFIX) + *body + "\n\n") : std::string();
}

std::string HelpFormatter::format_action(const Argument& arg, int indent, int help_position) const {
  const int help_width = std::max(width_ - help_position, 11);
  // The 2 is the gap between option and help. With column 24 and indent 2, 20 characters remain:
  // "--testbed-file FILE" has 19, so it gets one blank of padding plus the gap.
  const int action_width = help_position - indent - 2;
  const std::string header = invocation(arg);
  std::string out = spaces(static_cast<std::size_t>(indent)) + header;
  int indent_first = 0;
  if (arg.help.empty()) {
    out += "\n";
  } else if (static_cast<int>(columns(header)) <= action_width) {
    out += spaces(static_cast<std::size_t>(action_width) - columns(header)) + "  ";
  } else {
    out += "\n";
    // The help starts on a fresh line here and needs the full indent; beside the option, the
    // padding has already reached the column.
    indent_first = help_position;
  }
  std::vector<std::string> lines;
  if (!arg.help.empty()) lines = split_lines(arg.help, help_width);
  if (!lines.empty()) {
    out += spaces(static_cast<std::size_t>(indent_first)) + lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) {
      out += spaces(static_cast<std::size_t>(help_position)) + lines[i] + "\n";
    }
  } else if (out.back() != '\n') {
    out += "\n";
  }
  return out;
}

std::string HelpFormatter::format_help(const ArgvQuotingParser& parser) const {
  // One help column for every section, from the widest visible option.
  constexpr int SECTION_INDENT = 2;
  std::size_t widest = 0;
  for (const auto& arg : parser.arguments()) {
    if (!arg->hidden()) widest = std::max(widest, columns(invocation(*arg)) + SECTION_INDENT);
  }
  // Two columns of gap follow the widest option, up to the limit. With "-h, --help" as the widest,
  // 10 + 2 + 2 gives column 14; longer options put their help on the next line.
  const int help_position = std::min(static_cast<int>(widest) + 2, max_help_position_);

  std::string out;
  if (auto body = usage_body(parser)) out += std::string(USAGE_PREFIX) + *body + "\n\n";
  if (!parser.description.empty()) out += format_text(parser.description, 0);
  for (const auto& group : parser.groups()) {
    std::string items;
    if (!group->description().empty()) items += format_text(group->description(), SECTION_INDENT);
    for (const Argument* arg : group->arguments()) {
      if (!arg->hidden()) items += format_action(*arg, SECTION_INDENT, help_position);
    }
    // A group whose options are all hidden is left out entirely.
    if (items.empty()) continue;
    out += "\n";
    if (!group->title().empty()) out += group->title() + ":\n";
    out += items + "\n";
  }
  if (!parser.epilog.empty()) out += format_text(parser.epilog, 0);
  for (const auto& text : extra_help()) {
    // These texts arrive already laid out and are added as they are; an empty one must not
    // contribute a break.
    if (text.empty()) continue;
    out += "\n" + text;
    if (text.back() != '\n') out += "\n";
  }
  return finish(out);
}

std::optional<std::string> ExtendableFormatter::usage_body(const ArgvQuotingParser& parser) const {
  auto body = HelpFormatter::usage_body(parser);
  // Suppressed usage stays suppressed, so the fragments are dropped with it. Otherwise they follow
  // the wrapped text or a custom usage, without being counted in any line length.
  if (body) {
    for (const auto& fragment : usages) *body += fragment;
  }
  return body;
}

std::string ExtendableFormatter::fill_text(const std::string& text, int /*width*/,
                                           const std::string& indent) const {
  // Descriptions are laid out by their authors (examples, rulers): keep them.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // Each piece includes its line break, and the last may have none, so the text comes back
    // unchanged apart from the indent before each line. Long lines are not broken.
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out += indent + text.substr(pos, end - pos);
    pos = end;
  }
  return out;
}

}  // namespace korvo::argparse

#include "platform/log/banner.h"

#include <vector>

namespace korvo::log {

namespace {

// Widths count characters (UTF-8 code points), not bytes.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t width(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

// Byte length of the first `chars` characters of s.
size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      if (chars == 0) break;
      --chars;
    }
  }
  return i;
}

void wrap(std::string_view para, size_t limit, std::vector<std::string>& lines) {
  if (width(para) <= limit) {
    lines.emplace_back(para);
    return;
  }
  std::string line;
  size_t line_width = 0;
  auto flush = [&] {
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
    line_width = 0;
  };
  size_t pos = 0;
  while (pos < para.size()) {
    size_t end = para.find(' ', pos);
    if (end == std::string_view::npos) end = para.size();
    std::string_view word = para.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    size_t w = width(word);
    if (line_width > 0 && line_width + 1 + w <= limit) {
      line.push_back(' ');
      line.append(word);
      line_width += 1 + w;
      continue;
    }
    flush();
    while (w > limit) {
      size_t cut = prefix_bytes(word, limit);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
      w -= limit;
    }
    line.assign(word);
    line_width = w;
  }
  flush();
}

}  // namespace

std::string banner(std::string_view text) {
  const size_t inner = BANNER_WIDTH - 2;  // between the two '|'
  const size_t limit = inner - 2;         // one blank kept on each side
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view para =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t before = lines.size();
    wrap(para, limit, lines);
    if (lines.size() == before) lines.emplace_back();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  const std::string rule = "+" + std::string(inner, '-') + "+";
  std::string out = rule;
  for (const std::string& line : lines) {
    size_t w = width(line);
    size_t left = (inner - w) / 2;
    out += "\n|";
    out.append(left, ' ');
    out += line;
    out.append(inner - w - left, ' ');
    out += "|";
  }
  out += "\n" + rule;
  return out;
}

namespace {

// Byte offsets of the code points of `text` (a continuation byte starts none).
std::vector<std::size_t> code_point_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

}  // namespace

std::string str_shortener(std::string_view text, std::size_t limit) {
  const std::vector<std::size_t> starts = code_point_starts(text);
  if (starts.size() <= limit) return std::string(text);
  if (limit <= 3) return std::string(text.substr(0, limit < starts.size() ? starts[limit] : 0));
  const std::size_t keep = limit - 3;
  const std::size_t head = (keep + 1) / 2;
  const std::size_t tail = keep - head;
  return std::string(text.substr(0, starts[head])) + "..." +
         std::string(text.substr(starts[starts.size() - tail]));
}

}  // namespace korvo::log

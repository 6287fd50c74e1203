/*
 * Lowers the bytes A to Z one by one; other bytes, those of UTF-8 sequences included, pass through
 * unchanged.
 */
#include "platform/utils/strings.h"

#include <algorithm>

namespace korvo::utils::strings {

Value force_lower_str(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
  });
  return Value(std::move(out));
}

}  // namespace korvo::utils::strings

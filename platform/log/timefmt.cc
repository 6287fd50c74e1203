/*
 * Turns a time point into text in two stages: the time is first split into whole seconds, broken
 * down into calendar fields, and leftover microseconds, then the pattern is copied through with
 * each directive replaced from those values. The split comes first, so a time that cannot be
 * broken down throws even if the pattern has no directives. No state is kept between calls, and a
 * throw discards the partial text.
 */
#include "platform/log/timefmt.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/errors/errors.h"

namespace korvo::log {

namespace {

// Indexed by tm_mon (0 to 11); the short form takes the first three characters, so no name may be
// shorter than "May".
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

}  // namespace

std::string format_time(std::string_view pattern, std::chrono::system_clock::time_point tp,
                        bool utc) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the microseconds in 0 to 999999 before 1970 too:
  // -1 us becomes second -1 plus 999999.
  auto us = floor<microseconds>(tp.time_since_epoch());
  auto secs = floor<seconds>(us);
  long long micros = (us - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr)
    throw ValueError(fmt::format("time stamp out of range: {} seconds", secs.count()));

  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Steps onto the directive's letter, and the loop's own increment then passes it, so "%%d"
    // yields "%d".
    if (++i == pattern.size())
      throw ValueError(fmt::format("time format ends with a lone '%': '{}'", pattern));
    long long year = static_cast<long long>(tm.tm_year) + 1900;
    switch (pattern[i]) {
      case 'Y':
        fmt::format_to(std::back_inserter(out), "{:04}", year);
        break;
      case 'y':
        // The remainder of a negative year is negative; adding 100 brings it back into range, so
        // -1 gives 99.
        fmt::format_to(std::back_inserter(out), "{:02}", ((year % 100) + 100) % 100);
        break;
      case 'm':
        fmt::format_to(std::back_inserter(out), "{:02}", tm.tm_mon + 1);
        break;
      case 'd':
        fmt::format_to(std::back_inserter(out), "{:02}", tm.tm_mday);
        break;
      case 'j':
        fmt::format_to(std::back_inserter(out), "{:03}", tm.tm_yday + 1);
        break;
      case 'H':
        fmt::format_to(std::back_inserter(out), "{:02}", tm.tm_hour);
        break;
      case 'I':
        // Hours 0 and 12 both show as 12.
        fmt::format_to(std::back_inserter(out), "{:02}",
                       tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
        break;
      case 'M':
        fmt::format_to(std::back_inserter(out), "{:02}", tm.tm_min);
        break;
      case 'S':
        fmt::format_to(std::back_inserter(out), "{:02}", tm.tm_sec);
        break;
      case 'f':
        fmt::format_to(std::back_inserter(out), "{:06}", micros);
        break;
      case 'p':
        out += tm.tm_hour < 12 ? "AM" : "PM";
        break;
      case 'b':
        out.append(kMonths[tm.tm_mon], 3);
        break;
      case 'B':
        out += kMonths[tm.tm_mon];
        break;
      case 'a':
        out.append(kDays[tm.tm_wday], 3);
        break;
      case 'A':
        out += kDays[tm.tm_wday];
        break;
      case 'z': {
        long off = utc ? 0 : tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        // The sign is already kept, so division works on the magnitude: -12600 seconds gives
        // "-0330".
        if (off < 0) off = -off;
        fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, off / 3600, off / 60 % 60);
        break;
      }
      case 'Z':
        out += utc ? "UTC" : (tm.tm_zone != nullptr ? tm.tm_zone : "");
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        throw ValueError(
            fmt::format("unknown directive '%{}' in time format '{}'", pattern[i], pattern));
    }
  }
  return out;
}

}  // namespace korvo::log

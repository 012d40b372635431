/*
 * Turns moments into text and back. longTimeText and isoTimeText format this machine's local time.
 * dateTimeText writes a UTC moment in the locale's "%x %X" form (the date alone at midnight) and
 * keeps it only when parseDateTimeText reads it back to the same second. parseDateTimeText tries
 * the locale forms, then the ISO form.
 */
#include "common/TimeFormat.h"
#include <cstdio>

#ifdef _WIN32
#include <iomanip>
#include <sstream>
#endif

namespace qm {

std::string longTimeText(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%X", &local);
  return std::string(buf, n);
}

}  // namespace qm

namespace qm {
namespace {

std::string format(const std::tm& time, const char* form) {
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, form, &time);
  return std::string(buf, n);
}

// Whole text read with the strptime form; trailing blanks allowed.
std::optional<std::int64_t> parseWith(const std::string& text, const char* form) {
  std::tm time{};
#ifdef _WIN32
  // Windows has no strptime: the C++ library reads the same forms.
  std::istringstream in(text);
  in >> std::get_time(&time, form);
  if (in.fail()) return std::nullopt;
  // Only blanks may follow what get_time read; any other character refuses the text, as the
  // strptime branch does.
  for (char c = 0; in.get(c);)
    if (c != ' ') return std::nullopt;
  time.tm_isdst = 0;
  return static_cast<std::int64_t>(_mkgmtime(&time));
#else
  const char* end = strptime(text.c_str(), form, &time);
  if (!end) return std::nullopt;
  while (*end == ' ') ++end;
  if (*end != '\0') return std::nullopt;
  time.tm_isdst = 0;
  return static_cast<std::int64_t>(timegm(&time));
#endif
}

std::string localeForm(std::int64_t utcSeconds) {
  const std::time_t value = static_cast<std::time_t>(utcSeconds);
  std::tm time{};
  gmtime_r(&value, &time);
  if (time.tm_hour == 0 && time.tm_min == 0 && time.tm_sec == 0) return format(time, "%x");
  return format(time, "%x %X");
}

std::optional<std::int64_t> parseLocaleForm(const std::string& text) {
  // A midnight moment is written as the date alone, so it fails "%x %X" and is read by "%x". A
  // text with a time fails "%x" alone, because of its trailing characters.
  if (auto both = parseWith(text, "%x %X")) return both;
  return parseWith(text, "%x");
}

}  // namespace

std::string dateTimeText(std::int64_t utcSeconds) {
  std::string text = localeForm(utcSeconds);
  // Reading the text back by every form parseDateTimeText tries must give the same second, or the
  // ISO form is written.
  if (parseDateTimeText(text) == utcSeconds) return text;
  const std::time_t value = static_cast<std::time_t>(utcSeconds);
  std::tm time{};
  gmtime_r(&value, &time);
  return format(time, "%Y-%m-%d %H:%M:%S");
}

std::optional<std::int64_t> parseDateTimeText(std::string_view text) {
  const std::string copy(text);
  if (auto local = parseLocaleForm(copy)) return local;
  return parseWith(copy, "%Y-%m-%d %H:%M:%S");
}

}  // namespace qm

namespace qm {

std::string isoTimeText(std::int64_t utcSeconds) {
  const std::time_t time = static_cast<std::time_t>(utcSeconds);
  std::tm local{};
  // Without a local time the bare count of seconds stands in for the text.
  if (!localtime_r(&time, &local)) return std::to_string(utcSeconds);
#ifdef _WIN32
  // No tm_gmtoff: the local time read as UTC, less the instant.
  std::tm copy = local;
  const long offset = static_cast<long>(_mkgmtime(&copy) - time);
#else
  const long offset = local.tm_gmtoff;
#endif
  // An offset of -19800 seconds gives 330 minutes, written "-05:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return format(local, "%Y-%m-%d %H:%M:%S") + zone;
}

}  // namespace qm

#include "common/TimeFormat.h"

namespace qm {

std::string longTimeText(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%X", &local);
  return std::string(buf, n);
}

std::string isoTimeText(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S%z", &local);
  std::string text(buf, n);
  // %z gives "+0000"; ISO 8601's extended form wants "+00:00".
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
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
  const char* end = strptime(text.c_str(), form, &time);
  if (!end) return std::nullopt;
  while (*end == ' ') ++end;
  if (*end != '\0') return std::nullopt;
  time.tm_isdst = 0;
  return static_cast<std::int64_t>(timegm(&time));
}

std::string localeForm(std::int64_t utcSeconds) {
  const std::time_t value = static_cast<std::time_t>(utcSeconds);
  std::tm time{};
  gmtime_r(&value, &time);
  if (time.tm_hour == 0 && time.tm_min == 0 && time.tm_sec == 0) return format(time, "%x");
  return format(time, "%x %X");
}

std::optional<std::int64_t> parseLocaleForm(const std::string& text) {
  if (auto both = parseWith(text, "%x %X")) return both;
  return parseWith(text, "%x");
}

}  // namespace

std::string dateTimeText(std::int64_t utcSeconds) {
  std::string text = localeForm(utcSeconds);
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

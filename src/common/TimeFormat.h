#pragma once

#include <ctime>
#include <string>

namespace qm {

// The time of day in the long time format of the process's LC_TIME locale (strftime's %X).
std::string longTimeText(std::time_t time);

// A moment in this machine's local time as ISO 8601 with its offset from UTC, whatever the
// locale: "2026-12-13 10:11:08+00:00".
std::string isoTimeText(std::time_t time);

}  // namespace qm

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// A UTC time as the event watch records it: the short date and the long time of the process's
// LC_TIME locale (strftime's "%x %X"), only the date when the time is exactly midnight. Should the
// locale's form not read back to the same second (a two-digit year out of its range, a time
// without seconds), the ISO form "YYYY-MM-DD HH:MM:SS" is written instead.
std::string dateTimeText(std::int64_t utcSeconds);

// Reads a text of dateTimeText back; nullopt when it is neither form.
std::optional<std::int64_t> parseDateTimeText(std::string_view text);

}  // namespace qm

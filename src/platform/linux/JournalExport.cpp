/*
 * Splits text in the journal export format into entries. parseJournalExport calls parseEntry on a
 * copy of its position and commits that position, and the consumed count, only after a whole entry
 * is parsed, so a caller can keep the unconsumed tail and retry it with more text. parseEntry
 * reads text and length-prefixed binary fields and keeps the cursor, the timestamp and the fields
 * not starting with "__". It throws JournalError through malformed on anything outside the format.
 */
#include "platform/linux/JournalExport.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace qm::platform {
namespace {

constexpr std::uint64_t kMaxFieldSize = 64 * 1024 * 1024;

[[noreturn]] void malformed(const char* why) {
  throw JournalError(std::string("Malformed journal export: ") + why);
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// One entry from `at`; nullopt when the text ends before the entry does.
std::optional<ExportedEntry> parseEntry(std::string_view text, std::size_t& at) {
  ExportedEntry parsed;
  bool anyField = false;
  for (;;) {
    const std::size_t lineEnd = text.find('\n', at);
    // No newline yet means the entry is still being written; `at` may already have moved, which is
    // why the caller passes a copy.
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(at, lineEnd - at);
    if (line.empty()) {
      at = lineEnd + 1;
      // An empty line with no field before it, such as two empty lines in a row, is refused rather
      // than yielding an empty entry.
      if (!anyField) malformed("empty entry");
      return parsed;
    }
    std::string name;
    std::string value;
    if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
      name = line.substr(0, equals);
      value = line.substr(equals + 1);
      at = lineEnd + 1;
    } else {
      name = line;
      const std::size_t sizeAt = lineEnd + 1;
      // The binary form needs all 8 length bytes present; with fewer, the entry counts as
      // incomplete, not malformed.
      if (text.size() - sizeAt < 8) return std::nullopt;
      std::uint64_t size = 0;
      // Little-endian: the loop starts at the last byte and shifts left, so bytes 05 01 00 00 00
      // 00 00 00 give 0x0105 = 261.
      for (int i = 7; i >= 0; --i)
        size = (size << 8) | static_cast<unsigned char>(text[sizeAt + static_cast<std::size_t>(i)]);
      if (size > kMaxFieldSize) malformed("field too large");
      const std::size_t valueAt = sizeAt + 8;
      if (text.size() - valueAt < size + 1) return std::nullopt;
      if (text[valueAt + size] != '\n') malformed("binary field not ended by a newline");
      value = text.substr(valueAt, size);
      at = valueAt + size + 1;
    }
    if (!validFieldName(name)) malformed("bad field name");
    anyField = true;
    if (name == "__CURSOR") {
      parsed.cursor = std::move(value);
    } else if (name == "__REALTIME_TIMESTAMP") {
      std::uint64_t micro = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), micro);
      // Trailing characters or an empty value are refused, so a bare "__REALTIME_TIMESTAMP=" is
      // malformed.
      if (error != std::errc() || end != value.data() + value.size() || value.empty())
        malformed("bad __REALTIME_TIMESTAMP");
      parsed.entry.realtimeMicroseconds = micro;
    } else if (!name.starts_with("__")) {
      parsed.entry.fields.emplace_back(std::move(name), std::move(value));
    }
  }
}

}  // namespace

ExportParse parseJournalExport(std::string_view text) {
  ExportParse result;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    auto entry = parseEntry(text, next);
    if (!entry) break;
    result.entries.push_back(std::move(*entry));
    at = next;
    result.consumed = at;
  }
  return result;
}

}  // namespace qm::platform

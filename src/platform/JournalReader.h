#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::platform {

// One journal entry: its wall-clock time and those of its fields that the reader was asked for,
// in the order the journal gives them. Values are the raw bytes (not necessarily UTF-8).
struct JournalEntry {
  std::uint64_t realtimeMicroseconds = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of the field; nullopt when the entry does not carry it.
  std::optional<std::string_view> field(std::string_view name) const {
    for (const auto& [key, value] : fields)
      if (key == name) return std::string_view(value);
    return std::nullopt;
  }
};

// The most of one field's value that a reader hands on; a longer value is cut there.
inline constexpr std::size_t kMaxJournalFieldSize = 64 * 1024 * 1024;

// A journal that cannot be opened or read; what() is the text an agent reports.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read ended because the program is stopping (its stop request, or the service manager ending
// what it started): not a fault of the journal.
class JournalStopped : public JournalError {
 public:
  using JournalError::JournalError;
};

// Reads the journal of one computer, in the journal's own order. Between open() and close() the
// reader has a position; next() and previous() move it and return the entry they step onto.
class JournalReader {
 public:
  virtual ~JournalReader() = default;

  // Opens the journal of `computer` and positions at its head. Throws JournalError.
  virtual void open(const std::string& computer) = 0;
  // Releases the journal; a reader may be opened again afterwards. Never throws.
  virtual void close() noexcept = 0;

  // From now on only entries carrying at least one of these "FIELD=value" pairs are read (none:
  // every entry), and each entry read brings only the fields named in `fields`. Resets the
  // position to the head.
  virtual void select(const std::vector<std::string>& matches,
                      const std::vector<std::string>& fields) = 0;

  // Positions before the first entry at or after this time, or after the last entry.
  virtual void seekRealtime(std::uint64_t microseconds) = 0;
  // Positions after the last entry, so that previous() returns the last one.
  virtual void seekTail() = 0;

  // The entry after (before) the position, or nullopt at the end (head). Throw JournalError.
  virtual std::optional<JournalEntry> next() = 0;
  virtual std::optional<JournalEntry> previous() = 0;

  // The cursor of the entry that next() or previous() returned last (a step that finds no entry
  // keeps it): a text naming that entry's place in the journal, valid for as long as the entry is
  // kept. Empty when no entry was returned since open() or select().
  virtual std::string cursor() = 0;
  // Positions just after the entry that `cursor` names, as if next() had returned it, and returns
  // true; false when that entry is no longer in the journal (rotated or vacuumed away), leaving the
  // position undefined. Throws JournalError.
  virtual bool seekAfterCursor(const std::string& cursor) = 0;

  // The account name of a user id on the open journal's computer; nullopt when no account has it.
  virtual std::optional<std::string> accountName(std::uint32_t uid) = 0;
};

}  // namespace qm::platform

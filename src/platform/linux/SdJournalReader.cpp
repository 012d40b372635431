#include "platform/linux/SdJournalReader.h"

#include "platform/linux/SecureShell.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/TextCase.h"

namespace qm::platform {
namespace {

// The form in which a reader reports a failed system call: the error number and its text.
[[noreturn]] void fail(int negativeErrno) {
  const int err = -negativeErrno;
  throw JournalError(std::to_string(err) + ": " + std::strerror(err));
}

}  // namespace

SdJournalReader::SdJournalReader(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

SdJournalReader::~SdJournalReader() = default;

bool SdJournalReader::isLocalComputer(const std::string& computer) {
  return platform::isLocalComputer(computer);
}

void SdJournalReader::open(const std::string& computer) {
  close();
  if (!directory_ && !isLocalComputer(computer))
    throw JournalError("The journal of the computer \"" + computer +
                       "\" cannot be read here: another computer's journal is read over SSH");
  sd_journal* raw = nullptr;
  const int r = directory_ ? sd_journal_open_directory(&raw, directory_->c_str(), 0)
                           : sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) fail(r);
  journal_.reset(raw);
  computer_ = computer;
  // Whole field values up to the cap (a description must not be cut at the default 64 KiB), and
  // no more: a record with a huge field must not take the agent's memory. A field name takes at
  // most 64 bytes.
  if (const int t = sd_journal_set_data_threshold(raw, kMaxJournalFieldSize + 65); t < 0) fail(t);
}

void SdJournalReader::close() noexcept {
  journal_.reset();
  fields_.clear();
  haveCurrent_ = false;
}

sd_journal* SdJournalReader::handle(const char* operation) {
  if (!journal_) throw JournalError(std::string("The journal is not open (") + operation + ")");
  return journal_.get();
}

void SdJournalReader::select(const std::vector<std::string>& matches,
                             const std::vector<std::string>& fields) {
  sd_journal* j = handle("select");
  sd_journal_flush_matches(j);
  bool first = true;
  for (const std::string& match : matches) {
    // Matches on different fields are combined with AND unless a disjunction separates them.
    if (!first) {
      if (const int r = sd_journal_add_disjunction(j); r < 0) fail(r);
    }
    if (const int r = sd_journal_add_match(j, match.data(), match.size()); r < 0) fail(r);
    first = false;
  }
  fields_ = fields;
  haveCurrent_ = false;
  if (const int r = sd_journal_seek_head(j); r < 0) fail(r);
}

void SdJournalReader::seekRealtime(std::uint64_t microseconds) {
  if (const int r = sd_journal_seek_realtime_usec(handle("seek"), microseconds); r < 0) fail(r);
}

void SdJournalReader::seekTail() {
  if (const int r = sd_journal_seek_tail(handle("seek")); r < 0) fail(r);
}

std::optional<JournalEntry> SdJournalReader::step(int (*move)(sd_journal*), const char* operation) {
  sd_journal* j = handle(operation);
  const int moved = move(j);
  if (moved < 0) fail(moved);
  // A step that finds nothing leaves sd-journal on the entry it was on.
  if (moved == 0) return std::nullopt;
  haveCurrent_ = true;
  JournalEntry entry;
  if (const int r = sd_journal_get_realtime_usec(j, &entry.realtimeMicroseconds); r < 0) fail(r);
  const void* data = nullptr;
  size_t length = 0;
  sd_journal_restart_data(j);
  // One walk over the entry's data is cheaper than one lookup per wanted field.
  int r = 0;
  while ((r = sd_journal_enumerate_available_data(j, &data, &length)) > 0) {
    const std::string_view item(static_cast<const char*>(data), length);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, equals);
    if (std::find(fields_.begin(), fields_.end(), name) != fields_.end())
      entry.fields.emplace_back(name, item.substr(equals + 1, kMaxJournalFieldSize));
  }
  if (r < 0) fail(r);
  return entry;
}

std::optional<JournalEntry> SdJournalReader::next() { return step(sd_journal_next, "next"); }

std::optional<JournalEntry> SdJournalReader::previous() {
  return step(sd_journal_previous, "previous");
}

std::string SdJournalReader::cursor() {
  sd_journal* j = handle("cursor");
  if (!haveCurrent_) return {};
  char* text = nullptr;
  if (const int r = sd_journal_get_cursor(j, &text); r < 0) fail(r);
  std::string cursor(text);
  std::free(text);
  return cursor;
}

bool SdJournalReader::seekAfterCursor(const std::string& cursor) {
  sd_journal* j = handle("seek");
  haveCurrent_ = false;
  const int r = sd_journal_seek_cursor(j, cursor.c_str());
  // A cursor that does not parse names no entry of this journal.
  if (r == -EINVAL) return false;
  if (r < 0) fail(r);
  // The seek goes to the nearest place when the entry is gone: only the entry itself counts.
  const int moved = sd_journal_next(j);
  if (moved < 0) fail(moved);
  if (moved == 0) return false;
  const int same = sd_journal_test_cursor(j, cursor.c_str());
  if (same < 0) fail(same);
  haveCurrent_ = same > 0;
  return same > 0;
}

std::optional<std::string> SdJournalReader::accountName(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  for (;;) {
    const int r = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (r == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r != 0 || !found) return std::nullopt;
    return std::string(found->pw_name);
  }
}

}  // namespace qm::platform

#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/JournalReader.h"

namespace qm::fake {

// Journals of computers as vectors of entries in journal order. A computer listed in `failing`
// cannot be opened and gives that text; `failOnRead` makes every read of that computer fail.
class FakeJournalReader : public platform::JournalReader {
 public:
  std::map<std::string, std::vector<platform::JournalEntry>> journals;
  std::map<std::string, std::string> failing;
  std::map<std::string, std::string> failOnRead;
  std::map<std::uint32_t, std::string> accounts;

  // What the readers did, so that tests can tell what a check cost.
  std::size_t opens = 0;
  std::size_t entriesRead = 0;
  bool isOpen() const { return open_; }

  void open(const std::string& computer) override {
    ++opens;
    if (const auto f = failing.find(computer); f != failing.end())
      throw platform::JournalError(f->second);
    computer_ = computer;
    open_ = true;
    matches_.clear();
    fields_.clear();
    position_ = 0;
  }

  void close() noexcept override { open_ = false; }

  void select(const std::vector<std::string>& matches,
              const std::vector<std::string>& fields) override {
    requireOpen();
    matches_ = matches;
    fields_ = fields;
    position_ = 0;
  }

  void seekRealtime(std::uint64_t microseconds) override {
    requireOpen();
    const auto& entries = journal();
    position_ = 0;
    while (position_ < entries.size() && entries[position_].realtimeMicroseconds < microseconds)
      ++position_;
  }

  void seekTail() override {
    requireOpen();
    position_ = journal().size();
  }

  std::optional<platform::JournalEntry> next() override {
    requireOpen();
    readable();
    const auto& entries = journal();
    while (position_ < entries.size()) {
      const auto& entry = entries[position_++];
      ++entriesRead;
      if (selected(entry)) return project(entry);
    }
    return std::nullopt;
  }

  std::optional<platform::JournalEntry> previous() override {
    requireOpen();
    readable();
    const auto& entries = journal();
    while (position_ > 0) {
      const auto& entry = entries[--position_];
      ++entriesRead;
      if (selected(entry)) return project(entry);
    }
    return std::nullopt;
  }

  std::optional<std::string> accountName(std::uint32_t uid) override {
    const auto found = accounts.find(uid);
    if (found == accounts.end()) return std::nullopt;
    return found->second;
  }

 private:
  void requireOpen() const {
    if (!open_) throw platform::JournalError("The journal is not open");
  }
  void readable() const {
    if (const auto f = failOnRead.find(computer_); f != failOnRead.end())
      throw platform::JournalError(f->second);
  }
  const std::vector<platform::JournalEntry>& journal() { return journals[computer_]; }
  bool selected(const platform::JournalEntry& entry) const {
    if (matches_.empty()) return true;
    return std::any_of(entry.fields.begin(), entry.fields.end(), [&](const auto& field) {
      const std::string pair = field.first + "=" + field.second;
      return std::find(matches_.begin(), matches_.end(), pair) != matches_.end();
    });
  }
  platform::JournalEntry project(const platform::JournalEntry& entry) const {
    platform::JournalEntry out{entry.realtimeMicroseconds, {}};
    for (const auto& field : entry.fields)
      if (std::find(fields_.begin(), fields_.end(), field.first) != fields_.end())
        out.fields.push_back(field);
    return out;
  }

  std::string computer_;
  bool open_ = false;
  std::vector<std::string> matches_;
  std::vector<std::string> fields_;
  std::size_t position_ = 0;
};

}  // namespace qm::fake

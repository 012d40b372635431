#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/JournalReader.h"

namespace qm::fake {

// A count that readers on several threads may raise; copied by value.
class SharedCount {
 public:
  SharedCount() = default;
  SharedCount(const SharedCount& other) : value_(other.value_.load()) {}
  SharedCount& operator=(const SharedCount& other) {
    value_ = other.value_.load();
    return *this;
  }
  SharedCount& operator=(std::size_t value) {
    value_ = value;
    return *this;
  }
  operator std::size_t() const { return value_.load(); }
  void raise() { ++value_; }
  void lower() { --value_; }

 private:
  std::atomic<std::size_t> value_{0};
};

// Journals of computers as vectors of entries in journal order. A computer listed in `failing`
// cannot be opened and gives that text; `failOnRead` makes every read of that computer fail.
// A copy is a reader of its own with copies of the journals; sharing() gives a reader with a
// position of its own on these very journals (a check reads several computers at the same time).
class FakeJournalReader : public platform::JournalReader {
 public:
  FakeJournalReader() = default;
  FakeJournalReader(const FakeJournalReader&) = default;
  FakeJournalReader& operator=(const FakeJournalReader&) = default;

  std::map<std::string, std::vector<platform::JournalEntry>> journals;
  std::map<std::string, std::string> failing;
  std::map<std::string, std::string> failOnRead;
  std::map<std::uint32_t, std::string> accounts;
  // Runs when a reader opens that computer, on the reader's thread, before anything else; the
  // token is the reader's stop token.
  std::map<std::string, std::function<void(std::stop_token)>> onOpen;

  // What the readers did, so that tests can tell what a check cost.
  SharedCount opens;
  SharedCount entriesRead;
  bool isOpen() const { return openReaders_ > 0; }

  // A reader of these journals with a position of its own; this object must outlive it and its
  // journals must not change while it reads.
  std::unique_ptr<FakeJournalReader> sharing(std::stop_token stop = {}) {
    auto reader = std::make_unique<FakeJournalReader>();
    reader->source_ = &data();
    reader->stop_ = std::move(stop);
    return reader;
  }

  // The journal loses its `count` oldest entries (rotated or vacuumed); cursors of the others
  // stay valid.
  void dropOldest(const std::string& computer, std::size_t count) {
    auto& entries = data().journals[computer];
    count = std::min(count, entries.size());
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
    data().dropped_[computer] += count;
  }

  void open(const std::string& computer) override {
    FakeJournalReader& d = data();
    d.opens.raise();
    if (const auto hook = d.onOpen.find(computer); hook != d.onOpen.end()) hook->second(stop_);
    if (const auto f = d.failing.find(computer); f != d.failing.end())
      throw platform::JournalError(f->second);
    close();
    computer_ = computer;
    open_ = true;
    d.openReaders_.raise();
    matches_.clear();
    fields_.clear();
    position_ = 0;
    current_.reset();
  }

  void close() noexcept override {
    if (open_) data().openReaders_.lower();
    open_ = false;
  }

  void select(const std::vector<std::string>& matches,
              const std::vector<std::string>& fields) override {
    requireOpen();
    matches_ = matches;
    fields_ = fields;
    position_ = 0;
    current_.reset();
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

  bool seekAfterCursor(const std::string& cursor) override {
    requireOpen();
    if (!cursor.starts_with("s=")) return false;
    const std::size_t sequence = std::stoul(cursor.substr(2));
    const std::size_t dropped = droppedCount();
    if (sequence < dropped || sequence - dropped >= journal().size()) return false;
    position_ = sequence - dropped + 1;
    current_ = sequence;
    return true;
  }

  std::string cursor() override {
    requireOpen();
    return current_ ? "s=" + std::to_string(*current_) : std::string();
  }

  std::optional<platform::JournalEntry> next() override {
    requireOpen();
    readable();
    const auto& entries = journal();
    while (position_ < entries.size()) {
      const std::size_t at = position_++;
      data().entriesRead.raise();
      if (selected(entries[at])) return step(at);
    }
    return std::nullopt;
  }

  std::optional<platform::JournalEntry> previous() override {
    requireOpen();
    readable();
    const auto& entries = journal();
    while (position_ > 0) {
      const std::size_t at = --position_;
      data().entriesRead.raise();
      if (selected(entries[at])) return step(at);
    }
    return std::nullopt;
  }

  std::optional<std::string> accountName(std::uint32_t uid) override {
    const auto& accounts = data().accounts;
    const auto found = accounts.find(uid);
    if (found == accounts.end()) return std::nullopt;
    return found->second;
  }

 private:
  FakeJournalReader& data() { return source_ ? *source_ : *this; }
  void requireOpen() const {
    if (!open_) throw platform::JournalError("The journal is not open");
  }
  void readable() {
    const auto& failOnRead = data().failOnRead;
    if (const auto f = failOnRead.find(computer_); f != failOnRead.end())
      throw platform::JournalError(f->second);
  }
  const std::vector<platform::JournalEntry>& journal() {
    static const std::vector<platform::JournalEntry> none;
    const auto& journals = data().journals;
    const auto found = journals.find(computer_);
    return found == journals.end() ? none : found->second;
  }
  std::size_t droppedCount() {
    const auto& dropped = data().dropped_;
    const auto found = dropped.find(computer_);
    return found == dropped.end() ? 0 : found->second;
  }
  bool selected(const platform::JournalEntry& entry) const {
    if (matches_.empty()) return true;
    return std::any_of(entry.fields.begin(), entry.fields.end(), [&](const auto& field) {
      const std::string pair = field.first + "=" + field.second;
      return std::find(matches_.begin(), matches_.end(), pair) != matches_.end();
    });
  }
  platform::JournalEntry step(std::size_t at) {
    current_ = droppedCount() + at;
    const platform::JournalEntry& entry = journal()[at];
    platform::JournalEntry out{entry.realtimeMicroseconds, {}};
    for (const auto& field : entry.fields)
      if (std::find(fields_.begin(), fields_.end(), field.first) != fields_.end())
        out.fields.push_back(field);
    return out;
  }

  FakeJournalReader* source_ = nullptr;
  std::stop_token stop_;
  std::map<std::string, std::size_t> dropped_;
  SharedCount openReaders_;
  std::string computer_;
  bool open_ = false;
  std::vector<std::string> matches_;
  std::vector<std::string> fields_;
  std::size_t position_ = 0;
  std::optional<std::size_t> current_;
};

}  // namespace qm::fake

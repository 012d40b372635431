#pragma once

#include <filesystem>
#include <optional>

#include "platform/JournalReader.h"
#include "platform/linux/SdJournalReader.h"
#include "platform/linux/SshJournalReader.h"

namespace qm::platform {

// The journal of whichever computer is opened: this machine's through sd-journal, any other over
// SSH.
class ComputerJournalReader : public JournalReader {
 public:
  explicit ComputerJournalReader(SshSettings ssh) : remote_(std::move(ssh)) {}

  void open(const std::string& computer) override {
    close();
    current_ = SdJournalReader::isLocalComputer(computer) ? static_cast<JournalReader*>(&local_)
                                                          : &remote_;
    current_->open(computer);
  }
  void close() noexcept override {
    if (current_) current_->close();
    current_ = nullptr;
  }
  void select(const std::vector<std::string>& matches,
              const std::vector<std::string>& fields) override {
    reader().select(matches, fields);
  }
  void seekRealtime(std::uint64_t microseconds) override { reader().seekRealtime(microseconds); }
  void seekTail() override { reader().seekTail(); }
  std::optional<JournalEntry> next() override { return reader().next(); }
  std::optional<JournalEntry> previous() override { return reader().previous(); }
  std::optional<std::string> accountName(std::uint32_t uid) override {
    return reader().accountName(uid);
  }

 private:
  JournalReader& reader() {
    if (!current_) throw JournalError("The journal is not open");
    return *current_;
  }

  SdJournalReader local_;
  SshJournalReader remote_;
  JournalReader* current_ = nullptr;
};

}  // namespace qm::platform

/*
 * Routes every journal call to one of two readers it owns, chosen anew on each open: the
 * sd-journal reader when SdJournalReader::isLocalComputer accepts the computer, otherwise the SSH
 * reader built from the constructor's settings, stop token and host callback. Both readers live as
 * long as this object; only the pointer to the current one changes, so open must come before any
 * other call.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "platform/JournalReader.h"
#include "platform/linux/SdJournalReader.h"
#include "platform/linux/SshJournalReader.h"

namespace qm::platform {

// The journal of whichever computer is opened: this machine's through sd-journal, any other over
// SSH.
class ComputerJournalReader : public JournalReader {
 public:
  // A stop request ends a running read of another computer at once.
  explicit ComputerJournalReader(SshSettings ssh, std::stop_token stop = {},
                                 SshJournalReader::HostSeen hostSeen = {})
      : remote_(std::move(ssh), std::chrono::seconds(60), std::move(stop), std::move(hostSeen)) {}

  void open(const std::string& computer) override {
    // Releases whichever reader was open before, which matters when the next computer goes to the
    // other reader and the old one would otherwise stay open.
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
  std::string cursor() override { return reader().cursor(); }
  bool seekAfterCursor(const std::string& cursor) override {
    return reader().seekAfterCursor(cursor);
  }
  std::optional<std::string> accountName(std::uint32_t uid) override {
    return reader().accountName(uid);
  }

 private:
  // A call before open or after close throws here instead of reaching either reader.
  JournalReader& reader() {
    if (!current_) throw JournalError("The journal is not open");
    return *current_;
  }

  SdJournalReader local_;
  SshJournalReader remote_;
  // Null while closed; otherwise local_ or remote_.
  JournalReader* current_ = nullptr;
};

}  // namespace qm::platform

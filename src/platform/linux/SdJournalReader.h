#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-journal.h>

#include "platform/JournalReader.h"
#include "platform/linux/CHandle.h"

namespace qm::platform {

// The system journal through sd-journal. This machine's journal (all its local journal files) is
// read for the local computer; other computers are not reachable yet and give a JournalError. A
// reader made with a directory reads the journal files in that directory instead (tests and
// benchmarks), whatever computer is asked for.
class SdJournalReader : public JournalReader {
 public:
  SdJournalReader() = default;
  explicit SdJournalReader(std::filesystem::path directory);
  ~SdJournalReader() override;
  SdJournalReader(const SdJournalReader&) = delete;
  SdJournalReader& operator=(const SdJournalReader&) = delete;

  void open(const std::string& computer) override;
  void close() noexcept override;
  void select(const std::vector<std::string>& matches,
              const std::vector<std::string>& fields) override;
  void seekRealtime(std::uint64_t microseconds) override;
  void seekTail() override;
  std::optional<JournalEntry> next() override;
  std::optional<JournalEntry> previous() override;
  std::string cursor() override;
  bool seekAfterCursor(const std::string& cursor) override;
  std::optional<std::string> accountName(std::uint32_t uid) override;

  // Whether `computer` names this machine: empty, "127.0.0.1", "::1", "localhost" or its own host
  // name (letter case ignored, a leading "\\" allowed).
  static bool isLocalComputer(const std::string& computer);

 private:
  sd_journal* handle(const char* operation);
  std::optional<JournalEntry> step(int (*move)(sd_journal*), const char* operation);

  std::optional<std::filesystem::path> directory_;
  CHandle<sd_journal, sd_journal_close> journal_;
  std::string computer_;
  std::vector<std::string> fields_;
  bool haveCurrent_ = false;
};

}  // namespace qm::platform

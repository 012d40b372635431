#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JournalReader.h"
#include "platform/linux/JournalExport.h"
#include "platform/linux/SecureShell.h"

namespace qm::platform {

// The journal of another computer, read over SSH with that computer's own journalctl in the export
// format (there is no remote sd-journal). The position is the cursor of the entry last returned, so
// every step asks the other side anew from there; entries are fetched in batches, forward ones
// parsed as the stream arrives and ended after `forwardEntries` entries or `forwardBytes` bytes.
class SshJournalReader : public JournalReader {
 public:
  // Told each computer that a command goes to (so that the program can end the shared
  // connections when it stops); may be called on several readers' threads at once.
  using HostSeen = std::function<void(const std::string& computer)>;

  // A stop request ends a running ssh at once; the step waiting for it then throws JournalError.
  explicit SshJournalReader(SshSettings settings,
                            std::chrono::milliseconds commandBound = std::chrono::seconds(60),
                            std::stop_token stop = {}, HostSeen hostSeen = {},
                            std::size_t forwardEntries = 5000,
                            std::size_t forwardBytes = 16 * 1024 * 1024);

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

  // The journalctl arguments (without the program) of one fetch; exposed for tests.
  struct Fetch {
    bool backward = false;
    std::optional<std::string> afterCursor;
    std::optional<std::string> atCursor;  // forward, from this entry on (itself included)
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> until;
    std::size_t batch = 0;  // backward only
  };
  std::vector<std::string> journalctlArguments(const Fetch& fetch) const;

 private:
  struct Fetched {
    std::vector<ExportedEntry> entries;
    bool complete = true;  // false: ended at the batch limit, more may follow
  };
  std::string run(const std::vector<std::string>& remoteCommand, const char* what);
  void stream(const std::vector<std::string>& remoteCommand, const char* what,
              const std::function<bool(std::string_view)>& onOutput);
  void fill(bool backward);
  Fetched fetch(const Fetch& fetch);

  SshSettings settings_;
  std::chrono::milliseconds commandBound_;
  std::stop_token stop_;
  HostSeen hostSeen_;
  std::size_t forwardEntries_;
  std::size_t forwardBytes_;
  std::string computer_;
  bool open_ = false;
  std::vector<std::string> matches_;
  std::vector<std::string> fields_;
  // Where the position is: after `cursor_` (the entry last returned), else at `since_`, else at
  // the head, or at the tail.
  std::optional<std::string> cursor_;
  std::optional<std::uint64_t> since_;
  bool atTail_ = false;
  // Entries fetched ahead in the direction of the last step.
  std::deque<ExportedEntry> ahead_;
  bool aheadBackward_ = false;
  bool exhausted_ = false;
  std::map<std::uint32_t, std::optional<std::string>> accounts_;
};

}  // namespace qm::platform

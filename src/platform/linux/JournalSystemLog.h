#pragma once

#include "platform/SystemLog.h"

namespace qm::platform {

// Writes an agent's own entries to journald (SYSLOG_IDENTIFIER = source, PRIORITY 6 or 3). When no
// journald answers, the same line goes to stderr, so an agent run by hand still shows them.
class JournalSystemLog : public SystemLog {
 public:
  void write(std::string_view source, LogEntryType type, std::string_view text) noexcept override;
};

}  // namespace qm::platform

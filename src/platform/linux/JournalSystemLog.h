#pragma once

#include "platform/SystemLog.h"

namespace qm::platform {

// Writes an agent's own entries to journald (SYSLOG_IDENTIFIER = source, PRIORITY 6 or 3). When no
// journald answers, the same line goes to stderr, so an agent run by hand still shows them.
class JournalSystemLog : public SystemLog {
 public:
  void write(std::string_view source, LogEntryType type, std::string_view text) noexcept override;
  // The fields go with the entry as they are (any bytes in a value); a field whose name the
  // journal would not take is left out rather than losing the entry.
  void write(std::string_view source, LogEntryType type, std::string_view text,
             const std::vector<LogField>& fields) noexcept override;
};

}  // namespace qm::platform

#pragma once

#include <string>

#include "platform/SystemLog.h"

namespace qm::platform {

// Writes an agent's own entries to the Application event log, under the event source named by
// `source` (registered at /INSTALL, see registerEventSource). Each entry is event 1 of the
// agent's message table, whose text is the entry's text. When the log cannot be written, and when
// `echo` is set (a run in a console), the line goes to stderr as well.
class EventLogSystemLog : public SystemLog {
 public:
  explicit EventLogSystemLog(bool echo = false) : echo_(echo) {}
  void write(std::string_view source, LogEntryType type, std::string_view text) noexcept override;

 private:
  bool echo_;
};

// The registry key of an event source of the Application log.
std::wstring eventSourceKey(const std::string& source);

// Registers `source` with the executable as its message file (it carries the message table), and
// removes it again. Both throw std::system_error.
void registerEventSource(const std::string& source, const std::wstring& executablePath);
void unregisterEventSource(const std::string& source);

}  // namespace qm::platform
